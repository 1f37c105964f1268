#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova::engine {

// Decodes standard base64 (alphabet A-Z a-z 0-9 + /, '=' padding to a multiple of four
// characters), as the DevTools protocol carries binary data. Strict: whitespace, other
// alphabets, misplaced or missing padding and non-zero bits after the last byte are refused.
// On success *out holds exactly the decoded bytes (its capacity is reused); on failure it is
// cleared and the answer is false. Any thread.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out);

// Encodes bytes as standard base64 with '=' padding. Any thread.
std::string EncodeBase64(std::string_view bytes);

}  // namespace kova::engine
