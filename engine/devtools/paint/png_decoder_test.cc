#include "engine/devtools/paint/png_decoder.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <vector>

#include "engine/devtools/paint/png_encode_for_test.h"

namespace kova::engine {
namespace {

// RGBA8 test image where every channel of every pixel differs, alpha included.
std::vector<uint8_t> RgbaPattern(uint32_t width, uint32_t height) {
  std::vector<uint8_t> v(size_t{width} * height * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + i / 7);
  return v;
}

// A well-formed header (valid CRCs) claiming the given size, followed by a tiny IDAT.
std::vector<uint8_t> HeaderOnlyPng(uint32_t width, uint32_t height) {
  auto png = PngHeaderForTest(width, height, 8, 6);  // RGBA8, not interlaced
  PutChunk(&png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  PutChunk(&png, "IEND", {});
  return png;
}

TEST(PngDecoderTest, RgbaRoundTripSwizzlesAndKeepsAlphaValues) {
  // Odd sizes catch stride mistakes; the pattern has partly transparent pixels whose colour
  // values must come through unchanged (they are premultiplied upstream).
  const uint32_t w = 37, h = 11;
  const auto rgba = RgbaPattern(w, h);
  const auto png = EncodePngForTest(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba);
  ASSERT_FALSE(png.empty());
  FrameImage img;
  ASSERT_TRUE(DecodePngToBgra(png.data(), png.size(), &img));
  ASSERT_EQ(img.width, 37);
  ASSERT_EQ(img.height, 11);
  ASSERT_EQ(img.bgra.size(), rgba.size());
  for (size_t p = 0; p < size_t{w} * h; ++p) {
    ASSERT_EQ(img.bgra[p * 4 + 0], rgba[p * 4 + 2]) << p;
    ASSERT_EQ(img.bgra[p * 4 + 1], rgba[p * 4 + 1]) << p;
    ASSERT_EQ(img.bgra[p * 4 + 2], rgba[p * 4 + 0]) << p;
    ASSERT_EQ(img.bgra[p * 4 + 3], rgba[p * 4 + 3]) << p;
  }
}

TEST(PngDecoderTest, FullyTransparentAndOpaquePixelsKept) {
  // Premultiplied transparent black, a half-covered premultiplied red, opaque white.
  const std::vector<uint8_t> rgba = {0, 0, 0, 0, 128, 0, 0, 128, 255, 255, 255, 255};
  const auto png = EncodePngForTest(3, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba);
  FrameImage img;
  ASSERT_TRUE(DecodePngToBgra(png.data(), png.size(), &img));
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 128, 128, 255, 255, 255, 255};
  EXPECT_EQ(img.bgra, expected);
}

struct OtherFormat {
  const char* name;
  uint8_t colorType, depth, sampleBytes;
};

// Formats without alpha come out opaque; grey spreads to all three channels; 16-bit samples
// v * 257 (both bytes v, so byte order does not matter) come out as v.
TEST(PngDecoderTest, OtherColourTypesBecomeBgra) {
  const OtherFormat kFormats[] = {
      {"rgb8", SPNG_COLOR_TYPE_TRUECOLOR, 8, 3},
      {"grey8", SPNG_COLOR_TYPE_GRAYSCALE, 8, 1},
      {"rgba16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 8},
  };
  const uint32_t w = 5, h = 3;
  for (const auto& f : kFormats) {
    std::vector<uint8_t> samples(size_t{w} * h * f.sampleBytes);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<uint8_t>((f.depth == 16 ? i / 2 : i) * 29 + 3);
    }
    const auto png = EncodePngForTest(w, h, f.colorType, f.depth, samples);
    ASSERT_FALSE(png.empty()) << f.name;
    FrameImage img;
    ASSERT_TRUE(DecodePngToBgra(png.data(), png.size(), &img)) << f.name;
    ASSERT_EQ(img.bgra.size(), size_t{w} * h * 4) << f.name;
    for (size_t p = 0; p < size_t{w} * h; ++p) {
      const uint8_t* px = &img.bgra[p * 4];
      const uint8_t* s = &samples[p * f.sampleBytes];
      uint8_t r, g, b, a;
      if (f.colorType == SPNG_COLOR_TYPE_GRAYSCALE) {
        r = g = b = s[0], a = 255;
      } else if (f.depth == 16) {
        r = s[0], g = s[2], b = s[4], a = s[6];
      } else {
        r = s[0], g = s[1], b = s[2], a = 255;
      }
      ASSERT_EQ(px[0], b) << f.name << " " << p;
      ASSERT_EQ(px[1], g) << f.name << " " << p;
      ASSERT_EQ(px[2], r) << f.name << " " << p;
      ASSERT_EQ(px[3], a) << f.name << " " << p;
    }
  }
}

TEST(PngDecoderTest, ReusesCapacityForSameSizedFrames) {
  const auto png = EncodePngForTest(64, 32, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, RgbaPattern(64, 32));
  FrameImage img;
  ASSERT_TRUE(DecodePngToBgra(png.data(), png.size(), &img));
  const uint8_t* first = img.bgra.data();
  img.bgra[0] ^= 0xFF;
  ASSERT_TRUE(DecodePngToBgra(png.data(), png.size(), &img));
  EXPECT_EQ(img.bgra.data(), first);
  EXPECT_EQ(img.bgra[0], RgbaPattern(64, 32)[2]);
}

TEST(PngDecoderTest, RefusesMalformedImages) {
  const auto good = EncodePngForTest(40, 20, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, RgbaPattern(40, 20));
  ASSERT_FALSE(good.empty());
  std::vector<std::vector<uint8_t>> bad;
  bad.push_back({});
  bad.push_back({'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  // Truncated anywhere up to the end of the compressed data (IDAT CRC and IEND follow it).
  for (size_t cut = 1; cut < good.size() - 16; cut += 7) {
    bad.emplace_back(good.begin(), good.begin() + cut);
  }
  bad.emplace_back(good.begin(), good.end() - 17);  // inside the zlib checksum
  // A flipped bit in the IHDR (CRC mismatch) and in the image data.
  auto ihdrFlip = good;
  ihdrFlip[18] ^= 0x01;
  bad.push_back(ihdrFlip);
  // Flipped bits in the middle of the compressed data and near its end, just before the zlib
  // checksum (checksum, IDAT CRC and IEND take the last 20 bytes).
  for (size_t at : {good.size() / 2, good.size() - 24}) {
    auto dataFlip = good;
    dataFlip[at] ^= 0x10;
    bad.push_back(dataFlip);
  }
  bad.push_back(HeaderOnlyPng(0, 10));

  for (size_t i = 0; i < bad.size(); ++i) {
    FrameImage img;
    img.width = img.height = 3;
    img.bgra.assign(36, 1);
    EXPECT_FALSE(DecodePngToBgra(bad[i].data(), bad[i].size(), &img)) << "case " << i << " of " << bad.size();
    EXPECT_EQ(img.width, 0) << "case " << i << " of " << bad.size();
    EXPECT_EQ(img.height, 0) << "case " << i << " of " << bad.size();
    EXPECT_TRUE(img.bgra.empty()) << "case " << i << " of " << bad.size();
  }
  FrameImage img;
  EXPECT_FALSE(DecodePngToBgra(nullptr, 0, &img));
}

TEST(PngDecoderTest, DimensionLimit) {
  FrameImage img;
  // The limit itself decodes.
  const auto edge = EncodePngForTest(kMaxPngDimension, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8,
                              std::vector<uint8_t>(kMaxPngDimension, 7));
  ASSERT_TRUE(DecodePngToBgra(edge.data(), edge.size(), &img));
  EXPECT_EQ(img.width, static_cast<int32_t>(kMaxPngDimension));
  // One more column, or one more row, does not.
  const auto wide = EncodePngForTest(kMaxPngDimension + 1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8,
                              std::vector<uint8_t>(kMaxPngDimension + 1, 7));
  ASSERT_FALSE(wide.empty());
  EXPECT_FALSE(DecodePngToBgra(wide.data(), wide.size(), &img));
  const auto tall = EncodePngForTest(1, kMaxPngDimension + 1, SPNG_COLOR_TYPE_GRAYSCALE, 8,
                              std::vector<uint8_t>(kMaxPngDimension + 1, 7));
  EXPECT_FALSE(DecodePngToBgra(tall.data(), tall.size(), &img));
  for (uint32_t side : {kMaxPngDimension + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    const auto png = HeaderOnlyPng(side, side);
    EXPECT_FALSE(DecodePngToBgra(png.data(), png.size(), &img)) << side;
  }
}

// A tiny file whose header claims the largest allowed image cannot hold that many pixels (no
// deflate stream shrinks data more than 1032:1): it is refused before a gigabyte is allocated.
TEST(PngDecoderTest, RefusesClaimedSizeTheDataCannotHold) {
  const auto png = HeaderOnlyPng(kMaxPngDimension, kMaxPngDimension);
  FrameImage img;
  EXPECT_FALSE(DecodePngToBgra(png.data(), png.size(), &img));
  EXPECT_LT(img.bgra.capacity(), size_t{1} << 20);
}

}  // namespace
}  // namespace kova::engine
