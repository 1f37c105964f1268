#include "engine/devtools/network/network_cookies.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <ctime>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/cef_url.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/json/json_read.h"

namespace kova::engine {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An HTTP date (the forms RFC 6265 accepts: tokens for day, month, year and hh:mm:ss in any
// order); nullopt when a part is missing.
std::optional<double> ParseCookieDate(std::string_view text) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != ':') ++i;
    size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == ':')) ++i;
    std::string token = LowerAscii(text.substr(start, i - start));
    if (token.empty()) continue;
    int h, m, s;
    if (hour < 0 && std::sscanf(token.c_str(), "%d:%d:%d", &h, &m, &s) == 3) {
      hour = h, minute = m, second = s;
      continue;
    }
    if (month < 0 && token.size() >= 3) {
      bool found = false;
      for (int k = 0; k < 12; ++k) {
        if (token.compare(0, 3, kMonths[k]) == 0) month = k, found = true;
      }
      if (found) continue;
    }
    if (std::isdigit(static_cast<unsigned char>(token[0]))) {
      int number = std::atoi(token.c_str());
      if (day < 0 && token.size() <= 2) {
        day = number;
      } else if (year < 0 && token.size() >= 2 && token.size() <= 4) {
        year = number < 70 ? number + 2000 : number < 100 ? number + 1900 : number;
      }
    }
  }
  if (day < 1 || day > 31 || month < 0 || year < 1601 || hour < 0 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  struct tm parts {};
  parts.tm_year = year - 1900, parts.tm_mon = month, parts.tm_mday = day;
  parts.tm_hour = hour, parts.tm_min = minute, parts.tm_sec = second;
  return static_cast<double>(timegm(&parts));
}

bool DomainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (host.size() <= domain.size()) return false;
  return host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.substr(0, cookie_path.size()) != cookie_path) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') ||
         (request_path.size() > cookie_path.size() && request_path[cookie_path.size()] == '/');
}

}  // namespace

CefCookie CookieRecord::ToCef() const {
  CefCookie cookie;
  cookie.name = name;
  cookie.value = value;
  cookie.domain = domain;
  cookie.path = path;
  cookie.secure = secure;
  cookie.httponly = httponly;
  cookie.has_expires = !session;
  if (!session) cookie.expires.SetDoubleT(expires);
  return cookie;
}

CookieRecord CookieRecord::FromCef(const CefCookie& cookie) {
  CookieRecord record;
  record.name = cookie.name.ToString();
  record.value = cookie.value.ToString();
  record.domain = cookie.domain.ToString();
  record.path = cookie.path.ToString();
  record.secure = cookie.secure;
  record.httponly = cookie.httponly;
  record.session = !cookie.has_expires;
  record.expires = cookie.has_expires ? cookie.expires.GetDoubleT() : 0;
  return record;
}

std::optional<CookieRecord> CookieFromDevTools(const rapidjson::Value& object) {
  if (!object.IsObject() || !JsonHas(&object, "name")) return std::nullopt;
  CookieRecord record;
  record.name = std::string(JsonStr(&object, "name"));
  record.value = std::string(JsonStr(&object, "value"));
  record.domain = std::string(JsonStr(&object, "domain"));
  record.path = std::string(JsonStr(&object, "path"));
  auto flag = [&](const char* key) {
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsBool() && it->value.GetBool();
  };
  record.secure = flag("secure");
  record.httponly = flag("httpOnly");
  record.session = flag("session");
  record.expires = JsonNum(&object, "expires", -1);
  if (record.expires <= 0) record.session = true;
  if (record.session) record.expires = 0;
  record.same_site = std::string(JsonStr(&object, "sameSite"));
  return record;
}

std::string CookieParamJson(const CookieRecord& cookie, std::string_view url,
                            std::optional<double> expires_override) {
  JsonObject param;
  param.Str("name", cookie.name).Str("value", cookie.value);
  if (!cookie.domain.empty() && cookie.domain.front() == '.') {
    param.Str("domain", cookie.domain);
  } else {
    // A host-only cookie is named by a URL of its host (a Domain would widen it).
    std::string scheme = cookie.secure ? "https://" : "http://";
    CefURLParts parts;
    std::string host = cookie.domain;
    if (host.empty() && CefParseURL(CefString(url), parts)) host = parts.host.ToString();
    param.Str("url", scheme + host + (cookie.path.empty() ? "/" : cookie.path));
  }
  param.Str("path", cookie.path.empty() ? "/" : cookie.path);
  param.Bool("secure", cookie.secure).Bool("httpOnly", cookie.httponly);
  if (!cookie.same_site.empty()) param.Str("sameSite", cookie.same_site);
  if (expires_override) {
    param.Num("expires", *expires_override);
  } else if (!cookie.session) {
    param.Num("expires", cookie.expires);
  }
  return param.Done();
}

std::optional<CookieRecord> ParseSetCookie(std::string_view header, std::string_view request_url,
                                           double now_seconds) {
  CefURLParts parts;
  if (!CefParseURL(CefString(request_url), parts)) return std::nullopt;
  const std::string host = parts.host.ToString();
  size_t semicolon = header.find(';');
  std::string_view pair = Trim(header.substr(0, semicolon));
  size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  CookieRecord record;
  record.name = std::string(Trim(pair.substr(0, equals)));
  record.value = std::string(Trim(pair.substr(equals + 1)));
  if (record.name.empty() && record.value.empty()) return std::nullopt;
  record.domain = host;
  std::string url_path = parts.path.ToString();
  size_t last_slash = url_path.rfind('/');
  record.path = last_slash == 0 || last_slash == std::string::npos ? "/" : url_path.substr(0, last_slash);
  std::optional<double> max_age, expires;
  while (semicolon != std::string_view::npos) {
    header.remove_prefix(semicolon + 1);
    semicolon = header.find(';');
    std::string_view attribute = Trim(header.substr(0, semicolon));
    size_t eq = attribute.find('=');
    std::string key = LowerAscii(Trim(attribute.substr(0, eq)));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(attribute.substr(eq + 1));
    if (key == "secure") {
      record.secure = true;
    } else if (key == "httponly") {
      record.httponly = true;
    } else if (key == "domain" && !value.empty()) {
      std::string domain = LowerAscii(value);
      if (domain.front() == '.') domain.erase(0, 1);
      if (domain.empty()) continue;
      if (!DomainMatches(host, domain)) return std::nullopt;
      record.domain = "." + domain;
    } else if (key == "path" && !value.empty() && value.front() == '/') {
      record.path = std::string(value);
    } else if (key == "max-age" && !value.empty()) {
      char* end = nullptr;
      std::string number(value);
      const double seconds = std::strtod(number.c_str(), &end);
      if (end && *end == 0 && std::isfinite(seconds)) max_age = seconds;
    } else if (key == "expires") {
      expires = ParseCookieDate(value);
    } else if (key == "samesite") {
      std::string site = LowerAscii(value);
      record.same_site = site == "strict" ? "Strict" : site == "lax" ? "Lax" : site == "none" ? "None" : "";
    }
  }
  if (max_age) {
    record.session = false;
    record.expires = *max_age <= 0 ? 1 : now_seconds + *max_age;
  } else if (expires) {
    record.session = false;
    record.expires = *expires;
  }
  // An expiry at or before 1970 still means "already expired", never "no expiry".
  if (!record.session && record.expires <= 0) record.expires = 1;
  return record;
}

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!header.empty()) {
    size_t semicolon = header.find(';');
    std::string_view item = Trim(header.substr(0, semicolon));
    if (!item.empty()) {
      size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        pairs.emplace_back("", std::string(item));
      } else {
        pairs.emplace_back(std::string(Trim(item.substr(0, equals))),
                           std::string(Trim(item.substr(equals + 1))));
      }
    }
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  return pairs;
}

std::string FormatCookieHeader(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += "; ";
    if (!name.empty()) out += name + "=";
    out += value;
  }
  return out;
}

bool CookieMatchesUrl(const CookieRecord& cookie, std::string_view url, bool include_httponly) {
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts)) return false;
  const std::string scheme = parts.scheme.ToString();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  if (cookie.httponly && !include_httponly) return false;
  if (cookie.secure && scheme != "https" && scheme != "wss") return false;
  const std::string host = parts.host.ToString();
  std::string_view domain = cookie.domain;
  if (!domain.empty() && domain.front() == '.') {
    if (!DomainMatches(host, domain.substr(1))) return false;
  } else if (host != domain) {
    return false;
  }
  return PathMatches(parts.path.ToString(), cookie.path.empty() ? "/" : cookie.path);
}

void SortForUrl(std::vector<CookieRecord>* cookies) {
  std::stable_sort(cookies->begin(), cookies->end(), [](const CookieRecord& a, const CookieRecord& b) {
    return a.path.size() > b.path.size();
  });
}

std::string SerializeCookies(const std::vector<CookieRecord>& cookies) {
  std::string out = "[";
  for (const CookieRecord& cookie : cookies) {
    if (out.size() > 1) out += ",\n";
    JsonObject object;
    object.Str("name", cookie.name).Str("value", cookie.value).Str("domain", cookie.domain);
    object.Str("path", cookie.path).Bool("secure", cookie.secure).Bool("httpOnly", cookie.httponly);
    object.Bool("session", cookie.session).Num("expires", cookie.session ? -1 : cookie.expires);
    if (!cookie.same_site.empty()) object.Str("sameSite", cookie.same_site);
    out += object.Done();
  }
  return out + "]\n";
}

std::optional<std::vector<CookieRecord>> ParseCookieStore(std::string_view text) {
  rapidjson::Document doc;
  // Exact numbers: an expiry read back is the one written.
  if (!ParseJsonExactly(doc, text.data(), text.size()) || !doc.IsArray()) return std::nullopt;
  std::vector<CookieRecord> cookies;
  for (const auto& item : doc.GetArray()) {
    auto cookie = CookieFromDevTools(item);
    if (cookie && !cookie->name.empty() && !cookie->domain.empty()) cookies.push_back(*cookie);
  }
  return cookies;
}

}  // namespace kova::engine
