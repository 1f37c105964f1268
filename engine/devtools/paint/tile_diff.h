#pragma once

#include <cstdint>
#include <vector>

#include "engine/devtools/paint/frame_image.h"

namespace kova::engine {

// A rectangle of view pixels: top-left corner (x, y) from the image's top-left, width and
// height in pixels. Same coordinate space as the frame it was computed from.
struct PixelRect {
  int32_t x, y, width, height;
  bool operator==(const PixelRect&) const = default;
};

// Writes into *out (cleared first) the parts of `next` that differ from `previous`, as the
// dirty rectangles of a paint:
// - the image is cut into tile x tile squares from the top-left; a tile is changed when any
//   byte of it differs; the right and bottom tiles are clipped to the image (smaller);
// - changed tiles next to each other in one tile row form one rectangle, and a rectangle
//   joins the one directly above it when both have the same x and width;
// - rectangles come in order of their top, then of x, and never overlap;
// - `previous` empty or of another size: one rectangle of the whole of `next`; nothing
//   changed, or `next` empty: no rectangle.
// Both images must hold width * height * 4 bytes (FrameImage's contract). A tile below 1 counts
// as 1. Reads both images only during the call. Any thread.
void DiffTiles(const FrameImage& previous, const FrameImage& next, std::vector<PixelRect>* out,
               int32_t tile = 64);

}  // namespace kova::engine
