#include "engine/devtools/session/page_keys.h"

#include <cstdio>
#include <random>

namespace kova::engine {
namespace {

// "kova-" and 128 random bits in hex.
const std::string* RandomName() {
  std::random_device random;
  auto* out = new std::string("kova-");
  char digits[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    *out += digits;
  }
  return out;
}

}  // namespace

const std::string& PageCallHandoffKey() {
  static const std::string* const key = RandomName();
  return *key;
}

const std::string& PageControlEvent() {
  static const std::string* const name = RandomName();
  return *name;
}

}  // namespace kova::engine
