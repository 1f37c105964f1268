#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/devtools/paint/frame_image.h"

namespace kova::engine {

// Largest width or height DecodePngToBgra accepts.
constexpr uint32_t kMaxPngDimension = 16384;

// No deflate stream expands by more than 1032:1 (a 258-byte match in two bits): a header
// claiming more filtered bytes than the file size times this is refused before allocation.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Decodes a PNG (any colour type and bit depth; tRNS transparency applied, no gamma
// correction) into *out as 8-bit BGRA with stride width * 4. Colour and alpha values are kept
// exactly as stored: the screencast already stores premultiplied values for transparent views,
// so nothing is multiplied here. Reuses out->bgra's capacity, so a stream of same-sized frames
// allocates once. Answers false, with *out emptied (width = height = 0, no pixels), on a
// malformed or truncated image, a width or height of more than kMaxPngDimension, or a size
// whose byte count would overflow. `data` is only read during the call. Any thread.
// The screencast's own formats (8-bit RGB and RGBA, not interlaced) go through the fast decoder
// of png_fast_decoder.h, everything else through libspng; both answer the same pixels.
bool DecodePngToBgra(const uint8_t* data, size_t size, FrameImage* out);

// DecodePngToBgra with libspng for every format: the reference the fast decoder is tested and
// measured against. Same contract.
bool DecodePngToBgraWithSpng(const uint8_t* data, size_t size, FrameImage* out);

}  // namespace kova::engine
