#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kova::ipc {

// The work buffer of a payload transform: holds a copy of a payload with room for the extra
// buffer size, grown on demand and never shrunk. Each endpoint keeps one per direction, so a
// handler that sends while a received payload is still in use never overwrites that payload.
class TransformBuffer {
 public:
  // Copies `size` bytes and answers the buffer; null when size plus `extra` does not fit
  // 64 bits.
  uint8_t* Load(const void* data, uint64_t size, uint64_t extra) {
    if (extra > UINT64_MAX - size) return nullptr;
    if (bytes_.size() < size + extra) bytes_.resize(size + extra);
    if (size) memcpy(bytes_.data(), data, size);
    return bytes_.data();
  }
  // A transform must not claim more bytes than the buffer holds.
  bool Holds(uint64_t size) const { return size <= bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Compares two tokens in time that depends only on their lengths.
inline bool TokensEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace kova::ipc
