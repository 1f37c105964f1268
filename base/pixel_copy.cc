/*
 * Copies a rectangle of pixels between two images of equal depth, row by row, or in a single block
 * when both pitches equal the rectangle's row size.
 */
#include "base/pixel_copy.h"

#include <cstring>

namespace kova {

void CopyPixelRect(uint8_t* dst, const uint8_t* src, int32_t dstPitch, int32_t srcPitch,
                   int32_t bitsPerPixel, const scene::SceneRect& dstOrigin,
                   const scene::SceneRect& srcRect) {
  const int32_t bytesPerPixel = bitsPerPixel / 8;
  const uint8_t* srcRow = src + srcRect.top * srcPitch + srcRect.left * bytesPerPixel;
  uint8_t* dstRow = dst + dstOrigin.top * dstPitch + dstOrigin.left * bytesPerPixel;
  const uint32_t rowBytes = static_cast<uint32_t>((srcRect.right - srcRect.left) * bytesPerPixel);
  const uint32_t rows = static_cast<uint32_t>(srcRect.bottom - srcRect.top);
  // Rows that follow one another without a gap on both sides are one block.
  if (rows > 1 && static_cast<int64_t>(rowBytes) == srcPitch && srcPitch == dstPitch) {
    // Widening to size_t first keeps a 64-bit build from cutting the product to 32 bits.
    std::memcpy(dstRow, srcRow, static_cast<size_t>(rowBytes) * rows);
    return;
  }
  // Negative pitches come here, since rowBytes cannot equal them.
  for (uint32_t i = 0; i < rows; ++i) {
    std::memcpy(dstRow, srcRow, rowBytes);
    srcRow += srcPitch;
    dstRow += dstPitch;
  }
}

}  // namespace kova
