#pragma once

#include <cstdint>

namespace kova::scene {

// The rectangle record of the whole system: rows count downward from top, columns rightward
// from left, bottom and right exclusive. Width = right - left, height = bottom - top. Every
// rectangle of the scene and browser protocols keeps this field order.
struct SceneRect {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;

  friend bool operator==(const SceneRect&, const SceneRect&) = default;
};

}  // namespace kova::scene
