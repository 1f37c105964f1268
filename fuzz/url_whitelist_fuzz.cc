// The default whitelist on arbitrary URL text: never crashes; the full URL test never admits
// what the host test refuses, and whatever it admits is https on a listed domain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/cef_url.h"
#include "src/source/cef/url_whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CefRefPtr<kova::scene::UrlWhitelist> whitelist =
      kova::scene::CreateDefaultUrlWhitelist();
  const std::string url(reinterpret_cast<const char*>(data), size);
  const bool host = whitelist->IsHostAllowed(url);
  const bool full = whitelist->IsUrlAllowed(url);
  if (full && !host) abort();
  if (full) {
    CefURLParts parts;
    if (!CefParseURL(CefString(url), parts) || parts.scheme.ToString() != "https") abort();
    if (!whitelist->IsDomainAllowed(parts.host.ToString())) abort();
  }
  return 0;
}
