#include "engine/devtools/paint/png_fast_decoder.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <spng.h>

#include <string>
#include <vector>

#include "engine/devtools/paint/png_decoder.h"
#include "engine/devtools/paint/png_encode_for_test.h"
#include "engine/devtools/paint/screencast_frames_for_test.h"

namespace kova::engine {
namespace {

// Samples where neighbouring bytes differ in every direction (so each filter predicts
// something non-trivial), with flat runs in between (so the encoder's choices vary).
std::vector<uint8_t> Samples(uint32_t width, uint32_t height, uint32_t bpp, uint32_t seed) {
  std::vector<uint8_t> v(size_t{width} * height * bpp);
  uint32_t r = seed * 2654435761u + 1;
  for (size_t i = 0; i < v.size(); ++i) {
    r = r * 1664525u + 1013904223u;
    v[i] = (i / bpp) % 11 < 4 ? static_cast<uint8_t>(i / (bpp * 7)) : static_cast<uint8_t>(r >> 24);
  }
  return v;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& zlib, size_t expected) {
  std::vector<uint8_t> out(expected);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const bool ok = libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), out.data(), out.size(),
                                             nullptr) == LIBDEFLATE_SUCCESS;
  libdeflate_free_decompressor(d);
  return ok ? out : std::vector<uint8_t>();
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, raw.size()));
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// The concatenated IDAT data of a well-formed PNG.
std::vector<uint8_t> IdatData(const std::vector<uint8_t>& png) {
  std::vector<uint8_t> data;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = (uint32_t{png[pos]} << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT") {
      data.insert(data.end(), png.begin() + pos + 8, png.begin() + pos + 8 + len);
    }
    pos += len + 12;
  }
  return data;
}

// Decodes with both decoders and expects the fast one to handle the image and agree.
void ExpectSameAsSpng(const uint8_t* png, size_t size, const std::string& what) {
  FrameImage fast, reference;
  ASSERT_EQ(DecodeScreencastPng(png, size, &fast), FastPngResult::kDecoded) << what;
  ASSERT_TRUE(DecodePngToBgraWithSpng(png, size, &reference)) << what;
  EXPECT_EQ(fast.width, reference.width) << what;
  EXPECT_EQ(fast.height, reference.height) << what;
  EXPECT_TRUE(fast.bgra == reference.bgra) << what;
}

struct FilterCase {
  const char* name;
  int choice;
  int rowFilter;  // the filter byte expected on the second row; -1: any (adaptive)
};

// Every filter on its own and the encoder's adaptive mix, for both colour types and sizes
// around the edges (single pixel, single row or column, odd widths, a width past 256).
TEST(PngFastDecoderTest, MatchesSpngForEveryFilterColourTypeAndSize) {
  const FilterCase kFilters[] = {
      {"none", SPNG_FILTER_CHOICE_NONE, 0}, {"sub", SPNG_FILTER_CHOICE_SUB, 1},
      {"up", SPNG_FILTER_CHOICE_UP, 2},     {"average", SPNG_FILTER_CHOICE_AVG, 3},
      {"paeth", SPNG_FILTER_CHOICE_PAETH, 4}, {"all", SPNG_FILTER_CHOICE_ALL, -1},
  };
  const uint32_t kSizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 5}, {33, 17}, {257, 4}};
  for (const uint8_t colour : {uint8_t{SPNG_COLOR_TYPE_TRUECOLOR}, uint8_t{SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}}) {
    const uint32_t bpp = colour == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
    for (const auto& f : kFilters) {
      for (const auto& size : kSizes) {
        const std::string what = std::string(f.name) + " bpp " + std::to_string(bpp) + " " +
                                 std::to_string(size[0]) + "x" + std::to_string(size[1]);
        const auto png = EncodePngForTest(size[0], size[1], colour, 8,
                                          Samples(size[0], size[1], bpp, size[0] + f.choice),
                                          {f.choice, 6, false});
        ASSERT_FALSE(png.empty()) << what;
        if (f.rowFilter >= 0 && size[1] > 1) {
          const auto raw = Inflate(IdatData(png), size_t{size[1]} * (size[0] * bpp + 1));
          ASSERT_FALSE(raw.empty()) << what;
          ASSERT_EQ(raw[size[0] * bpp + 1], f.rowFilter) << what;  // the case tests its filter
        }
        ExpectSameAsSpng(png.data(), png.size(), what);
      }
    }
  }
}

// Frames the browser really sent: RGBA with premultiplied partial alpha, and RGB.
TEST(PngFastDecoderTest, MatchesSpngOnCapturedScreencastFrames) {
  ExpectSameAsSpng(kScreencastFrameRgba48x20, sizeof kScreencastFrameRgba48x20, "rgba");
  ExpectSameAsSpng(kScreencastFrameRgb48x20, sizeof kScreencastFrameRgb48x20, "rgb");
  FrameImage img;
  ASSERT_TRUE(DecodePngToBgra(kScreencastFrameRgba48x20, sizeof kScreencastFrameRgba48x20, &img));
  // A pixel inside the gradient box, stored as R 0x8a G 0x08 B 0x19 A 0xa3.
  const uint8_t* px = &img.bgra[(10 * 48 + 30) * 4];
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{0x19, 0x08, 0x8a, 0xa3}));
}

// A PNG of the given format whose image data is exactly `raw` (filter bytes included), in
// IDAT chunks of at most `idatSize` bytes, with `extra` chunks right after the header.
std::vector<uint8_t> BuildPng(uint32_t w, uint32_t h, uint8_t colour, const std::vector<uint8_t>& raw,
                              size_t idatSize = 1 << 20,
                              const std::vector<std::pair<const char*, std::vector<uint8_t>>>& extra = {}) {
  auto png = PngHeaderForTest(w, h, 8, colour);
  for (const auto& [type, data] : extra) PutChunk(&png, type, data);
  const auto z = Deflate(raw);
  for (size_t at = 0; at < z.size(); at += idatSize) {
    PutChunk(&png, "IDAT", std::vector<uint8_t>(z.begin() + at, z.begin() + std::min(z.size(), at + idatSize)));
  }
  PutChunk(&png, "IEND", {});
  return png;
}

// Filtered RGBA rows for a w x h image: each row's filter byte from `filters` in turn.
std::vector<uint8_t> FilteredRows(uint32_t w, uint32_t h, const std::vector<uint8_t>& filters) {
  std::vector<uint8_t> raw;
  const auto samples = Samples(w, h, 4, 7);
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(filters[y % filters.size()]);
    raw.insert(raw.end(), samples.begin() + y * w * 4, samples.begin() + (y + 1) * w * 4);
  }
  return raw;
}

// Image data split over many chunks, ancillary chunks and a suggested palette: all handled.
TEST(PngFastDecoderTest, HandlesSplitImageDataAndHarmlessChunks) {
  const uint32_t w = 13, h = 9;
  const auto raw = FilteredRows(w, h, {0, 1, 2, 3, 4});
  for (size_t idatSize : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    const auto png = BuildPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, raw, idatSize);
    ExpectSameAsSpng(png.data(), png.size(), "idat " + std::to_string(idatSize));
  }
  const auto png = BuildPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, raw, 5,
                            {{"tEXt", {'k', 0, 'v'}}, {"gAMA", {0, 0, 0xB1, 0x8F}},
                             {"PLTE", {1, 2, 3}}});
  ExpectSameAsSpng(png.data(), png.size(), "ancillary");
}

// Formats the fast decoder leaves to libspng, which still decodes them.
TEST(PngFastDecoderTest, LeavesOtherFormatsToSpng) {
  struct Case {
    const char* name;
    std::vector<uint8_t> png;
  };
  const uint32_t w = 6, h = 5;
  const std::vector<Case> kCases = {
      {"grey", EncodePngForTest(w, h, SPNG_COLOR_TYPE_GRAYSCALE, 8, Samples(w, h, 1, 1))},
      {"grey alpha", EncodePngForTest(w, h, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, Samples(w, h, 2, 1))},
      {"rgba16", EncodePngForTest(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, Samples(w, h, 8, 1))},
      {"rgb16", EncodePngForTest(w, h, SPNG_COLOR_TYPE_TRUECOLOR, 16, Samples(w, h, 6, 1))},
      {"interlaced", EncodePngForTest(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, Samples(w, h, 4, 1),
                                      {SPNG_FILTER_CHOICE_ALL, 6, true})},
      // A colour key: the one pixel of that colour becomes transparent.
      {"rgb with tRNS", BuildPng(1, 2, SPNG_COLOR_TYPE_TRUECOLOR, {0, 9, 8, 7, 0, 1, 2, 3}, 1 << 20,
                                 {{"tRNS", {0, 9, 0, 8, 0, 7}}})},
  };
  for (const auto& c : kCases) {
    ASSERT_FALSE(c.png.empty()) << c.name;
    FrameImage img;
    img.width = 99;
    EXPECT_EQ(DecodeScreencastPng(c.png.data(), c.png.size(), &img), FastPngResult::kNotHandled) << c.name;
    EXPECT_EQ(img.width, 99) << c.name;  // untouched
    FrameImage reference;
    ASSERT_TRUE(DecodePngToBgraWithSpng(c.png.data(), c.png.size(), &reference)) << c.name;
    ASSERT_TRUE(DecodePngToBgra(c.png.data(), c.png.size(), &img)) << c.name;
    EXPECT_TRUE(img.bgra == reference.bgra) << c.name;
  }
  FrameImage keyed;
  ASSERT_TRUE(DecodePngToBgra(kCases.back().png.data(), kCases.back().png.size(), &keyed));
  EXPECT_EQ(keyed.bgra, (std::vector<uint8_t>{7, 8, 9, 0, 3, 2, 1, 255}));
}

void PutBe32At(std::vector<uint8_t>* png, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*png)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct BrokenCase {
  std::string name;
  std::vector<uint8_t> png;
};

// The fast decoder refuses these itself (emptying the image) instead of leaving them to
// libspng, so DecodePngToBgra refuses them too.
void ExpectFastRefuses(const std::vector<BrokenCase>& cases, bool spngRefuses) {
  for (const auto& c : cases) {
    FrameImage img;
    img.width = img.height = 1;
    img.bgra.assign(4, 1);
    EXPECT_EQ(DecodeScreencastPng(c.png.data(), c.png.size(), &img), FastPngResult::kRefused) << c.name;
    EXPECT_EQ(img.width, 0) << c.name;
    EXPECT_TRUE(img.bgra.empty()) << c.name;
    EXPECT_FALSE(DecodePngToBgra(c.png.data(), c.png.size(), &img)) << c.name;
    FrameImage reference;
    EXPECT_EQ(DecodePngToBgraWithSpng(c.png.data(), c.png.size(), &reference), !spngRefuses) << c.name;
  }
}

const uint32_t kBrokenW = 10, kBrokenH = 6;

std::vector<uint8_t> BrokenRaw() { return FilteredRows(kBrokenW, kBrokenH, {2, 4}); }

std::vector<uint8_t> GoodForBreaking() {
  return BuildPng(kBrokenW, kBrokenH, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, BrokenRaw(), 64);
}

// Structurally broken images of the handled formats, which libspng refuses as well.
TEST(PngFastDecoderTest, RefusesWhatSpngRefuses) {
  const uint32_t w = kBrokenW, h = kBrokenH;
  const auto raw = BrokenRaw();
  const auto good = GoodForBreaking();
  std::vector<BrokenCase> cases;
  auto shortData = raw;
  shortData.pop_back();
  cases.push_back({"inflates one byte short", BuildPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, shortData)});
  auto badFilter = raw;
  badFilter[(w * 4 + 1) * 3] = 5;
  cases.push_back({"filter type 5", BuildPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, badFilter)});
  cases.push_back({"RGBA rows for an RGB header", BuildPng(w, h, SPNG_COLOR_TYPE_TRUECOLOR, raw)});
  // IDAT chunks must follow each other.
  auto gap = PngHeaderForTest(w, h, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  const auto z = Deflate(raw);
  PutChunk(&gap, "IDAT", std::vector<uint8_t>(z.begin(), z.begin() + 10));
  PutChunk(&gap, "tEXt", {'a', 0, 'b'});
  PutChunk(&gap, "IDAT", std::vector<uint8_t>(z.begin() + 10, z.end()));
  PutChunk(&gap, "IEND", {});
  cases.push_back({"interrupted image data", gap});
  auto noData = PngHeaderForTest(w, h, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  PutChunk(&noData, "IEND", {});
  cases.push_back({"no image data", noData});
  auto crc = good;
  crc[40] ^= 0x40;  // inside the first IDAT's data
  cases.push_back({"IDAT CRC", crc});
  auto huge = good;
  PutBe32At(&huge, 33, 0xFFFFFFF0u);  // the first IDAT's length
  cases.push_back({"chunk length past the end", huge});
  auto twoHeaders = PngHeaderForTest(w, h, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  twoHeaders.insert(twoHeaders.end(), good.begin() + 8, good.end());
  cases.push_back({"second IHDR", twoHeaders});
  cases.push_back({"zero height", BuildPng(w, 0, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {})});
  // Cut anywhere after the header up to the end of the compressed data (the last IDAT's CRC
  // and IEND follow it).
  for (size_t cut = 33; cut < good.size() - 16; cut += 3) {
    cases.push_back({"cut at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut)});
  }
  ExpectFastRefuses(cases, true);
}

// libspng stops reading once it has the pixels, so it lets a damaged tail through; the fast
// decoder reads every chunk up to IEND and wants exactly the image's bytes.
TEST(PngFastDecoderTest, RefusesDamagedTailsSpngLetsThrough) {
  const auto good = GoodForBreaking();
  std::vector<BrokenCase> cases;
  auto longData = BrokenRaw();
  longData.push_back(0);
  cases.push_back({"inflates one byte long",
                   BuildPng(kBrokenW, kBrokenH, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, longData)});
  auto crc = good;
  crc[good.size() - 13] ^= 0x40;  // the CRC of the last IDAT
  cases.push_back({"last IDAT's CRC", crc});
  for (size_t cut = good.size() - 16; cut < good.size(); cut += 5) {
    cases.push_back({"cut at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut)});
  }
  cases.push_back({"cut before IEND's CRC", std::vector<uint8_t>(good.begin(), good.end() - 4)});
  ExpectFastRefuses(cases, false);
}

// A screencast-like frame with any one byte flipped: signature, header, lengths, image data,
// checksums. Every chunk is checked, so none of them decodes.
TEST(PngFastDecoderTest, RefusesEveryFlippedByte) {
  const auto good = EncodePngForTest(7, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, Samples(7, 4, 4, 3),
                                     kScreencastLikeEncoding);
  ASSERT_FALSE(good.empty());
  ExpectSameAsSpng(good.data(), good.size(), "unflipped");
  for (size_t at = 0; at < good.size(); ++at) {
    auto png = good;
    png[at] ^= 0x21;
    FrameImage img;
    EXPECT_NE(DecodeScreencastPng(png.data(), png.size(), &img), FastPngResult::kDecoded) << at;
    EXPECT_FALSE(DecodePngToBgra(png.data(), png.size(), &img)) << at;
  }
}

}  // namespace
}  // namespace kova::engine
