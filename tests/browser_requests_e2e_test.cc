// Request control of the browser process end to end: the reference host drives the real
// process against local HTTP and HTTPS servers (certificates made at test time, every *.test
// name mapped to 127.0.0.1 by the engine's own switch). The servers record what reached them,
// so each test checks what the network saw, not only what the process reported.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/support/engine_binaries.h"
#include "tests/support/network_test_certs.h"
#include "tests/support/recording_server.h"
#include "tests/support/websocket_server.h"
#include "proto/browser/browser_protocol.h"
#include "tests/browser_session.h"

namespace kova::browser_test {
namespace {

namespace b = kova::scene::browser;
using b::BrowserMessageId;
using kova::engine::testing_certs::KeyAndCert;
using kova::engine::testing_certs::MakeCert;
using kova::engine::testing_certs::SpkiHash;

// Limit in milliseconds for a wait on the browser process. A wait ends once its condition holds,
// so the full 20 seconds pass only when something expected fails to come.
constexpr uint32_t kWait = 20000;
constexpr uint32_t kExternalLink = static_cast<uint32_t>(BrowserMessageId::ExternalLink);

// Bits that are OR-ed into the permissions of a whitelist entry. For example kNavigate |
// kExtraHeaders | kReferer is 64 + 16 + 32 = 112. The values go over the wire as a plain number,
// so they must not be renumbered here alone.
enum Permission : uint32_t {
  kSetPersistentCookie = 1,
  kGetCookie = 2,
  kSetSessionCookie = 4,
  kExtraHeaders = 16,
  kReferer = 32,
  kNavigate = 64,
};

using kova::test_support::RecordingServer;
using Seen = kova::test_support::SeenRequest;
using kova::test_support::WebSocketServer;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Nothing in this page calls writeCertHolder. A call from outside turns into a console message,
// which the session reports as an event with the text "Console holder:" and the argument, so a
// test can read what the bar was told.
constexpr char kBarPage[] = R"(<!DOCTYPE html><html><body style="margin:0;background:#0f0">
  <script>function writeCertHolder(t) { console.log('holder:' + t); }</script></body></html>)";
// A load of this page gives two events to wait for: "TitleChange Plain title" and "Console plain
// page".
constexpr char kPlainPage[] = R"(<!DOCTYPE html><html><head><title>Plain title</title></head>
  <body><script>console.log('plain page');</script></body></html>)";

class RequestsE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCert("Kova Test CA", {"Kova"}, nullptr, true);
    good_ = MakeCert("good.test", {"First Org", "Second Org"}, &ca_, false);
    self_ = MakeCert("self.test", {"Nobody"}, nullptr, false);
    http_ = std::make_unique<RecordingServer>();
    goodServer_ = std::make_unique<RecordingServer>(good_.cert, good_.key);
    selfServer_ = std::make_unique<RecordingServer>(self_.cert, self_.key);
    http_->Page("/bar", kBarPage);
    http_->Page("/page", kPlainPage);
    goodServer_->Page("/page", kPlainPage);
    selfServer_->Page("/page", kPlainPage);
    ASSERT_TRUE(http_->Start() && goodServer_->Start() && selfServer_->Start());

    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    // The engine's own switches: *.test resolves to loopback, and the test CA's leaf is
    // trusted (so its chain is valid and only the certificate gate decides).
    options.args = {"--host-resolver-rules=MAP *.test 127.0.0.1",
                    "--ignore-certificate-errors-spki-list=" + SpkiHash(good_.cert)};
    if (!binary_.empty()) options.args.push_back("--engine-binary=" + binary_);
    std::string error;
    ASSERT_TRUE(session_.Start(options, &error)) << error;
    session_.OnMessage<b::GetCookie>(BrowserMessageId::GetCookie, [this](const b::GetCookie& m) {
      cookieAnswers_.push_back(m);
    });
    session_.OnMessage<b::ClearCookies>(BrowserMessageId::ClearCookies,
                                        [this](const b::ClearCookies& m) { clearAcks_.push_back(m); });
  }

  // The engine binary (empty: the browser process's default, the headless shell).
  std::string binary_;

  // The host names all lead to one server, and Find compares the path alone. Tests that must tell
  // hosts apart therefore use a different path for each.
  std::string Http(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(http_->port()) + path;
  }
  std::string Good(const std::string& path) const {
    return "https://good.test:" + std::to_string(goodServer_->port()) + path;
  }
  std::string Self(const std::string& path) const {
    return "https://self.test:" + std::to_string(selfServer_->port()) + path;
  }

  uint32_t Open(const b::Initialize& init, const std::string& barUrl = "") {
    if (session_.SetupDefault(1280, 720) != 200) return 0;
    session_.Initialize(init);
    const uint32_t window = session_.WaitForWindow(
        session_.SendCreateWindow(400, 300, barUrl, barUrl.empty() ? 0 : 40), kWait);
    if (window != 0 && !barUrl.empty() && session_.WaitForLoad(window, 0, kWait, barUrl) < 0) {
      return 0;
    }
    return window;
  }
  void AddEntry(const std::string& pattern, bool isRegex, uint32_t permissions) {
    b::AddWhitelistEntry m;
    m.set_pattern(pattern);
    m.set_is_regex(isRegex);
    m.set_permissions(permissions);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddWhitelistEntry), m);
  }
  // Navigates and answers the load's status: 1 finished, 2 failed, -1 none in time.
  int Load(uint32_t window, const std::string& url, int* httpStatus = nullptr) {
    const size_t from = session_.events().size();
    session_.Navigate(window, url);
    const int at = session_.WaitForLoad(window, from, kWait, url);
    if (at < 0) return -1;
    if (httpStatus) *httpStatus = session_.events()[at].b;
    return session_.events()[at].a;
  }
  // Navigates to a url the whitelist refuses: reported as an external link, failed as blocked.
  void ExpectRefusedNavigation(uint32_t window, const std::string& url) {
    const size_t from = session_.events().size();
    session_.Navigate(window, url);
    EXPECT_GE(WaitForText("ExternalLink 0 " + url, from), 0);
    const int failed = session_.WaitForLoad(window, from, kWait, url);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(session_.events()[failed].a, 2);
    EXPECT_EQ(session_.events()[failed].b, -20);  // blocked by the client
  }
  int WaitForText(const std::string& text, size_t from = 0) {
    return session_.WaitForEvent(
        from, [&](const Event& e) { return e.text == text; }, kWait);
  }
  size_t CountText(const std::string& text) const {
    size_t n = 0;
    for (const Event& e : session_.events()) n += e.text == text;
    return n;
  }
  void SetCookie(const std::string& url, const std::string& name, const std::string& value,
                 bool secure = false, bool httpOnly = false) {
    b::SetCookie m;
    m.set_url(url);
    m.set_name(name);
    m.set_value(value);
    m.set_secure(secure);
    m.set_http_only(httpOnly);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::SetCookie), m);
  }
  // The host's GetCookie; "<no answer>" when none came in time.
  std::string GetCookie(const std::string& name, const std::string& url, bool secureOnly) {
    b::GetCookie m;
    m.set_name(name);
    m.set_url(url);
    m.set_secure_only(secureOnly);
    const size_t from = cookieAnswers_.size();
    session_.Send(static_cast<uint32_t>(BrowserMessageId::GetCookie), m);
    std::string value = "<no answer>";
    session_.Pump(
        [&] {
          for (size_t i = from; i < cookieAnswers_.size(); ++i) {
            const b::GetCookie& a = cookieAnswers_[i];
            if (a.name() == name && a.url() == url && a.secure_only() == secureOnly) {
              value = a.value();
              return true;
            }
          }
          return false;
        },
        kWait);
    return value;
  }
  // Sends ClearCookies and answers whether its acknowledgement (with the same flag) came.
  bool ClearCookies(uint32_t window, bool deleteSession) {
    b::ClearCookies m;
    m.set_delete_session_cookies(deleteSession);
    m.set_window_id(window);
    const size_t from = clearAcks_.size();
    session_.Send(static_cast<uint32_t>(BrowserMessageId::ClearCookies), m);
    return session_.Pump(
        [&] {
          return clearAcks_.size() > from &&
                 clearAcks_.back().delete_session_cookies() == deleteSession &&
                 clearAcks_.back().window_id() == window;
        },
        kWait);
  }

  // Declared before session_, so the directory exists before the session is built and is removed
  // after the session has gone.
  RuntimeDirectory runtime_;
  KeyAndCert ca_, good_, self_;
  std::unique_ptr<RecordingServer> http_, goodServer_, selfServer_;
  BrowserSession session_;
  std::vector<b::GetCookie> cookieAnswers_;
  std::vector<b::ClearCookies> clearAcks_;
};

// The cases with a frame of another site, with both engine binaries (with the full one such a
// frame is a target of its own).
class RequestsFramesTest : public kova::test_support::EachEngineBinary<RequestsE2eTest> {};

TEST_P(RequestsFramesTest, EmptyWhitelistBlocksAndReportsANavigationThenAnEntryLetsItLoad) {
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  const std::string url = Http("site.test", "/page");
  ExpectRefusedNavigation(window, url);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(http_->Find("/page")) << "a refused navigation reached the server";

  AddEntry("http://site.test", false, kNavigate);
  int status = 0;
  EXPECT_EQ(Load(window, url, &status), 1);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(http_->Find("/page"));
  EXPECT_GE(WaitForText("TitleChange Plain title"), 0);
  EXPECT_GE(WaitForText("Console plain page"), 0);
  EXPECT_EQ(CountText("ExternalLink 0 " + url), 1u);

  // A refused sub-frame navigation is cancelled (its failure reported) but not reported as an
  // external link.
  const std::string inner = Http("other.test", "/inner");
  http_->Page("/inner", kPlainPage);
  http_->Page("/framed", "<!DOCTYPE html><html><body><iframe src='" + inner + "'></iframe>"
                         "</body></html>");
  const size_t before = session_.events().size();
  EXPECT_EQ(Load(window, Http("site.test", "/framed")), 1);
  EXPECT_GE(WaitForText("LoadingStatus Failed error -20 " + inner, before), 0);
  EXPECT_FALSE(http_->Find("/inner"));
  EXPECT_EQ(CountText("ExternalLink 0 " + inner), 0u);
  EXPECT_EQ(CountText("LoadingStatus Started " + inner), 0u);  // sub-frame starts go unreported
}

INSTANTIATE_TEST_SUITE_P(Binaries, RequestsFramesTest, kova::test_support::EngineBinaries(),
                         kova::test_support::EngineBinaryName);

// A host navigation to an address that no network request carries (the engine's request stage
// never sees it) obeys the Navigate permission like any other.
TEST_F(RequestsE2eTest, AHostNavigationToADataAddressNeedsTheNavigatePermission) {
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  const std::string url = "data:text/html,<script>console.log('data ran')</script>";
  ExpectRefusedNavigation(window, url);
  if (HasFatalFailure()) return;
  session_.Pump([] { return false; }, 500);
  EXPECT_EQ(CountText("Console data ran"), 0u) << "a refused data: page ran its script";

  AddEntry("^data:text/html,", true, kNavigate);
  EXPECT_EQ(Load(window, url), 1);
  EXPECT_GE(WaitForText("Console data ran"), 0);
  EXPECT_EQ(CountText("ExternalLink 0 " + url), 1u);
}

// A page's own navigations to data:, blob: and filesystem: documents start no network request,
// yet they obey the Navigate permission too: a refused one runs no script of its own, and is
// reported like any refused navigation (an external link for the main frame, a load error).
TEST_F(RequestsE2eTest, APagesOwnNavigationsToLocalDocumentsNeedTheNavigatePermission) {
  const std::string local = "<script>console.log(\"local ran \" + location.protocol)<\\/script>";
  const struct {
    const char* name;
    const char* scheme;
    bool mainFrame;
    std::string start;  // the page's script that starts the navigation
  } rows[] = {
      {"main frame to blob:", "blob:", true,
       "location = URL.createObjectURL(new Blob(['" + local + "'], {type: 'text/html'}));"},
      {"frame to data:", "data:", false,
       "var f = document.createElement('iframe'); f.src = 'data:text/html,' + "
       "encodeURIComponent('" + local + "'); document.body.appendChild(f);"},
      {"frame to blob:", "blob:", false,
       "var f = document.createElement('iframe'); f.src = URL.createObjectURL(new Blob(['" + local +
           "'], {type: 'text/html'})); document.body.appendChild(f);"},
  };
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  AddEntry("http://site.test", false, kNavigate);
  for (bool allowed : {false, true}) {
    if (allowed) AddEntry("^(data|blob):", true, kNavigate);
    for (size_t i = 0; i < std::size(rows); ++i) {
      const auto& row = rows[i];
      SCOPED_TRACE(std::string(row.name) + (allowed ? ", allowed" : ", refused"));
      const std::string path = "/local" + std::to_string(i) + (allowed ? "a" : "r");
      // Started once the page has loaded, so that its own load is reported first.
      http_->Page(path, "<!DOCTYPE html><html><body><script>onload = function() { setTimeout("
                        "function() { " + row.start + " }, 50); };</script></body></html>");
      const size_t from = session_.events().size();
      ASSERT_EQ(Load(window, Http("site.test", path)), 1);
      const std::string ran = std::string("Console local ran ") + row.scheme;
      if (allowed) {
        EXPECT_GE(WaitForText(ran, from), 0);
        continue;
      }
      const std::string failed = std::string("LoadingStatus Failed error -20 ") + row.scheme;
      EXPECT_GE(session_.WaitForEvent(
                    from, [&](const Event& e) { return e.text.rfind(failed, 0) == 0; }, kWait),
                0);
      const std::string link = std::string("ExternalLink 0 ") + row.scheme;
      session_.Pump([] { return false; }, 300);
      size_t links = 0, runs = 0;
      for (size_t at = from; at < session_.events().size(); ++at) {
        links += session_.events()[at].text.rfind(link, 0) == 0;
        runs += session_.events()[at].text == ran;
      }
      EXPECT_EQ(runs, 0u) << "a refused document ran its script";
      EXPECT_EQ(links, row.mainFrame ? 1u : 0u);
    }
  }
}

TEST_F(RequestsE2eTest, ARedirectToARefusedUrlIsCancelledAndReportedWithItsTargetOnce) {
  const std::string target = Http("other.test", "/target");
  http_->On("/redirect",
            [target](const httplib::Request&, httplib::Response& r) { r.set_redirect(target); });
  http_->Page("/target", kPlainPage);
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  // Only the redirecting host is allowed, so the first request passes and the decision falls on
  // the redirect's target.
  AddEntry("http://site.test", false, kNavigate);
  session_.Navigate(window, Http("site.test", "/redirect"));
  ASSERT_GE(WaitForText("ExternalLink 0 " + target), 0);
  // Later events have time to arrive; none may report the redirect again.
  session_.Pump([] { return false; }, 500);
  EXPECT_TRUE(http_->Find("/redirect"));
  EXPECT_FALSE(http_->Find("/target"));
  size_t links = 0;
  // Counts external links with whatever text, so a report naming the first URL instead of the
  // target would fail the test too.
  for (const Event& e : session_.events()) links += e.messageId == kExternalLink;
  EXPECT_EQ(links, 1u);
}

TEST_F(RequestsE2eTest, ExtraHeadersReachOnlyPermittedUrlsAndRefererNeedsItsPermission) {
  const std::string page =
      "<!DOCTYPE html><html><body>"
      "<img src='" +
      Http("site.test", "/a.png") +
      "'>"
      "<img src='" +
      Http("other.test", "/b.png") +
      "'>"
      "<img src='" +
      Http("plain.test", "/c.png") +
      "'>"
      "<script>fetch('/own', {headers: {'X-Kova': 'page'}}).then(() => "
      "console.log('fetched'));</script></body></html>";
  http_->Page("/images", page);
  // The images are served as short html and cannot be decoded. That does not matter, since only
  // the request headers are examined.
  for (const char* path : {"/a.png", "/b.png", "/c.png", "/own"}) http_->Page(path, "x");
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  AddEntry("http://site.test", false, kNavigate | kExtraHeaders | kReferer);
  // plain.test may get extra headers but no referrer. other.test has no entry at all: its image is
  // still requested, but with neither of the two.
  AddEntry("http://plain.test", false, kExtraHeaders);
  auto header = [&](const char* name, const char* value) {
    b::AddHeader m;
    m.set_name(name);
    m.set_value(value);
    m.set_window_id(window);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddHeader), m);
  };
  header("X-Kova", "one");
  header("X-Kova", "two");  // replaces the first value
  header("X-Gone", "g");
  b::RemoveHeader remove;
  remove.set_name("X-Gone");
  remove.set_window_id(window);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::RemoveHeader), remove);

  ASSERT_EQ(Load(window, Http("site.test", "/images")), 1);
  // The fetch may end after the load event, so its console message is awaited before the records
  // are read.
  ASSERT_GE(WaitForText("Console fetched"), 0);
  ASSERT_TRUE(session_.Pump(
      [&] { return http_->Find("/a.png") && http_->Find("/b.png") && http_->Find("/c.png"); },
      kWait));
  const struct {
    const char* path;
    const char* extra;  // the X-Kova value the server must see
    bool referer;
  } rows[] = {
      {"/images", "two", false},  // a typed navigation has no referrer of its own
      {"/a.png", "two", true},
      {"/own", "two", true},  // the page's own header of that name is replaced
      {"/b.png", "", false},
      {"/c.png", "two", false},
  };
  for (const auto& row : rows) {
    const std::optional<Seen> seen = http_->Find(row.path);
    ASSERT_TRUE(seen) << row.path;
    EXPECT_EQ(seen->Header("x-kova"), row.extra) << row.path;
    EXPECT_EQ(seen->Header("x-gone"), "") << row.path;
    // Compares whether a referrer was sent, not its text.
    EXPECT_EQ(!seen->Header("referer").empty(), row.referer) << row.path;
  }
}

TEST_F(RequestsE2eTest, AHeaderNameThatIsNoTokenIsRefusedAndLoggedAndLoadsGoOn) {
  http_->Page("/page", kPlainPage);
  const std::string log = runtime_.path() + "/engine.log";
  b::Initialize init;
  init.set_log_file(log);
  init.set_log_level(3);  // INFO
  const uint32_t window = Open(init);
  ASSERT_NE(window, 0u);
  AddEntry("http://site.test", false, kNavigate | kExtraHeaders);
  for (const auto& [name, value] : {std::pair{"X Bad", "refused-1"}, {"X-Bad:", "refused-2"},
                                    {"", "refused-3"}, {"X\xC3\xA9", "refused-4"},
                                    {"X-Good", "kept"}}) {
    b::AddHeader m;
    m.set_name(name);
    m.set_value(value);
    m.set_window_id(window);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddHeader), m);
  }
  ASSERT_EQ(Load(window, Http("site.test", "/page")), 1) << "the load did not end";
  const std::optional<Seen> seen = http_->Find("/page");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Header("x-good"), "kept");
  for (const auto& [name, value] : seen->headers) {
    EXPECT_EQ(value.find("refused"), std::string::npos) << name << ": " << value;
  }
  const std::string text = ReadFile(log);
  for (const char* name : {"\"X Bad\"", "\"X-Bad:\"", "\"\"", "\"X\xC3\xA9\""}) {
    EXPECT_NE(text.find(std::string("refused header name ") + name), std::string::npos)
        << name << " not in the log:\n" << text;
  }
  EXPECT_EQ(text.find("refused header name \"X-Good\""), std::string::npos);
}

TEST_F(RequestsE2eTest, CookiesFollowTheHostsRequestsAndTheWhitelistsPermissions) {
  http_->On("/set", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Set-Cookie", "srv=1; Path=/");
    // The response headers are a multimap, so this adds a second Set-Cookie line beside the first.
    // srv has no lifetime and persist has one, which exercises the session and the persistent
    // permission separately.
    r.headers.emplace("Set-Cookie", "persist=2; Max-Age=3600; Path=/");
    r.set_content(kPlainPage, "text/html");
  });
  http_->Page("/echo", kPlainPage);
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  AddEntry("http://site.test", false,
           kNavigate | kGetCookie | kSetSessionCookie | kSetPersistentCookie);
  AddEntry("http://other.test", false, kNavigate);
  const std::string site = Http("site.test", "/");
  const std::string other = Http("other.test", "/");

  // Every new main browser stores the consent cookie.
  EXPECT_EQ(GetCookie("eu-cookie-compliance-agreed", "", false), "1");

  SetCookie(site, "hostset", "v1");
  SetCookie(other, "o", "1");
  EXPECT_EQ(GetCookie("hostset", site, false), "v1");
  ASSERT_EQ(Load(window, Http("site.test", "/set")), 1);
  ASSERT_EQ(Load(window, Http("site.test", "/echo")), 1);
  // The cookies set by /set can be seen by the server only on the next request, hence the second
  // page.
  const std::string sent = http_->Find("/echo")->Header("cookie");
  for (const char* part : {"hostset=v1", "srv=1", "persist=2"}) {
    EXPECT_NE(sent.find(part), std::string::npos) << part << " missing in " << sent;
  }

  // A site without cookie permissions: none sent, none stored.
  http_->On("/oset", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Set-Cookie", "osrv=1; Path=/");
    r.set_content(kPlainPage, "text/html");
  });
  http_->Page("/oecho", kPlainPage);
  ASSERT_EQ(Load(window, Http("other.test", "/oset")), 1);
  ASSERT_EQ(Load(window, Http("other.test", "/oecho")), 1);
  // Any cookie pair would contain an equals sign, so this accepts an absent header as well as an
  // empty one.
  EXPECT_EQ(http_->Find("/oecho")->Header("cookie").find('='), std::string::npos)
      << http_->Find("/oecho")->Header("cookie");
  // An empty url asks by name alone, which shows whether the cookie was stored at all, not merely
  // whether it was sent.
  EXPECT_EQ(GetCookie("osrv", "", false), "");
  EXPECT_EQ(GetCookie("o", "", false), "1");  // the host's own cookie is kept, only not sent

  // Secure-only skips cookies without the secure flag and, for a given url, HttpOnly ones.
  const std::string secure = "https://good.test/";
  SetCookie(site, "ho", "h", false, true);
  SetCookie(secure, "sh", "s1", true, true);
  SetCookie(secure, "ss", "s2", true, false);
  EXPECT_EQ(GetCookie("ho", site, false), "h");
  EXPECT_EQ(GetCookie("ho", site, true), "");
  EXPECT_EQ(GetCookie("sh", secure, true), "");
  EXPECT_EQ(GetCookie("sh", "", true), "s1");
  EXPECT_EQ(GetCookie("ss", secure, true), "s2");
  EXPECT_EQ(GetCookie("nothing", "", false), "");

  // Even with the flag off, both hostset, which was set without an expiry, and the persistent
  // cookie are expected to be gone.
  ASSERT_TRUE(ClearCookies(window, false));
  EXPECT_EQ(GetCookie("hostset", "", false), "");
  EXPECT_EQ(GetCookie("persist", "", false), "");
  SetCookie(site, "again", "a");
  EXPECT_EQ(GetCookie("again", "", false), "a");
  ASSERT_TRUE(ClearCookies(window, true));
  EXPECT_EQ(GetCookie("again", "", false), "");
}

// A page reads only the cookies its site may get: through document.cookie and cookieStore.
TEST_F(RequestsE2eTest, APageReadsNoCookieThatItsSiteMayNotGet) {
  goodServer_->Page("/reader", R"(<!DOCTYPE html><html><body><script>
    console.log('doc:' + document.cookie.split('; ').sort().join('; '));
    cookieStore.getAll().then(function (l) {
      return cookieStore.get('hidden').then(function (h) {
        console.log('store:' + l.map(function (c) { return c.name; }).sort().join(',') +
                    ' get:' + (h ? h.value : 'null'));
      });
    });
    </script></body></html>)");
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  b::AddSSLIssuer issuer;
  issuer.set_issuer_name("Kova Test CA");
  session_.Send(static_cast<uint32_t>(BrowserMessageId::AddSSLIssuer), issuer);
  AddEntry("https://good.test", false, kNavigate | kGetCookie);
  AddEntry("https://other.test", false, kNavigate);
  const std::string port = std::to_string(goodServer_->port());
  const std::string good = "https://good.test:" + port, other = "https://other.test:" + port;
  SetCookie(good + "/", "shown", "s");
  SetCookie(good + "/", "hidden", "g");
  SetCookie(other + "/", "hidden", "h");
  ASSERT_EQ(GetCookie("hidden", other + "/", false), "h");
  const struct {
    std::string url, doc, store;
  } rows[] = {
      {good + "/reader", "doc:hidden=g; shown=s", "store:hidden,shown get:g"},
      {other + "/reader", "doc:", "store: get:null"},
  };
  for (const auto& row : rows) {
    const size_t from = session_.events().size();
    ASSERT_EQ(Load(window, row.url), 1) << row.url;
    const int doc = session_.WaitForEvent(
        from, [](const Event& e) { return e.text.rfind("Console doc:", 0) == 0; }, kWait);
    const int store = session_.WaitForEvent(
        from, [](const Event& e) { return e.text.rfind("Console store:", 0) == 0; }, kWait);
    ASSERT_GE(doc, 0) << row.url;
    ASSERT_GE(store, 0) << row.url;
    EXPECT_EQ(session_.events()[doc].text, "Console " + row.doc) << row.url;
    EXPECT_EQ(session_.events()[store].text, "Console " + row.store) << row.url;
  }
}

TEST_F(RequestsE2eTest, PersistentCookiesOutliveAnEngineRestartInTheStoreAndSessionOnesDoNot) {
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  b::Initialize init;
  init.set_cookie_storage_path(runtime_.path() + "/cookies");
  session_.Initialize(init);
  const std::string site = Http("site.test", "/");
  b::SetCookie persistent;
  persistent.set_url(site);
  persistent.set_name("kept");
  persistent.set_value("k");
  // Seconds since the epoch, one hour ahead. The SetCookie helper has no expiry argument, so this
  // message is filled in by hand.
  persistent.set_expires(static_cast<double>(time(nullptr)) + 3600);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetCookie), persistent);
  SetCookie(site, "session", "s");
  // Reading both cookies before the restart proves that they were stored, so the empty answer
  // afterwards is due to the restart.
  ASSERT_EQ(GetCookie("kept", site, false), "k");
  ASSERT_EQ(GetCookie("session", site, false), "s");

  session_.Initialize(init);  // restarts the engine on the same store
  EXPECT_EQ(GetCookie("kept", site, false), "k");
  EXPECT_EQ(GetCookie("session", site, false), "");
  struct stat info {};
  ASSERT_EQ(stat((runtime_.path() + "/cookies").c_str(), &info), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RequestsE2eTest, PageEventsZoomAndDialogsThatShowNothing) {
  http_->Page("/dialogs", R"(<!DOCTYPE html><html><head><title>Dialogs</title></head><body>
    <script>console.log('before'); alert('hi'); const r = confirm('sure?');
    console.log('after ' + r);</script></body></html>)");
  const uint32_t window = Open(AllowAllUrlsInitialize());
  ASSERT_NE(window, 0u);
  EXPECT_EQ(Load(window, Http("site.test", "/dialogs")), 1);
  EXPECT_GE(WaitForText("Console before"), 0);
  EXPECT_GE(WaitForText("Console after false"), 0);  // as after a cancelled dialog
  EXPECT_GE(WaitForText("TitleChange Dialogs"), 0);

  int status = 0;
  // No route exists for this path, so the server answers 404. An HTTP error page still counts as a
  // finished load.
  EXPECT_EQ(Load(window, Http("site.test", "/missing"), &status), 1);
  EXPECT_EQ(status, 404);

  b::SetZoom zoom;
  zoom.set_zoom_level(1.5);
  zoom.set_window_id(window);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetZoom), zoom);
  b::GetZoom get;
  get.set_window_id(window);
  const size_t from = session_.events().size();
  session_.Send(static_cast<uint32_t>(BrowserMessageId::GetZoom), get);
  // Waits for the prefix rather than the full text, so a wrong zoom level fails at the comparison
  // below instead of running into the time-out.
  const int at = session_.WaitForEvent(
      from, [](const Event& e) { return e.text.rfind("GetZoom", 0) == 0; }, kWait);
  ASSERT_GE(at, 0);
  EXPECT_EQ(session_.events()[at].text, "GetZoom 1.500000");
  EXPECT_EQ(session_.events()[at].windowId, window);

  // Back returns to the first page.
  const size_t before = session_.events().size();
  // An empty URL with 1 as the last argument goes back one step, here from the 404 page to
  // /dialogs.
  session_.Navigate(window, "", 1);
  EXPECT_GE(session_.WaitForLoad(window, before, kWait, Http("site.test", "/dialogs")), 0);
}

// Each document says how it came (the navigation type) and each showing of a page says so
// too, so the host's Navigate actions are checked against what the page really did. The bar, on
// a host the page bridge admits, prints the "URL" page data each time it loads.
constexpr char kTracedPage[] = R"(<!DOCTYPE html><html><body><script>
  console.log('doc:' + location.pathname + ':' +
              performance.getEntriesByType('navigation')[0].type);
  addEventListener('pageshow', function () { console.log('shown:' + location.pathname); });
  </script></body></html>)";
constexpr char kUrlDataBar[] = R"(<!DOCTYPE html><html><body><script>
  var url = typeof scene === 'undefined' ? undefined : scene.URL;
  console.log('bar-url:' + (typeof url === 'string' ? url : typeof url + JSON.stringify(url)));
  </script></body></html>)";

TEST_F(RequestsE2eTest, NavigateActionsDoWhatThePageDoesAndTheBarReadsTheAddress) {
  const std::string admitted = "www.example.co.test";
  http_->Page("/url-bar", kUrlDataBar);
  http_->Page("/a", kTracedPage);
  http_->Page("/b", kTracedPage);
  std::atomic<bool> slowAnswered{false};
  http_->On("/slow", [&](const httplib::Request&, httplib::Response& r) {
    SleepMs(2000);
    r.set_content(kTracedPage, "text/html");
    slowAnswered = true;
  });
  const uint32_t window = Open(AllowAllUrlsInitialize(), Http(admitted, "/url-bar"));
  ASSERT_NE(window, 0u);
  const std::string a = Http(admitted, "/a"), b = Http(admitted, "/b");

  // Load: a new document, and the bar reloads and reads the address it was given.
  size_t from = session_.events().size();
  ASSERT_EQ(Load(window, a), 1);
  EXPECT_GE(WaitForText("Console doc:/a:navigate", from), 0);
  EXPECT_GE(WaitForText("Console bar-url:" + a, from), 0);
  ASSERT_EQ(Load(window, b), 1);

  // Back, then Forward shows the second page again.
  from = session_.events().size();
  session_.Navigate(window, "", 1);
  ASSERT_GE(session_.WaitForLoad(window, from, kWait, a), 0);
  ASSERT_GE(WaitForText("Console shown:/a", from), 0);
  from = session_.events().size();
  session_.Navigate(window, "", 2);
  ASSERT_GE(session_.WaitForLoad(window, from, kWait, b), 0);
  EXPECT_GE(WaitForText("Console shown:/b", from), 0);
  EXPECT_GE(WaitForText("AddressChange " + b, from), 0);

  // Reload: the page reloads as a reload, and the bar reads the request's address, which is
  // empty here; page data with an empty value is an empty object.
  from = session_.events().size();
  session_.Navigate(window, "", 4);
  EXPECT_GE(WaitForText("Console doc:/b:reload", from), 0);
  EXPECT_GE(WaitForText("Console bar-url:object{}", from), 0);

  // Stop while the next page's response is still on its way: that page never shows, and the
  // page a reload then brings back is the second one.
  from = session_.events().size();
  session_.Navigate(window, Http(admitted, "/slow"));
  ASSERT_TRUE(session_.Pump([&] { return http_->Find("/slow").has_value(); }, kWait));
  session_.Navigate(window, "", 3);
  ASSERT_TRUE(session_.Pump([&] { return slowAnswered.load(); }, kWait));
  session_.Pump([] { return false; }, 500);
  const size_t afterStop = session_.events().size();
  session_.Navigate(window, "", 4);
  EXPECT_GE(WaitForText("Console doc:/b:reload", afterStop), 0);
  for (size_t i = from; i < session_.events().size(); ++i) {
    EXPECT_EQ(session_.events()[i].text.find("/slow:"), std::string::npos)
        << session_.events()[i].text;
  }
}

// ClearCache empties the engine's cache: a script the server lets it keep for an hour is
// fetched once for two pages, and again after the host's ClearCache.
TEST_F(RequestsE2eTest, ClearCacheMakesTheEngineFetchAKeptScriptAgain) {
  http_->On("/kept.js", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Cache-Control", "max-age=3600");
    r.set_content("console.log('kept script');", "text/javascript");
  });
  const char* const page = "<!DOCTYPE html><html><body><script src='/kept.js'></script>"
                           "</body></html>";
  http_->Page("/one", page);
  http_->Page("/two", page);
  auto fetches = [&] {
    const std::vector<Seen> seen = http_->seen();
    return std::count_if(seen.begin(), seen.end(),
                         [](const Seen& s) { return s.path == "/kept.js"; });
  };
  const uint32_t window = Open(AllowAllUrlsInitialize());
  ASSERT_NE(window, 0u);
  ASSERT_EQ(Load(window, Http("site.test", "/one")), 1);
  ASSERT_EQ(Load(window, Http("site.test", "/two")), 1);
  EXPECT_EQ(CountText("Console kept script"), 2u);
  EXPECT_EQ(fetches(), 1);

  b::ClearCache clear;
  clear.set_window_id(window);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::ClearCache), clear);
  session_.Pump([] { return false; }, 300);  // no answer comes; let it reach the engine
  ASSERT_EQ(Load(window, Http("site.test", "/one")), 1);
  EXPECT_EQ(fetches(), 2);
}

// A front that completes only handshakes offering HTTP/1.1 by ALPN, as Chromium's do (and
// answers with HTTP/1.1).
int RequireHttp11(SSL* ssl, int* alert, void*) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                &size) == 1 &&
      std::string_view(reinterpret_cast<const char*>(data), size).find("\x08http/1.1") !=
          std::string_view::npos) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
  return SSL_CLIENT_HELLO_ERROR;
}

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outLength,
                 const unsigned char* offered, unsigned int offeredLength, void*) {
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kOurs, sizeof kOurs - 1, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

struct FrontCase {
  const char* name;
  const char* issuer;  // an issuer exception, or none
  bool loads;
};

class AlpnFrontTest : public RequestsE2eTest, public testing::WithParamInterface<FrontCase> {};

// The certificate of a front that refuses handshakes without ALPN is judged like any other: a
// certificate the layer could not see never passes unjudged.
TEST_P(AlpnFrontTest, ItsCertificateIsJudgedLikeAnyOther) {
  const FrontCase& c = GetParam();
  RecordingServer front(good_.cert, good_.key);
  SSL_CTX_set_client_hello_cb(front.ssl_context(), RequireHttp11, nullptr);
  SSL_CTX_set_alpn_select_cb(front.ssl_context(), SelectHttp11, nullptr);
  front.Page("/page", kPlainPage);
  ASSERT_TRUE(front.Start());
  const uint32_t window = Open(AllowAllUrlsInitialize());
  ASSERT_NE(window, 0u);
  if (c.issuer) {
    b::AddSSLIssuer m;
    m.set_issuer_name(c.issuer);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddSSLIssuer), m);
  }
  EXPECT_EQ(Load(window, "https://good.test:" + std::to_string(front.port()) + "/page"),
            c.loads ? 1 : 2);
  EXPECT_EQ(front.Find("/page").has_value(), c.loads);
}

INSTANTIATE_TEST_SUITE_P(Front, AlpnFrontTest,
                         testing::Values(FrontCase{"NoException", nullptr, false},
                                         FrontCase{"IssuerException", "Kova Test CA", true}),
                         [](const testing::TestParamInfo<FrontCase>& info) {
                           return info.param.name;
                         });

TEST_F(RequestsE2eTest, AnExceptionAddedAfterARefusalLetsTheOriginLoadFromTheNextRequestOn) {
  const uint32_t window = Open(AllowAllUrlsInitialize());
  ASSERT_NE(window, 0u);
  EXPECT_EQ(Load(window, Good("/page")), 2);
  EXPECT_FALSE(goodServer_->Find("/page"));
  b::AddSSLIssuer m;
  m.set_issuer_name("Kova Test CA");
  session_.Send(static_cast<uint32_t>(BrowserMessageId::AddSSLIssuer), m);
  EXPECT_EQ(Load(window, Good("/page")), 1);
  EXPECT_TRUE(goodServer_->Find("/page"));
}

// A script that opens a WebSocket to `url`, sends "ping" once open and tells what happens
// through `say`.
std::string WebSocketScript(const std::string& url, const std::string& say) {
  return "var s = new WebSocket('" + url + "');s.onopen = function() { " + say +
         "('ws open'); s.send('ping'); };s.onmessage = function(e) { " + say +
         "('ws got ' + e.data); };s.onerror = function() { " + say + "('ws error'); };";
}
// A page that runs that script, or has a dedicated worker run it.
std::string WebSocketPage(const std::string& url, bool inWorker = false) {
  if (!inWorker) {
    return "<!DOCTYPE html><html><body><script>" + WebSocketScript(url, "console.log") +
           "</script></body></html>";
  }
  return "<!DOCTYPE html><html><body><script>new Worker('/socket-worker.js').onmessage = "
         "function(e) { console.log(e.data); };</script></body></html>";
}

// A WebSocket handshake is judged like a request of the page to its address: it carries and
// stores only the cookies the whitelist allows, gets the extra headers where they are allowed,
// and a socket the rules allow exchanges messages both ways.
struct SocketCase {
  const char* name;
  uint32_t socketPermissions;  // of an entry "ws://site.test"; 0: no such entry
  bool cookies;                // the jar's cookie goes and the answer's cookie is stored
  bool extraHeader;
  bool inWorker;
};

class WebSocketRulesTest : public RequestsE2eTest, public testing::WithParamInterface<SocketCase> {};

TEST_P(WebSocketRulesTest, TheHandshakeFollowsTheRulesAndMessagesFlowBothWays) {
  const SocketCase& c = GetParam();
  WebSocketServer sockets;
  ASSERT_TRUE(sockets.Start());
  const std::string socket = "ws://site.test:" + std::to_string(sockets.port()) + "/chat";
  http_->Page("/socket", WebSocketPage(socket, c.inWorker));
  http_->On("/socket-worker.js", [socket](const httplib::Request&, httplib::Response& r) {
    r.set_content(WebSocketScript(socket, "postMessage"), "text/javascript");
  });
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  AddEntry("http://site.test", false, kNavigate);
  if (c.socketPermissions) AddEntry("ws://site.test", false, c.socketPermissions);
  b::AddHeader header;
  header.set_name("X-Kova");
  header.set_value("extra");
  header.set_window_id(window);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::AddHeader), header);
  SetCookie(Http("site.test", "/"), "wsc", "secret");
  ASSERT_EQ(GetCookie("wsc", "", false), "secret");

  ASSERT_EQ(Load(window, Http("site.test", "/socket")), 1);
  EXPECT_GE(WaitForText("Console ws got echo:ping"), 0) << "an allowed WebSocket stopped working";
  ASSERT_EQ(sockets.handshakes().size(), 1u);
  const std::string head = sockets.handshakes()[0];
  EXPECT_EQ(WebSocketServer::Header(head, "Cookie").find("wsc=secret") != std::string::npos, c.cookies)
      << head;
  EXPECT_EQ(GetCookie("wsset", "", false), c.cookies ? "1" : "");
  EXPECT_EQ(WebSocketServer::Header(head, "X-Kova"), c.extraHeader ? "extra" : "") << head;
  EXPECT_EQ(sockets.messages(), std::vector<std::string>{"ping"});
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WebSocketRulesTest,
    testing::Values(SocketCase{"OnlyThePagesNavigateEntry", 0, false, false, false},
                    SocketCase{"CookiesAndHeadersAllowed",
                               kGetCookie | kSetSessionCookie | kExtraHeaders, true, true, false},
                    SocketCase{"FromAWorkerOnlyThePagesNavigateEntry", 0, false, false, true},
                    SocketCase{"FromAWorkerCookiesAndHeadersAllowed",
                               kGetCookie | kSetSessionCookie | kExtraHeaders, true, true, true}),
    [](const testing::TestParamInfo<SocketCase>& info) { return info.param.name; });

// A wss handshake travels encrypted: the layer can neither read nor change its cookies and
// headers, so it goes unchanged only where the rules would change nothing in it and its
// server's certificate passes the gate; otherwise the server never hears a handshake.
struct SecureSocketCase {
  const char* name;
  uint32_t socketPermissions;  // of an entry "wss://good.test"
  bool issuerException;
  bool extraHeader;  // a window header is set
  bool flows;
};

class SecureWebSocketTest : public RequestsE2eTest,
                            public testing::WithParamInterface<SecureSocketCase> {};

TEST_P(SecureWebSocketTest, GoesUnchangedOnlyWhereTheRulesWouldChangeNothing) {
  const SecureSocketCase& c = GetParam();
  WebSocketServer sockets(good_.cert, good_.key);
  ASSERT_TRUE(sockets.Start());
  http_->Page("/secure-socket",
              WebSocketPage("wss://good.test:" + std::to_string(sockets.port()) + "/chat"));
  const uint32_t window = Open(b::Initialize());
  ASSERT_NE(window, 0u);
  AddEntry("http://site.test", false, kNavigate);
  AddEntry("wss://good.test", false, c.socketPermissions);
  if (c.issuerException) {
    b::AddSSLIssuer m;
    m.set_issuer_name("Kova Test CA");
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddSSLIssuer), m);
  }
  if (c.extraHeader) {
    b::AddHeader header;
    header.set_name("X-Kova");
    header.set_value("extra");
    header.set_window_id(window);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddHeader), header);
  }
  ASSERT_EQ(Load(window, Http("site.test", "/secure-socket")), 1);
  if (c.flows) {
    EXPECT_GE(WaitForText("Console ws got echo:ping"), 0) << "an allowed wss WebSocket stopped working";
    EXPECT_EQ(sockets.handshakes().size(), 1u);
    EXPECT_EQ(sockets.messages(), std::vector<std::string>{"ping"});
  } else {
    EXPECT_GE(WaitForText("Console ws error"), 0);
    EXPECT_EQ(CountText("Console ws open"), 0u);
    EXPECT_TRUE(sockets.handshakes().empty());
    EXPECT_TRUE(sockets.messages().empty());
  }
}

constexpr uint32_t kEverything = kGetCookie | kSetSessionCookie | kSetPersistentCookie | kExtraHeaders | kReferer;

INSTANTIATE_TEST_SUITE_P(
    Rules, SecureWebSocketTest,
    testing::Values(
        SecureSocketCase{"EverythingAllowedAndAnIssuerException", kEverything, true, false, true},
        SecureSocketCase{"NoCertificateException", kEverything, false, false, false},
        SecureSocketCase{"CookiesRefused", kExtraHeaders | kReferer, true, false, false},
        SecureSocketCase{"AnExtraHeaderWouldGo", kEverything, true, true, false},
        SecureSocketCase{"NoRefererAllowed", kEverything & ~kReferer, true, false, false}),
    [](const testing::TestParamInfo<SecureSocketCase>& info) { return info.param.name; });

// The certificate gate: which certificates let an https page load, and the holder shown in the
// bar for an accepted certificate of the main page's site.
struct GateCase {
  // Becomes part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  bool selfSigned;  // the server's chain is invalid
  bool allowAll;
  // Null means that no such exception is sent; the same holds for issuer.
  const char* subjectPattern;
  const char* issuer;
  bool loads;
  // Checked only when loads is true, so refused cases leave it empty.
  const char* holder;
};

// Inherits the fixture, so each case starts a new process and no exception leaks from one case
// into the next.
class CertificateGateTest : public RequestsE2eTest, public testing::WithParamInterface<GateCase> {};

TEST_P(CertificateGateTest, AcceptsExactlyWhatTheExceptionsAllow) {
  const GateCase& c = GetParam();
  b::Initialize init = AllowAllUrlsInitialize();
  init.set_allow_all_certificates(c.allowAll);
  // The bar's page is on a trusted domain: only such a page is written to.
  const uint32_t window = Open(init, Http("www.example.co.test", "/bar"));
  ASSERT_NE(window, 0u);
  if (c.subjectPattern) {
    b::AddSSLCertificate m;
    m.set_subject_pattern(c.subjectPattern);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddSSLCertificate), m);
  }
  if (c.issuer) {
    b::AddSSLIssuer m;
    m.set_issuer_name(c.issuer);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::AddSSLIssuer), m);
  }
  const std::string url = c.selfSigned ? Self("/page") : Good("/page");
  RecordingServer& server = c.selfSigned ? *selfServer_ : *goodServer_;
  const size_t from = session_.events().size();
  EXPECT_EQ(Load(window, url), c.loads ? 1 : 2);
  EXPECT_EQ(server.Find("/page").has_value(), c.loads);
  if (c.loads) {
    EXPECT_GE(WaitForText(std::string("Console holder:") + c.holder, from), 0);
  }
}

// The rows show the matching rules. "GOOD.*" fits good.test whatever the case, while "*.good.test"
// does not fit the bare name; issuer names must match in case. For an invalid chain neither kind
// of exception helps, even one naming self.test exactly, and only allowAll lets the page load.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, CertificateGateTest,
    testing::Values(
        GateCase{"NoException", false, false, nullptr, nullptr, false, ""},
        GateCase{"SubjectPatternAnyCase", false, false, "GOOD.*", nullptr, true,
                 "First Org|Second Org"},
        GateCase{"PatternForSubdomainsOnly", false, false, "*.good.test", nullptr, false, ""},
        GateCase{"Issuer", false, false, nullptr, "Kova Test CA", true, "First Org|Second Org"},
        GateCase{"IssuerInOtherCase", false, false, nullptr, "kova test ca", false, ""},
        GateCase{"AllowAll", false, true, nullptr, nullptr, true, "First Org|Second Org"},
        GateCase{"InvalidChainWithNameException", true, false, "self.test", nullptr, false, ""},
        GateCase{"InvalidChainWithIssuerException", true, false, nullptr, "self.test", false, ""},
        GateCase{"InvalidChainAllowAll", true, true, nullptr, nullptr, true, "Nobody"}),
    [](const testing::TestParamInfo<GateCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kova::browser_test
