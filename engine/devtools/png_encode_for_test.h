#pragma once

// PNG encoding for tests and benchmarks only (the engine decodes, it never encodes).

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kova::engine {

// Encodes raw samples in the PNG's own layout (rows from the top, no padding; 16-bit samples
// two bytes each) with libspng. Answers an empty vector when the encoder refuses.
inline std::vector<uint8_t> EncodePngForTest(uint32_t width, uint32_t height, uint8_t colorType,
                                             uint8_t depth, const std::vector<uint8_t>& samples) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = depth;
  ihdr.color_type = colorType;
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

}  // namespace kova::engine
