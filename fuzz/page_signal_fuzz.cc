#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/devtools/page/page_script.h"

// Any page can call the signal binding with any text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::engine::ParsePageSignal(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
