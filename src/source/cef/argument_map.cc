#include "src/source/cef/argument_map.h"

#include <cctype>

namespace kova::scene {
namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool ArgumentMap::Parse(const char* text) {
  values_.clear();
  if (text == nullptr || *text == '\0') return true;
  const char* p = text;
  for (;;) {
    while (*p != '\0' && IsBlank(*p)) ++p;
    if (*p == '\0') return false;  // blanks at the end
    const char* nameStart = p;
    // The token's first character is part of the name even when it is '='.
    ++p;
    while (*p != '\0' && *p != '=') {
      if (IsBlank(*p)) return false;
      ++p;
    }
    if (*p == '\0') return false;
    std::string name(nameStart, p);
    ++p;
    const char* valueStart = p;
    while (*p != '\0' && !IsBlank(*p)) ++p;
    if (p == valueStart) return false;
    // A repeated name keeps its first value.
    values_.emplace(std::move(name), std::string(valueStart, p));
    if (*p == '\0') return true;
  }
}

bool ArgumentMap::Get(const std::string& name, std::string* value) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return false;
  if (value != nullptr) *value = it->second;
  return true;
}

}  // namespace kova::scene
