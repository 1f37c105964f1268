#pragma once

#include <map>
#include <string>

namespace kova::scene {

// The name=value pairs of the process's first command-line argument, e.g.
// "SyncMemName=abc other=1". Names are compared byte for byte and occur once (the first value
// wins). Main thread.
class ArgumentMap {
 public:
  // Clears the map and reads the pairs of `text`, separated by blanks (isspace). Answers false
  // for a malformed list: a token without '=' after its first character, an empty value, or
  // blanks at the end of the text. Pairs read before the fault stay in the map. An empty (or
  // null) text answers true.
  bool Parse(const char* text);
  // False when `name` is absent; otherwise copies its value to *value.
  bool Get(const std::string& name, std::string* value) const;

  size_t size() const { return values_.size(); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace kova::scene
