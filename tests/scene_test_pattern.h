#pragma once

// What the test source paints, shared by the source program and the tests that check the
// pixels the host reads: a source image of the window's size filled with PatternPixel, and the
// three blits of one paint command.

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/scene_rect.h"

namespace kova::scene_test {

using kova::scene::SceneRect;

// Opaque BGRA that differs between neighbouring pixels, rows and seeds.
inline uint32_t PatternPixel(uint32_t x, uint32_t y, uint32_t seed) {
  return 0xFF000000u | ((x * 7u + y * 131u + seed * 977u) & 0xFFFFFFu);
}

struct BlitRects {
  SceneRect dst;
  SceneRect src;
};

// Three blits for a window of at least 16 x 16 pixels: two in place, and one that copies the
// top-left 8 x 8 block to the bottom-right corner. Rectangles are top, left, bottom, right.
inline std::array<BlitRects, 3> PaintBlits(int32_t width, int32_t height) {
  const SceneRect a{0, 0, std::min(4, height), std::min(6, width)};
  const SceneRect b{height / 2, width / 4, height / 2 + 3, width / 4 + 5};
  const SceneRect src{0, 0, 8, 8};
  const SceneRect dst{height - 8, width - 8, height, width};
  return {BlitRects{a, a}, BlitRects{b, b}, BlitRects{dst, src}};
}

// Virtual keys of the commands the test source takes as KeyDown events on a window.
inline constexpr int32_t kKeyPaint = 0x50;      // 'P': three blits, seed = event x
inline constexpr int32_t kKeyFullPaint = 0x46;  // 'F': the whole window, seed = event x
inline constexpr int32_t kKeyMove = 0x42;       // 'B': SetBounds to the window's size at (x, y)
inline constexpr int32_t kKeyNewBuffer = 0x52;  // 'R': CreateBuffer of x by y pixels
inline constexpr int32_t kKeyCursor = 0x43;     // 'C': SetCursor(x)
inline constexpr int32_t kKeyClose = 0x58;      // 'X': Close
// 'T': a paint of the two top-left pixels holding the source's CLOCK_MONOTONIC nanoseconds
// (low word first), read just before EndPaint.
inline constexpr int32_t kKeyStamp = 0x54;
// 'A': x full paints in a row, seeds 1 to x, without pumping in between.
inline constexpr int32_t kKeyAnimate = 0x41;

}  // namespace kova::scene_test
