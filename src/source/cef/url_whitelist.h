#pragma once

// The URL whitelist of the page bridge: which page contexts receive the page object and the
// host's published entries (the host test), and which pages may report calls to the host (the
// full URL test). One whitelist exists per process; it is built at start-up and never changed,
// so every thread reads it without a lock.

#include <string>
#include <vector>

#include "engine/cef_base.h"

namespace kova::scene {

class UrlWhitelist : public virtual CefBaseRefCounted {
 public:
  // scheme: the scheme the full URL test requires (empty: any); pathPrefix: the path the full
  // URL test requires the URL's path to begin with (empty: any); domains: tried in order.
  UrlWhitelist(std::string scheme, std::string pathPrefix, std::vector<std::string> domains);

  // A host equal to a domain, or ending in "." followed by one. Exact, case-sensitive
  // comparison; an empty host is refused. Any thread.
  bool IsDomainAllowed(const std::string& host) const;
  // The domain test on the host of a URL (parsed as the engine parses URLs; a URL that does not
  // parse has no host and is refused). Scheme, port and path are not looked at. Any thread.
  bool IsHostAllowed(const std::string& url) const;
  // The host test plus the scheme and the path prefix. Any thread.
  bool IsUrlAllowed(const std::string& url) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& pathPrefix() const { return pathPrefix_; }
  const std::vector<std::string>& domains() const { return domains_; }

 private:
  const std::string scheme_;
  const std::string pathPrefix_;
  const std::vector<std::string> domains_;

  IMPLEMENT_REFCOUNTING(UrlWhitelist);
};

// The default whitelist: scheme "https", path prefix "/", and the build's domain list
// (KOVA_DEFAULT_URL_WHITELIST_DOMAINS, comma-separated).
CefRefPtr<UrlWhitelist> CreateDefaultUrlWhitelist();

}  // namespace kova::scene
