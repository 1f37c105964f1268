// Arbitrary text as a transport address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kova::ipc::Uri uri;
  if (kova::ipc::ParseUri(text.c_str(), &uri)) {
    // Every part comes from the text; nothing is invented.
    if (uri.scheme.size() + uri.host.size() + uri.path.size() > text.size()) __builtin_trap();
    if (!uri.path.empty() && uri.path[0] != '/') __builtin_trap();
  }
  return 0;
}
