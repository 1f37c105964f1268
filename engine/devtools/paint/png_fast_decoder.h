#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/devtools/paint/frame_image.h"

namespace kova::engine {

// What DecodeScreencastPng made of an image.
enum class FastPngResult {
  kDecoded,     // *out holds the image
  kRefused,     // an image of a handled format, but malformed, truncated or over the limits
  kNotHandled,  // not a format this decoder handles: the general decoder must look at it
};

// The decoder for the PNGs the browser's screencast sends (measured: 8-bit RGB for an opaque
// view, RGBA for a transparent one, never interlaced, the Up filter on every row, zlib level 1,
// the image data in 4 kB IDAT chunks). It takes 8-bit RGB or RGBA, not interlaced,
// any of the five row filters, optional ancillary chunks without effect on the pixels. It
// checks every chunk's bounds and CRC, inflates the concatenated image data in one call into a
// buffer of exactly the size the header implies (anything shorter or longer is refused), and
// unfilters and converts each row to BGRA in one pass. Anything else it recognises as not its
// job (palette, grey, 16-bit, interlaced, transparency chunk, unknown critical chunk, not a
// PNG at all) answers kNotHandled with *out untouched.
// kDecoded and kRefused follow DecodePngToBgra's contract for *out (same caps, same output
// layout, emptied on refusal). The calling thread keeps a decompressor and scratch buffers of
// the last frame's size for the next call. `data` is only read during the call. Any thread.
FastPngResult DecodeScreencastPng(const uint8_t* data, size_t size, FrameImage* out);

}  // namespace kova::engine
