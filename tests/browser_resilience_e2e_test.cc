// The browser process over its engine's life, end to end: the reference host drives the real
// process, which drives a real Chromium. The last picture of an animation burst, the profile
// across a Quit, and the engine's death (restart, or exit code 1 when it cannot start again).
// Each test has its own runtime directory, profile directory, process and loopback server;
// every wait is bounded.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/browser_session.h"
#include "tests/support/process_memory.h"

namespace kova::browser_test {
namespace {

constexpr uint32_t kWait = 20000;

// Noise over the whole 1280x720 view at the display's rate for about a second, then one solid
// colour (?c=RRGGBB) that never changes again; "final" goes to the console once it is drawn.
constexpr char kNoisePage[] = R"page(<!DOCTYPE html><html><body style="margin:0;overflow:hidden">
<canvas id="c" width="1280" height="720" style="display:block"></canvas><script>
const query = new URLSearchParams(location.search);
const g = document.getElementById('c').getContext('2d');
const image = g.createImageData(1280, 720);
const words = new Uint32Array(image.data.buffer);
let seed = 0x9e3779b9 ^ Number(query.get('r') || 1), start = 0;
function step(now) {
  if (!start) start = now;
  if (now - start < 1000) {
    for (let i = 0; i < words.length; ++i) {
      seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
      words[i] = seed | 0xff000000;
    }
    g.putImageData(image, 0, 0);
    requestAnimationFrame(step);
    return;
  }
  g.fillStyle = '#' + query.get('c');
  g.fillRect(0, 0, 1280, 720);
  requestAnimationFrame(() => console.log('final'));
}
requestAnimationFrame(step);
</script></body></html>)page";

// /store writes origin storage (localStorage and a cookie that lasts a day); /read reports both.
constexpr char kStorePage[] = R"page(<!DOCTYPE html><html><body><script>
localStorage.setItem('kept', 'local-value');
document.cookie = 'kept=cookie-value; Max-Age=86400; Path=/';
console.log('stored');
</script></body></html>)page";
constexpr char kReadPage[] = R"page(<!DOCTYPE html><html><body><script>
console.log('read:' + localStorage.getItem('kept') + '|' + document.cookie);
</script></body></html>)page";

constexpr char kSolidPage[] = R"page(<!DOCTYPE html><html>
<body style="margin:0;background:#00ff00"></body></html>)page";

// The process ids that `pid`'s main thread started (the engine's browser process among them).
using test_support::ChildrenOf;

class BrowserResilienceTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PageServer>(std::map<std::string, std::string>{
        {"/noise", kNoisePage}, {"/store", kStorePage}, {"/read", kReadPage},
        {"/solid", kSolidPage}});
    ASSERT_NE(server_->port(), 0);
    profile_ = runtime_.path() + "/profile";
  }

  // Starts a browser process in `session`, sets it up and initialises its engine on the
  // test's profile directory.
  void StartSession(BrowserSession& session) {
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    std::string error;
    ASSERT_TRUE(session.Start(options, &error)) << error;
    ASSERT_EQ(session.SetupDefault(1280, 720), 200u);
    auto initialize = AllowAllUrlsInitialize();
    initialize.set_cache_path(profile_);
    session.Initialize(initialize);
  }

  // A window whose pages may keep local storage.
  uint32_t OpenWindow(BrowserSession& session, int32_t width, int32_t height) {
    auto request = CreateWindowRequest(width, height);
    request.set_local_storage(true);
    return session.WaitForWindow(session.SendCreateWindow(request), kWait);
  }

  bool Load(BrowserSession& session, uint32_t window, const std::string& path) {
    const size_t from = session.events().size();
    session.Navigate(window, server_->Url(path));
    const int at = session.WaitForLoad(window, from, kWait, server_->Url(path));
    return at >= 0 && session.events()[at].a == 1;  // Finished
  }

  // Index of the console line `text` after `from`, -1 when none came in time.
  static int WaitForConsole(BrowserSession& session, const std::string& text, size_t from,
                            uint32_t timeoutMs = kWait) {
    return session.WaitForEvent(
        from, [&](const Event& e) { return e.text == "Console " + text; }, timeoutMs);
  }

  // True once every pixel of the window's buffer is `expected` (0xAARRGGBB), within timeoutMs.
  static bool WaitForWholeBuffer(BrowserSession& session, uint32_t window, uint32_t expected,
                                 uint32_t timeoutMs, size_t* wrong = nullptr,
                                 uint32_t* sample = nullptr) {
    kova::scene::ImageBufferHeader header;
    std::vector<uint32_t> pixels;
    size_t mismatches = 0;
    const bool ok = session.Pump(
        [&] {
          if (!session.ReadBuffer(window, &header, &pixels) || pixels.empty()) return false;
          mismatches = static_cast<size_t>(
              std::count_if(pixels.begin(), pixels.end(), [&](uint32_t p) { return p != expected; }));
          return mismatches == 0;
        },
        timeoutMs);
    if (wrong) *wrong = mismatches;
    if (sample) *sample = pixels.empty() ? 0 : pixels[pixels.size() / 2];
    return ok;
  }

  RuntimeDirectory runtime_;
  std::unique_ptr<PageServer> server_;
  std::string profile_;
};

TEST_F(BrowserResilienceTest, TheLastPictureOfABurstReachesTheBufferEveryTime) {
  BrowserSession session;
  StartSession(session);
  const uint32_t window = OpenWindow(session, 1280, 720);
  ASSERT_NE(window, 0u);
  // Each round ends on another colour, so a stale picture of an earlier round cannot pass.
  const struct {
    const char* css;
    uint32_t pixel;
  } colours[] = {{"ff0000", 0xFFFF0000}, {"00ff00", 0xFF00FF00}, {"0000ff", 0xFF0000FF},
                 {"ffff00", 0xFFFFFF00}};
  constexpr int kRounds = 20;
  int exact = 0;
  std::string misses;
  for (int round = 0; round < kRounds; ++round) {
    const auto& colour = colours[round % 4];
    const std::string path = "/noise?r=" + std::to_string(round + 1) + "&c=" + colour.css;
    const size_t from = session.events().size();
    session.Navigate(window, server_->Url(path));
    ASSERT_GE(WaitForConsole(session, "final", from), 0) << "round " << round;
    size_t wrong = 0;
    uint32_t centre = 0;
    if (WaitForWholeBuffer(session, window, colour.pixel, 500, &wrong, &centre)) {
      ++exact;
    } else {
      char text[96];
      std::snprintf(text, sizeof text, " round %d: %zu pixels off, centre %08x;", round, wrong,
                    centre);
      misses += text;
    }
  }
  EXPECT_EQ(exact, kRounds) << misses;
}

TEST_F(BrowserResilienceTest, LocalStorageAndAPersistentCookieSurviveQuitAndANewProcess) {
  {
    BrowserSession first;
    StartSession(first);
    const uint32_t window = OpenWindow(first, 400, 300);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(Load(first, window, "/store"));
    ASSERT_GE(WaitForConsole(first, "stored", 0), 0);
    ASSERT_EQ(first.QuitAndWait(kWait), 0);
  }
  BrowserSession second;
  StartSession(second);
  const uint32_t window = OpenWindow(second, 400, 300);
  ASSERT_NE(window, 0u);
  const size_t from = second.events().size();
  ASSERT_TRUE(Load(second, window, "/read"));
  const int at = second.WaitForEvent(
      from, [](const Event& e) { return e.text.rfind("Console read:", 0) == 0; }, kWait);
  ASSERT_GE(at, 0);
  EXPECT_EQ(second.events()[at].text, "Console read:local-value|kept=cookie-value");
}

// SIGKILL to every process group the browser process started (the engine's whole tree);
// answers how many there were.
size_t KillEngine(BrowserSession& session) {
  const std::vector<pid_t> children = ChildrenOf(session.process()->pid());
  for (pid_t child : children) kill(-child, SIGKILL);
  return children.size();
}

TEST_F(BrowserResilienceTest, AfterTheEngineIsKilledTheNextWindowIsCreatedAndPaints) {
  BrowserSession session;
  StartSession(session);
  const uint32_t window = OpenWindow(session, 320, 240);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(session, window, "/solid"));
  ASSERT_GE(KillEngine(session), 1u);
  ASSERT_GE(session.WaitForEvent(0, [&](const Event& e) {
    return e.messageId == BrowserSession::kWindowDestroyed && e.windowId == window;
  }, kWait), 0);
  const uint32_t again = OpenWindow(session, 320, 240);
  ASSERT_NE(again, 0u);
  ASSERT_TRUE(Load(session, again, "/solid"));
  EXPECT_TRUE(WaitForWholeBuffer(session, again, 0xFF00FF00, kWait));
  EXPECT_EQ(session.QuitAndWait(kWait), 0);
}

TEST_F(BrowserResilienceTest, AnEngineThatCannotStartAgainEndsTheProcessWithOne) {
  BrowserSession session;
  StartSession(session);
  const uint32_t window = OpenWindow(session, 320, 240);
  ASSERT_NE(window, 0u);
  // The profile path becomes a plain file: no engine can be started on it any more.
  std::error_code ignored;
  std::filesystem::rename(profile_, profile_ + ".moved", ignored);
  ASSERT_FALSE(ignored);
  std::ofstream(profile_) << "not a directory";
  ASSERT_GE(KillEngine(session), 1u);
  int status = 0;
  ASSERT_TRUE(session.process()->WaitForExit(kWait, &status));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace kova::browser_test
