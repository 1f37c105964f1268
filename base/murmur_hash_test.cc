#include "base/murmur_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kova {
namespace {

// The published verification of MurmurHash3_x64_128: hash the keys {}, {0}, {0,1}, ... of
// lengths 0 to 255 with seed 256 - length, hash the concatenated results with seed 0, and read
// the first four bytes little-endian. Any wrong block, tail byte or finaliser step changes it.
TEST(MurmurHash3, MatchesPublishedVerificationValue) {
  uint8_t key[256];
  std::vector<uint8_t> hashes(16 * 256);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    uint64_t out[2];
    MurmurHash3_x64_128(key, i, 256 - i, out);
    std::memcpy(&hashes[i * 16], out, 16);
  }
  uint64_t final_hash[2];
  MurmurHash3_x64_128(hashes.data(), hashes.size(), 0, final_hash);
  EXPECT_EQ(static_cast<uint32_t>(final_hash[0]), 0x6384BA69u);
}

TEST(MurmurHash3, EmptyKeyWithSeedZeroIsZero) {
  uint64_t out[2] = {1, 1};
  MurmurHash3_x64_128("", 0, 0, out);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(fmix64(0), 0u);
}

TEST(MurmurHash3, BufferNameKey) {
  const std::string key = "1a2b3c4d-00005e6f_0007_001D4C0C";
  EXPECT_EQ(MurmurHash64(key.data(), key.size(), 0), 0x81A5BC0383022994ull);
}

// Lengths around the block size (tail alone, one block, block plus one byte) at every
// alignment: the 64-bit wrapper agrees with the first word, and alignment changes nothing.
TEST(MurmurHash3, AlignmentAndWrapperAgree) {
  uint8_t storage[64];
  for (int i = 0; i < 64; ++i) storage[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint64_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u}) {
    uint64_t aligned[2];
    uint8_t copy[48];
    std::memcpy(copy, storage, length);
    MurmurHash3_x64_128(copy, length, 42, aligned);
    for (int offset = 1; offset < 8; ++offset) {
      std::memcpy(storage + offset, copy, length);
      uint64_t out[2];
      MurmurHash3_x64_128(storage + offset, length, 42, out);
      EXPECT_EQ(out[0], aligned[0]) << "length " << length << " offset " << offset;
      EXPECT_EQ(out[1], aligned[1]) << "length " << length << " offset " << offset;
    }
    EXPECT_EQ(MurmurHash64(copy, length, 42), aligned[0]);
  }
}

TEST(MurmurHash3, Fmix64KnownValues) {
  // fmix64 is a bijection; spot values computed by the reference finaliser.
  EXPECT_EQ(fmix64(1), 0xB456BCFC34C2CB2Cull);
  EXPECT_NE(fmix64(2), fmix64(1));
  EXPECT_EQ(IntegerKeyHash{}(uint32_t{1}), fmix64(1));
}

}  // namespace
}  // namespace kova
