// The engine's network error names ("net::ERR_CONNECTION_REFUSED") as cef_errorcode_t numbers.
#pragma once

#include <string_view>

namespace kova::engine {

// ERR_FAILED (-2) for a name this table does not know; 0 for an empty text.
int NetErrorFromText(std::string_view text);

}  // namespace kova::engine
