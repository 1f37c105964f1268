// The browser process's first command-line argument read by ArgumentMap::Parse, checked against
// a reference reading of the same text: the answer, every pair read before a fault (first value
// wins) and nothing else; the pairs of an accepted text written back out parse to the same map.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "src/source/cef/argument_map.h"

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits at blanks first, then each token at its first '=' after its first character.
bool Reference(const std::string& text, std::map<std::string, std::string>* pairs) {
  if (text.empty()) return true;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) return false;
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    const std::string token = text.substr(i, end - i);
    const size_t equals = token.find('=', 1);
    if (equals == std::string::npos || equals + 1 == token.size()) return false;
    pairs->emplace(token.substr(0, equals), token.substr(equals + 1));
    if (end == text.size()) return true;
    i = end;
  }
}

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "fuzz invariant broken: %s\n", what);
  abort();
}

void RequireSame(const kova::scene::ArgumentMap& map,
                 const std::map<std::string, std::string>& pairs) {
  Require(map.size() == pairs.size(), "pair count");
  for (const auto& [name, value] : pairs) {
    std::string got;
    Require(map.Get(name, &got) && got == value, "pair value");
    Require(!name.empty() && !value.empty(), "pairs are not empty");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The argument is a C string: it ends at the first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

  kova::scene::ArgumentMap map;
  // A stale map must not leak into a new parse.
  map.Parse("stale=1");
  std::map<std::string, std::string> pairs;
  const bool accepted = map.Parse(text.c_str());
  Require(accepted == Reference(text, &pairs), "answer");
  RequireSame(map, pairs);
  std::string ignored;
  Require(pairs.count("stale") == 1 || !map.Get("stale", &ignored), "stale pair");

  if (accepted && !pairs.empty()) {
    std::string written;
    for (const auto& [name, value] : pairs) {
      written += (written.empty() ? "" : " ") + name + "=" + value;
    }
    kova::scene::ArgumentMap again;
    Require(again.Parse(written.c_str()), "written pairs parse");
    RequireSame(again, pairs);
  }
  return 0;
}
