#include "engine/devtools/paint/tile_diff.h"

#include <algorithm>
#include <cstring>

namespace kova::engine {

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
  const int32_t tilesAcross = static_cast<int32_t>((int64_t{width} + tile - 1) / tile);
  const uint8_t* prev = previous.bgra.data();
  const uint8_t* cur = next.bgra.data();

  // changed[t]: tile t of the current tile row differs. openAbove[t]: index in *out of a
  // rectangle that ends at the current tile row's top and starts at tile t, or -1.
  std::vector<uint8_t> changed(tilesAcross);
  std::vector<int32_t> openAbove(tilesAcross, -1), openHere(tilesAcross, -1);

  // 64-bit steps: a huge tile must not overflow the loop counter.
  for (int64_t band = 0; band < height; band += tile) {
    const auto top = static_cast<int32_t>(band);
    const auto bandHeight = static_cast<int32_t>(std::min<int64_t>(tile, height - band));
    std::fill(changed.begin(), changed.end(), 0);
    int32_t changedCount = 0;
    for (int32_t y = top; y < top + bandHeight && changedCount < tilesAcross; ++y) {
      const size_t row = size_t(y) * stride;
      // Fast path: most rows of a mostly static frame are equal as a whole.
      if (std::memcmp(prev + row, cur + row, stride) == 0) continue;
      for (int32_t t = 0; t < tilesAcross; ++t) {
        if (changed[t]) continue;
        const size_t begin = size_t(t) * tile * 4;
        const size_t bytes = std::min(size_t(tile) * 4, stride - begin);
        if (std::memcmp(prev + row + begin, cur + row + begin, bytes) != 0) {
          changed[t] = 1;
          ++changedCount;
        }
      }
    }

    std::fill(openHere.begin(), openHere.end(), -1);
    for (int32_t t = 0; t < tilesAcross;) {
      if (!changed[t]) {
        ++t;
        continue;
      }
      const int32_t first = t;
      while (t < tilesAcross && changed[t]) ++t;
      const int32_t x = first * tile;
      const auto runWidth = static_cast<int32_t>(std::min<int64_t>(int64_t{t} * tile, width) - x);
      const int32_t above = openAbove[first];
      if (above >= 0 && (*out)[above].width == runWidth) {
        (*out)[above].height += bandHeight;
        openHere[first] = above;
      } else {
        openHere[first] = static_cast<int32_t>(out->size());
        out->push_back({x, top, runWidth, bandHeight});
      }
    }
    openAbove.swap(openHere);
  }
}

}  // namespace kova::engine
