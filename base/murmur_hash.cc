/*
 * Hashes a byte range to 128 bits. Whole 16-byte blocks are mixed into two running words that feed
 * each other, then come the last 0 to 15 bytes, the length and a final scramble. The 64-bit form
 * does the same work and keeps the first word.
 */
#include "base/murmur_hash.h"

#include <cstring>

namespace kova {
namespace {

constexpr uint64_t kC1 = 0x87c37b91114253d5ull;
constexpr uint64_t kC2 = 0x4cf5ad432745937full;

// r must be 1 to 63, since shifting by 64 is undefined.
inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian word at any alignment; the compiler turns this into one unaligned load.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void MurmurHash3_x64_128(const void* key, uint64_t length, uint32_t seed, uint64_t out[2]) {
  const auto* data = static_cast<const uint8_t*>(key);
  const uint64_t blocks = length / 16;
  uint64_t h1 = seed;
  uint64_t h2 = seed;

  for (uint64_t i = 0; i < blocks; ++i) {
    uint64_t k1 = Load64(data + i * 16);
    uint64_t k2 = Load64(data + i * 16 + 8);
    k1 *= kC1; k1 = Rotl(k1, 31); k1 *= kC2; h1 ^= k1;
    h1 = Rotl(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
    k2 *= kC2; k2 = Rotl(k2, 33); k2 *= kC1; h2 ^= k2;
    h2 = Rotl(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
  }

  const uint8_t* tail = data + blocks * 16;
  const unsigned rest = static_cast<unsigned>(length & 15);
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  // With 11 bytes left, bytes 8 to 10 land in bits 0 to 23 of k2 and the first eight fill k1.
  for (unsigned i = rest; i > 8; --i) k2 |= static_cast<uint64_t>(tail[i - 1]) << ((i - 9) * 8);
  if (rest > 8) { k2 *= kC2; k2 = Rotl(k2, 33); k2 *= kC1; h2 ^= k2; }
  for (unsigned i = rest < 8 ? rest : 8; i > 0; --i) k1 |= static_cast<uint64_t>(tail[i - 1]) << ((i - 1) * 8);
  if (rest > 0) { k1 *= kC1; k1 = Rotl(k1, 31); k1 *= kC2; h1 ^= k1; }

  // Tells apart keys such as {0} and {0, 0}, whose tail words are both zero.
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

uint64_t MurmurHash64(const void* key, uint64_t length, uint32_t seed) {
  uint64_t out[2];
  MurmurHash3_x64_128(key, length, seed, out);
  return out[0];
}

}  // namespace kova
