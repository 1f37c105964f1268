#pragma once

// PNG encoding for tests and benchmarks only (the engine decodes, it never encodes).

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kova::engine {

// How the encoder works: which row filters it may choose from (SPNG_FILTER_CHOICE_* bits),
// its zlib level and whether it interlaces. The defaults are libspng's.
struct PngEncodeOptions {
  int filters = SPNG_FILTER_CHOICE_ALL;
  int level = -1;
  bool interlaced = false;
};

// The browser's screencast encodes with the Up filter on every row at zlib level 1.
inline constexpr PngEncodeOptions kScreencastLikeEncoding = {SPNG_FILTER_CHOICE_UP, 1, false};

// Encodes raw samples in the PNG's own layout (rows from the top, no padding; 16-bit samples
// two bytes each) with libspng. Answers an empty vector when the encoder refuses.
inline std::vector<uint8_t> EncodePngForTest(uint32_t width, uint32_t height, uint8_t colorType,
                                             uint8_t depth, const std::vector<uint8_t>& samples,
                                             const PngEncodeOptions& options = {}) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, options.filters);
  if (options.level >= 0) spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, options.level);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = depth;
  ihdr.color_type = colorType;
  ihdr.interlace_method = options.interlaced ? 1 : 0;
  spng_set_ihdr(ctx, &ihdr);
  std::vector<uint8_t> png;
  if (spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) == 0) {
    size_t len = 0;
    int err = 0;
    auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
    if (buf) png.assign(buf, buf + len);
    free(buf);
  }
  spng_ctx_free(ctx);
  return png;
}

// Pieces for writing PNGs byte by byte: big-endian numbers and chunks with their CRC.
inline uint32_t Crc32ForTest(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void PutBe32(std::vector<uint8_t>* v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}

inline void PutChunk(std::vector<uint8_t>* png, const char type[4], const std::vector<uint8_t>& data) {
  PutBe32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data.begin(), data.end());
  PutBe32(png, Crc32ForTest(png->data() + start, png->size() - start));
}

// The signature and an IHDR chunk: deflate compression, adaptive filtering.
inline std::vector<uint8_t> PngHeaderForTest(uint32_t width, uint32_t height, uint8_t depth,
                                             uint8_t colorType, uint8_t interlace = 0) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBe32(&ihdr, width);
  PutBe32(&ihdr, height);
  ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, interlace});
  PutChunk(&png, "IHDR", ihdr);
  return png;
}

}  // namespace kova::engine
