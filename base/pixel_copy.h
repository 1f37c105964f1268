#pragma once

#include <cstdint>

#include "base/scene_rect.h"

namespace kova {

// Copies the `srcRect` part of the source image into the destination image with its top-left
// corner at (dstOrigin.top, dstOrigin.left); dstOrigin's bottom and right are not read. Both
// images share `bitsPerPixel`; pitches are signed bytes from one row to the next. Checks
// nothing: the caller keeps both areas inside their images (each within 2 GiB of its base)
// and the images apart. One block copy per row. Any thread.
void CopyPixelRect(uint8_t* dst, const uint8_t* src, int32_t dstPitch, int32_t srcPitch,
                   int32_t bitsPerPixel, const scene::SceneRect& dstOrigin,
                   const scene::SceneRect& srcRect);

}  // namespace kova
