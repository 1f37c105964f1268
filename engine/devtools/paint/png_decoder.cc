#include "engine/devtools/paint/png_decoder.h"

#include <spng.h>

#include <cstring>
#include <limits>
#include <memory>

#include "engine/devtools/paint/png_fast_decoder.h"

namespace kova::engine {
namespace {

// Ancillary chunks (text, ICC profiles) of a screencast frame are tiny; a larger one is a
// hostile image trying to make the decoder allocate.
constexpr size_t kMaxChunkBytes = 16u << 20;
constexpr size_t kMaxChunkCacheBytes = 32u << 20;

// Filtered scanline bytes the image data must inflate to, at least (interlacing adds more).
uint64_t MinInflatedBytes(const spng_ihdr& ihdr) {
  uint64_t channels = 1;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    default: break;
  }
  const uint64_t rowBits = uint64_t{ihdr.width} * channels * ihdr.bit_depth;
  return uint64_t{ihdr.height} * (1 + (rowBits + 7) / 8);
}

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// RGBA -> BGRA in place, one 32-bit word per pixel so the loop vectorises.
void SwapRedBlue(uint8_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t p;
    std::memcpy(&p, pixels + i * 4, 4);
    p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
    std::memcpy(pixels + i * 4, &p, 4);
  }
}

bool Fail(FrameImage* out) {
  out->width = out->height = 0;
  out->bgra.clear();
  return false;
}

}  // namespace

bool DecodePngToBgra(const uint8_t* data, size_t size, FrameImage* out) {
  switch (DecodeScreencastPng(data, size, out)) {
    case FastPngResult::kDecoded: return true;
    case FastPngResult::kRefused: return false;
    case FastPngResult::kNotHandled: break;
  }
  return DecodePngToBgraWithSpng(data, size, out);
}

bool DecodePngToBgraWithSpng(const uint8_t* data, size_t size, FrameImage* out) {
  if (data == nullptr || size == 0) return Fail(out);
  std::unique_ptr<spng_ctx, CtxDeleter> ctx(spng_ctx_new(0));
  if (!ctx) return Fail(out);
  spng_ctx* c = ctx.get();
  if (spng_set_image_limits(c, kMaxPngDimension, kMaxPngDimension) ||
      spng_set_chunk_limits(c, kMaxChunkBytes, kMaxChunkCacheBytes) ||
      spng_set_png_buffer(c, data, size)) {
    return Fail(out);
  }

  spng_ihdr ihdr{};
  if (spng_get_ihdr(c, &ihdr)) return Fail(out);
  if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > kMaxPngDimension ||
      ihdr.height > kMaxPngDimension) {
    return Fail(out);
  }
  // A header claiming more pixels than the file can possibly hold is refused before the
  // output buffer is sized, so a few hostile bytes cannot make us allocate a gigabyte.
  if (uint64_t{size} * kMaxDeflateRatio < MinInflatedBytes(ihdr)) return Fail(out);
  // 64-bit arithmetic: 16384 * 16384 * 4 fits, but the check must not rely on size_t's width.
  const uint64_t bytes = uint64_t{ihdr.width} * ihdr.height * 4;
  size_t decodedSize = 0;
  if (bytes > std::numeric_limits<size_t>::max() ||
      spng_decoded_image_size(c, SPNG_FMT_RGBA8, &decodedSize) || decodedSize != bytes) {
    return Fail(out);
  }

  // resize() keeps the capacity; for a frame of the previous size it touches nothing.
  out->bgra.resize(static_cast<size_t>(bytes));
  if (spng_decode_image(c, out->bgra.data(), out->bgra.size(), SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS)) {
    return Fail(out);
  }
  SwapRedBlue(out->bgra.data(), static_cast<size_t>(bytes / 4));
  out->width = static_cast<int32_t>(ihdr.width);
  out->height = static_cast<int32_t>(ihdr.height);
  return true;
}

}  // namespace kova::engine
