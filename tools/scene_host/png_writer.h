#pragma once

#include <cstdint>
#include <string>

namespace kova::scene_host {

// Writes `pixels` (height rows of width 32-bit BGRA values with premultiplied alpha, top row
// first, tightly packed) as an 8-bit RGBA PNG with straight alpha. The file is created 0600
// (replacing an existing one). Answers false, with `error` set when given, on any failure.
bool WritePng(const std::string& path, uint32_t width, uint32_t height, const uint32_t* pixels,
              std::string* error);

}  // namespace kova::scene_host
