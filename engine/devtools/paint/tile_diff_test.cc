#include "engine/devtools/paint/tile_diff.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

namespace kova::engine {

std::ostream& operator<<(std::ostream& os, const PixelRect& r) {
  return os << "{" << r.x << "," << r.y << " " << r.width << "x" << r.height << "}";
}

namespace {

FrameImage Filled(int32_t w, int32_t h) {
  FrameImage img;
  img.width = w;
  img.height = h;
  img.bgra.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < img.bgra.size(); ++i) img.bgra[i] = static_cast<uint8_t>(i * 7 + 1);
  return img;
}

// Changes one byte of pixel (x, y): `channel` picks B, G, R or A, so a change of alpha alone
// (a transparent view) is seen too.
void Touch(FrameImage* img, int32_t x, int32_t y, int channel = 0) {
  img->bgra[(size_t(y) * img->width + x) * 4 + channel] ^= 0x5A;
}

struct Pixel {
  int32_t x, y, channel;
};

struct DiffCase {
  const char* name;
  int32_t width, height;
  int32_t previousWidth, previousHeight;  // the previous frame's size; 0 x 0 is none
  std::vector<Pixel> touched;
  int32_t tile;
  std::vector<PixelRect> expected;
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class DiffTilesTest : public testing::TestWithParam<DiffCase> {};

TEST_P(DiffTilesTest, ChangedTilesAsRectangles) {
  const DiffCase& c = GetParam();
  FrameImage previous = Filled(c.previousWidth, c.previousHeight);
  FrameImage next = Filled(c.width, c.height);
  for (const Pixel& p : c.touched) Touch(&next, p.x, p.y, p.channel);
  std::vector<PixelRect> out = {{9, 9, 9, 9}};  // stale content must go
  DiffTiles(previous, next, &out, c.tile);
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffTilesTest,
    testing::Values(
        DiffCase{"no_change", 256, 192, 256, 192, {}, 64, {}},
        DiffCase{"top_left_corner_pixel", 256, 192, 256, 192, {{0, 0, 0}}, 64, {{0, 0, 64, 64}}},
        DiffCase{"bottom_right_corner_pixel", 256, 192, 256, 192, {{255, 191, 1}}, 64,
                 {{192, 128, 64, 64}}},
        DiffCase{"alpha_only", 128, 128, 128, 128, {{70, 3, 3}}, 64, {{64, 0, 64, 64}}},
        // 200 x 130: tiles of 64 leave an 8-pixel column and a 2-pixel row at the edges.
        DiffCase{"right_edge_tile", 200, 130, 200, 130, {{199, 5, 0}}, 64, {{192, 0, 8, 64}}},
        DiffCase{"bottom_edge_tile", 200, 130, 200, 130, {{10, 129, 2}}, 64, {{0, 128, 64, 2}}},
        DiffCase{"corner_edge_tile", 200, 130, 200, 130, {{199, 129, 0}}, 64, {{192, 128, 8, 2}}},
        DiffCase{"adjacent_tiles_merge", 256, 128, 256, 128, {{63, 10, 0}, {64, 10, 0}, {130, 60, 0}},
                 64, {{0, 0, 192, 64}}},
        DiffCase{"gap_keeps_two", 256, 64, 256, 64, {{1, 1, 0}, {200, 1, 0}}, 64,
                 {{0, 0, 64, 64}, {192, 0, 64, 64}}},
        DiffCase{"merge_with_above", 256, 200, 256, 200,
                 {{70, 1, 0}, {100, 64, 0}, {100, 130, 0}, {64, 199, 0}}, 64, {{64, 0, 64, 200}}},
        DiffCase{"vertical_gap_keeps_two", 256, 200, 256, 200,
                 {{70, 1, 0}, {100, 64, 0}, {64, 199, 0}}, 64, {{64, 0, 64, 128}, {64, 192, 64, 8}}},
        DiffCase{"different_width_above_stays", 256, 128, 256, 128,
                 {{70, 1, 0}, {70, 64, 0}, {130, 64, 0}}, 64, {{64, 0, 64, 64}, {64, 64, 128, 64}}},
        DiffCase{"different_x_above_stays", 256, 128, 256, 128, {{1, 1, 0}, {70, 70, 0}}, 64,
                 {{0, 0, 64, 64}, {64, 64, 64, 64}}},
        // Two columns over three rows: each column is one rectangle; the middle row's pair is
        // one run of two tiles, which matches neither column above, so it stays apart.
        DiffCase{"run_under_two_columns", 192, 192, 192, 192,
                 {{0, 0, 0}, {128, 0, 0}, {0, 64, 0}, {64, 64, 0}},
                 64, {{0, 0, 64, 64}, {128, 0, 64, 64}, {0, 64, 128, 64}}},
        DiffCase{"right_edge_column_merges_down", 200, 130, 200, 130,
                 {{199, 0, 0}, {195, 64, 0}, {192, 129, 0}}, 64, {{192, 0, 8, 130}}},
        DiffCase{"everything_changed_is_one", 130, 70, 130, 70, {{0, 0, 0}, {64, 0, 0}, {129, 0, 0},
                 {0, 69, 0}, {64, 69, 0}, {129, 69, 0}}, 64, {{0, 0, 130, 70}}},
        DiffCase{"size_change", 128, 64, 64, 64, {}, 64, {{0, 0, 128, 64}}},
        DiffCase{"no_previous", 50, 40, 0, 0, {}, 64, {{0, 0, 50, 40}}},
        DiffCase{"empty_next", 0, 0, 64, 64, {}, 64, {}},
        DiffCase{"small_tiles", 10, 10, 10, 10, {{5, 5, 0}}, 4, {{4, 4, 4, 4}}},
        DiffCase{"tile_larger_than_image", 10, 10, 10, 10, {{9, 9, 0}}, 1 << 30, {{0, 0, 10, 10}}},
        DiffCase{"tile_zero_counts_as_one", 4, 4, 4, 4, {{2, 1, 0}}, 0, {{2, 1, 1, 1}}}),
    [](const testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

// Against a pixel-by-pixel reference on random frames: the rectangles cover exactly the
// changed tiles, never overlap, and stay inside the image.
TEST(DiffTilesRandomTest, CoversExactlyTheChangedTiles) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    const int32_t w = 1 + static_cast<int32_t>(rng() % 300), h = 1 + static_cast<int32_t>(rng() % 200);
    const int32_t tile = 1 + static_cast<int32_t>(rng() % 80);
    FrameImage a = Filled(w, h), b = a;
    const int touches = static_cast<int>(rng() % 12);
    for (int i = 0; i < touches; ++i) {
      Touch(&b, static_cast<int32_t>(rng() % w), static_cast<int32_t>(rng() % h),
            static_cast<int>(rng() % 4));
    }
    const int32_t tx = (w + tile - 1) / tile, ty = (h + tile - 1) / tile;
    std::vector<int> expected(size_t(tx) * ty, 0), covered(size_t(tx) * ty, 0);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          const size_t i = (size_t(y) * w + x) * 4 + ch;
          if (a.bgra[i] != b.bgra[i]) expected[size_t(y / tile) * tx + x / tile] = 1;
        }
    std::vector<PixelRect> out;
    DiffTiles(a, b, &out, tile);
    for (const PixelRect& r : out) {
      ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0) << r;
      ASSERT_TRUE(r.x + r.width <= w && r.y + r.height <= h) << r;
      ASSERT_EQ(r.x % tile, 0) << r;
      ASSERT_EQ(r.y % tile, 0) << r;
      for (int32_t y = r.y / tile; y * tile < r.y + r.height; ++y)
        for (int32_t x = r.x / tile; x * tile < r.x + r.width; ++x) ++covered[size_t(y) * tx + x];
    }
    EXPECT_EQ(covered, expected) << "round " << round << " " << w << "x" << h << " tile " << tile;
  }
}

}  // namespace
}  // namespace kova::engine
