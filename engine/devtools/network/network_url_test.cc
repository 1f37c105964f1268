/*
 * Runs CefParseURL over a table of inputs and compares the parts of accepted URLs one by one; for
 * refused ones it checks the return value and that the host was not touched. The table feeds one
 * parameterised test, and the origin, which the table does not hold, has a test of its own.
 */
#include <gtest/gtest.h>

#include "engine/cef_url.h"

namespace {

struct UrlCase {
  const char* input;
  bool ok;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* canonical;
};

// Expected parts as the engine canonicalises the same inputs (checked against the engine's own
// URL parser in the engine tests).
const UrlCase kCases[] = {
    {"https://user:pw@Shop.Example.COM:8443/a/b/../c/./d?x=1&y=%20#frag", true, "https", "user", "pw",
     "shop.example.com", "8443", "/a/c/d", "x=1&y=%20", "frag",
     "https://user:pw@shop.example.com:8443/a/c/d?x=1&y=%20#frag"},
    {"HTTP://example.com:80", true, "http", "", "", "example.com", "", "/", "", "", "http://example.com/"},
    {"  http://example.com\\x\\y?q#  ", true, "http", "", "", "example.com", "", "/x/y", "q", "",
     "http://example.com/x/y?q#"},
    {"http://ex\tam\nple.com/p q", true, "http", "", "", "example.com", "", "/p%20q", "", "",
     "http://example.com/p%20q"},
    {"https://[::1]:443/", true, "https", "", "", "[::1]", "", "/", "", "", "https://[::1]/"},
    {"wss://h:0/s", true, "wss", "", "", "h", "0", "/s", "", "", "wss://h:0/s"},
    {"http://a/b/%2e%2E/c", true, "http", "", "", "a", "", "/c", "", "", "http://a/c"},
    {"http://trusted.example:x@evil.test/", true, "http", "trusted.example", "x", "evil.test", "", "/",
     "", "", "http://trusted.example:x@evil.test/"},
    {"file:///tmp/x.html", true, "file", "", "", "", "", "/tmp/x.html", "", "", "file:///tmp/x.html"},
    {"file:/etc/hosts", true, "file", "", "", "", "", "/etc/hosts", "", "", "file:///etc/hosts"},
    {"file:a/./b/../c", true, "file", "", "", "", "", "/a/c", "", "", "file:///a/c"},
    {"mailto:someone@example.com?subject=hi", true, "mailto", "", "", "", "", "someone@example.com",
     "subject=hi", "", "mailto:someone@example.com?subject=hi"},
    {"about:blank", true, "about", "", "", "", "", "blank", "", "", "about:blank"},
    // Refused.
    {"example.com/no-scheme", false, "", "", "", "", "", "", "", "", ""},
    {"1http://x/", false, "", "", "", "", "", "", "", "", ""},
    {"http://", false, "", "", "", "", "", "", "", "", ""},
    {"http:///host/p", true, "http", "", "", "host", "", "/p", "", "", "http://host/p"},
    {"http://a:99999/", false, "", "", "", "", "", "", "", "", ""},
    {"http://a:8x/", false, "", "", "", "", "", "", "", "", ""},
    {"http://a b/", true, "http", "", "", "a%20b", "", "/", "", "", "http://a%20b/"},
    {"http://a%20b/", true, "http", "", "", "a%20b", "", "/", "", "", "http://a%20b/"},
    {"http://a<b/", false, "", "", "", "", "", "", "", "", ""},
    {"", false, "", "", "", "", "", "", "", "", ""},
};

// The fixture holds no state; it only gives TEST_P its parameter type.
class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, Parts) {
  const UrlCase& c = GetParam();
  CefURLParts parts;
  // A marker put in before the call, so that a write to the host on a refused URL shows up.
  parts.host = "unchanged";
  // ASSERT ends the test for this row on a mismatch, so parts that were not filled are not
  // compared; the input is printed to tell which row failed.
  ASSERT_EQ(CefParseURL(c.input, parts), c.ok) << c.input;
  if (!c.ok) {
    EXPECT_EQ(parts.host.ToString(), "unchanged");  // a refused URL leaves the record alone
    return;
  }
  EXPECT_EQ(parts.scheme.ToString(), c.scheme);
  EXPECT_EQ(parts.username.ToString(), c.user);
  EXPECT_EQ(parts.password.ToString(), c.password);
  EXPECT_EQ(parts.host.ToString(), c.host);
  EXPECT_EQ(parts.port.ToString(), c.port);
  EXPECT_EQ(parts.path.ToString(), c.path);
  EXPECT_EQ(parts.query.ToString(), c.query);
  EXPECT_EQ(parts.fragment.ToString(), c.fragment);
  EXPECT_EQ(parts.canonical.ToString(), c.canonical);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseUrlTest, ::testing::ValuesIn(kCases));

TEST(ParseUrl, OriginOnlyForNetworkSchemes) {
  CefURLParts parts;
  // The port stays because 8443 is not the https default, while path and query are left out.
  ASSERT_TRUE(CefParseURL("https://h.example:8443/x?y", parts));
  EXPECT_EQ(parts.origin.ToString(), "https://h.example:8443/");
  // The same record is used again, so the empty origin also shows that the previous value is
  // overwritten.
  ASSERT_TRUE(CefParseURL("mailto:x@y", parts));
  EXPECT_EQ(parts.origin.ToString(), "");
}

}  // namespace
