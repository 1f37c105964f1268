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

// Writes into *out (cleared first) the dirty rectangles of a paint from `previous` to `next`:
// - every pixel of `next` that differs from `previous` in any byte lies inside a rectangle; a
//   pixel outside every rectangle is equal in both; every rectangle lies inside the image, has a
//   positive size and overlaps no other;
// - the rectangles are tight: the image is cut into tile x tile squares from the top-left (the
//   right and bottom ones clipped to the image), each changed square is shrunk to the bounds of
//   its changed pixels, and split into bands of rows where one bound would hold much more
//   unchanged area than changed; rectangles that touch or overlap are then joined into their
//   bounding rectangle when that adds little unchanged area (MergeRects);
// - `previous` empty or of another size: one rectangle of the whole of `next`; nothing
//   changed, or `next` empty: no rectangle.
// Both images must hold width * height * 4 bytes (FrameImage's contract). A tile below 1 counts
// as 1. Reads both images only during the call. Any thread.
void DiffTiles(const FrameImage& previous, const FrameImage& next, std::vector<PixelRect>* out,
               int32_t tile = 64);

// Joins rectangles of *rects (any order, may overlap) that touch or overlap into their bounding
// rectangle when the bounding rectangle is at most an eighth (and a few pixels) larger than the
// area the two cover together, and it overlaps no third rectangle. Rectangles of sizes below 1
// are dropped. The result covers every pixel the input covered. Order is not kept. Long lists
// (more than a few dozen rectangles) are only joined where two share a whole edge.
void MergeRects(std::vector<PixelRect>* rects);

}  // namespace kova::engine
