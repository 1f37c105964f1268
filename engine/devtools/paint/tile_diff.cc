#include "engine/devtools/paint/tile_diff.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace kova::engine {

namespace {

// A join or a band may add this much unchanged area on top of its proportional allowance, so
// that small changes close together (a caret, a few glyphs) stay one rectangle.
constexpr int64_t kSlackPixels = 16;
// Past this many rectangles the pairwise join would cost more than the copies it saves.
constexpr size_t kPairwiseLimit = 48;
// A tile cut into more bands than this is sent as its whole bound instead: noise-like changes
// must not turn into hundreds of rectangles.
constexpr size_t kMaxBandsPerTile = 16;

int64_t Area(const PixelRect& r) { return int64_t{r.width} * r.height; }

PixelRect Bound(const PixelRect& a, const PixelRect& b) {
  const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int32_t x1 = std::max(a.x + a.width, b.x + b.width);
  const int32_t y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

int64_t Overlap(const PixelRect& a, const PixelRect& b) {
  const int64_t w = int64_t{std::min(a.x + a.width, b.x + b.width)} - std::max(a.x, b.x);
  const int64_t h = int64_t{std::min(a.y + a.height, b.y + b.height)} - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Sharing an edge or a corner counts as touching.
bool Touch(const PixelRect& a, const PixelRect& b) {
  return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height &&
         b.y <= a.y + a.height;
}

bool Differs(const uint8_t* a, const uint8_t* b, int32_t x) {
  uint32_t pa, pb;
  std::memcpy(&pa, a + size_t(x) * 4, 4);
  std::memcpy(&pb, b + size_t(x) * 4, 4);
  return pa != pb;
}

// Joins rectangles that share a whole edge (same top and height side by side, or same left and
// width one above the other). Their bound is exactly their union, so nothing grows.
void JoinSharedEdges(std::vector<PixelRect>* rects) {
  auto& r = *rects;
  for (int pass = 0; pass < 2; ++pass) {
    const bool across = pass == 0;
    std::sort(r.begin(), r.end(), [across](const PixelRect& a, const PixelRect& b) {
      return across ? std::tie(a.y, a.height, a.x) < std::tie(b.y, b.height, b.x)
                    : std::tie(a.x, a.width, a.y) < std::tie(b.x, b.width, b.y);
    });
    size_t kept = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      if (kept > 0) {
        PixelRect& last = r[kept - 1];
        if (across && last.y == r[i].y && last.height == r[i].height &&
            last.x + last.width == r[i].x) {
          last.width += r[i].width;
          continue;
        }
        if (!across && last.x == r[i].x && last.width == r[i].width &&
            last.y + last.height == r[i].y) {
          last.height += r[i].height;
          continue;
        }
      }
      r[kept++] = r[i];
    }
    r.resize(kept);
  }
}

// The rows of one tile column inside one band of tiles, taken top to bottom: consecutive rows'
// changed spans grow one rectangle while its bound stays within twice the changed span area.
struct TileBands {
  PixelRect open{0, 0, 0, 0};
  int64_t spanArea = 0;  // sum of the changed spans' widths inside `open`
  std::vector<PixelRect> done;

  void Add(int32_t y, int32_t lo, int32_t hi) {
    const int64_t width = hi - lo;
    if (open.width > 0) {
      const PixelRect grown = Bound(open, {lo, y, hi - lo, 1});
      if (Area(grown) <= 2 * (spanArea + width) + kSlackPixels) {
        open = grown;
        spanArea += width;
        return;
      }
      done.push_back(open);
    }
    open = {lo, y, hi - lo, 1};
    spanArea = width;
  }

  // Hands the tile's rectangles to *out and starts the next band.
  void Flush(std::vector<PixelRect>* out) {
    if (open.width > 0) done.push_back(open);
    if (done.size() > kMaxBandsPerTile) {
      PixelRect all = done.front();
      for (const PixelRect& r : done) all = Bound(all, r);
      out->push_back(all);
    } else {
      out->insert(out->end(), done.begin(), done.end());
    }
    done.clear();
    open = {0, 0, 0, 0};
    spanArea = 0;
  }
};

}  // namespace

void MergeRects(std::vector<PixelRect>* rects) {
  auto& r = *rects;
  r.erase(std::remove_if(r.begin(), r.end(),
                         [](const PixelRect& a) { return a.width < 1 || a.height < 1; }),
          r.end());
  JoinSharedEdges(rects);
  if (r.size() > kPairwiseLimit) return;
  for (bool joined = true; joined;) {
    joined = false;
    for (size_t i = 0; i < r.size(); ++i) {
      for (size_t j = i + 1; j < r.size(); ++j) {
        if (!Touch(r[i], r[j])) continue;
        const PixelRect bound = Bound(r[i], r[j]);
        const int64_t covered = Area(r[i]) + Area(r[j]) - Overlap(r[i], r[j]);
        if (Area(bound) > covered + covered / 8 + kSlackPixels) continue;
        // The bound must not reach into a third rectangle further than the two already did.
        bool clear = true;
        for (size_t k = 0; k < r.size() && clear; ++k) {
          clear = k == i || k == j ||
                  Overlap(bound, r[k]) <= Overlap(r[i], r[k]) + Overlap(r[j], r[k]);
        }
        if (!clear) continue;
        r[i] = bound;
        r[j] = r.back();
        r.pop_back();
        joined = true;
        j = i;  // r[i] grew: look at every other rectangle again
      }
    }
  }
}

void DiffTiles(const FrameImage& previous, const FrameImage& next, std::vector<PixelRect>* out,
               int32_t tile) {
  out->clear();
  const int32_t width = next.width, height = next.height;
  if (width <= 0 || height <= 0) return;
  if (previous.width != width || previous.height != height) {
    out->push_back({0, 0, width, height});
    return;
  }
  tile = std::max(tile, 1);
  const size_t stride = size_t(width) * 4;
  const auto tilesAcross = static_cast<size_t>((int64_t{width} + tile - 1) / tile);
  const uint8_t* prev = previous.bgra.data();
  const uint8_t* cur = next.bgra.data();

  thread_local std::vector<TileBands> columns;
  columns.resize(tilesAcross);
  // 64-bit steps: a huge tile must not overflow the loop counter.
  for (int64_t band = 0; band < height; band += tile) {
    const int64_t bandEnd = std::min<int64_t>(band + tile, height);
    bool any = false;
    for (auto y = static_cast<int32_t>(band); y < bandEnd; ++y) {
      const uint8_t* a = prev + size_t(y) * stride;
      const uint8_t* b = cur + size_t(y) * stride;
      // Fast path: most rows of a mostly static frame are equal as a whole.
      if (std::memcmp(a, b, stride) == 0) continue;
      any = true;
      size_t wholeRows = 0;  // tiles whose rectangle already spans the tile's whole width
      for (size_t t = 0; t < tilesAcross; ++t) {
        const auto begin = static_cast<int32_t>(int64_t(t) * tile);
        const auto end = static_cast<int32_t>(std::min<int64_t>(int64_t{begin} + tile, width));
        if (std::memcmp(a + size_t(begin) * 4, b + size_t(begin) * 4, size_t(end - begin) * 4) ==
            0) {
          continue;
        }
        // The memcmp found a difference, so both scans stop inside the segment.
        int32_t lo = begin, hi = end;
        while (!Differs(a, b, lo)) ++lo;
        while (!Differs(a, b, hi - 1)) --hi;
        columns[t].Add(y, lo, hi);
        wholeRows += columns[t].open.x == begin && columns[t].open.width == end - begin;
      }
      if (wholeRows < tilesAcross) continue;
      // Every tile of the band is changed across its width (a scroll, a video, a new page): only
      // the last changed row of each tile can still move its rectangle, found from the bottom.
      for (size_t t = 0; t < tilesAcross; ++t) {
        const size_t begin = t * size_t(tile);
        const size_t bytes = (std::min<int64_t>(int64_t(begin) + tile, width) - begin) * 4;
        for (int64_t last = bandEnd - 1; last > y; --last) {
          const size_t row = size_t(last) * stride + begin * 4;
          if (std::memcmp(prev + row, cur + row, bytes) != 0) {
            PixelRect& open = columns[t].open;
            open.height = static_cast<int32_t>(last + 1 - open.y);
            break;
          }
        }
      }
      break;
    }
    if (!any) continue;
    for (TileBands& column : columns) column.Flush(out);
  }
  MergeRects(out);
}

}  // namespace kova::engine
