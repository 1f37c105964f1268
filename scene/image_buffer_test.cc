#include "scene/image_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace kova::scene {
namespace {

constexpr char kGuid[] = "1a2b3c4d-00005e6f";

struct NameCase {
  uint32_t windowId;
  const char* key;
  const char* name;  // null: only the key is pinned
};

// The recipe's own vectors: the id is printed as a signed number, zero-padded to four
// characters after the sign; the size as eight upper-case hexadecimal digits.
TEST(ImageBufferName, FollowsTheRecipe) {
  const NameCase cases[] = {
      {7, "1a2b3c4d-00005e6f_0007_001D4C0C", "Scene_81A5BC0383022994"},
      {3000000000u, "1a2b3c4d-00005e6f_-1294967296_001D4C0C", "Scene_897D75D54802EAF5"},
      {4294967295u, "1a2b3c4d-00005e6f_-001_001D4C0C", nullptr},
      {123456, "1a2b3c4d-00005e6f_123456_001D4C0C", nullptr},
  };
  uint32_t size = 0;
  ASSERT_TRUE(ComputeImageBufferSize({800, 600, 3200}, &size));
  ASSERT_EQ(size, 1920012u);
  for (const NameCase& c : cases) {
    EXPECT_EQ(ImageBufferNameKey(kGuid, c.windowId, size), c.key) << c.windowId;
    if (c.name) {
      EXPECT_EQ(ImageBufferName(kGuid, c.windowId, size), c.name) << c.windowId;
    }
  }
  EXPECT_EQ(ComputeImageBufferNameHash(kGuid, 7, size), 0x81A5BC0383022994ull);
}

TEST(ImageBufferName, AlwaysSixteenDigitsAndSizeSensitive) {
  // Some window id gives a hash with leading zero nibbles; the name keeps 16 digits anyway.
  for (uint32_t id = 0; id < 64; ++id) {
    const std::string name = ImageBufferName("", id, 12);
    ASSERT_EQ(name.size(), 22u) << name;
    EXPECT_EQ(name.rfind("Scene_", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 6), std::string::npos) << name;
  }
  EXPECT_NE(ImageBufferName(kGuid, 7, 1920012), ImageBufferName(kGuid, 7, 1920016));
}

struct SizeCase {
  ImageBufferHeader header;
  bool accepted;
  uint32_t size;
};

// Hostile headers: sizes that wrap in 32 bits, reach 2^31, or rows shorter than the width.
TEST(ImageBufferSize, RefusesHeadersThatDescribeNoSafeBuffer) {
  const SizeCase cases[] = {
      {{800, 600, 3200}, true, 1920012},
      {{0, 0, 0}, true, 12},
      {{1, 1, 4}, true, 16},
      {{800, 600, 3199}, false, 0},                 // pitch shorter than a row
      {{0x40000001u, 1, 4}, false, 0},              // width * 4 wraps in 32 bits
      {{0, 2147483635u, 1}, true, 2147483647u},     // exactly 2^31 - 1
      {{0, 2147483636u, 1}, false, 0},              // exactly 2^31
      {{16384, 65536, 65536}, false, 0},            // pitch * height wraps to 0 in 32 bits
      {{1, 0xFFFFFFFFu, 0xFFFFFFFFu}, false, 0},
  };
  for (const SizeCase& c : cases) {
    uint32_t size = 77;
    EXPECT_EQ(ComputeImageBufferSize(c.header, &size), c.accepted)
        << c.header.width << "x" << c.header.height << " pitch " << c.header.pitch;
    EXPECT_EQ(size, c.accepted ? c.size : 77u);
  }
}

}  // namespace
}  // namespace kova::scene
