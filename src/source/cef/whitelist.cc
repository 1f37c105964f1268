/*
 * Keeps a list of compiled URL patterns with permission bits and answers whether a URL is granted
 * a permission. Adding an entry turns a wildcard into a regular expression, looks for a duplicate,
 * then compiles and stores it under the exclusive lock. A query strips the user info from the URL
 * and walks the entries under the shared lock, letting a predicate decide when to stop.
 */
#include "src/source/cef/whitelist.h"

#include <mutex>
#include <utility>

namespace kova::scene::browser {
namespace {

// Replaces every occurrence of `from` (one character) with `to`, scanning on behind each
// inserted text so that it is never replaced again.
void ReplaceAll(std::string& text, char from, const char* to) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  text = std::move(out);
}

}  // namespace

std::string WildcardToRegex(const std::string& pattern) {
  std::string text = pattern;
  if (text.size() >= 2 && text.back() == '/' && text[text.size() - 2] != '/') text.pop_back();
  ReplaceAll(text, '.', "\\.");
  ReplaceAll(text, '/', "\\/");
  ReplaceAll(text, '*', ".*");
  ReplaceAll(text, '?', "\\?");
  return "^" + text + "([:\\/]|\\?|\\n|$)";
}

std::string StripUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  // The authority ends at the path, query or fragment; '\' counts as '/' as in the engine.
  const size_t end = url.find_first_of("/\\?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

CompiledPattern CompiledPattern::Compile(const std::string& expression) {
  CompiledPattern out;
  const char* error = nullptr;
  int errorOffset = 0;
  out.code_ =
      pcre_compile(expression.c_str(), kPatternCompileOptions, &error, &errorOffset, nullptr);
  if (out.code_ == nullptr) return out;
  // The extra block is always made, so that every match runs under the limit.
  out.extra_ = pcre_study(out.code_, PCRE_STUDY_EXTRA_NEEDED, &error);
  if (out.extra_ != nullptr) {
    out.extra_->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    out.extra_->match_limit = kPatternMatchLimit;
    out.extra_->match_limit_recursion = kPatternMatchLimit;
  }
  // Set only on success, so an object that failed to compile also has an empty expression.
  out.expression_ = expression;
  return out;
}

CompiledPattern::CompiledPattern(CompiledPattern&& other) noexcept { *this = std::move(other); }

// Swapping hands the old code and study data to other, whose destructor frees them; each block
// keeps exactly one owner.
CompiledPattern& CompiledPattern::operator=(CompiledPattern&& other) noexcept {
  std::swap(expression_, other.expression_);
  std::swap(code_, other.code_);
  std::swap(extra_, other.extra_);
  return *this;
}

CompiledPattern::~CompiledPattern() {
  if (extra_ != nullptr) pcre_free_study(extra_);
  if (code_ != nullptr) pcre_free(code_);
}

bool CompiledPattern::Matches(const char* text, size_t length) const {
  if (code_ == nullptr || text == nullptr || length > static_cast<size_t>(INT32_MAX)) return false;
  // With no output vector a successful match returns 0, hence the test for >= 0. Negative results
  // cover both no match and errors such as the match limit.
  return pcre_exec(code_, extra_, text, static_cast<int>(length), 0, PCRE_NOTEMPTY, nullptr, 0) >=
         0;
}

Whitelist& Whitelist::Instance() {
  static Whitelist* instance = new Whitelist();  // lives as long as the process
  return *instance;
}

bool Whitelist::AddEntry(const char* pattern, bool isRegex, uint32_t permissions,
                         uint32_t* entryId) {
  if (pattern == nullptr) return false;
  const std::string expression = isRegex ? std::string(pattern) : WildcardToRegex(pattern);
  std::unique_lock guard(lock_);
  // Compares the converted expression, so a wildcard and a regular expression that spell the same
  // text count as duplicates.
  for (const auto& [id, entry] : entries_) {
    if (entry.permissions == permissions && entry.pattern.expression() == expression) {
      if (entryId != nullptr) *entryId = id;
      return true;
    }
  }
  CompiledPattern compiled = CompiledPattern::Compile(expression);
  if (!compiled.valid()) return false;
  // Counted up only after a successful compile, so ids start at 1 and a rejected pattern uses
  // none.
  nextEntryId_ += 1;
  entries_.emplace_back(nextEntryId_, TWhitelistEntry{std::move(compiled), permissions});
  if (entryId != nullptr) *entryId = nextEntryId_;
  return true;
}

bool Whitelist::Match(const char* url, const Predicate& predicate) const {
  if (url == nullptr) return false;
  const std::string subject = StripUserInfo(url);
  std::shared_lock guard(lock_);
  bool result = false;
  for (const auto& [id, entry] : entries_) {
    if (!entry.pattern.Matches(subject.data(), subject.size())) continue;
    bool stop = false;
    // Runs with the shared lock held, so a predicate must not call AddEntry. Each call overwrites
    // the previous result.
    result = predicate(entry, stop);
    if (stop) break;
  }
  return result;
}

bool Whitelist::IsAllowed(const char* url, uint32_t permission) const {
  return Match(url, [permission](const TWhitelistEntry& entry, bool& stop) {
    // Entries without the bit let the search go on: with grants 2 and then 64, a query for 64
    // passes the first and stops at the second. If several bits are asked for, one shared bit is
    // enough.
    if ((entry.permissions & permission) == 0) return false;
    stop = true;
    return true;
  });
}

size_t Whitelist::size() const {
  std::shared_lock guard(lock_);
  return entries_.size();
}

}  // namespace kova::scene::browser
