#pragma once

// JSON reading with exact numbers. The parser's own number reading is wrong in both of its
// modes: the default one reads some doubles one unit in the last place off (3e233), and the
// full-precision one turns a zero with a large exponent ("0e100") into an arbitrary number. Here
// the parser hands numbers over as text: integers keep the parser's typing (int, unsigned,
// 64-bit), every other number is read by the C library, correctly rounded; a number beyond the
// double range fails the parse, as it does in the parser itself.

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace kova::engine {
namespace json_read_internal {

// Pushes the number `text` (JSON number syntax, already checked by the parser) into `doc`.
inline bool PushNumber(rapidjson::Document& doc, const char* text, size_t size) {
  const char* end = text + size;
  bool integer = true;
  for (const char* p = text; p != end; ++p) {
    if (*p == '.' || *p == 'e' || *p == 'E') integer = false;
  }
  if (integer) {
    if (*text == '-') {
      int64_t value = 0;
      const auto result = std::from_chars(text, end, value);
      if (result.ec == std::errc() && result.ptr == end) return doc.Int64(value);
    } else {
      uint64_t value = 0;
      const auto result = std::from_chars(text, end, value);
      if (result.ec == std::errc() && result.ptr == end) return doc.Uint64(value);
    }
  }
  // The C locale's decimal point, whatever the process's locale is.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text, size);
  errno = 0;
  char* parsed = nullptr;
  const double value = strtod_l(copy.c_str(), &parsed, cLocale);
  if (parsed != copy.c_str() + copy.size()) return false;
  if (errno == ERANGE && std::isinf(value)) return false;  // beyond the double range
  return doc.Double(value);
}

// Forwards every event to the document, numbers through PushNumber.
class ExactNumbers {
 public:
  explicit ExactNumbers(rapidjson::Document& doc) : doc_(doc) {}
  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned i) { return doc_.Uint(i); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t i) { return doc_.Uint64(i); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType size, bool) {
    return PushNumber(doc_, text, size);
  }
  bool String(const char* text, rapidjson::SizeType size, bool copy) {
    return doc_.String(text, size, copy);
  }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* text, rapidjson::SizeType size, bool copy) {
    return doc_.Key(text, size, copy);
  }
  bool EndObject(rapidjson::SizeType count) { return doc_.EndObject(count); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return doc_.EndArray(count); }

 private:
  rapidjson::Document& doc_;
};

template <unsigned kFlags, typename Stream>
bool Read(rapidjson::Document& doc, Stream& stream) {
  bool ok = false;
  auto generate = [&](rapidjson::Document& target) {
    ExactNumbers handler(target);
    rapidjson::Reader reader;
    ok = !reader.Parse<kFlags | rapidjson::kParseNumbersAsStringsFlag>(stream, handler).IsError();
    return ok;
  };
  doc.SetNull();
  doc.Populate(generate);
  return ok;
}

}  // namespace json_read_internal

// Parses the `size` bytes of `text` into `doc` (kFlags as for Document::Parse). False, and a
// null document, when the text is not valid JSON.
template <unsigned kFlags = rapidjson::kParseDefaultFlags>
bool ParseJsonExactly(rapidjson::Document& doc, const char* text, size_t size) {
  rapidjson::MemoryStream memory(text, size);
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  return json_read_internal::Read<kFlags>(doc, stream);
}

// Parses the NUL-terminated `buffer` in place: the document's strings point into it, so it must
// outlive the document.
template <unsigned kFlags = rapidjson::kParseDefaultFlags>
bool ParseJsonExactlyInsitu(rapidjson::Document& doc, char* buffer) {
  rapidjson::InsituStringStream stream(buffer);
  return json_read_internal::Read<kFlags | rapidjson::kParseInsituFlag>(doc, stream);
}

// Member access on parsed messages: empty / 0 / false when absent or of another type.
inline std::string_view JsonStr(const rapidjson::Value* object, const char* key) {
  if (!object || !object->IsObject()) return {};
  auto it = object->FindMember(key);
  if (it == object->MemberEnd() || !it->value.IsString()) return {};
  return {it->value.GetString(), it->value.GetStringLength()};
}
inline const rapidjson::Value* JsonObj(const rapidjson::Value* object, const char* key) {
  if (!object || !object->IsObject()) return nullptr;
  auto it = object->FindMember(key);
  if (it == object->MemberEnd() || !it->value.IsObject()) return nullptr;
  return &it->value;
}
inline const rapidjson::Value* JsonArr(const rapidjson::Value* object, const char* key) {
  if (!object || !object->IsObject()) return nullptr;
  auto it = object->FindMember(key);
  if (it == object->MemberEnd() || !it->value.IsArray()) return nullptr;
  return &it->value;
}
inline double JsonNum(const rapidjson::Value* object, const char* key, double fallback = 0) {
  if (!object || !object->IsObject()) return fallback;
  auto it = object->FindMember(key);
  if (it == object->MemberEnd() || !it->value.IsNumber()) return fallback;
  return it->value.GetDouble();
}
inline bool JsonHas(const rapidjson::Value* object, const char* key) {
  return object && object->IsObject() && object->HasMember(key);
}

}  // namespace kova::engine
