#pragma once

// The request whitelist: the process-wide list of URL patterns, each with permission bits, that
// decides what pages may do (navigate, receive a window's extra headers, keep their referrer,
// send and store cookies). Nothing is allowed that no entry grants.
//
// Threads: AddEntry is called on the main thread; Match and IsAllowed on any thread (UI, IO and
// the engine's cookie checks). Entries are guarded by one readers/writers lock; a compiled
// pattern is only read after AddEntry published it.

#include <pcre.h>

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kova::scene::browser {

// The permission bits of an entry (scoped, plain bits so that they combine).
struct WhitelistPermission {
  enum : uint32_t {
    SetPersistentCookie = 1,
    GetCookie = 2,
    SetSessionCookie = 4,
    ExtraHeaders = 16,
    Referer = 32,
    Navigate = 64,
  };
};

// What the allow-all setting grants (all nine low bits).
inline constexpr uint32_t kAllWhitelistPermissions = 511;
// PCRE_CASELESS | PCRE_UTF8 | PCRE_UCP.
inline constexpr int kPatternCompileOptions = 0x20000801;
// pcre_exec's backtracking budget per match; reaching it counts as no match.
inline constexpr unsigned long kPatternMatchLimit = 100000;

// The regular expression a wildcard URL pattern stands for: a single trailing '/' dropped,
// '.', '/', '*' and '?' escaped or widened in that order, anchored at the start and ended where
// a port, path, query, line end or the URL's end begins. Other characters keep their meaning.
std::string WildcardToRegex(const std::string& pattern);

// url without the user name and password of its authority ("https://a:b@host/" ->
// "https://host/"); other URLs unchanged.
std::string StripUserInfo(const std::string& url);

// A compiled PCRE pattern with its study data (which carries the match limit). Move-only.
class CompiledPattern {
 public:
  // Compiles with kPatternCompileOptions; an invalid expression gives an empty object.
  static CompiledPattern Compile(const std::string& expression);
  CompiledPattern() = default;
  CompiledPattern(CompiledPattern&& other) noexcept;
  CompiledPattern& operator=(CompiledPattern&& other) noexcept;
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern();

  bool valid() const { return code_ != nullptr; }
  const std::string& expression() const { return expression_; }
  // A non-empty match anywhere the expression allows; the match limit counts as no match.
  bool Matches(const char* text, size_t length) const;

 private:
  std::string expression_;
  pcre* code_ = nullptr;
  pcre_extra* extra_ = nullptr;
};

class Whitelist {
 public:
  struct TWhitelistEntry {
    CompiledPattern pattern;
    uint32_t permissions = 0;
  };
  // Answers whether the entry decides; set stop to end the search after it.
  using Predicate = std::function<bool(const TWhitelistEntry& entry, bool& stop)>;

  // The process's whitelist, created empty on first use.
  static Whitelist& Instance();
  Whitelist() = default;

  // Adds a regular expression (isRegex) or a wildcard pattern. False when it does not compile
  // (nothing added). An exact duplicate of an entry (same expression and permissions) is not
  // added again; entryId then receives the earlier entry's id.
  bool AddEntry(const char* pattern, bool isRegex, uint32_t permissions, uint32_t* entryId);
  // Runs predicate on every entry matching url (without its user info), in insertion order,
  // until one sets stop; answers the last predicate's result (false when none matched, for an
  // empty list or a null url).
  bool Match(const char* url, const Predicate& predicate) const;
  // True exactly when an entry matching url grants the permission bit.
  bool IsAllowed(const char* url, uint32_t permission) const;
  bool IsAllowed(const std::string& url, uint32_t permission) const {
    return IsAllowed(url.c_str(), permission);
  }
  size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  uint32_t nextEntryId_ = 0;                                   // guarded by lock_
  std::vector<std::pair<uint32_t, TWhitelistEntry>> entries_;  // guarded by lock_
};

}  // namespace kova::scene::browser
