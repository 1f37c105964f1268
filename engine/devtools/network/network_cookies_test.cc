#include <gtest/gtest.h>

#include "engine/devtools/network/network_cookies.h"

namespace kova::engine {
namespace {

constexpr double kNow = 1700000000;

struct SetCookieCase {
  const char* header;
  const char* url;
  bool stored;
  const char* name;
  const char* value;
  const char* domain;
  const char* path;
  bool secure, httponly, session;
  double expires;
};

const SetCookieCase kSetCookie[] = {
    {"a=1", "http://www.site.test/dir/page", true, "a", "1", "www.site.test", "/dir", false, false, true, 0},
    {"a=1", "http://www.site.test/page", true, "a", "1", "www.site.test", "/", false, false, true, 0},
    {" b = two ; Path=/x ; Secure; HttpOnly", "https://site.test/", true, "b", "two", "site.test", "/x",
     true, true, true, 0},
    {"c=1; Domain=.Site.Test", "http://www.site.test/", true, "c", "1", ".site.test", "/", false, false,
     true, 0},
    {"c=1; Domain=site.test", "http://site.test/", true, "c", "1", ".site.test", "/", false, false, true, 0},
    {"d=1; Domain=other.test", "http://www.site.test/", false, "", "", "", "", false, false, false, 0},
    {"d=1; Domain=ww.site.test", "http://www.site.test/", false, "", "", "", "", false, false, false, 0},  // not a label boundary
    {"e=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://s.test/", true, "e", "1", "s.test",
     "/", false, false, false, kNow + 60},
    {"f=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://s.test/", true, "f", "1", "s.test", "/", false,
     false, false, 1445412480},
    {"g=1; Max-Age=0", "http://s.test/", true, "g", "1", "s.test", "/", false, false, false, 1},
    {"h=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "http://s.test/", true, "h", "1", "s.test", "/", false,
     false, false, 1},
    {"i=1; Expires=garbage", "http://s.test/", true, "i", "1", "s.test", "/", false, false, true, 0},
    {"j=1; Path=relative", "http://s.test/a/b", true, "j", "1", "s.test", "/a", false, false, true, 0},
    {"noequals", "http://s.test/", false, "", "", "", "", false, false, false, 0},
    {"=", "http://s.test/", false, "", "", "", "", false, false, false, 0},
    {"k=1", "not a url", false, "", "", "", "", false, false, false, 0},
};

class SetCookieTest : public ::testing::TestWithParam<SetCookieCase> {};

TEST_P(SetCookieTest, Parses) {
  const SetCookieCase& c = GetParam();
  auto cookie = ParseSetCookie(c.header, c.url, kNow);
  ASSERT_EQ(cookie.has_value(), c.stored) << c.header;
  if (!cookie) return;
  EXPECT_EQ(cookie->name, c.name);
  EXPECT_EQ(cookie->value, c.value);
  EXPECT_EQ(cookie->domain, c.domain);
  EXPECT_EQ(cookie->path, c.path);
  EXPECT_EQ(cookie->secure, c.secure);
  EXPECT_EQ(cookie->httponly, c.httponly);
  EXPECT_EQ(cookie->session, c.session);
  EXPECT_DOUBLE_EQ(cookie->expires, c.expires);
}

INSTANTIATE_TEST_SUITE_P(Table, SetCookieTest, ::testing::ValuesIn(kSetCookie));

struct MatchCase {
  const char* domain;
  const char* path;
  bool secure, httponly;
  const char* url;
  bool include_httponly;
  bool matches;
};

TEST(CookieMatch, DomainPathSecureAndHttpOnlyRules) {
  const MatchCase cases[] = {
      {"site.test", "/", false, false, "http://site.test/x", true, true},
      {"site.test", "/", false, false, "http://www.site.test/x", true, false},  // host-only
      {".site.test", "/", false, false, "http://www.site.test/x", true, true},
      {".site.test", "/", false, false, "http://site.test/", true, true},
      {".site.test", "/", false, false, "http://evilsite.test/", true, false},
      {"site.test", "/foo", false, false, "http://site.test/foo", true, true},
      {"site.test", "/foo", false, false, "http://site.test/foo/bar", true, true},
      {"site.test", "/foo", false, false, "http://site.test/foobar", true, false},
      {"site.test", "/foo/", false, false, "http://site.test/foo/bar", true, true},
      {"site.test", "/", true, false, "http://site.test/", true, false},
      {"site.test", "/", true, false, "https://site.test/", true, true},
      {"site.test", "/", false, true, "http://site.test/", false, false},
      {"site.test", "/", false, true, "http://site.test/", true, true},
      {"site.test", "/", false, false, "ftp://site.test/", true, false},
  };
  for (const MatchCase& c : cases) {
    CookieRecord cookie;
    cookie.name = "n", cookie.domain = c.domain, cookie.path = c.path;
    cookie.secure = c.secure, cookie.httponly = c.httponly;
    EXPECT_EQ(CookieMatchesUrl(cookie, c.url, c.include_httponly), c.matches)
        << c.domain << c.path << " " << c.url;
  }
}

TEST(CookieHeader, PairsRoundTrip) {
  auto pairs = ParseCookieHeader(" a=1;b = 2 ;; flag; c=x=y");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], std::make_pair(std::string("b"), std::string("2")));
  EXPECT_EQ(pairs[2], std::make_pair(std::string(""), std::string("flag")));
  EXPECT_EQ(pairs[3], std::make_pair(std::string("c"), std::string("x=y")));
  EXPECT_EQ(FormatCookieHeader(pairs), "a=1; b=2; flag; c=x=y");
  EXPECT_TRUE(ParseCookieHeader("").empty());
}

TEST(CookieStore, RoundTripAndHostileText) {
  CookieRecord persistent;
  persistent.name = "p", persistent.value = "v \"quoted\" \xC3\xA4", persistent.domain = ".site.test";
  persistent.path = "/", persistent.secure = true, persistent.session = false, persistent.expires = kNow;
  CookieRecord session;
  session.name = "s", session.domain = "site.test", session.path = "/a", session.httponly = true;
  auto parsed = ParseCookieStore(SerializeCookies({persistent, session}));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].value, persistent.value);
  EXPECT_FALSE((*parsed)[0].session);
  EXPECT_DOUBLE_EQ((*parsed)[0].expires, kNow);
  EXPECT_TRUE((*parsed)[0].secure);
  EXPECT_TRUE((*parsed)[1].session);
  EXPECT_TRUE((*parsed)[1].httponly);
  EXPECT_EQ((*parsed)[1].path, "/a");

  EXPECT_FALSE(ParseCookieStore("{\"not\":\"an array\"}"));
  EXPECT_FALSE(ParseCookieStore("[1,2"));
  auto mixed = ParseCookieStore("[1, {\"value\":\"no name\"}, {\"name\":\"x\",\"domain\":\"d.test\"}, "
                                "{\"name\":\"nodomain\"}]");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0].name, "x");
}

// An expiry read back from the store is the very double written: the parser's default number
// reading is one unit in the last place off for this one.
TEST(CookieStore, ExpiryRoundTripsExactly) {
  CookieRecord cookie;
  cookie.name = "e", cookie.domain = "site.test", cookie.path = "/", cookie.session = false;
  cookie.expires = 1600000320.7828066;
  auto parsed = ParseCookieStore(SerializeCookies({cookie}));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].expires, cookie.expires);
}

TEST(CookieParam, HostOnlyByUrlDomainCookieByDomain) {
  CookieRecord host_only;
  host_only.name = "h", host_only.domain = "site.test", host_only.path = "/p", host_only.secure = true;
  EXPECT_NE(CookieParamJson(host_only, {}).find("\"url\":\"https://site.test/p\""), std::string::npos);
  CookieRecord domain = host_only;
  domain.domain = ".site.test";
  const std::string json = CookieParamJson(domain, {}, 1.0);
  EXPECT_NE(json.find("\"domain\":\".site.test\""), std::string::npos);
  EXPECT_EQ(json.find("\"url\""), std::string::npos);
  EXPECT_NE(json.find("\"expires\":1.0"), std::string::npos);
}

}  // namespace
}  // namespace kova::engine
