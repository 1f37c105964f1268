/*
 * Checks the parameters of a scene in a fixed order and returns either the status of the first
 * failed check or the window, pixel format and buffer mode to use. Accepted values are written to
 * the caller's state along the way, so a later refusal leaves the earlier ones in place.
 */
#include "src/source/cef/scene_setup_check.h"

#include <algorithm>

namespace kova::scene {
namespace {

// Zero width or height counts as empty, as do swapped edges.
bool IsEmpty(const SceneRect& r) { return !(r.left < r.right && r.top < r.bottom); }

bool Contains(const std::vector<uint32_t>& values, uint32_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

SceneSetupResult CheckSceneSetup(const SceneSetupParams& params, SetupState* state) {
  SceneSetupResult result;
  // Clears the result, so a refusal carries nothing but its status; the state is not rolled back.
  auto refuse = [&result](uint32_t status) {
    result = SceneSetupResult{};
    result.status = status;
    return result;
  };

  if (params.sourceName != kSceneSourceName) return refuse(kSetupBadName);

  const SceneRect& target = params.target;
  if (IsEmpty(target)) {
    state->coordinateSystem = SceneRect{};
    return refuse(kSetupEmptyTarget);
  }
  state->coordinateSystem = target;

  // Each side is below 2^32, so the product needs more than 64 bits in the worst case.
  const __int128 bytes = static_cast<__int128>(int64_t{target.right} - target.left) *
                         (int64_t{target.bottom} - target.top) * 4;
  // At four bytes per pixel, 16384 by 16384 gives exactly 0x40000000 and still passes.
  if (bytes > 0x40000000) return refuse(kSetupTargetTooLarge);

  const SceneRect& window = params.window;
  if (IsEmpty(window) || window.left < target.left || window.right > target.right ||
      window.top < target.top || window.bottom > target.bottom) {
    return refuse(kSetupBadWindow);
  }

  if (params.depth == 0 || params.depth > 32) {
    state->depth = 0;
    return refuse(kSetupBadDepth);
  }
  state->depth = params.depth;

  if (params.limit >= 0x10000) return refuse(kSetupBadLimit);

  if (params.depthPerComponent == 0 || params.depthPerComponent > 32) {
    state->depthPerComponent = 0;
    return refuse(kSetupBadDepthPerComponent);
  }
  state->depthPerComponent = params.depthPerComponent;

  // Written so that NaN fails as well.
  if (!(1000.0f >= params.deviceScaleFactor)) {
    state->deviceScaleFactor = 0.0f;
    return refuse(kSetupBadScale);
  }
  state->deviceScaleFactor = params.deviceScaleFactor;

  uint32_t pixelFormat;
  // Format 1 wins wherever it stands in the list: {2, 1} gives 1.
  if (Contains(params.pixelFormats, 1)) {
    pixelFormat = 1;
  } else if (Contains(params.pixelFormats, 2)) {
    pixelFormat = 2;
  } else {
    return refuse(kSetupNoPixelFormat);
  }

  uint32_t bufferMode;
  // A bit mask in which 2 is preferred, so a value of 3 gives mode 2.
  if ((params.bufferModes & 2) != 0) {
    bufferMode = 2;
  } else if ((params.bufferModes & 1) != 0) {
    bufferMode = 1;
  } else {
    return refuse(kSetupNoBufferMode);
  }

  result.status = kSetupOk;
  result.window = window;
  result.pixelFormat = pixelFormat;
  result.bufferMode = bufferMode;
  result.requestId = params.requestId;
  return result;
}

}  // namespace kova::scene
