// One page cannot take another window down with it: the reference host drives the real browser
// process with two windows, B an ordinary page that animates every frame and A a hostile one.
// While A misbehaves, B must keep painting (against its own rate with A idle, measured in the
// same test), its next navigation must load and run its first script, and its call to a
// published host function must be answered. A page that never yields again is reported the
// way a dead page is: its window is destroyed. Pages come from an HTTPS loopback server (page
// calls reach the host from secure pages only) under a whitelisted name mapped to 127.0.0.1.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/browser/browser_protocol.h"
#include "tests/browser_session.h"
#include "tests/support/https_pages.h"

namespace kova::browser_test {
namespace {

namespace browser = kova::scene::browser;
using browser::BrowserMessageId;
using kova::engine::testing_certs::KeyAndCert;

constexpr uint32_t kWait = 20000;
// How long B's next page may take to load, run its first script and get its host call answered
// while A misbehaves. Generous for a loaded machine; with the fault each takes 10 s or more.
constexpr uint32_t kPageBound = 5000;
// The span over which B's frames are counted.
constexpr uint32_t kCountMs = 3000;
// A hung page's window is destroyed within the engine's hang bound (10 s) and a few probes.
constexpr uint32_t kHungReportedMs = 30000;

// B's animation, A's hostile pages and B's next page.
std::map<std::string, std::string> Pages() {
  return {
      {"/animated", R"(<!DOCTYPE html><html><body style="margin:0">
        <div id="box" style="width:200px;height:200px"></div><script>
        var n = 0;
        function step() {
          n++;
          document.getElementById('box').style.background =
              'rgb(' + (n * 7 % 256) + ',' + (n * 13 % 256) + ',90)';
          requestAnimationFrame(step);
        }
        requestAnimationFrame(step);
        </script></body></html>)"},
      {"/idle", "<!DOCTYPE html><html><body>idle</body></html>"},
      // Never yields again once loaded.
      {"/spin", R"(<!DOCTYPE html><html><body><script>
        window.addEventListener('load', function () {
          setTimeout(function () { for (;;) {} }, 50);
        });
        </script></body></html>)"},
      // Floods its console for as long as it lives, yielding between bursts.
      {"/flood", R"(<!DOCTYPE html><html><body><script>
        var line = 'flood ' + 'x'.repeat(200);
        function burst() {
          for (var i = 0; i < 2000; ++i) console.log(line, i);
          setTimeout(burst, 0);
        }
        burst();
        </script></body></html>)"},
      // B's next page: its first script reports, then it calls the host and reports the answer.
      {"/next", R"(<!DOCTYPE html><html><head><script>
        console.log('first-script');
        </script></head><body><script>
        window.addEventListener('load', function () {
          if (typeof scene === 'undefined' || !scene.ask) { console.log('no-bridge'); return; }
          scene.ask('ping', function (v) { console.log('answered:' + v); });
        });
        </script></body></html>)"},
  };
}

// A document of a million nodes that restyles all of them every 100 ms: its renderer is busy
// most of the time but still answers now and then.
std::string HugeDocument() {
  std::string html = "<!DOCTYPE html><html><head><style>.odd i { color: red }</style></head><body>";
  html.reserve(8 << 20);
  for (int i = 0; i < 1000000; ++i) html += "<i>.</i>";
  html += R"(<script>
    setInterval(function () {
      document.body.classList.toggle('odd');
      console.log('nodes:' + document.getElementsByTagName('*').length);
    }, 100);
    </script></body></html>)";
  return html;
}

struct HostCall {
  uint32_t id = 0;
  uint32_t windowId = 0;
  std::string name;
};

// A hostile page of window A and what the test expects of A.
struct HostileRow {
  const char* name;
  const char* path;
  bool hung;  // A never answers again: its window must be destroyed and reported
  // B's frames with A hostile against A idle, at least this share in percent. The goal is 90
  // (the benchmark's figure); the test holds a bound a loaded machine keeps. A console flood
  // also takes a share of the browser process's own threads, which the per-page bounds limit.
  int minFramePercent;
  // How long A goes on misbehaving while a third window opens and B is checked again: past the
  // engine's 15 s hang time-out, so an engine judged hung for a late answer would show.
  uint32_t keepGoingMs;
};

class HostilePagesIsolationTest : public testing::TestWithParam<HostileRow> {
 protected:
  void SetUp() override {
    cert_ = MakePagesCert();
    std::map<std::string, std::string> pages = Pages();
    pages["/huge"] = HugeDocument();
    server_ = std::make_unique<HttpsPageServer>(cert_, pages);
    ASSERT_GT(server_->port(), 0);
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    std::string error;
    ASSERT_TRUE(StartForHttpsPages(session_, options, cert_, &error, [this] {
      session_.OnMessage<browser::CallJavaScriptFunction>(
          BrowserMessageId::CallJavaScriptFunction, [this](const auto& m) {
            calls_.push_back({m.callback_id(), m.window_id(), m.name()});
          });
    })) << error;
  }

  std::string Url(const std::string& path) const { return server_->Url(path); }

  uint32_t OpenWindow() {
    return session_.WaitForWindow(session_.SendCreateWindow(480, 320), kWait);
  }

  // Navigates and waits for the load's end; answers the event index after which the load's
  // events start, or -1 when it did not finish within timeoutMs.
  bool Load(uint32_t window, const std::string& path, uint32_t timeoutMs) {
    const size_t from = session_.events().size();
    session_.Navigate(window, Url(path));
    const int at = session_.WaitForLoad(window, from, timeoutMs, Url(path));
    return at >= 0 && session_.events()[at].a == browser::Finished;
  }

  // B's painted frames over kCountMs.
  size_t CountFrames(uint32_t window) {
    const size_t from = session_.events().size();
    session_.Pump([] { return false; }, kCountMs);
    size_t frames = 0;
    for (size_t i = from; i < session_.events().size(); ++i) {
      const Event& e = session_.events()[i];
      frames += e.messageId == BrowserSession::kBufferUpdated && e.windowId == window;
    }
    return frames;
  }

  int WaitForConsole(uint32_t window, size_t from, const std::string& prefix, uint32_t timeoutMs) {
    const std::string full = "Console " + prefix;
    return session_.WaitForEvent(
        from, [&](const Event& e) { return e.windowId == window && e.text.rfind(full, 0) == 0; },
        timeoutMs);
  }

  bool Destroyed(uint32_t window, size_t from) const {
    for (size_t i = from; i < session_.events().size(); ++i) {
      const Event& e = session_.events()[i];
      if (e.messageId == BrowserSession::kWindowDestroyed && e.windowId == window) return true;
    }
    return false;
  }

  void RegisterFunction(uint32_t window, const std::string& name) {
    browser::RegisterJavaScriptFunction m;
    m.set_name(name);
    m.set_window_id(window);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::RegisterJavaScriptFunction), m);
  }
  void Answer(uint32_t window, uint32_t id, const std::string& result) {
    browser::JavaScriptFunctionResult m;
    m.set_callback_id(id);
    m.set_result(result);
    m.set_window_id(window);
    m.set_is_json(false);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::JavaScriptFunctionResult), m);
  }

  // B's next page loads, runs its first script and has its host call answered, each within
  // kPageBound.
  void ExpectNextPageServed(uint32_t b, const char* when) {
    SCOPED_TRACE(when);
    const size_t from = session_.events().size();
    const size_t callsBefore = calls_.size();
    const uint64_t start = kova::GetMonotonicTimeNs();
    session_.Navigate(b, Url("/next"));
    EXPECT_GE(WaitForConsole(b, from, "first-script", kPageBound), 0)
        << "B's first script did not run within " << kPageBound << " ms";
    const int loaded = session_.WaitForLoad(b, from, kPageBound, Url("/next"));
    EXPECT_GE(loaded, 0) << "B's load did not end within " << kPageBound << " ms";
    const bool called = session_.Pump(
        [&] {
          for (size_t i = callsBefore; i < calls_.size(); ++i) {
            if (calls_[i].windowId == b && calls_[i].name == "ask") return true;
          }
          return false;
        },
        kPageBound);
    ASSERT_TRUE(called) << "B's host call did not arrive within " << kPageBound << " ms";
    uint32_t id = 0;
    for (size_t i = callsBefore; i < calls_.size(); ++i) {
      if (calls_[i].windowId == b && calls_[i].name == "ask") id = calls_[i].id;
    }
    Answer(b, id, "pong");
    const int answered = WaitForConsole(b, from, "answered:pong", kPageBound);
    EXPECT_GE(answered, 0) << "B's callback did not run within " << kPageBound << " ms";
    const double seconds = static_cast<double>(kova::GetMonotonicTimeNs() - start) / 1e9;
    RecordProperty(std::string("next_page_s_") + when, std::to_string(seconds));
  }

  RuntimeDirectory runtime_;
  KeyAndCert cert_;
  std::unique_ptr<HttpsPageServer> server_;
  BrowserSession session_;
  std::vector<HostCall> calls_;
};

TEST_P(HostilePagesIsolationTest, WindowBGoesOnWhileWindowAMisbehaves) {
  const HostileRow& row = GetParam();
  const uint32_t a = OpenWindow();
  const uint32_t b = OpenWindow();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  RegisterFunction(b, "ask");
  ASSERT_TRUE(Load(a, "/idle", kWait));
  ASSERT_TRUE(Load(b, "/animated", kWait));
  const size_t idleFrames = CountFrames(b);
  ASSERT_GT(idleFrames, 30u) << "B does not animate even with A idle";

  const size_t hostileFrom = session_.events().size();
  session_.Navigate(a, Url(row.path));
  // Let A get going (its load may not even end).
  session_.Pump([] { return false; }, 1000);
  const size_t hostileFrames = CountFrames(b);
  RecordProperty("frames_idle", std::to_string(idleFrames));
  RecordProperty("frames_hostile", std::to_string(hostileFrames));
  // A robust lower bound (the benchmark holds the 0.9x goal): B still paints at a fair rate.
  EXPECT_GE(hostileFrames * 100, idleFrames * row.minFramePercent)
      << "B painted " << hostileFrames << " frames against " << idleFrames << " with A idle";

  ExpectNextPageServed(b, "a_hostile");
  if (row.keepGoingMs) {
    // Browser-level commands while A goes on: a third window opens; nothing is closed.
    const uint64_t until = kova::GetMonotonicTimeNs() + uint64_t{row.keepGoingMs} * 1000000;
    EXPECT_NE(OpenWindow(), 0u) << "a third window did not open while A went on";
    const uint64_t now = kova::GetMonotonicTimeNs();
    if (now < until) session_.Pump([] { return false; }, static_cast<uint32_t>((until - now) / 1000000));
    EXPECT_FALSE(Destroyed(a, hostileFrom)) << "A was closed";
  }

  if (row.hung) {
    // A is reported as a dead page is; B goes on.
    EXPECT_TRUE(session_.Pump([&] { return Destroyed(a, hostileFrom); }, kHungReportedMs))
        << "the hung window was not destroyed and reported";
  } else {
    EXPECT_FALSE(Destroyed(a, hostileFrom)) << "a page that still answers was closed";
  }
  EXPECT_FALSE(Destroyed(b, hostileFrom));
  ASSERT_TRUE(Load(b, "/animated", kPageBound));
  EXPECT_GE(CountFrames(b) * 100, idleFrames * row.minFramePercent) << "B stopped painting";
  ExpectNextPageServed(b, "after");
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePagesIsolationTest,
                         testing::Values(HostileRow{"ScriptThatNeverYields", "/spin", true, 50, 0},
                                         HostileRow{"MillionNodeDocument", "/huge", false, 50, 0},
                                         HostileRow{"ConsoleFlood", "/flood", false, 25, 25000}),
                         [](const testing::TestParamInfo<HostileRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kova::browser_test
