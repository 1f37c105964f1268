/*
 * Converts text between UTF-8, UTF-16 and wide strings one code point at a time, putting U+FFFD
 * where the input is malformed. UTF-8 input is checked byte by byte and then encoded by
 * AppendUtf16; UTF-16 input is read by NextCodePoint and written by AppendUtf8 or as wide
 * characters. Those two append helpers do not check their argument, so a caller must pass a code
 * point already known to be valid; AppendCodePoint is the checked way in, used for wide text.
 */
#include "engine/cef_string.h"

#include <cstdint>

namespace kova::engine {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Above U+FFFF the value less 0x10000 is split into two 10-bit halves: U+1F600 leaves 0xF600,
// whose halves 0x3D and 0x200 give D83D DE00.
void AppendUtf16(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

char32_t NextCodePoint(std::u16string_view text, size_t* index) {
  char32_t c = text[*index];
  // The bound is tested before the next unit is read, so a high surrogate at the end falls through
  // to the replacement. A lone surrogate uses up one unit only, and the unit after it is decoded
  // by itself.
  if (c >= 0xD800 && c <= 0xDBFF && *index + 1 < text.size() && text[*index + 1] >= 0xDC00 &&
      text[*index + 1] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (text[*index + 1] - 0xDC00);
    ++*index;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    c = kReplacement;
  }
  ++*index;
  return c;
}

void AppendCodePoint(char32_t c, std::u16string* out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  AppendUtf16(c, out);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes (four bytes give
  // two units, a bad byte one).
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The lead byte fixes the length and the allowed range of the second byte, so overlong
    // forms, surrogates and values above U+10FFFF are rejected at the first bad byte.
    int length;
    char32_t c;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < length; ++k, ++j) {
      uint8_t lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[j] & 0x3F);
    }
    if (ok) {
      AppendUtf16(c, &out);
    } else {
      out.push_back(kReplacement);
    }
    // After a failure j stands on the offending byte, which is then tried as a new lead: E2 82 7A
    // gives U+FFFD and then "z". Since j is at least i + 1, the loop always advances.
    i = j;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // NextCodePoint moves i, hence no increment here. The reserved size is only a start, as one unit
  // can take three bytes.
  for (size_t i = 0; i < text.size();) AppendUtf8(NextCodePoint(text, &i), &out);
  return out;
}

}  // namespace kova::engine

namespace {
std::u16string FromWide(std::wstring_view wide) {
  std::u16string out;
  // Each wchar_t is taken as a whole code point, so surrogate values become U+FFFD even when they
  // come in pairs.
  for (wchar_t w : wide) kova::engine::AppendCodePoint(static_cast<char32_t>(w), &out);
  return out;
}
}  // namespace

// Null gives an empty string, and the text ends at the first NUL; the std::wstring overload keeps
// embedded NULs.
CefString::CefString(const wchar_t* wide) : text_(FromWide(wide ? wide : L"")) {}
CefString::CefString(const std::wstring& wide) : text_(FromWide(wide)) {}

std::wstring CefString::ToWString() const {
  std::wstring out;
  for (size_t i = 0; i < text_.size();) {
    out.push_back(static_cast<wchar_t>(kova::engine::NextCodePoint(text_, &i)));
  }
  return out;
}
