// Many host-chosen whitelist entries (regular expressions and wildcard patterns with arbitrary
// permission bits) and certificate exceptions, judged against page-chosen URLs and certificate
// names. Checked: an entry is added exactly when its expression compiles, duplicates keep their
// first id, ids are unique; IsAllowed grants a bit exactly when some matching entry has it;
// Match visits the matching entries in insertion order and stops where told; a plain wildcard
// host matches itself followed by a path or a port, in any case; the certificate rules allow
// exactly the listed issuers and the matching subjects, or everything when told.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "src/source/cef/certificate_manager.h"
#include "src/source/cef/whitelist.h"

namespace {

using kova::scene::CertificateManager;
using kova::scene::browser::CompiledPattern;
using kova::scene::browser::Whitelist;

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "fuzz invariant broken: %s\n", what);
  abort();
}

// Splits the input at '\n' into lines; the first byte of an entry line holds its flags.
std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += static_cast<char>(data[i]);
    }
  }
  return lines;
}

struct Entry {
  std::string expression;
  uint32_t permissions;
  uint32_t id;
};

bool PlainHost(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const std::vector<std::string> lines = Lines(data, size);
  // Entry lines first (flag byte + pattern), up to a line that starts with '#'; subjects after.
  Whitelist whitelist;
  CertificateManager certificates;
  std::vector<Entry> entries;
  std::set<std::string> issuers;
  std::vector<std::string> subjects;
  std::set<uint32_t> ids;
  size_t line = 0;
  for (; line < lines.size() && line < 16; ++line) {
    const std::string& text = lines[line];
    if (text.empty()) continue;
    if (text[0] == '#') break;
    const uint8_t flags = static_cast<uint8_t>(text[0]);
    const std::string pattern = text.substr(1);
    const bool isRegex = flags & 1;
    // The low bits choose the kind, the rest is permission bits (some beyond the known ones).
    const uint32_t permissions = (flags >> 1) * 5u;
    const std::string expression =
        isRegex ? pattern : kova::scene::browser::WildcardToRegex(pattern);
    const bool compiles = CompiledPattern::Compile(expression).valid();
    const size_t before = whitelist.size();
    uint32_t id = UINT32_MAX;
    const bool added = whitelist.AddEntry(pattern.c_str(), isRegex, permissions, &id);
    // A pattern with an inner NUL is cut there by the C string interface.
    if (pattern.find('\0') == std::string::npos) {
      Require(added == compiles, "added exactly when the expression compiles");
    }
    if (added) {
      const std::string used = isRegex ? pattern.c_str()
                                       : kova::scene::browser::WildcardToRegex(pattern.c_str());
      bool duplicate = false;
      for (const Entry& e : entries) {
        if (e.expression == used && e.permissions == permissions) {
          Require(id == e.id, "a duplicate answers the first id");
          duplicate = true;
        }
      }
      Require(whitelist.size() == before + (duplicate ? 0 : 1), "duplicates are not added");
      if (!duplicate) {
        Require(ids.insert(id).second, "entry ids are unique");
        entries.push_back(Entry{used, permissions, id});
      }
      // A plain host name as wildcard pattern matches itself, then a path or a port, any case.
      if (!isRegex && PlainHost(pattern) && (permissions & 64)) {
        for (const std::string& url : {pattern + "/x?y", Upper(pattern) + ":8080/", pattern}) {
          Require(whitelist.IsAllowed(url, 64), "plain host matches itself");
        }
      }
    } else {
      Require(whitelist.size() == before, "a refused entry adds nothing");
    }
    if (flags & 0x80) {
      const bool exact = certificates.AddExact(pattern);
      Require(exact == !pattern.empty(), "issuer added unless empty");
      if (exact) issuers.insert(pattern);
    } else {
      const bool ok = certificates.AddPattern(pattern);
      if (ok) subjects.push_back(pattern);
      const bool compilesAsCertificate =
          !pattern.empty() &&
          CompiledPattern::Compile(kova::scene::CertificatePatternToRegex(pattern)).valid();
      Require(ok == compilesAsCertificate, "certificate pattern added when it compiles");
    }
  }

  for (++line; line < lines.size() && line < 32; ++line) {
    const std::string& url = lines[line];
    const std::string stripped = kova::scene::browser::StripUserInfo(url);
    Require(kova::scene::browser::StripUserInfo(stripped) == stripped, "user info stripped once");
    // The entries that match, in insertion order.
    std::vector<size_t> matching;
    for (size_t i = 0; i < entries.size(); ++i) {
      const CompiledPattern pattern = CompiledPattern::Compile(entries[i].expression);
      if (pattern.Matches(stripped.c_str(), stripped.size())) matching.push_back(i);
    }
    if (url.find('\0') != std::string::npos) continue;  // the C string interface cuts it
    for (uint32_t bit = 1; bit <= 256; bit <<= 1) {
      bool granted = false;
      for (size_t i : matching) granted |= (entries[i].permissions & bit) != 0;
      Require(whitelist.IsAllowed(url, bit) == granted, "IsAllowed is the union of matches");
    }
    std::vector<uint32_t> seen;
    whitelist.Match(url.c_str(), [&](const Whitelist::TWhitelistEntry& entry, bool&) {
      seen.push_back(entry.permissions);
      return true;
    });
    Require(seen.size() == matching.size(), "Match visits every matching entry");
    for (size_t i = 0; i < seen.size(); ++i) {
      Require(seen[i] == entries[matching[i]].permissions, "Match keeps insertion order");
    }
    if (!matching.empty()) {
      size_t calls = 0;
      const bool answer = whitelist.Match(url.c_str(), [&](const Whitelist::TWhitelistEntry&,
                                                           bool& stop) {
        stop = true;
        return ++calls == 1;
      });
      Require(calls == 1 && answer, "Match stops where told");
    }

    // The certificate rules: the line is both a subject and an issuer name.
    bool subjectMatches = false;
    for (const std::string& s : subjects) {
      subjectMatches |= CompiledPattern::Compile(kova::scene::CertificatePatternToRegex(s))
                            .Matches(url.c_str(), url.size());
    }
    const bool expected = issuers.count(url) == 1 || (!url.empty() && subjectMatches);
    Require(certificates.IsAllowed(url, url) == expected, "certificate rules");
    Require(certificates.IsAllowed(url, "") == (!url.empty() && subjectMatches),
            "subject rules alone");
    certificates.SetAllowAll(true);
    Require(certificates.IsAllowed(url, url), "allow-all allows");
    certificates.SetAllowAll(false);
  }
  return 0;
}
