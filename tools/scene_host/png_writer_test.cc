/*
 * Checks WritePng by round trip: pixels go out through it and come back through libpng's
 * simplified read API, so the conversion is compared with separately decoded bytes. Files go into
 * a temporary directory that the fixture owns. The failure cases share one output path, so their
 * order matters.
 */
#include "tools/scene_host/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

namespace kova::scene_host {
namespace {

class PngWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.valid());
    dir_ = temp_.path();
  }
  kova::test_support::ScopedTempDir temp_{"png_writer_test."};
  std::string dir_;
};

// Reads a PNG back as straight RGBA bytes with libpng's own decoder.
std::vector<uint8_t> ReadRgba(const std::string& path, uint32_t* w, uint32_t* h) {
  // The simplified API needs the struct zeroed and its version set before the first call. On
  // failure w and h stay untouched, so a caller that starts them at 0 stops at its size check
  // instead of indexing an empty vector.
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  *w = image.width;
  *h = image.height;
  return out;
}

TEST_F(PngWriterTest, PremultipliedBgraComesBackAsStraightRgba) {
  // Opaque, transparent, and half-transparent pixels (premultiplied: channels <= alpha).
  const uint32_t pixels[] = {
      0xFF102030, 0x00000000, 0x80400000,  // row 0
      0xFF0000FF, 0x80000080, 0x40201008,  // row 1
  };
  const std::string path = dir_ + "/out.png";
  std::string error;
  ASSERT_TRUE(WritePng(path, 3, 2, pixels, &error)) << error;
  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> rgba = ReadRgba(path, &w, &h);
  ASSERT_EQ(w, 3u);
  ASSERT_EQ(h, 2u);
  for (int i = 0; i < 6; ++i) {
    const uint32_t p = pixels[i];
    const uint32_t a = p >> 24;
    // Rounds to nearest as the writer does: 0x80400000 has a = 128 and red 64, giving (64 * 255 +
    // 64) / 128 = 128.
    auto straight = [&](uint32_t c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
    EXPECT_EQ(rgba[4 * i + 0], straight((p >> 16) & 0xFF)) << "pixel " << i;
    EXPECT_EQ(rgba[4 * i + 1], straight((p >> 8) & 0xFF)) << "pixel " << i;
    EXPECT_EQ(rgba[4 * i + 2], straight(p & 0xFF)) << "pixel " << i;
    EXPECT_EQ(rgba[4 * i + 3], a) << "pixel " << i;
  }
}

TEST_F(PngWriterTest, FailuresAreReported) {
  const uint32_t pixel = 0xFFFFFFFF;
  std::string error;
  EXPECT_FALSE(WritePng(dir_ + "/missing/out.png", 1, 1, &pixel, &error));
  EXPECT_FALSE(error.empty());
  // Zero width is refused before the file is opened, so out.png does not exist yet and symlink()
  // below can create it.
  EXPECT_FALSE(WritePng(dir_ + "/out.png", 0, 1, &pixel, nullptr));
  // A symlink planted at the output path is not followed.
  ASSERT_EQ(symlink("/tmp/png_writer_target_never_written", (dir_ + "/out.png").c_str()), 0);
  EXPECT_FALSE(WritePng(dir_ + "/out.png", 1, 1, &pixel, nullptr));
  EXPECT_NE(access("/tmp/png_writer_target_never_written", F_OK), 0);
}

}  // namespace
}  // namespace kova::scene_host
