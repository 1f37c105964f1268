// The browser process over several Chromium instances, end to end: the reference host drives
// the real process, which drives real Chromium instances. Windows of two sites (a.test and
// b.test, both loopback) land on two instances; they paint and take input, share one cookie
// jar, keep localStorage with the windows of their own site, and outlive the other instance's
// death. Each test has its own runtime directory, profile, process and loopback server; every
// wait is bounded.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/browser_session.h"
#include "tests/support/process_memory.h"
#include "tests/support/recording_server.h"

namespace kova::browser_test {
namespace {

using test_support::RecordingServer;

constexpr uint32_t kWait = 20000;
// Full-size windows: each asks for one instance's worth of frames, so a second site needs a
// second instance.
constexpr int32_t kWidth = 1280, kHeight = 720;
constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF;

// Red until a mouse press, then blue.
constexpr char kClickPage[] = R"page(<!DOCTYPE html><html>
<body style="margin:0;background:#ff0000"><script>
document.addEventListener('mousedown', () => { document.body.style.background = '#0000ff'; });
</script></body></html>)page";
constexpr char kPlainPage[] = "<!DOCTYPE html><html><body>plain</body></html>";
constexpr char kPageCookiePage[] = R"page(<!DOCTYPE html><html><body><script>
document.cookie = 'bypage=2; Path=/';
console.log('written');
</script></body></html>)page";
constexpr char kStorageWritePage[] = R"page(<!DOCTYPE html><html><body><script>
localStorage.setItem('k', location.hostname);
console.log('stored');
</script></body></html>)page";
constexpr char kTickPage[] = R"page(<!DOCTYPE html><html><body><script>
let n = 0;
setInterval(() => console.log('tick ' + n++), 50);
</script></body></html>)page";
constexpr char kStorageReadPage[] = R"page(<!DOCTYPE html><html><body><script>
console.log('storage:' + localStorage.getItem('k'));
</script></body></html>)page";

// The command lines of the Chromium trees the browser process started (one per instance).
std::vector<std::pair<pid_t, std::string>> Instances(pid_t browser_process) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (pid_t child : test_support::ChildrenOf(browser_process)) {
    std::string text = test_support::CommandLineOf(child);
    if (text.find("--user-data-dir=") != std::string::npos) found.emplace_back(child, text);
  }
  return found;
}

class BrowserInstancesTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RecordingServer>();
    server_->FreshPage("/click", kClickPage);
    server_->FreshPage("/plain", kPlainPage);
    server_->FreshPage("/bypage", kPageCookiePage);
    server_->FreshPage("/store", kStorageWritePage);
    server_->FreshPage("/read", kStorageReadPage);
    server_->FreshPage("/ticks", kTickPage);
    server_->On("/byresponse", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Set-Cookie", "byresponse=1; Path=/");
      r.set_header("Cache-Control", "no-store");
      r.set_content(kPlainPage, "text/html");
    });
    server_->On("/echo", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Cache-Control", "no-store");
      r.set_content(kPlainPage, "text/html");
    });
    ASSERT_TRUE(server_->Start());
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    options.args = {"--host-resolver-rules=MAP *.test 127.0.0.1", "--engine-instances=2"};
    for (std::string& arg : ExtraArgs()) options.args.push_back(std::move(arg));
    std::string error;
    ASSERT_TRUE(session_.Start(options, &error)) << error;
    ASSERT_EQ(session_.SetupDefault(kWidth, kHeight), 200u);
    auto initialize = AllowAllUrlsInitialize();
    initialize.set_cache_path(runtime_.path() + "/profile");
    session_.Initialize(initialize);
  }

  virtual std::vector<std::string> ExtraArgs() { return {}; }

  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_->port()) + path;
  }
  uint32_t OpenWindow() {
    auto request = CreateWindowRequest(kWidth, kHeight);
    request.set_local_storage(true);
    return session_.WaitForWindow(session_.SendCreateWindow(request), kWait);
  }
  bool Load(uint32_t window, const std::string& url) {
    const size_t from = session_.events().size();
    session_.Navigate(window, url);
    const int at = session_.WaitForLoad(window, from, kWait, url);
    return at >= 0 && session_.events()[at].a == 1;  // Finished
  }
  int WaitForConsole(uint32_t window, const std::string& prefix, size_t from) {
    return session_.WaitForEvent(from, [&](const Event& e) {
      return e.windowId == window && e.text.rfind("Console " + prefix, 0) == 0;
    }, kWait);
  }
  bool WaitForPixel(uint32_t window, uint32_t expected) {
    uint32_t pixel = 0;
    return session_.Pump([&] {
      return session_.ReadPixel(window, kWidth / 2, kHeight / 2, &pixel) && pixel == expected;
    }, kWait);
  }
  bool Click(uint32_t window) {
    session_.SendInput(window, 0, 1, 100, 100);
    session_.SendInput(window, 1, 1, 100, 100);
    return WaitForPixel(window, kBlue);
  }
  // Two windows on two sites, and so on two instances.
  void OpenTwoSites(uint32_t* a, uint32_t* b, const std::string& path) {
    *a = OpenWindow();
    ASSERT_NE(*a, 0u);
    ASSERT_TRUE(Load(*a, Url("a.test", path)));
    *b = OpenWindow();
    ASSERT_NE(*b, 0u);
    ASSERT_TRUE(Load(*b, Url("b.test", path)));
    ASSERT_EQ(Instances(session_.process()->pid()).size(), 2u);
  }

  RuntimeDirectory runtime_;
  std::unique_ptr<RecordingServer> server_;
  BrowserSession session_;
};

TEST_F(BrowserInstancesTest, WindowsOnTwoInstancesPaintAndTakeInput) {
  uint32_t a = 0, b = 0;
  OpenTwoSites(&a, &b, "/click");
  EXPECT_TRUE(WaitForPixel(a, kRed));
  EXPECT_TRUE(WaitForPixel(b, kRed));
  EXPECT_TRUE(Click(b));
  EXPECT_TRUE(Click(a));
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

TEST_F(BrowserInstancesTest, OneCookieJarAcrossInstancesAndClearCookiesClearsBoth) {
  uint32_t a = 0, b = 0;
  OpenTwoSites(&a, &b, "/plain");
  // Window a (first instance) stores one cookie by a response and one by its page's script.
  ASSERT_TRUE(Load(a, Url("a.test", "/byresponse")));
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(a, Url("a.test", "/bypage")));
  ASSERT_GE(WaitForConsole(a, "written", from), 0);
  // Window b (second instance) carries both to a.test.
  ASSERT_TRUE(Load(b, Url("a.test", "/echo?1")));

  // A cookie the second instance stores reaches the first.
  ASSERT_TRUE(Load(b, Url("b.test", "/byresponse")));
  ASSERT_TRUE(Load(a, Url("b.test", "/echo?2")));

  session_.browser()->SendClearCookies(a, true);
  ASSERT_TRUE(Load(a, Url("a.test", "/echo?3")));
  ASSERT_TRUE(Load(b, Url("a.test", "/echo?4")));
  ASSERT_TRUE(Load(b, Url("b.test", "/echo?5")));

  std::vector<std::string> cookies;
  for (const auto& seen : server_->seen()) {
    if (seen.path == "/echo") cookies.push_back(seen.Header("cookie"));
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"byresponse=1; bypage=2", "byresponse=1", "", "", ""}));
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

TEST_F(BrowserInstancesTest, WindowsOfOneSiteShareLocalStorage) {
  uint32_t a = 0, b = 0;
  OpenTwoSites(&a, &b, "/store");
  // Later windows of each site see what the first window of the site stored.
  for (const char* host : {"b.test", "a.test"}) {
    const uint32_t later = OpenWindow();
    ASSERT_NE(later, 0u);
    const size_t from = session_.events().size();
    ASSERT_TRUE(Load(later, Url(host, "/read")));
    const int at = WaitForConsole(later, "storage:", from);
    ASSERT_GE(at, 0) << host;
    EXPECT_EQ(session_.events()[at].text, std::string("Console storage:") + host);
  }
  EXPECT_EQ(Instances(session_.process()->pid()).size(), 2u);
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

TEST_F(BrowserInstancesTest, KillingOneInstanceLeavesTheOtherInstancesWindowsPainting) {
  uint32_t a = 0, b = 0;
  OpenTwoSites(&a, &b, "/click");
  ASSERT_TRUE(WaitForPixel(a, kRed));
  // The second instance's profile is the numbered one under the cache path.
  pid_t second = 0;
  for (const auto& [pid, cmdline] : Instances(session_.process()->pid())) {
    if (cmdline.find("/instance-1") != std::string::npos) second = pid;
  }
  ASSERT_GT(second, 0);
  ASSERT_EQ(kill(-second, SIGKILL), 0);
  ASSERT_GE(session_.WaitForEvent(0, [&](const Event& e) {
    return e.messageId == BrowserSession::kWindowDestroyed && e.windowId == b;
  }, kWait), 0);
  EXPECT_TRUE(Click(a));
  // A new window of the dead instance's site gets an instance again and paints.
  const uint32_t again = OpenWindow();
  ASSERT_NE(again, 0u);
  ASSERT_TRUE(Load(again, Url("b.test", "/click")));
  EXPECT_TRUE(WaitForPixel(again, kRed));
  EXPECT_TRUE(Click(again));
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

// Chromium started through a script that holds the second instance (its profile is the
// numbered one) until the test opens the gate (at most 20 s); the first starts at once.
class BrowserInstanceStartTest : public BrowserInstancesTest {
 protected:
  std::vector<std::string> ExtraArgs() override {
    gate_ = runtime_.path() + "/gate";
    const std::string script = runtime_.path() + "/gated-headless-shell";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "case \"$*\" in *instance-1*)\n"
           "  n=0; while [ ! -e '" << gate_ << "' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done;;\n"
           "esac\n"
           "exec /usr/lib/chromium/chromium-headless-shell \"$@\"\n";
    out.close();
    chmod(script.c_str(), 0700);
    return {"--engine-binary=" + script};
  }
  void OpenGate() { std::ofstream(gate_).put('1'); }
  // Console lines of window that arrive within timeout_ms from now.
  int CountTicks(uint32_t window, uint32_t timeout_ms) {
    const size_t from = session_.events().size();
    session_.Pump([] { return false; }, timeout_ms);
    int ticks = 0;
    for (size_t i = from; i < session_.events().size(); ++i) {
      const Event& e = session_.events()[i];
      ticks += e.windowId == window && e.text.rfind("Console tick", 0) == 0;
    }
    return ticks;
  }
  std::string gate_;
};

TEST_F(BrowserInstanceStartTest, WindowsOfARunningInstanceGoOnWhileAnotherStarts) {
  const uint32_t a = OpenWindow();
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(Load(a, Url("a.test", "/ticks")));
  ASSERT_GE(WaitForConsole(a, "tick", 0), 0);
  // Window b's first address is of another site: it needs the second instance, whose start
  // waits at the gate.
  const uint32_t b = OpenWindow();
  ASSERT_NE(b, 0u);
  const size_t from = session_.events().size();
  const std::string url = Url("b.test", "/click");
  session_.Navigate(b, url);
  ASSERT_TRUE(session_.Pump([&] { return Instances(session_.process()->pid()).size() == 2; }, kWait));
  // What window a sent before the start began has arrived by now; its page logs every 50 ms,
  // and its lines go on reaching the host while the second instance is held.
  session_.Pump([] { return false; }, 300);
  EXPECT_GE(CountTicks(a, 2000), 5);
  OpenGate();
  // Window b then shows its page on the second instance, and both take input.
  const int loaded = session_.WaitForLoad(b, from, kWait, url);
  ASSERT_GE(loaded, 0);
  EXPECT_EQ(session_.events()[loaded].a, 1);
  EXPECT_TRUE(WaitForPixel(b, kRed));
  EXPECT_TRUE(Click(b));
  EXPECT_GE(CountTicks(a, 500), 1);
  EXPECT_EQ(Instances(session_.process()->pid()).size(), 2u);
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

}  // namespace
}  // namespace kova::browser_test
