#include "engine/devtools/paint/png_fast_decoder.h"

#include <libdeflate.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/devtools/paint/png_decoder.h"

namespace kova::engine {
namespace {

// Pixels are handled as 32-bit words whose bytes in memory are B, G, R, A.
static_assert(std::endian::native == std::endian::little);

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t kColourRgb = 2, kColourRgba = 6;

// Per calling thread: the decompressor and buffers of the last frame's size, so a stream of
// frames allocates once.
struct Scratch {
  libdeflate_decompressor* inflater = nullptr;
  std::vector<uint8_t> compressed;  // the IDAT chunks' data, concatenated
  std::vector<uint8_t> filtered;    // the inflated rows, each a filter byte and the samples
  std::vector<uint8_t> zeroRow;     // the row "above" the first one
  ~Scratch() {
    if (inflater) libdeflate_free_decompressor(inflater);
  }
};
thread_local Scratch tScratch;

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// One source pixel as a BGRA word; the alpha byte of an RGB pixel is 0 (see kAlphaFill).
template <int kBpp>
uint32_t LoadSwizzled(const uint8_t* s) {
  if constexpr (kBpp == 4) {
    const uint32_t p = Load32(s);
    return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
  } else {
    return uint32_t{s[2]} | (uint32_t{s[1]} << 8) | (uint32_t{s[0]} << 16);
  }
}

// OR-ed into every output word: RGB pixels are opaque. The filters below work on each byte on
// its own, so whatever they compute in an RGB pixel's alpha byte touches no other byte.
template <int kBpp>
constexpr uint32_t kAlphaFill = kBpp == 3 ? 0xFF000000u : 0;

// Bytewise a + b modulo 256, without carries between the bytes.
uint32_t AddBytes(uint32_t a, uint32_t b) {
  return ((a & 0x7F7F7F7Fu) + (b & 0x7F7F7F7Fu)) ^ ((a ^ b) & 0x80808080u);
}

// Bytewise floor((a + b) / 2).
uint32_t AverageBytes(uint32_t a, uint32_t b) {
  return (a & b) + (((a ^ b) & 0xFEFEFEFEu) >> 1);
}

uint8_t Paeth(int a, int b, int c) {
  const int pa = b > c ? b - c : c - b;
  const int pb = a > c ? a - c : c - a;
  const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

uint32_t PaethBytes(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t v = 0;
  for (int s = 0; s < 32; s += 8) {
    v |= uint32_t{Paeth((a >> s) & 0xFF, (b >> s) & 0xFF, (c >> s) & 0xFF)} << s;
  }
  return v;
}

#if defined(__x86_64__)
// The Up filter (and None, with a row of zeros above) four pixels at a time: one byte shuffle
// puts each pixel's channels in BGRA order, one add applies the prediction. Answers how many
// pixels it did; the caller finishes the row. SSSE3 is checked for at run time, once.
template <int kBpp>
__attribute__((target("ssse3"))) uint32_t UpRowSsse3(const uint8_t* f, const uint8_t* prev,
                                                     uint8_t* out, uint32_t w) {
  const __m128i shuffle = kBpp == 4
      ? _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
      : _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i fill = _mm_set1_epi32(static_cast<int>(kAlphaFill<kBpp>));
  // Each step loads 16 bytes; for RGB only 12 of them are this step's, so stop while the load
  // still ends inside the row.
  const uint32_t steps = kBpp == 4 ? w / 4 : (w >= 6 ? (w - 2) / 4 : 0);
  for (uint32_t i = 0; i < steps; ++i) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i * 4 * kBpp));
    const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i * 16));
    const __m128i v = _mm_or_si128(_mm_add_epi8(_mm_shuffle_epi8(in, shuffle), above), fill);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 16), v);
  }
  return steps * 4;
}

// Initialised before main; the CPU model is read here explicitly because the runtime's own
// initialiser may not have run yet.
const bool kHasSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}();

template <int kBpp>
uint32_t UpRowFast(const uint8_t* f, const uint8_t* prev, uint8_t* out, uint32_t w) {
  return kHasSsse3 ? UpRowSsse3<kBpp>(f, prev, out, w) : 0;
}
#else
template <int kBpp>
uint32_t UpRowFast(const uint8_t*, const uint8_t*, uint8_t*, uint32_t) {
  return 0;
}
#endif

// Unfilters one row and writes it as BGRA in the same pass. The filters predict each byte from
// the same channel of the pixel to the left, above and above-left; swapping channels does not
// change that, so the prediction runs on the BGRA output itself: `prev` is the previous output
// row (zeros for the first). `f` is the row's samples after the filter byte.
template <int kBpp>
bool UnfilterRow(uint8_t type, const uint8_t* f, const uint8_t* prev, const uint8_t* zeroRow,
                 uint8_t* out, uint32_t w) {
  constexpr uint32_t kFill = kAlphaFill<kBpp>;
  switch (type) {
    case 0:  // None
      for (uint32_t x = UpRowFast<kBpp>(f, zeroRow, out, w); x < w; ++x) {
        Store32(out + x * 4, LoadSwizzled<kBpp>(f + x * kBpp) | kFill);
      }
      return true;
    case 1: {  // Sub
      uint32_t left = 0;
      for (uint32_t x = 0; x < w; ++x) {
        left = AddBytes(LoadSwizzled<kBpp>(f + x * kBpp), left) | kFill;
        Store32(out + x * 4, left);
      }
      return true;
    }
    case 2:  // Up
      for (uint32_t x = UpRowFast<kBpp>(f, prev, out, w); x < w; ++x) {
        Store32(out + x * 4, AddBytes(LoadSwizzled<kBpp>(f + x * kBpp), Load32(prev + x * 4)) | kFill);
      }
      return true;
    case 3: {  // Average
      uint32_t left = 0;
      for (uint32_t x = 0; x < w; ++x) {
        left = AddBytes(LoadSwizzled<kBpp>(f + x * kBpp), AverageBytes(left, Load32(prev + x * 4))) | kFill;
        Store32(out + x * 4, left);
      }
      return true;
    }
    case 4: {  // Paeth
      uint32_t left = 0, upLeft = 0;
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t up = Load32(prev + x * 4);
        left = AddBytes(LoadSwizzled<kBpp>(f + x * kBpp), PaethBytes(left, up, upLeft)) | kFill;
        upLeft = up;
        Store32(out + x * 4, left);
      }
      return true;
    }
    default:
      return false;
  }
}

template <int kBpp>
bool UnfilterImage(const uint8_t* filtered, const uint8_t* zeroRow, uint8_t* out, uint32_t w,
                   uint32_t h) {
  const size_t inRow = size_t{w} * kBpp + 1, outRow = size_t{w} * 4;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* f = filtered + y * inRow;
    uint8_t* o = out + y * outRow;
    if (!UnfilterRow<kBpp>(f[0], f + 1, y ? o - outRow : zeroRow, zeroRow, o, w)) return false;
  }
  return true;
}

FastPngResult Refuse(FrameImage* out) {
  out->width = out->height = 0;
  out->bgra.clear();
  return FastPngResult::kRefused;
}

// A chunk as laid out in the file: length, type, `length` data bytes, CRC of type and data.
struct Chunk {
  uint32_t length;
  const uint8_t* type;  // 4 bytes, followed by the data
  const uint8_t* data;
};

// Reads the chunk at *pos, checking its bounds and CRC; moves *pos past it.
bool NextChunk(const uint8_t* data, size_t size, size_t* pos, Chunk* chunk) {
  if (size - *pos < 12) return false;
  const uint8_t* p = data + *pos;
  const uint32_t length = ReadBe32(p);
  // 64-bit arithmetic: length + 12 cannot wrap.
  if (length > 0x7FFFFFFFu || uint64_t{length} + 12 > size - *pos) return false;
  if (libdeflate_crc32(0, p + 4, size_t{length} + 4) != ReadBe32(p + 8 + length)) return false;
  *chunk = {length, p + 4, p + 8};
  *pos += size_t{length} + 12;
  return true;
}

bool IsType(const Chunk& c, const char (&name)[5]) { return std::memcmp(c.type, name, 4) == 0; }

}  // namespace

FastPngResult DecodeScreencastPng(const uint8_t* data, size_t size, FrameImage* out) {
  // Signature and the IHDR chunk (13 data bytes) come first in every PNG.
  if (data == nullptr || size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0 ||
      ReadBe32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) {
    return FastPngResult::kNotHandled;
  }
  const uint8_t* ihdr = data + 16;
  const uint32_t w = ReadBe32(ihdr), h = ReadBe32(ihdr + 4);
  const uint8_t depth = ihdr[8], colour = ihdr[9];
  if (depth != 8 || (colour != kColourRgb && colour != kColourRgba) || ihdr[10] != 0 ||
      ihdr[11] != 0 || ihdr[12] != 0) {
    return FastPngResult::kNotHandled;
  }
  size_t pos = 8;
  Chunk chunk;
  if (!NextChunk(data, size, &pos, &chunk)) return Refuse(out);
  if (w == 0 || h == 0 || w > kMaxPngDimension || h > kMaxPngDimension) return Refuse(out);
  const uint32_t bpp = colour == kColourRgba ? 4 : 3;
  const uint64_t inflated = uint64_t{h} * (uint64_t{w} * bpp + 1);
  // Before anything is sized: the file must be able to hold that many pixels.
  if (uint64_t{size} * kMaxDeflateRatio < inflated || inflated > SIZE_MAX) return Refuse(out);

  // Walk the chunks up to IEND; the image data must be one run of IDAT chunks.
  Scratch& s = tScratch;
  // One huge frame should not keep its buffers for the rest of the thread's life.
  if (s.filtered.capacity() / 2 > inflated) std::vector<uint8_t>().swap(s.filtered);
  if (s.compressed.capacity() / 2 > size) std::vector<uint8_t>().swap(s.compressed);
  s.compressed.clear();
  enum { kBefore, kIn, kAfter } idat = kBefore;
  bool ended = false;
  while (!ended) {
    if (!NextChunk(data, size, &pos, &chunk)) return Refuse(out);
    if (IsType(chunk, "IDAT")) {
      if (idat == kAfter) return Refuse(out);
      idat = kIn;
      s.compressed.insert(s.compressed.end(), chunk.data, chunk.data + chunk.length);
      continue;
    }
    if (idat == kIn) idat = kAfter;
    if (IsType(chunk, "IEND")) {
      ended = true;
    } else if (IsType(chunk, "IHDR")) {
      return Refuse(out);  // a second header
    } else if (IsType(chunk, "tRNS")) {
      return FastPngResult::kNotHandled;  // a colour key makes pixels transparent
    } else if ((chunk.type[0] & 0x20) == 0 && !IsType(chunk, "PLTE")) {
      return FastPngResult::kNotHandled;  // an unknown critical chunk
    }
    // Other ancillary chunks (and a suggested palette) do not change the pixels.
  }
  if (idat == kBefore) return Refuse(out);

  if (!s.inflater && !(s.inflater = libdeflate_alloc_decompressor())) return Refuse(out);
  s.filtered.resize(static_cast<size_t>(inflated));
  // No actual-size answer asked for: anything but exactly `inflated` bytes is an error.
  if (libdeflate_zlib_decompress(s.inflater, s.compressed.data(), s.compressed.size(),
                                 s.filtered.data(), s.filtered.size(), nullptr) != LIBDEFLATE_SUCCESS) {
    return Refuse(out);
  }
  const size_t outRow = size_t{w} * 4;
  s.zeroRow.assign(outRow, 0);
  // resize() keeps the capacity; for a frame of the previous size it touches nothing.
  out->bgra.resize(outRow * h);
  const bool ok = bpp == 4
      ? UnfilterImage<4>(s.filtered.data(), s.zeroRow.data(), out->bgra.data(), w, h)
      : UnfilterImage<3>(s.filtered.data(), s.zeroRow.data(), out->bgra.data(), w, h);
  if (!ok) return Refuse(out);
  out->width = static_cast<int32_t>(w);
  out->height = static_cast<int32_t>(h);
  return FastPngResult::kDecoded;
}

}  // namespace kova::engine
