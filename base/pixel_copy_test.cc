#include "base/pixel_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova {
namespace {

using scene::SceneRect;

constexpr int32_t kSrcPitch = 64;
constexpr int32_t kDstPitch = 128;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

// Which destination bytes a copy wrote, found by comparing against an untouched fill.
void ExpectCopied(int32_t bitsPerPixel, int32_t rowBytes, size_t srcOffset, size_t dstOffset) {
  const auto src = Pattern(kSrcPitch * 8);
  std::vector<uint8_t> dst(kDstPitch * 16, 0xEE);
  // The destination's bottom and right disagree with the source's size on purpose.
  CopyPixelRect(dst.data(), src.data(), kDstPitch, kSrcPitch, bitsPerPixel,
                SceneRect{10, 20, 11, 21}, SceneRect{1, 2, 3, 5});
  std::vector<uint8_t> expected(dst.size(), 0xEE);
  for (int row = 0; row < 2; ++row)
    for (int b = 0; b < rowBytes; ++b)
      expected[dstOffset + row * kDstPitch + b] = src[srcOffset + row * kSrcPitch + b];
  EXPECT_EQ(dst, expected);
}

TEST(CopyPixelRect, ThirtyTwoBitsCopiesTwelveByteRows) {
  ExpectCopied(32, 12, kSrcPitch + 8, 10 * kDstPitch + 80);
}

TEST(CopyPixelRect, TwentyFourBitsCopiesNineByteRows) {
  ExpectCopied(24, 9, kSrcPitch + 6, 10 * kDstPitch + 60);
}

TEST(CopyPixelRect, EmptyRectanglesWriteNothing) {
  const auto src = Pattern(kSrcPitch * 8);
  std::vector<uint8_t> dst(kDstPitch * 8, 0xEE);
  const auto before = dst;
  CopyPixelRect(dst.data(), src.data(), kDstPitch, kSrcPitch, 32, SceneRect{0, 0, 5, 5},
                SceneRect{2, 1, 2, 6});
  CopyPixelRect(dst.data(), src.data(), kDstPitch, kSrcPitch, 32, SceneRect{0, 0, 5, 5},
                SceneRect{1, 3, 4, 3});
  EXPECT_EQ(dst, before);
}

TEST(CopyPixelRect, NegativePitchWalksUpwards) {
  const auto src = Pattern(kSrcPitch * 4);
  std::vector<uint8_t> dst(kDstPitch * 4, 0);
  // Destination addressed from its last row with a negative pitch: rows land flipped.
  CopyPixelRect(dst.data() + 3 * kDstPitch, src.data(), -kDstPitch, kSrcPitch, 32,
                SceneRect{0, 0, 0, 0}, SceneRect{0, 0, 4, 1});
  for (int row = 0; row < 4; ++row)
    for (int b = 0; b < 4; ++b)
      EXPECT_EQ(dst[(3 - row) * kDstPitch + b], src[row * kSrcPitch + b]);
}

TEST(CopyPixelRect, GaplessRowsCopyAsOneBlock) {
  // Both pitches equal the row's bytes: the copy may run as one block and must still land
  // exactly the rectangle's rows, nothing before or after them.
  const auto src = Pattern(16 * 6);
  std::vector<uint8_t> dst(16 * 8, 0xEE);
  CopyPixelRect(dst.data(), src.data(), 16, 16, 32, SceneRect{2, 0, 0, 0}, SceneRect{1, 0, 4, 4});
  for (size_t i = 0; i < dst.size(); ++i) {
    const bool inside = i >= 32 && i < 32 + 48;
    EXPECT_EQ(dst[i], inside ? src[16 + i - 32] : 0xEE) << i;
  }
}

}  // namespace
}  // namespace kova
