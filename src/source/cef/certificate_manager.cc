/*
 * Decides whether a certificate's names are on the exception lists. Subject patterns become
 * regular expressions and are compiled when added, so a check only has to match; issuer names are
 * kept as plain text. IsAllowed tries the flag first, then the issuers, then the patterns, and the
 * first hit decides.
 */
#include "src/source/cef/certificate_manager.h"

#include <algorithm>

namespace kova::scene {

// "*.example.com/" becomes "^.*\.example\.com". Characters other than the three handled here are
// copied as they are, so '+' or '(' keeps its regex meaning and may make the expression fail to
// compile.
std::string CertificatePatternToRegex(const std::string& pattern) {
  std::string text = pattern;
  // "a/" becomes "a", while "/" and "a//" stay whole.
  if (text.size() > 1 && text.back() == '/' && text[text.size() - 2] != '/') text.pop_back();
  std::string out = "^";
  out.reserve(text.size() * 2 + 1);
  // One pass gives the same text as the three passes ('.', then '/', then '*'): none of them
  // inserts a character that a later pass replaces except the '.' of ".*", which stays.
  for (char c : text) {
    switch (c) {
      case '.':
        out += "\\.";
        break;
      case '/':
        out += "\\/";
        break;
      case '*':
        out += ".*";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool CertificateManager::AddPattern(const std::string& pattern) {
  if (pattern.empty()) return false;
  const std::string expression = CertificatePatternToRegex(pattern);
  std::lock_guard guard(lock_);
  for (const browser::CompiledPattern& existing : patterns_) {
    // Compares expressions rather than patterns, so "a.b" and "a.b/" count as the same entry.
    if (existing.expression() == expression) return true;
  }
  browser::CompiledPattern compiled = browser::CompiledPattern::Compile(expression);
  if (!compiled.valid()) return false;
  patterns_.push_back(std::move(compiled));
  return true;
}

bool CertificateManager::AddExact(const std::string& issuerCommonName) {
  if (issuerCommonName.empty()) return false;
  std::lock_guard guard(lock_);
  if (std::find(issuers_.begin(), issuers_.end(), issuerCommonName) == issuers_.end()) {
    issuers_.push_back(issuerCommonName);
  }
  return true;
}

void CertificateManager::SetAllowAll(bool allowAll) {
  std::lock_guard guard(lock_);
  allowAll_ = allowAll;
}

bool CertificateManager::AllowAll() const {
  std::lock_guard guard(lock_);
  return allowAll_;
}

bool CertificateManager::IsAllowed(const std::string& subjectCommonName,
                                   const std::string& issuerCommonName) const {
  std::lock_guard guard(lock_);
  if (allowAll_) return true;
  if (!issuerCommonName.empty() &&
      std::find(issuers_.begin(), issuers_.end(), issuerCommonName) != issuers_.end()) {
    return true;
  }
  // Without this, a pattern such as "*", which becomes "^.*", would match a certificate that has
  // no subject name.
  if (subjectCommonName.empty()) return false;
  for (const browser::CompiledPattern& pattern : patterns_) {
    if (pattern.Matches(subjectCommonName.data(), subjectCommonName.size())) return true;
  }
  return false;
}

}  // namespace kova::scene
