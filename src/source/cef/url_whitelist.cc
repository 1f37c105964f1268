/*
 * Judges URLs against a list of domains. Both URL tests parse through the engine, then pass the
 * host to one shared domain comparison; the full test also checks scheme and path. The default
 * list is split from a comma-separated build setting.
 */
#include "src/source/cef/url_whitelist.h"

#include <utility>

#include "engine/cef_url.h"

#ifndef KOVA_DEFAULT_URL_WHITELIST_DOMAINS
#define KOVA_DEFAULT_URL_WHITELIST_DOMAINS "example.com,example.net,example.org,www.example.co.test"
#endif

namespace kova::scene {
namespace {

// The host of a URL as the engine parses it; empty when the URL does not parse. User name and
// password never reach the host, so "https://trusted:x@evil/" is judged as evil.
bool ParseParts(const std::string& url, CefURLParts* parts) {
  return !url.empty() && CefParseURL(CefString(url), *parts);
}

}  // namespace

UrlWhitelist::UrlWhitelist(std::string scheme, std::string pathPrefix,
                           std::vector<std::string> domains)
    : scheme_(std::move(scheme)),
      pathPrefix_(std::move(pathPrefix)),
      domains_(std::move(domains)) {}

bool UrlWhitelist::IsDomainAllowed(const std::string& host) const {
  if (host.empty()) return false;
  for (const std::string& domain : domains_) {
    // Without this skip, an empty domain would admit a host that ends in a dot.
    if (domain.empty()) continue;
    if (host == domain) return true;
    // The strict size check keeps the index of the preceding character from wrapping below zero.
    // For badexample.com against example.com it is 14 - 11 - 1 = 2, a 'd', so the host is refused.
    if (host.size() > domain.size() &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool UrlWhitelist::IsHostAllowed(const std::string& url) const {
  CefURLParts parts;
  if (!ParseParts(url, &parts)) return false;
  return IsDomainAllowed(parts.host.ToString());
}

bool UrlWhitelist::IsUrlAllowed(const std::string& url) const {
  CefURLParts parts;
  if (!ParseParts(url, &parts)) return false;
  if (!scheme_.empty() && parts.scheme.ToString() != scheme_) return false;
  if (!IsDomainAllowed(parts.host.ToString())) return false;
  // A reverse search from position 0 can match only at the start of the path.
  if (!pathPrefix_.empty() && parts.path.ToString().rfind(pathPrefix_, 0) != 0) return false;
  return true;
}

CefRefPtr<UrlWhitelist> CreateDefaultUrlWhitelist() {
  std::vector<std::string> domains;
  const std::string list = KOVA_DEFAULT_URL_WHITELIST_DOMAINS;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string::npos ? list.size() : comma;
    // Empty items are dropped, so "a,,b" yields a and b; blanks are not trimmed.
    if (end > start) domains.push_back(list.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return new UrlWhitelist("https", "/", std::move(domains));
}

}  // namespace kova::scene
