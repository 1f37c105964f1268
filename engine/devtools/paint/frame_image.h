#pragma once

#include <cstdint>
#include <vector>

namespace kova::engine {

// One decoded engine frame. Pixels are 32-bit BGRA (byte order B, G, R, A in memory) with
// premultiplied alpha, rows from the top-left corner downwards, stride exactly width * 4 bytes
// (no gap between rows), so bgra.size() == width * height * 4. An empty image has width and
// height 0. Value type: no thread affinity.
struct FrameImage {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
};

}  // namespace kova::engine
