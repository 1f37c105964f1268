#pragma once

// The certificate exceptions: which server certificates (whose chain the engine accepted) the
// browsers may use. The host adds subject common-name patterns and exact issuer common names;
// Initialize sets or clears the allow-all switch. A certificate none of them lets pass is
// refused. Entries are never removed.
//
// Threads: written on the main thread, read on the engine's IO thread; one lock guards the
// lists and the flag, held for each add, each flag change and each whole IsAllowed.

#include <mutex>
#include <string>
#include <vector>

#include "src/source/cef/whitelist.h"

namespace kova::scene {

// The regular expression a subject pattern stands for: a single trailing '/' dropped, '.', '/'
// and '*' escaped or widened in that order, anchored at the start only.
std::string CertificatePatternToRegex(const std::string& pattern);

class CertificateManager {
 public:
  // False for an empty pattern or one that does not compile (nothing added). An exact
  // duplicate is not added again (answers true).
  bool AddPattern(const std::string& pattern);
  // False for an empty name. An exact duplicate is not added again (answers true).
  bool AddExact(const std::string& issuerCommonName);
  void SetAllowAll(bool allowAll);
  bool AllowAll() const;
  // Allow-all, else an issuer entry equal to issuer byte for byte, else (for a non-empty
  // subject) a pattern matching the subject without regard to case.
  bool IsAllowed(const std::string& subjectCommonName, const std::string& issuerCommonName) const;

 private:
  mutable std::mutex lock_;
  bool allowAll_ = false;                           // guarded by lock_
  std::vector<browser::CompiledPattern> patterns_;  // guarded by lock_
  std::vector<std::string> issuers_;                // guarded by lock_
};

}  // namespace kova::scene
