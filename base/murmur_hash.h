#pragma once

#include <cstdint>

namespace kova {

// The published MurmurHash3 x64 128-bit hash. `out[0]` is h1, `out[1]` h2. The key may have
// any alignment. Any thread.
void MurmurHash3_x64_128(const void* key, uint64_t length, uint32_t seed, uint64_t out[2]);

// The first word (h1) of MurmurHash3_x64_128.
uint64_t MurmurHash64(const void* key, uint64_t length, uint32_t seed);

// MurmurHash3's 64-bit finaliser; also the hash of integer keys and the thread-id scrambler.
constexpr uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

// Hash functor for integer-keyed maps: fmix64 of the zero-extended key.
struct IntegerKeyHash {
  template <typename T>
  constexpr uint64_t operator()(T key) const {
    return fmix64(static_cast<uint64_t>(key));
  }
};

}  // namespace kova
