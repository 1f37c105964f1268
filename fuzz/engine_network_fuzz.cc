// One input through every network parser; the first byte picks the parser, the rest is its
// text. The parsers must never crash, read out of bounds or hang, whatever they are given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/cef_url.h"
#include "engine/devtools/network/network_cookies.h"
#include "engine/devtools/network/network_tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace kova::engine;
  switch (data[0] % 6) {
    case 0: {
      CefURLParts parts;
      if (CefParseURL(text, parts)) {
        // A canonical URL parses to itself.
        CefURLParts again;
        if (!CefParseURL(parts.canonical, again) || again.canonical.ToString() != parts.canonical.ToString()) __builtin_trap();
      }
      break;
    }
    case 1: {
      const size_t split = text.find('\n');
      const std::string url = split == std::string::npos ? "https://a.example/p/q" : text.substr(0, split);
      auto cookie = ParseSetCookie(split == std::string::npos ? text : text.substr(split + 1), url, 1.7e9);
      if (cookie) CookieMatchesUrl(*cookie, url, true);
      break;
    }
    case 2:
      FormatCookieHeader(ParseCookieHeader(text));
      break;
    case 3:
      if (auto cookies = ParseCookieStore(text)) SerializeCookies(*cookies);
      break;
    case 4:
      ParseCertificate(text);
      break;
    case 5:
      HostRules(text).Map("host.example", 443);
      break;
  }
  return 0;
}
