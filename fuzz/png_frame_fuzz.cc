#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/devtools/base64.h"
#include "engine/devtools/frame_image.h"
#include "engine/devtools/png_decoder.h"

// A frame arrives as base64 text holding a PNG; both layers are fed arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::engine::FrameImage image;
  if (kova::engine::DecodePngToBgra(data, size, &image)) {
    if (image.bgra.size() != static_cast<size_t>(image.width) * image.height * 4) __builtin_trap();
  }
  std::vector<uint8_t> bytes;
  kova::engine::DecodeBase64(std::string_view(reinterpret_cast<const char*>(data), size), &bytes);
  return 0;
}
