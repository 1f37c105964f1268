// CefString: the engine's string, UTF-16 (char16_t) like the framework it stands for.
//
// Conversions from and to UTF-8 replace malformed input (bad bytes, lone surrogates, overlong
// or out-of-range sequences) with U+FFFD, one per maximal invalid subsequence; they never fail
// and never read past the given length. A value type: any thread, no sharing.
#pragma once

#include <string>
#include <string_view>

namespace kova::engine {
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The code point at *index (a surrogate pair read whole, a lone surrogate as U+FFFD); advances
// *index past it. *index must be below text.size().
char32_t NextCodePoint(std::u16string_view text, size_t* index);
// Appends c as UTF-16; surrogates and values above U+10FFFF become U+FFFD.
void AppendCodePoint(char32_t c, std::u16string* out);
}  // namespace kova::engine

class CefString {
 public:
  CefString() = default;
  CefString(const char* utf8) : text_(kova::engine::Utf8ToUtf16(utf8 ? utf8 : "")) {}
  CefString(const std::string& utf8) : text_(kova::engine::Utf8ToUtf16(utf8)) {}
  CefString(std::string_view utf8) : text_(kova::engine::Utf8ToUtf16(utf8)) {}
  CefString(const char16_t* utf16) : text_(utf16 ? utf16 : u"") {}
  CefString(std::u16string utf16) : text_(std::move(utf16)) {}
  CefString(const wchar_t* wide);
  CefString(const std::wstring& wide);

  // UTF-8 copy.
  std::string ToString() const { return kova::engine::Utf16ToUtf8(text_); }
  std::u16string ToString16() const { return text_; }
  std::wstring ToWString() const;
  void FromString(const std::string& utf8) { text_ = kova::engine::Utf8ToUtf16(utf8); }
  void FromString16(const std::u16string& utf16) { text_ = utf16; }

  const char16_t* c_str() const { return text_.c_str(); }
  size_t length() const { return text_.size(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }
  const std::u16string& str() const { return text_; }

  operator std::string() const { return ToString(); }
  bool operator==(const CefString& other) const { return text_ == other.text_; }
  bool operator<(const CefString& other) const { return text_ < other.text_; }

 private:
  std::u16string text_;
};
