#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/devtools/json/base64.h"
#include "engine/devtools/paint/frame_image.h"
#include "engine/devtools/paint/png_decoder.h"
#include "engine/devtools/paint/png_fast_decoder.h"

namespace {

using kova::engine::FastPngResult;
using kova::engine::FrameImage;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void PutBe32(std::vector<uint8_t>* v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}

void PutChunk(std::vector<uint8_t>* png, const char* type, const uint8_t* data, size_t size) {
  PutBe32(png, static_cast<uint32_t>(size));
  const size_t start = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data, data + size);
  PutBe32(png, libdeflate_crc32(0, png->data() + start, png->size() - start));
}

// Both decoders on the same bytes: when both accept, the pixels are the same; an image the
// fast decoder leaves to libspng is untouched; the combined decoder keeps its output contract.
// Answers whether the fast decoder decoded the image.
bool CompareDecoders(const uint8_t* png, size_t size) {
  FrameImage fast, reference, combined;
  fast.width = 77;
  const FastPngResult result = kova::engine::DecodeScreencastPng(png, size, &fast);
  if (result == FastPngResult::kNotHandled) Check(fast.width == 77);
  if (result == FastPngResult::kRefused) Check(fast.width == 0 && fast.bgra.empty());
  const bool spng = kova::engine::DecodePngToBgraWithSpng(png, size, &reference);
  if (result == FastPngResult::kDecoded && spng) {
    Check(fast.width == reference.width && fast.height == reference.height);
    Check(fast.bgra == reference.bgra);
  }
  if (kova::engine::DecodePngToBgra(png, size, &combined)) {
    Check(combined.bgra.size() == static_cast<size_t>(combined.width) * combined.height * 4);
  }
  return result == FastPngResult::kDecoded;
}

// The input as the samples and filter bytes of a small, well-formed RGB or RGBA image, so the
// decoders' unfiltering is compared on every filter sequence the fuzzer finds. Both must
// decode it unless a filter byte is out of range.
void CompareOnWellFormedImage(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint32_t w = 1 + data[0] % 40, h = 1 + data[1] % 12;
  const bool alpha = data[2] & 1;
  const int level = data[2] >> 4 & 7;
  const size_t bpp = alpha ? 4 : 3, row = w * bpp + 1;
  data += 3, size -= 3;
  std::vector<uint8_t> raw(row * h);
  bool validFilters = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = data[i % size];
    if (i % row == 0) {
      // Mostly valid filter types, an invalid one now and then.
      if (raw[i] < 0xF0) raw[i] %= 5;
      validFilters = validFilters && raw[i] < 5;
    }
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (!compressor) return;
  std::vector<uint8_t> z(libdeflate_zlib_compress_bound(compressor, raw.size()));
  z.resize(libdeflate_zlib_compress(compressor, raw.data(), raw.size(), z.data(), z.size()));
  libdeflate_free_compressor(compressor);
  Check(!z.empty());

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBe32(&ihdr, w);
  PutBe32(&ihdr, h);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(alpha ? 6 : 2), 0, 0, 0});
  PutChunk(&png, "IHDR", ihdr.data(), ihdr.size());
  // The image data split where the input says.
  const size_t split = z.size() * data[0] / 256;
  PutChunk(&png, "IDAT", z.data(), split);
  PutChunk(&png, "IDAT", z.data() + split, z.size() - split);
  PutChunk(&png, "IEND", nullptr, 0);
  Check(CompareDecoders(png.data(), png.size()) == validFilters);
}

}  // namespace

// A frame arrives as base64 text holding a PNG; both layers are fed arbitrary bytes, and the
// bytes also become a well-formed image for comparing the two PNG decoders.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompareDecoders(data, size);
  CompareOnWellFormedImage(data, size);
  std::vector<uint8_t> bytes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Strict base64 has one encoding per byte string: whatever decodes encodes back to the text.
  if (kova::engine::DecodeBase64(text, &bytes)) {
    Check(kova::engine::EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                      bytes.size())) == text);
  }
  return 0;
}
