#include "scene/image_buffer.h"

#include <cstdarg>

#include "base/format.h"
#include "base/murmur_hash.h"

namespace kova::scene {
namespace {

// The system's formatter into a std::string of exactly the length it produces. No format
// attribute: the recipes use "%0.8X"-style formats on purpose (the 0 flag beside a precision),
// which the compiler's printf checker flags although the result is well defined.
std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int32_t length = VFormatLength(format, copy);
  va_end(copy);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length) + 1);
    out.resize(VSNPrintf(out.data(), out.size(), format, args));
  }
  va_end(args);
  return out;
}

}  // namespace

bool ComputeImageBufferSize(const ImageBufferHeader& header, uint32_t* size) {
  const uint64_t total = uint64_t{kImageBufferHeaderSize} + uint64_t{header.pitch} * header.height;
  if (total >= kImageBufferSizeLimit) return false;
  if (uint64_t{header.pitch} < uint64_t{header.width} * kImageBufferBytesPerPixel) return false;
  *size = static_cast<uint32_t>(total);
  return true;
}

std::string ImageBufferNameKey(std::string_view guid, uint32_t windowId, uint32_t size) {
  std::string key(guid);
  key += FormatString("_%04d_%0.8X", static_cast<int32_t>(windowId), size);
  return key;
}

uint64_t ComputeImageBufferNameHash(std::string_view guid, uint32_t windowId, uint32_t size) {
  const std::string key = ImageBufferNameKey(guid, windowId, size);
  return MurmurHash64(key.data(), key.size(), 0);
}

std::string ImageBufferName(std::string_view guid, uint32_t windowId, uint32_t size) {
  return FormatString("Scene_%0.16llX",
                      static_cast<unsigned long long>(ComputeImageBufferNameHash(guid, windowId, size)));
}

}  // namespace kova::scene
