/*
 * Checks the URL whitelist at three levels: the settings of the default list, the bare host
 * comparison, and whole URLs run through the engine's parser. One table of URLs drives both URL
 * tests, so each row shows where the host test and the full test part. Whitelists built by hand
 * cover the scheme and path rules that the default settings cannot show.
 */
#include "src/source/cef/url_whitelist.h"

#include <gtest/gtest.h>

namespace kova::scene {
namespace {

// One URL with the expected answer of each test. A row with host false must have full false too,
// because the full test includes the domain test.
struct Case {
  const char* input;
  bool host;    // IsHostAllowed
  bool full;    // IsUrlAllowed
};

class DefaultWhitelist : public ::testing::TestWithParam<Case> {
 protected:
  CefRefPtr<UrlWhitelist> whitelist_ = CreateDefaultUrlWhitelist();
};

// The literals repeat the fallback domain list, so a build that defines its own list fails here.
// The order of the domains counts as well.
TEST(UrlWhitelistTest, DefaultListIsTheBuildSetting) {
  CefRefPtr<UrlWhitelist> whitelist = CreateDefaultUrlWhitelist();
  EXPECT_EQ(whitelist->scheme(), "https");
  EXPECT_EQ(whitelist->pathPrefix(), "/");
  const std::vector<std::string> expected = {"example.com", "example.net", "example.org",
                                             "www.example.co.test"};
  EXPECT_EQ(whitelist->domains(), expected);
}

// Hosts go in unparsed here, so EXAMPLE.COM is refused, although the same host inside a URL passes
// once the parser has lower-cased it. ".example.net" passes because the dot before the domain is
// all the suffix rule asks for.
TEST(UrlWhitelistTest, DomainTest) {
  CefRefPtr<UrlWhitelist> whitelist = CreateDefaultUrlWhitelist();
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"example.com", true},         {"shop.example.com", true},   {"a.b.example.org", true},
      {"badexample.com", false},     {"example.com.evil", false},  {"", false},
      {"EXAMPLE.COM", false},        {"example.co.test", false},   {"www.example.co.test", true},
      {"x.www.example.co.test", true}, {".example.net", true},     {"com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(whitelist->IsDomainAllowed(c.host), c.allowed) << c.host;
}

TEST_P(DefaultWhitelist, HostAndFullUrlTests) {
  const Case& c = GetParam();
  EXPECT_EQ(whitelist_->IsHostAllowed(c.input), c.host) << c.input;
  EXPECT_EQ(whitelist_->IsUrlAllowed(c.input), c.full) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, DefaultWhitelist,
    ::testing::Values(Case{"https://shop.example.com/shop/", true, true},
                      Case{"https://example.org:8443/a?b#c", true, true},
                      // Scheme and path do not matter to the host test.
                      Case{"http://shop.example.com/", true, false},
                      Case{"ftp://example.net/file", true, false},
                      // The parser lower-cases hosts.
                      Case{"https://SHOP.Example.COM/", true, true},
                      Case{"https://example.com.evil.test/", false, false},
                      Case{"https://notexample.com/", false, false},
                      // User info is no host.
                      Case{"https://example.com:x@evil.test/", false, false},
                      Case{"https://evil.test/?u=https://example.com/", false, false},
                      Case{"", false, false}, Case{"not a url", false, false},
                      Case{"about:blank", false, false}));

// The prefix is compared as plain text, so its closing slash is what keeps /shopping out; a prefix
// of "/shop" would admit it.
TEST(UrlWhitelistTest, EmptySchemeAndPrefixAcceptAny) {
  CefRefPtr<UrlWhitelist> any = new UrlWhitelist("", "", {"example.com"});
  EXPECT_TRUE(any->IsUrlAllowed("http://example.com/x"));
  CefRefPtr<UrlWhitelist> prefixed = new UrlWhitelist("https", "/shop/", {"example.com"});
  EXPECT_TRUE(prefixed->IsUrlAllowed("https://example.com/shop/a"));
  EXPECT_FALSE(prefixed->IsUrlAllowed("https://example.com/shopping"));
  EXPECT_FALSE(prefixed->IsUrlAllowed("https://example.com/"));
}

}  // namespace
}  // namespace kova::scene
