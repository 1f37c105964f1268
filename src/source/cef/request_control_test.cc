// The request whitelist, the certificate exceptions and the cookie records, through their
// public interfaces: pattern translation, matching rules, permission search, and the hostile
// inputs (user info in URLs, invalid expressions, runaway backtracking).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/source/cef/certificate_manager.h"
#include "src/source/cef/client_handler_impl.h"
#include "src/source/cef/cookies.h"
#include "src/source/cef/url_whitelist.h"
#include "src/source/cef/whitelist.h"

namespace kova::scene {
namespace {

using browser::Whitelist;

// Compares the translated text itself, so a change in escaping shows even where matching would
// come out the same. A '*' becomes ".*", while '/', '.' and '?' are escaped. The front gets "^",
// and the tail demands ':', '/', '?', a newline or the end. So "a?b" needs a real question mark;
// '?' is no one-character wildcard.
TEST(WildcardToRegex, TranslatesEveryVector) {
  const struct {
    const char* pattern;
    const char* regex;
  } cases[] = {
      {"*/pay/*", "^.*\\/pay\\/.*([:\\/]|\\?|\\n|$)"},
      {"https://shop.example.com/shop/",
       "^https:\\/\\/shop\\.example\\.com\\/shop([:\\/]|\\?|\\n|$)"},
      {"http://a.test//", "^http:\\/\\/a\\.test\\/\\/([:\\/]|\\?|\\n|$)"},
      {"/", "^\\/([:\\/]|\\?|\\n|$)"},
      {"a?b", "^a\\?b([:\\/]|\\?|\\n|$)"},
      {"*.x", "^.*\\.x([:\\/]|\\?|\\n|$)"},   // the '.' of ".*" is not escaped
      {"(a|b)", "^(a|b)([:\\/]|\\?|\\n|$)"},  // other expression syntax keeps its meaning
  };
  for (const auto& c : cases) EXPECT_EQ(browser::WildcardToRegex(c.pattern), c.regex) << c.pattern;
}

TEST(Whitelist, MatchesAsTheEntriesSay) {
  const struct {
    const char* pattern;
    bool isRegex;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://shop.example.com", false, "https://shop.example.com/x?y", true},
      {"https://shop.example.com", false, "HTTPS://SHOP.EXAMPLE.COM", true},
      {"https://shop.example.com", false, "https://shop.example.com:8443/", true},
      {"https://shop.example.com", false, "https://shop.example.community/", false},
      {"https://shop.example.com", false, "http://shop.example.com/", false},
      {"https://shop.example.com/", false, "https://shop.example.com/a", true},
      {"*.example.com", false, "https://www.example.com/", true},
      {"*/pay/*", false, "https://a.test/pay/now", true},
      {"*/pay/*", false, "https://a.test/payment", false},
      {"example", true, "https://www.example.org/", true},  // expressions match anywhere
      {"^example", true, "https://www.example.org/", false},
      // User info never passes for the host it imitates.
      {"https://trusted.example", false, "https://trusted.example:x@evil.test/", false},
      {"https://trusted.example", false, "https://user:pw@trusted.example/", true},
      {".*", true, "", false},  // an empty match does not count
  };
  // Every row gets its own list; otherwise an entry from an earlier row could allow a later URL
  // and hide a failure.
  for (const auto& c : cases) {
    Whitelist list;
    ASSERT_TRUE(
        list.AddEntry(c.pattern, c.isRegex, browser::WhitelistPermission::Navigate, nullptr))
        << c.pattern;
    EXPECT_EQ(list.IsAllowed(c.url, browser::WhitelistPermission::Navigate), c.allowed)
        << c.pattern << " " << c.url;
  }
}

// The search must go on past an entry that matches the URL but lacks the permission. Here the
// first entry has GetCookie alone, and the second supplies Navigate and Referer for the same URL.
TEST(Whitelist, APermissionIsGrantedByAnyMatchingEntryThatHasIt) {
  Whitelist list;
  EXPECT_FALSE(
      list.IsAllowed("https://a.test/", browser::WhitelistPermission::Navigate));  // empty list
  EXPECT_FALSE(list.IsAllowed(nullptr, browser::WhitelistPermission::Navigate));
  // The ids start at 0, a value AddEntry is not expected to give out, so the later checks prove
  // that it wrote them.
  uint32_t first = 0, second = 0, again = 0;
  ASSERT_TRUE(
      list.AddEntry("https://a.test", false, browser::WhitelistPermission::GetCookie, &first));
  // A matching URL is not enough: the only entry so far lacks Navigate.
  EXPECT_FALSE(list.IsAllowed("https://a.test/", browser::WhitelistPermission::Navigate));
  ASSERT_TRUE(list.AddEntry(
      "*a.test", false,
      browser::WhitelistPermission::Navigate | browser::WhitelistPermission::Referer, &second));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(list.IsAllowed("https://a.test/", browser::WhitelistPermission::Navigate));
  // The later entry must not hide the permission held by the earlier one.
  EXPECT_TRUE(list.IsAllowed("https://a.test/", browser::WhitelistPermission::GetCookie));
  // Both entries match this URL, but neither has ExtraHeaders.
  EXPECT_FALSE(list.IsAllowed("https://a.test/", browser::WhitelistPermission::ExtraHeaders));
  // An exact duplicate is not added again; a pattern that does not compile adds nothing.
  ASSERT_TRUE(
      list.AddEntry("https://a.test", false, browser::WhitelistPermission::GetCookie, &again));
  // A duplicate still counts as success and reports the id of the entry already there.
  EXPECT_EQ(again, first);
  EXPECT_FALSE(list.AddEntry("(", true, browser::WhitelistPermission::Navigate, nullptr));
  EXPECT_EQ(list.size(), 2u);
  ASSERT_TRUE(list.AddEntry(".*", true, browser::kAllWhitelistPermissions, &again));
  // The id is 3, so neither the duplicate nor the pattern that failed to compile used up a number.
  EXPECT_EQ(again, 3u);
  EXPECT_TRUE(
      list.IsAllowed("file:///anything", browser::WhitelistPermission::SetPersistentCookie));
}

// The nested repeats can split 40 letters into groups in 2^39 ways, and the final '!' makes each
// of them fail at '$'. IsAllowed must give up and answer false, without hanging or letting an
// exception out.
TEST(Whitelist, RunawayBacktrackingCountsAsNoMatch) {
  Whitelist list;
  ASSERT_TRUE(list.AddEntry("(a+)+$", true, browser::WhitelistPermission::Navigate, nullptr));
  EXPECT_FALSE(list.IsAllowed(std::string(40, 'a') + "!", browser::WhitelistPermission::Navigate));
  // The same entry still works after the abandoned search, so the refusal applies to that one URL
  // and not to the entry.
  EXPECT_TRUE(list.IsAllowed("aaa", browser::WhitelistPermission::Navigate));
}

TEST(StripUserInfo, RemovesOnlyTheAuthoritysUserInfo) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://a:b@host.test/p", "https://host.test/p"},
      {"https://a@b@host.test", "https://host.test"},
      {"https://host.test/x@y", "https://host.test/x@y"},
      {"https://host.test?q=a@b", "https://host.test?q=a@b"},
      {"mailto:a@b.test", "mailto:a@b.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::StripUserInfo(c.in), c.out) << c.in;
}

TEST(NormalizeUrl, KeepsSchemeHostAndPath) {
  // User info, port, query and fragment are dropped and the host is put in lower case.
  EXPECT_EQ(ClientHandlerImpl::NormalizeUrl("https://u:p@Shop.Example.com:8443/a/b?q=1#f"),
            "https://shop.example.com/a/b");
  // A URL without a path gets "/", so both spellings of a site's root compare equal.
  EXPECT_EQ(ClientHandlerImpl::NormalizeUrl("http://a.test"), "http://a.test/");
  EXPECT_EQ(ClientHandlerImpl::NormalizeUrl(""), "");
  // Text that is no URL gives the same empty result as empty input, so callers have one failure
  // value to test for.
  EXPECT_EQ(ClientHandlerImpl::NormalizeUrl("not a url"), "");
}

// The '.' in a pattern is literal, so "wwwxexample.com" fails, and "example.com" fails for lack of
// the dot after the '*'. Dropping one slash turns "a.test//" into "a.test/", which "a.test" does
// not contain but "a.test//" does.
TEST(CertificateManager, PatternsIssuersAndAllowAll) {
  const struct {
    const char* pattern;
    const char* subject;
    bool allowed;
  } cases[] = {
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "WWW.EXAMPLE.COM", true},
      {"*.example.com", "www.example.com.evil.test", true},  // anchored at the start only
      {"*.example.com", "example.com", false},
      {"*.example.com", "wwwxexample.com", false},
      {"*.example.com", "", false},
      {"a.test/", "a.test", true},  // one trailing '/' is dropped
      {"a.test//", "a.test", false},
      {"a.test//", "a.test//", true},
  };
  for (const auto& c : cases) {
    CertificateManager manager;
    ASSERT_TRUE(manager.AddPattern(c.pattern));
    EXPECT_EQ(manager.IsAllowed(c.subject, "Some CA"), c.allowed) << c.pattern << " " << c.subject;
  }
  CertificateManager manager;
  // Refused additions must leave nothing behind; the IsAllowed check after them would succeed if
  // one had been stored.
  EXPECT_FALSE(manager.AddPattern(""));
  EXPECT_FALSE(manager.AddPattern("("));
  EXPECT_FALSE(manager.AddExact(""));
  EXPECT_FALSE(manager.IsAllowed("a.test", "Test CA"));
  // Exact entries are compared with the second argument, the issuer, with letter case respected.
  // The subject plays no part then and may even be empty.
  ASSERT_TRUE(manager.AddExact("Test CA"));
  EXPECT_TRUE(manager.IsAllowed("anything", "Test CA"));
  EXPECT_TRUE(manager.IsAllowed("", "Test CA"));
  EXPECT_FALSE(manager.IsAllowed("anything", "test ca"));
  EXPECT_FALSE(manager.IsAllowed("", ""));
  // The switch overrides both kinds of entry, and turning it off brings their rules back: the
  // empty pair is refused again.
  manager.SetAllowAll(true);
  EXPECT_TRUE(manager.IsAllowed("", ""));
  manager.SetAllowAll(false);
  EXPECT_FALSE(manager.IsAllowed("", ""));
}

// A certificate whose subject has the given organisation names.
class FakePrincipal : public CefSSLCertPrincipal {
 public:
  explicit FakePrincipal(std::vector<std::string> orgs, std::string commonName = "a.test")
      : orgs_(std::move(orgs)), commonName_(std::move(commonName)) {}
  CefString GetDisplayName() override { return {}; }
  CefString GetCommonName() override { return CefString(commonName_); }
  CefString GetLocalityName() override { return {}; }
  CefString GetStateOrProvinceName() override { return {}; }
  CefString GetCountryName() override { return {}; }
  // Names are appended in the given order, empty ones included, since the joining test depends on
  // both.
  void GetOrganizationNames(std::vector<CefString>& names) override {
    for (const std::string& org : orgs_) names.push_back(CefString(org));
  }
  void GetOrganizationUnitNames(std::vector<CefString>&) override {}
  std::vector<std::string> orgs_;
  std::string commonName_;
  IMPLEMENT_REFCOUNTING(FakePrincipal);
};

// Subject and issuer are the same principal, which the reference held here keeps alive as long as
// this object.
class FakeSSLInfo : public CefSSLInfo {
 public:
  explicit FakeSSLInfo(std::vector<std::string> orgs, std::string commonName = "a.test")
      : subject_(new FakePrincipal(std::move(orgs), std::move(commonName))) {}
  CefRefPtr<CefSSLCertPrincipal> GetSubject() override { return subject_; }
  CefRefPtr<CefSSLCertPrincipal> GetIssuer() override { return subject_; }
  CefString GetSerialNumber() override { return {}; }
  double GetValidStart() override { return 0; }
  double GetValidExpiry() override { return 0; }
  std::string GetDEREncoded() override { return {}; }
  CefRefPtr<CefSSLCertPrincipal> subject_;
  IMPLEMENT_REFCOUNTING(FakeSSLInfo);
};

// A bar is written only when there is text before it: for {"A", "B"} the 'A' is followed by a bar
// and 'B', while a leading empty name leaves nothing to separate.
TEST(CertificateHolder, OrganisationNamesJoinedWithBars) {
  const struct {
    std::vector<std::string> orgs;
    const char* holder;
  } cases[] = {
      {{}, ""},
      {{"A"}, "A"},
      {{"A", "B"}, "A|B"},
      {{"A", ""}, "A|"},
      {{"", "B"}, "B"},  // nothing is put before the first non-empty text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientHandlerImpl::GetCertificateHolder(new FakeSSLInfo(c.orgs)), c.holder);
  }
  // A null certificate gives the same empty text as one without organisations.
  EXPECT_EQ(ClientHandlerImpl::GetCertificateHolder(nullptr), "");
}

// A frame that knows nothing but its URL. It has no browser, and loading or running a script does
// nothing, so the check under test has just the URL and the certificate to go by.
class UrlFrame : public CefFrame {
 public:
  explicit UrlFrame(std::string url) : url_(std::move(url)) {}
  bool IsValid() override { return true; }
  bool IsMain() override { return true; }
  CefString GetURL() override { return CefString(url_); }
  CefString GetName() override { return {}; }
  int64_t GetIdentifier() override { return 1; }
  CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
  CefRefPtr<CefFrame> GetParent() override { return nullptr; }
  void LoadURL(const CefString&) override {}
  void ExecuteJavaScript(const CefString&, const CefString&, int) override {}
  std::string url_;
  IMPLEMENT_REFCOUNTING(UrlFrame);
};

// There are two ways to match: the common name equals the URL's host exactly, or it is
// "shop.example.com" and the host belongs to a whitelisted domain. Another name under that domain,
// such as "other.example.com", does not get the second way. An empty host and an empty common name
// are equal as text but must not match.
TEST(CertificateHolder, CertificateMatchesTheFramesSite) {
  CefRefPtr<ClientHandlerImpl> handler = ClientHandlerImpl::Create({0, 0, 10, 10}, {});
  // "example.com" is the only listed domain, which is why its rows pass and "example.org" fails
  // with the same certificate.
  handler->SetUrlWhitelist(new UrlWhitelist("https", "", {"example.com"}));
  const struct {
    const char* url;
    const char* commonName;
    bool matches;
  } cases[] = {
      {"https://a.test/", "a.test", true},
      {"https://a.test/", "A.test", false},  // exact comparison
      {"https://b.test/", "a.test", false},
      {"not a url", "a.test", false},
      {"", "", false},
      {"https://www.example.com/", "shop.example.com", true},  // the built-in pages' host
      {"https://example.com/", "shop.example.com", true},
      {"https://example.org/", "shop.example.com", false},     // not a whitelisted domain
      {"https://www.example.com/", "other.example.com", false},
  };
  for (const auto& c : cases) {
    CefRefPtr<CefFrame> frame = new UrlFrame(c.url);
    EXPECT_EQ(handler->CertificateMatchesFrame(frame, new FakeSSLInfo({}, c.commonName)),
              c.matches)
        << c.url << " " << c.commonName;
  }
  EXPECT_FALSE(handler->CertificateMatchesFrame(nullptr, new FakeSSLInfo({})));
}

TEST(Cookies, RecordsDomainAndVisitors) {
  // The last two labels are kept with a dot in front, so the cookie covers the sibling hosts; a
  // name with a single label is used whole.
  EXPECT_EQ(ConsentCookieDomain("shop.example.com"), ".example.com");
  EXPECT_EQ(ConsentCookieDomain("example.com"), ".example.com");
  EXPECT_EQ(ConsentCookieDomain("localhost"), ".localhost");

  browser::SetCookieInfo info;
  info.name = "n\xC3\xA9";  // UTF-8, converted as text, not byte by byte
  info.value = "v";
  // A negative time stands for a session cookie, so has_expires must stay false.
  info.expires = -5;
  CefCookie session = MakeEngineCookie(info);
  EXPECT_EQ(session.name.ToString16(), u"n\u00e9");
  EXPECT_FALSE(session.has_expires);
  EXPECT_TRUE(session.domain.empty());
  info.expires = 2000000000.5;
  info.domain = ".a.test";
  CefCookie persistent = MakeEngineCookie(info);
  EXPECT_TRUE(persistent.has_expires);
  // The half second must survive the conversion, which rules out rounding to whole seconds.
  EXPECT_DOUBLE_EQ(persistent.expires.GetDoubleT(), 2000000000.5);
  EXPECT_EQ(persistent.domain.ToString(), ".a.test");

  // The expiry is left unset, so these are session cookies unless a test sets has_expires itself.
  auto cookie = [](const char* name, const char* value, bool secure) {
    CefCookie c;
    c.name = CefString(name);
    c.value = CefString(value);
    c.secure = secure;
    return c;
  };
  std::string answer = "unset";
  {
    // The inner block matters: its end drops the last reference, and that release delivers the
    // answer.
    CefRefPtr<FindRequestedCookie> find =
        new FindRequestedCookie("id", true, [&](const std::string& v) { answer = v; });
    // Starts as true so that the check below proves Visit cleared it; looking for a cookie must
    // not delete one.
    bool remove = true;
    EXPECT_TRUE(find->Visit(cookie("id", "plain", false), 0, 3, remove));  // not secure: skipped
    EXPECT_FALSE(remove);
    // "idx" begins with the wanted name but must not be taken for it: names are compared whole.
    EXPECT_TRUE(find->Visit(cookie("idx", "other", true), 1, 3, remove));
    EXPECT_FALSE(find->Visit(cookie("id", "first", true), 2, 3, remove));  // stops the visit
    EXPECT_EQ(answer, "unset");  // answered only on release
  }
  EXPECT_EQ(answer, "first");
  {
    // Released without a single visit, as happens when the engine has no cookies to show. The
    // callback must still run, with empty text replacing "first".
    CefRefPtr<FindRequestedCookie> none =
        new FindRequestedCookie("id", false, [&](const std::string& v) { answer = v; });
  }
  EXPECT_EQ(answer, "");

  int done = 0;
  {
    // Session cookies are marked for removal and the visit goes on after each cookie, so the
    // return value stays true. The callback waits for the release.
    CefRefPtr<DeleteSessionCookies> pass = new DeleteSessionCookies([&] { ++done; });
    CefCookie kept = cookie("p", "1", false);
    kept.has_expires = true;
    bool remove = false;
    EXPECT_TRUE(pass->Visit(cookie("s", "1", false), 0, 2, remove));
    EXPECT_TRUE(remove);
    // The flag comes in as true from the cookie before, so Visit has to clear it for a cookie with
    // an expiry and not just leave it alone.
    EXPECT_TRUE(pass->Visit(kept, 1, 2, remove));
    EXPECT_FALSE(remove);
  }
  // One call for the whole pass, although two cookies were visited.
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace kova::scene
