#pragma once

// The browser process's check of a host's scene set-up. The checks run in a fixed order; the
// first that fails gives the answer's status, and each check that passes stores its values at
// once (so a refusal leaves what the earlier checks stored, and some refusals clear a value).

#include <cstdint>

#include "base/scene_rect.h"
#include "scene/source.h"

namespace kova::scene {

inline constexpr char kSceneSourceName[] = "Scene CEF v0.1";

// SceneSetupStatus codes.
enum SetupStatus : uint32_t {
  kSetupOk = 200,
  kSetupBadName = 400,
  kSetupNoPixelFormat = 401,
  kSetupNoBufferMode = 402,
  kSetupEmptyTarget = 403,
  kSetupTargetTooLarge = 404,
  kSetupBadWindow = 405,
  kSetupBadLimit = 406,
  kSetupBadScale = 407,
  kSetupBadDepth = 408,
  kSetupBadDepthPerComponent = 409,
};

// What an accepted (or partly checked) set-up leaves behind for the browsers.
struct SetupState {
  SceneRect coordinateSystem;
  float deviceScaleFactor = 0;
  int32_t depth = 0;
  int32_t depthPerComponent = 0;
};

// Runs the checks on `params`, updating `state` as they pass, and answers the reply: on
// success status 200 with the set-up's window, the chosen pixel format and buffer mode and the
// set-up's request id; on failure only the status. Pure; any thread.
SceneSetupResult CheckSceneSetup(const SceneSetupParams& params, SetupState* state);

}  // namespace kova::scene
