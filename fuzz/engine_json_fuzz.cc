// CefParseJSON on arbitrary text with both options: it answers a value or null, never crashes;
// what it answers writes back to JSON that parses to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/cef_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (cef_json_parser_options_t options : {JSON_PARSER_RFC, JSON_PARSER_ALLOW_TRAILING_COMMAS}) {
    CefRefPtr<CefValue> value = CefParseJSON(text, options);
    if (!value) continue;
    const std::string written = CefWriteJSON(value).ToString();
    if (written.empty()) abort();
    CefRefPtr<CefValue> again = CefParseJSON(written, JSON_PARSER_RFC);
    if (!again || !again->IsEqual(value)) abort();
  }
  return 0;
}
