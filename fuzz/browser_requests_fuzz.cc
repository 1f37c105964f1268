#include <cstddef>
#include <cstdint>
#include <string>

#include "src/source/cef/certificate_manager.h"
#include "src/source/cef/whitelist.h"

// Input: one flag byte, then a pattern and a subject (URL or certificate name) split at the
// first NUL. Every pattern either compiles or is refused; every match ends under the limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool isRegex = (data[0] & 1) != 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find('\0');
  const std::string pattern = rest.substr(0, split);
  const std::string subject = split == std::string::npos ? std::string() : rest.substr(split + 1);

  kova::scene::browser::Whitelist whitelist;
  uint32_t id = 0;
  if (whitelist.AddEntry(pattern.c_str(), isRegex, data[0], &id)) {
    whitelist.IsAllowed(subject, kova::scene::browser::WhitelistPermission::Navigate);
  }
  (void)kova::scene::browser::StripUserInfo(subject);

  kova::scene::CertificateManager certificates;
  certificates.AddPattern(pattern);
  certificates.AddExact(pattern);
  certificates.IsAllowed(subject, subject);
  return 0;
}
