// Cookie records between the engine's store (DevTools cookie objects), the CefCookie API, HTTP
// headers and the layer's own store file. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "engine/cef_cookie.h"

namespace kova::engine {

// A cookie as the layer handles it (UTF-8), with the engine's session flag.
struct CookieRecord {
  std::string name, value, domain, path;  // domain with a leading '.' for domain cookies
  bool secure = false, httponly = false;
  bool session = true;
  double expires = 0;  // seconds since 1970 when !session
  std::string same_site;  // "Strict", "Lax", "None" or empty

  CefCookie ToCef() const;
  static CookieRecord FromCef(const CefCookie& cookie);
};

// A cookie object of Storage.getCookies / Network.getCookies; nullopt when name is missing.
std::optional<CookieRecord> CookieFromDevTools(const rapidjson::Value& object);
// The CookieParam JSON for Storage.setCookies / Network.setCookie. url (may be empty) gives the
// host and scheme for a host-only cookie; expires_override replaces the expiry (deletion).
std::string CookieParamJson(const CookieRecord& cookie, std::string_view url,
                            std::optional<double> expires_override = std::nullopt);

// Parses one Set-Cookie header value as the response of request_url would store it (domain
// defaulting to the host, host-only; path defaulting to the URL's directory; Max-Age before
// Expires; now_seconds for Max-Age). nullopt when it stores nothing (no '=' name pair, an empty
// name and value, a Domain that does not cover the host).
std::optional<CookieRecord> ParseSetCookie(std::string_view header, std::string_view request_url,
                                           double now_seconds);
// The "name=value" pairs of a Cookie request header, in order (pairs without '=' have an empty
// name, as the engine sends them).
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);
std::string FormatCookieHeader(const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether a request to url would carry cookie: domain match (host-only: exact host), path
// match, secure cookies only over https/wss. include_httponly false leaves HttpOnly ones out.
bool CookieMatchesUrl(const CookieRecord& cookie, std::string_view url, bool include_httponly);
// Visiting order: longer paths first; the engine's order otherwise (stable).
void SortForUrl(std::vector<CookieRecord>* cookies);

// The store file: a JSON array of cookie objects. Parsing skips malformed entries; nullopt
// when the text is not a JSON array at all.
std::string SerializeCookies(const std::vector<CookieRecord>& cookies);
std::optional<std::vector<CookieRecord>> ParseCookieStore(std::string_view text);

}  // namespace kova::engine
