/*
 * Checks DiffTiles and MergeRects in two ways: tables of hand-worked cases with exact expected
 * rectangles, and seeded random rounds held against a slow pixel-by-pixel reference. Two frames of
 * one size start with identical bytes, so whatever differs was put there by Touch or by a direct
 * flip of bytes. Table results are sorted before the comparison because the functions promise no
 * order. ExpectSoundRects judges the frame-diff property tests and hands back the covered area,
 * which lets a test bound tightness as well as coverage.
 */
#include "engine/devtools/paint/tile_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kova::engine {

// Stands in PixelRect's own namespace, outside the unnamed one, so that gtest finds it by
// argument-dependent lookup; otherwise a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const PixelRect& r) {
  return os << "{" << r.x << "," << r.y << " " << r.width << "x" << r.height << "}";
}

namespace {

// The pattern depends on the byte index alone, so equal sizes give equal frames. Neighbouring
// pixels differ: the first holds 1, 8, 15, 22 and the second starts at 29. A size of 0 x 0 gives
// an empty buffer, which the cases use for "no previous frame".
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
  // XOR with a nonzero value is sure to change the byte, but a second touch of the same channel
  // restores it. Callers that may hit a pixel twice have to allow for that.
  img->bgra[(size_t(y) * img->width + x) * 4 + channel] ^= 0x5A;
}

// The index comes from a's width and is used on both buffers, so the frames must have the same
// size.
bool PixelDiffers(const FrameImage& a, const FrameImage& b, int32_t x, int32_t y) {
  const size_t i = (size_t(y) * a.width + x) * 4;
  return !std::equal(a.bgra.begin() + i, a.bgra.begin() + i + 4, b.bgra.begin() + i);
}

std::vector<PixelRect> Sorted(std::vector<PixelRect> rects) {
  // Height and width settle ties between rectangles with the same corner, which makes the order
  // independent of the input order.
  std::sort(rects.begin(), rects.end(), [](const PixelRect& a, const PixelRect& b) {
    return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
  });
  return rects;
}

// Checks the contract against a pixel-by-pixel reference; returns the rectangles' total area.
int64_t ExpectSoundRects(const FrameImage& a, const FrameImage& b,
                         const std::vector<PixelRect>& rects, const std::string& what) {
  // The bounds come from b, while PixelDiffers indexes by a's width; callers pass frames of one
  // size.
  const int32_t w = b.width, h = b.height;
  // Counts per pixel how many rectangles hold it: 0 on a changed pixel is a miss, above 1 is an
  // overlap.
  std::vector<int> cover(size_t(w) * h, 0);
  int64_t area = 0;
  for (const PixelRect& r : rects) {
    EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0) << what << " " << r;
    EXPECT_TRUE(int64_t{r.x} + r.width <= w && int64_t{r.y} + r.height <= h) << what << " " << r;
    // The bad rectangle has been reported by the two checks above. Skipping it keeps the writes to
    // cover inside the vector and lets the other rectangles still be checked.
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > w ||
        r.y + r.height > h) {
      continue;
    }
    area += int64_t{r.width} * r.height;
    // A rectangle over unchanged pixels would pass both the coverage and the overlap check, so it
    // needs a test of its own.
    bool holdsChange = false;
    for (int32_t y = r.y; y < r.y + r.height; ++y)
      for (int32_t x = r.x; x < r.x + r.width; ++x) {
        ++cover[size_t(y) * w + x];
        holdsChange = holdsChange || PixelDiffers(a, b, x, y);
      }
    EXPECT_TRUE(holdsChange) << what << ": a rectangle without any change " << r;
  }
  // Totals are gathered first so that a broken diff gives one failure for each rule and not one
  // for each pixel. A pixel under three rectangles adds one to overlapping.
  int64_t missed = 0, overlapping = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int c = cover[size_t(y) * w + x];
      missed += c == 0 && PixelDiffers(a, b, x, y);
      overlapping += c > 1;
    }
  EXPECT_EQ(missed, 0) << what << ": changed pixels outside every rectangle";
  EXPECT_EQ(overlapping, 0) << what << ": pixels in more than one rectangle";
  return area;
}

// A pixel to change in the next frame; channel is the byte offset 0 to 3 within its four bytes.
struct Pixel {
  int32_t x, y, channel;
};

struct DiffCase {
  const char* name;
  int32_t width, height;
  int32_t previousWidth, previousHeight;  // the previous frame's size; 0 x 0 is none
  std::vector<Pixel> touched;
  int32_t tile;
  std::vector<PixelRect> expected;  // in order of top, then left
};

// gtest calls this to show the parameter of a failing case; the name is enough to find the row.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class DiffTilesTest : public testing::TestWithParam<DiffCase> {};

// Both frames carry the same pattern, so in the cases of equal size the touched pixels are the
// sole difference. The rows with another previous size touch nothing: their rectangle has to come
// from the size alone.
TEST_P(DiffTilesTest, ChangedPixelsAsTightRectangles) {
  const DiffCase& c = GetParam();
  FrameImage previous = Filled(c.previousWidth, c.previousHeight);
  FrameImage next = Filled(c.width, c.height);
  for (const Pixel& p : c.touched) Touch(&next, p.x, p.y, p.channel);
  std::vector<PixelRect> out = {{9, 9, 9, 9}};  // stale content must go
  DiffTiles(previous, next, &out, c.tile);
  EXPECT_EQ(Sorted(out), c.expected);
}

// Expected values are worked by hand. In last_partial_column, 200 = 3 * 64 + 8, so the last tile
// starts at x = 192; the changes at (199,5) and (196,6) span x 196 to 199 and y 5 to 6, giving
// {196,5 4x2}. In far_apart_in_one_tile one bound would take 60 x 60 = 3600 pixels for 2 changes,
// so two rectangles stay; in near_in_one_tile_join it takes 4 x 3 = 12, so one does. The names
// become test names and must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffTilesTest,
    testing::Values(
        DiffCase{"no_change", 256, 192, 256, 192, {}, 64, {}},
        DiffCase{"single_pixel", 256, 192, 256, 192, {{100, 70, 0}}, 64, {{100, 70, 1, 1}}},
        DiffCase{"top_left_corner_pixel", 256, 192, 256, 192, {{0, 0, 0}}, 64, {{0, 0, 1, 1}}},
        DiffCase{"bottom_right_corner_pixel", 256, 192, 256, 192, {{255, 191, 1}}, 64,
                 {{255, 191, 1, 1}}},
        DiffCase{"alpha_only", 128, 128, 128, 128, {{70, 3, 3}}, 64, {{70, 3, 1, 1}}},
        // 200 x 130: tiles of 64 leave an 8-pixel column and a 2-pixel row at the edges.
        DiffCase{"last_partial_column", 200, 130, 200, 130, {{199, 5, 0}, {196, 6, 0}}, 64,
                 {{196, 5, 4, 2}}},
        DiffCase{"last_partial_row", 200, 130, 200, 130, {{10, 129, 2}, {12, 128, 0}}, 64,
                 {{10, 128, 3, 2}}},
        DiffCase{"last_partial_corner", 200, 130, 200, 130, {{199, 129, 0}}, 64,
                 {{199, 129, 1, 1}}},
        // Pixels on both sides of a tile border come out as one rectangle across it.
        DiffCase{"across_vertical_tile_border", 256, 128, 256, 128, {{63, 10, 0}, {64, 10, 0}}, 64,
                 {{63, 10, 2, 1}}},
        DiffCase{"across_horizontal_tile_border", 256, 128, 256, 128, {{20, 63, 0}, {20, 64, 0}},
                 64, {{20, 63, 1, 2}}},
        DiffCase{"across_four_tiles", 256, 256, 256, 256,
                 {{63, 63, 0}, {64, 63, 0}, {63, 64, 0}, {64, 64, 0}}, 64, {{63, 63, 2, 2}}},
        // A short line across a band border: one rectangle, not one per tile.
        DiffCase{"column_across_band_border", 128, 200, 128, 200,
                 {{64, 60, 0}, {64, 63, 0}, {64, 64, 0}, {64, 70, 0}}, 64, {{64, 60, 1, 11}}},
        // Far apart inside one tile: their bound would be almost all unchanged.
        DiffCase{"far_apart_in_one_tile", 256, 128, 256, 128, {{1, 1, 0}, {60, 60, 0}}, 64,
                 {{1, 1, 1, 1}, {60, 60, 1, 1}}},
        DiffCase{"near_in_one_tile_join", 256, 128, 256, 128, {{10, 10, 0}, {13, 12, 0}}, 64,
                 {{10, 10, 4, 3}}},
        DiffCase{"gap_between_tiles_keeps_two", 256, 64, 256, 64, {{1, 1, 0}, {200, 1, 0}}, 64,
                 {{1, 1, 1, 1}, {200, 1, 1, 1}}},
        DiffCase{"size_change", 128, 64, 64, 64, {}, 64, {{0, 0, 128, 64}}},
        DiffCase{"no_previous", 50, 40, 0, 0, {}, 64, {{0, 0, 50, 40}}},
        DiffCase{"empty_next", 0, 0, 64, 64, {}, 64, {}},
        DiffCase{"small_tiles", 10, 10, 10, 10, {{5, 5, 0}}, 4, {{5, 5, 1, 1}}},
        DiffCase{"tile_larger_than_image", 10, 10, 10, 10, {{9, 9, 0}}, 1 << 30, {{9, 9, 1, 1}}},
        DiffCase{"tile_zero_counts_as_one", 4, 4, 4, 4, {{2, 1, 0}}, 0, {{2, 1, 1, 1}}}),
    [](const testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

TEST(DiffTilesTest, FullFrameChangeIsOneRectangle) {
  const FrameImage a = Filled(1280, 720);
  FrameImage b = a;
  // Flipping the lowest bit alters every byte. With the default tile of 64 the frame has 20
  // columns and 12 rows of tiles, the last row 16 pixels high, and all 240 must join into one
  // rectangle.
  for (uint8_t& byte : b.bgra) byte ^= 0x01;
  std::vector<PixelRect> out;
  DiffTiles(a, b, &out);
  EXPECT_EQ(out, (std::vector<PixelRect>{{0, 0, 1280, 720}}));
}

// Shapes a page draws: filled boxes, outlines, diagonal lines, rings and scattered dots.
void Draw(std::mt19937& rng, FrameImage* img) {
  const int32_t w = img->width, h = img->height;
  // Picks from lo up to hi - 1. The max turns an empty range into lo, where the modulo would
  // otherwise divide by zero.
  auto at = [&](int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(rng() % uint32_t(std::max(hi - lo, 1)));
  };
  // Clips to the image, so shapes may run past its edges. A pixel hit twice on the same channel
  // returns to its old value, which does no harm because the reference compares the finished
  // frames.
  auto put = [&](int64_t x, int64_t y) {
    if (x >= 0 && y >= 0 && x < w && y < h) Touch(img, int32_t(x), int32_t(y), int(rng() % 4));
  };
  switch (rng() % 5) {
    case 0: {  // box
      // x1 and y1 are exclusive and can reach w and h, so a box may touch the far edges; x1 == x0
      // draws nothing.
      const int32_t x0 = at(0, w), y0 = at(0, h), x1 = at(x0, w + 1), y1 = at(y0, h + 1);
      for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) put(x, y);
      break;
    }
    case 1: {  // outline
      // Here the ends are inclusive, hence the upper limits w and h without the + 1. The corners
      // are put twice.
      const int32_t x0 = at(0, w), y0 = at(0, h), x1 = at(x0, w), y1 = at(y0, h);
      for (int32_t x = x0; x <= x1; ++x) put(x, y0), put(x, y1);
      for (int32_t y = y0; y <= y1; ++y) put(x0, y), put(x1, y);
      break;
    }
    case 2: {  // line at any angle, 1 to 4 pixels thick
      // Doubles keep the division by 400 from truncating. With frames of at most 300 x 200 pixels
      // each step moves less than one pixel, so the line has no gaps.
      const double x0 = at(0, w), y0 = at(0, h), x1 = at(0, w), y1 = at(0, h);
      const int thick = 1 + int(rng() % 4);
      for (int s = 0; s <= 400; ++s)
        for (int t = 0; t < thick; ++t)
          put(std::lround(x0 + (x1 - x0) * s / 400.0) + t, std::lround(y0 + (y1 - y0) * s / 400.0));
      break;
    }
    case 3: {  // ring
      // The radius runs from 2 to 61. 720 steps of half a degree close the circle, at most about
      // 0.53 pixels apart.
      const double cx = at(0, w), cy = at(0, h), radius = 2 + rng() % 60;
      for (int s = 0; s < 720; ++s)
        put(std::lround(cx + radius * std::cos(s * M_PI / 360)),
            std::lround(cy + radius * std::sin(s * M_PI / 360)));
      break;
    }
    default: {  // dots
      const int dots = int(rng() % 40);
      for (int i = 0; i < dots; ++i) put(at(0, w), at(0, h));
      break;
    }
  }
}

// Random and structured frame pairs of random sizes and tiles, against the reference.
TEST(DiffTilesPropertyTest, RectanglesCoverEveryChangeAndNothingElse) {
  std::mt19937 rng(20261229);
  for (int round = 0; round < 300; ++round) {
    const int32_t w = 1 + int32_t(rng() % 300), h = 1 + int32_t(rng() % 200);
    // Every third round uses the default tile of 64; the others take 1 to 80, which can exceed the
    // whole image.
    const int32_t tile = round % 3 == 0 ? 64 : 1 + int32_t(rng() % 80);
    FrameImage a = Filled(w, h), b = a;
    const int shapes = int(rng() % 5);
    for (int i = 0; i < shapes; ++i) Draw(rng, &b);
    std::vector<PixelRect> out;
    DiffTiles(a, b, &out, tile);
    const std::string what = "round " + std::to_string(round) + " " + std::to_string(w) + "x" +
                             std::to_string(h) + " tile " + std::to_string(tile);
    ExpectSoundRects(a, b, out, what);
    // Zero shapes is the one count that guarantees equal frames. Drawn shapes can also cancel out
    // or hold no dots; a stray rectangle is then caught by the check for a change inside it.
    if (shapes == 0) {
      EXPECT_TRUE(out.empty()) << what;
    }
    // The checks above do not end the test by themselves, so this stops at the first bad round and
    // keeps its report readable.
    if (testing::Test::HasFailure()) return;
  }
}

// The page's small animations: an outline and a thin diagonal cost few copied pixels for each
// changed one, where whole tiles around them cost tens.
TEST(DiffTilesPropertyTest, ThinShapesStayTight) {
  struct Shape {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> pixels;
  };
  std::vector<Shape> shapes(3);
  shapes[0].name = "diagonal";
  // 100 rows of 3 pixels make 300 changed pixels, while their bound is 102 x 100 = 10200, or 34
  // times as many. The limit of 3 below can therefore be met only by splitting.
  for (int32_t i = 0; i < 100; ++i)
    for (int32_t t = 0; t < 3; ++t) shapes[0].pixels.push_back({40 + i + t, 30 + i});
  shapes[1].name = "rotated_square_outline";
  // Walks the outline in 4000 steps: the whole part of t picks the edge, the fraction the place on
  // it. The corner tables repeat the first corner as a fifth entry so that edge + 1 stays valid
  // for edge 3. At s = 500, edge 0 and f = 0.5 give the point (0, -30) before the rotation.
  for (int s = 0; s < 4000; ++s) {
    const double t = s / 1000.0, angle = 0.3, side = 60;
    const int edge = int(t);
    const double f = t - edge;
    const double px[5] = {-1, 1, 1, -1, -1}, py[5] = {-1, -1, 1, 1, -1};
    const double x = side / 2 * (px[edge] + (px[edge + 1] - px[edge]) * f);
    const double y = side / 2 * (py[edge] + (py[edge + 1] - py[edge]) * f);
    const int32_t ix = 200 + int32_t(std::lround(x * std::cos(angle) - y * std::sin(angle)));
    const int32_t iy = 150 + int32_t(std::lround(x * std::sin(angle) + y * std::cos(angle)));
    shapes[1].pixels.push_back({ix, iy});
    shapes[1].pixels.push_back({ix + 1, iy});
  }
  shapes[2].name = "caret";
  for (int32_t y = 100; y < 120; ++y) shapes[2].pixels.push_back({300, y});
  for (const Shape& shape : shapes) {
    const FrameImage a = Filled(400, 300);
    FrameImage b = a;
    // The outline lists the same pixel many times over, and a second Touch would undo the first,
    // so pixels that already differ are skipped.
    for (auto [x, y] : shape.pixels)
      if (!PixelDiffers(a, b, x, y)) Touch(&b, x, y);
    // Counted from the frames because the list's length includes the repeated pixels.
    int64_t changed = 0;
    for (int32_t y = 0; y < b.height; ++y)
      for (int32_t x = 0; x < b.width; ++x) changed += PixelDiffers(a, b, x, y);
    std::vector<PixelRect> out;
    DiffTiles(a, b, &out);
    const int64_t area = ExpectSoundRects(a, b, out, shape.name);
    EXPECT_LE(area, 3 * changed) << shape.name << ": " << out.size() << " rectangles";
  }
}

struct MergeCase {
  const char* name;
  std::vector<PixelRect> in;
  std::vector<PixelRect> expected;  // in order of top, then left
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeRectsTest : public testing::TestWithParam<MergeCase> {};

// Covers MergeRects on its own, with lists that DiffTiles need not produce: overlapping, empty or
// negative rectangles.
TEST_P(MergeRectsTest, JoinsNeighboursWhereLittleIsAdded) {
  std::vector<PixelRect> rects = GetParam().in;
  MergeRects(&rects);
  EXPECT_EQ(Sorted(rects), GetParam().expected);
}

// The bounds show the limit of an eighth at work. In offset_neighbours_little_added the two cover
// 800 pixels and the bound 40 x 22 = 880; the 80 added are below 800 / 8 = 100, so they join. In
// much_added_stays_apart the bound is 104 x 100 = 10400 for 800 covered. In overlapping_duplicates
// the shared 28 x 29 counts once: 988 covered, 992 in the bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRectsTest,
    testing::Values(
        MergeCase{"empty", {}, {}},
        MergeCase{"shared_edge", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}},
        MergeCase{"shared_edge_below", {{5, 0, 10, 10}, {5, 10, 10, 4}}, {{5, 0, 10, 14}}},
        MergeCase{"offset_neighbours_little_added", {{0, 0, 20, 20}, {20, 2, 20, 20}},
                  {{0, 0, 40, 22}}},
        // A long bar beside a short one: their bound is mostly unchanged area.
        MergeCase{"much_added_stays_apart", {{0, 0, 100, 4}, {100, 0, 4, 100}},
                  {{0, 0, 100, 4}, {100, 0, 4, 100}}},
        MergeCase{"apart_not_touching", {{0, 0, 10, 10}, {11, 0, 10, 10}},
                  {{0, 0, 10, 10}, {11, 0, 10, 10}}},
        // The same area reported by two frames in a row is copied once.
        MergeCase{"overlapping_duplicates", {{10, 10, 30, 30}, {12, 11, 30, 30}},
                  {{10, 10, 32, 31}}},
        // The bound of the first two would reach into the third.
        MergeCase{"would_cover_a_third",
                  {{0, 0, 20, 20}, {20, 4, 20, 20}, {30, 0, 200, 3}},
                  {{0, 0, 20, 20}, {30, 0, 200, 3}, {20, 4, 20, 20}}},
        MergeCase{"empty_rects_dropped", {{0, 0, 0, 5}, {3, 3, 4, -1}, {1, 1, 2, 2}},
                  {{1, 1, 2, 2}}},
        MergeCase{"chain_joins_whole", {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 16, 8}, {16, 0, 4, 16}},
                  {{0, 0, 20, 16}}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// However the pieces come, the result covers what they covered.
TEST(MergeRectsPropertyTest, CoversEveryInputPixel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // 1 to 60 rectangles, so that both short lists and ones longer than a few dozen occur. Every
    // size is at least 1, so no input may be dropped.
    std::vector<PixelRect> in(1 + rng() % 60);
    for (PixelRect& r : in) {
      r = {int32_t(rng() % 100), int32_t(rng() % 100), 1 + int32_t(rng() % 20),
           1 + int32_t(rng() % 20)};
    }
    std::vector<PixelRect> out = in;
    MergeRects(&out);
    // Joining can only shorten the list. The assertions end the test at once, which keeps a lost
    // rectangle from reporting each of its pixels.
    ASSERT_LE(out.size(), in.size());
    for (const PixelRect& r : in)
      for (int32_t y = r.y; y < r.y + r.height; ++y)
        for (int32_t x = r.x; x < r.x + r.width; ++x) {
          // Asking for each pixel, not each rectangle, accepts an input that several results cover
          // together.
          const bool inside = std::any_of(out.begin(), out.end(), [&](const PixelRect& o) {
            return x >= o.x && x < o.x + o.width && y >= o.y && y < o.y + o.height;
          });
          ASSERT_TRUE(inside) << "round " << round << " pixel " << x << "," << y;
        }
  }
}

}  // namespace
}  // namespace kova::engine
