#include "engine/devtools/json/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kova::engine {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Character -> 6-bit value, kInvalid for everything outside the alphabet ('=' included).
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

#if defined(__x86_64__)
// Sixteen characters to twelve bytes per step. Each character is classified by its high and
// low nibble through two 16-entry tables whose bits mark the nibble pairs outside the alphabet
// (so any bit in common means an invalid character, bytes >= 0x80 included); a third table,
// indexed by the high nibble ('/' moved to its own entry), gives the offset from the character
// to its 6-bit value. Multiply-adds then pack four 6-bit values into three bytes. Stops before
// the last quad (which may hold padding) and at an invalid character, leaving the rest to the
// scalar loop; it writes 16 bytes per step, so it stops 4 bytes short of `outEnd`. Answers the
// number of characters it consumed (a multiple of 16).
__attribute__((target("ssse3"))) size_t DecodeBlocksSsse3(const unsigned char* in, size_t quads,
                                                          uint8_t* dst, const uint8_t* outEnd) {
  const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                      0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                      0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F), slash = _mm_set1_epi8('/');
  const __m128i pairs = _mm_set1_epi32(0x01400140), triples = _mm_set1_epi32(0x00011000);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t done = 0;
  while (done + 16 <= quads * 4 && outEnd - dst >= 16) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
    const __m128i lo = _mm_shuffle_epi8(lutLo, _mm_and_si128(chars, nibble));
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i roll =
        _mm_shuffle_epi8(lutRoll, _mm_add_epi8(_mm_cmpeq_epi8(chars, slash), hiNibbles));
    const __m128i values = _mm_add_epi8(chars, roll);
    const __m128i merged = _mm_madd_epi16(_mm_maddubs_epi16(values, pairs), triples);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(merged, pack));
    done += 16;
    dst += 12;
  }
  return done;
}

// Initialised before main; the CPU model is read here explicitly because the runtime's own
// initialiser may not have run yet.
const bool kHasSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}();
#endif

}  // namespace

bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;

  size_t padding = 0;
  if (text[text.size() - 1] == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t fullQuads = text.size() / 4 - (padding ? 1 : 0);
  out->resize(text.size() / 4 * 3 - padding);

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t* dst = out->data();
  size_t q = 0;
#if defined(__x86_64__)
  if (kHasSsse3) {
    const size_t done = DecodeBlocksSsse3(in, fullQuads, dst, out->data() + out->size());
    q = done / 4;
    in += done;
    dst += done / 4 * 3;
  }
#endif
  // The four table lookups are OR-ed together so one branch per quad catches any invalid
  // character (kInvalid has the top bits set, which no 6-bit value has).
  for (; q < fullQuads; ++q, in += 4, dst += 3) {
    const uint8_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if ((a | b | c | d) & 0xC0) {
      out->clear();
      return false;
    }
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
  }
  if (padding) {
    const uint8_t a = kDecode[in[0]], b = kDecode[in[1]];
    const uint8_t c = padding == 2 ? 0 : kDecode[in[2]];
    // The bits after the last whole byte must be zero, so every byte string has one encoding.
    const bool canonical = padding == 2 ? (b & 0x0F) == 0 : (c & 0x03) == 0;
    if (((a | b | c) & 0xC0) || !canonical) {
      out->clear();
      return false;
    }
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6);
    dst[0] = static_cast<uint8_t>(v >> 16);
    if (padding == 1) dst[1] = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* dst = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, dst += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
  return out;
}

}  // namespace kova::engine
