// Two windows of the real browser process, for the hostile-page test and benchmark: window A
// loads a page that floods the process (console lines, calls of a published host function,
// window.open), window B an ordinary page that animates at 60 fps, served over HTTPS on
// loopback with a test certificate. A's reports are counted, not kept (a flood would fill the
// test's own memory); B's console lines and bridge calls are kept for the waits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "proto/browser/browser_protocol.h"
#include "tests/browser_session.h"
#include "tests/support/https_pages.h"
#include "tests/support/network_test_certs.h"
#include "tests/support/process_memory.h"
#include "tests/support/recording_server.h"

namespace kova::browser_test {

// B animates: every frame paints. Its second page runs a script at once that reports itself
// and calls the host, whose answer shows in the title.
inline constexpr char kAnimatingPage[] = R"(<!DOCTYPE html><html><body style="margin:0">
  <script>
    let n = 0;
    const step = () => {
      document.body.style.background = (++n % 2) ? '#00ff00' : '#0000ff';
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  </script></body></html>)";
inline constexpr char kSecondPage[] = R"(<!DOCTYPE html><html><body style="margin:0">
  <script>
    console.log('b2 first script');
    scene.echo('hello', (answer) => { document.title = 'answered ' + answer; });
  </script></body></html>)";
inline constexpr char kSecondPageScript[] = "b2 first script";

// The floods: each task does a burst and queues the next at once, for as long as the page
// lives.
inline constexpr char kConsoleFloodPage[] = R"(<!DOCTYPE html><html><body><script>
  const line = 'x'.repeat(32768);
  let n = 0;
  const burst = () => {
    for (let i = 0; i < 200; ++i) console.log(line + (n++));
    for (let i = 0; i < 200; ++i) console.log('short ' + (n++));
    setTimeout(burst, 0);
  };
  setTimeout(burst, 0);
</script></body></html>)";
inline constexpr char kCallFloodPage[] = R"(<!DOCTYPE html><html><body><script>
  const argument = 'y'.repeat(4096);
  const burst = () => {
    for (let i = 0; i < 500; ++i) scene.flood(argument, () => {});
    setTimeout(burst, 0);
  };
  setTimeout(burst, 0);
</script></body></html>)";
// Calls the host's function with a callback, more times than a window keeps callbacks for,
// at half the calls a second a window may make; each callback reports its call.
inline constexpr char kManyCallbacksPage[] = R"(<!DOCTYPE html><html><body><script>
  const total = 4096 + 100;
  let n = 0;
  const burst = () => {
    for (let i = 0; i < 50 && n < total; ++i) {
      const k = ++n;
      scene.flood('c' + k, () => console.log('answered ' + k));
    }
    if (n < total) setTimeout(burst, 100); else console.log('all called');
  };
  burst();
</script></body></html>)";
inline constexpr char kOpenFloodPage[] = R"(<!DOCTYPE html><html><body><script>
  let n = 0;
  const burst = () => {
    for (let i = 0; i < 50; ++i) window.open(location.origin + '/landing?' + (n++));
    setTimeout(burst, 0);
  };
  setTimeout(burst, 0);
</script></body></html>)";
// Windows without an address, each sent to a page of the server at once.
inline constexpr char kBlankOpenFloodPage[] = R"(<!DOCTYPE html><html><body><script>
  let n = 0;
  const burst = () => {
    for (let i = 0; i < 50; ++i) {
      const w = window.open('');
      try { if (w) w.location.href = location.origin + '/landing?' + (n++); } catch (e) {}
    }
    setTimeout(burst, 0);
  };
  setTimeout(burst, 0);
</script></body></html>)";
inline constexpr char kIdlePage[] = "<!DOCTYPE html><p>idle</p>";

using kova::test_support::ResidentKiB;

inline uint64_t NowMs() { return kova::GetMonotonicTimeNs() / 1000000; }

class FloodPair {
  RuntimeDirectory runtime_;  // first: in place before the process starts, gone after it

 public:
  static constexpr uint32_t kWait = 30000;  // the machine can be heavily loaded

  // Starts the process (`program`), sets it up, opens A and B (320 x 240) and publishes
  // scene.flood for A and scene.echo for B. False with `error` on a failed step.
  bool Start(const std::string& program, std::string* error) {
    namespace browser = kova::scene::browser;
    using kova::scene::browser::BrowserMessageId;
    cert_ = MakePagesCert();
    server_ = std::make_unique<HttpsPageServer>(
        cert_, std::map<std::string, std::string>{{"/b", kAnimatingPage},
                                                  {"/b2", kSecondPage},
                                                  {"/console", kConsoleFloodPage},
                                                  {"/calls", kCallFloodPage},
                                                  {"/idle", kIdlePage},
                                                  {"/callbacks", kManyCallbacksPage},
                                                  {"/open", kOpenFloodPage},
                                                  {"/open-blank", kBlankOpenFloodPage},
                                                  {"/landing", "<p>x</p>"}});
    if (server_->port() <= 0) return Fail(error, "no server");
    SessionOptions options;
    options.program = program;
    if (!StartForHttpsPages(session, options, cert_, error, [&] { SetHandlers(); })) return false;
    a = session.WaitForWindow(session.SendCreateWindow(320, 240), kWait);
    b = session.WaitForWindow(session.SendCreateWindow(320, 240), kWait);
    if (a == 0 || b == 0) return Fail(error, "no windows");
    for (const auto& [window, name] : {std::pair{a, "flood"}, std::pair{b, "echo"}}) {
      browser::RegisterJavaScriptFunction m;
      m.set_name(name);
      m.set_window_id(window);
      session.Send(static_cast<uint32_t>(BrowserMessageId::RegisterJavaScriptFunction), m);
    }
    pid = static_cast<int>(session.process()->pid());
    return true;
  }

 private:
  // A's reports are counted, B's console lines and bridge calls kept.
  void SetHandlers() {
    namespace browser = kova::scene::browser;
    using kova::scene::browser::BrowserMessageId;
    session.OnMessage<browser::ReceivedMessage>(
        BrowserMessageId::ReceivedMessage, [this](const browser::ReceivedMessage& m) {
          if (m.window_id() == a) {
            ++fromA[static_cast<uint32_t>(BrowserMessageId::ReceivedMessage)];
            if (m.kind() == browser::Console && m.text().size() <= kKeptText) {
              aConsole.push_back(m.text());
            }
          } else if (m.kind() == browser::Console) {
            bConsole.push_back(m.text());
          }
        });
    session.OnMessage<browser::CallJavaScriptFunction>(
        BrowserMessageId::CallJavaScriptFunction, [this](const browser::CallJavaScriptFunction& m) {
          if (m.window_id() == a) {
            ++fromA[static_cast<uint32_t>(BrowserMessageId::CallJavaScriptFunction)];
            if (m.argument().size() <= kKeptText) aCalls[m.argument()] = m.callback_id();
          } else if (m.name() == "echo") {
            bCalls.push_back(m.callback_id());
          }
        });
    session.OnMessage<browser::ExternalLink>(
        BrowserMessageId::ExternalLink, [this](const browser::ExternalLink& m) {
          if (m.window_id() == a) {
            ++fromA[static_cast<uint32_t>(BrowserMessageId::ExternalLink)];
          }
        });
  }

 public:
  std::string Url(const std::string& path) const { return server_->Url(path); }
  bool Load(uint32_t window, const std::string& path) {
    const size_t from = session.events().size();
    session.Navigate(window, Url(path));
    const int at = session.WaitForLoad(window, from, kWait, Url(path));
    return at >= 0 && session.events()[at].a == kova::scene::browser::Finished;
  }
  // Loads `path` into A.
  bool StartFlood(const std::string& path) { return Load(a, path); }
  void Sample() { peakKiB = std::max(peakKiB, ResidentKiB(pid)); }
  // B's paints during `ms` while the host pumps (the memory is sampled meanwhile).
  size_t BPaintsDuring(uint64_t ms) {
    const size_t from = session.events().size();
    const uint64_t end = NowMs() + ms;
    session.Pump([&] {
      Sample();
      return NowMs() >= end;
    }, static_cast<uint32_t>(ms + kWait));
    return static_cast<size_t>(std::count_if(
        session.events().begin() + static_cast<std::ptrdiff_t>(from), session.events().end(),
        [&](const Event& e) { return e.messageId == BrowserSession::kBufferUpdated && e.windowId == b; }));
  }
  // Pumps (sampling) until `until` holds, at most boundMs plus the general wait; answers the
  // time it took, or UINT64_MAX.
  uint64_t TimeUntil(const std::function<bool()>& until, uint64_t boundMs) {
    const uint64_t start = NowMs();
    const bool met = session.Pump([&] {
      Sample();
      return until();
    }, static_cast<uint32_t>(boundMs + kWait));
    return met ? NowMs() - start : UINT64_MAX;
  }
  // Navigates B to its second page; answers the times to its first script's console line and
  // to its bridge call reaching the host (UINT64_MAX: never within the wait).
  std::pair<uint64_t, uint64_t> NavigateBAndTime(uint64_t boundMs) {
    bConsole.clear();
    bCalls.clear();
    const uint64_t start = NowMs();
    session.Navigate(b, Url("/b2"));
    const uint64_t script = TimeUntil([&] {
      return std::find(bConsole.begin(), bConsole.end(), kSecondPageScript) != bConsole.end();
    }, boundMs);
    const uint64_t call = TimeUntil([&] { return !bCalls.empty(); }, boundMs);
    return {script, call == UINT64_MAX ? call : NowMs() - start};
  }
  // Answers B's first call and answers how long the answer took to show in its title.
  uint64_t AnswerBAndTime(uint64_t boundMs) {
    if (bCalls.empty()) return UINT64_MAX;
    const size_t from = session.events().size();
    session.browser()->SendJavaScriptFunctionResult(b, bCalls.front(), "ok", false);
    return TimeUntil([&] {
      for (size_t i = from; i < session.events().size(); ++i) {
        const Event& e = session.events()[i];
        if (e.windowId == b && e.text == "TitleChange answered ok") return true;
      }
      return false;
    }, boundMs);
  }

  BrowserSession session;
  uint32_t a = 0, b = 0;
  int pid = 0;
  int64_t peakKiB = -1;
  std::map<uint32_t, uint64_t> fromA;  // message id -> A's reports of it
  // A's short console lines, and the callback id of each of its calls with a short argument.
  static constexpr size_t kKeptText = 64;
  std::vector<std::string> aConsole;
  std::map<std::string, uint32_t> aCalls;
  std::vector<std::string> bConsole;
  std::vector<uint32_t> bCalls;

 private:
  static bool Fail(std::string* error, const char* what) {
    if (error) *error = what;
    return false;
  }

  kova::engine::testing_certs::KeyAndCert cert_;
  std::unique_ptr<HttpsPageServer> server_;
};

}  // namespace kova::browser_test
