// Window B beside a hostile window A against B beside an idle A, in one session.
// Run: build/bench/hostile_isolation_bench (each case runs once; its figures are counters).
//
// One browser process, two 480×320 windows, pages over HTTPS under a whitelisted name (as a
// host's own pages are: every load publishes the bridge's functions to every page). B animates
// every frame and has a host function; A first shows an idle page, then the case's hostile
// page. For each phase B's frames are counted over 3 s, then B navigates to a small page that
// calls the host function: the time to its first script, to its load's end and to the call's
// answer in the page is taken.
//
// Counters:
//   fps_idle, fps_hostile, fps_ratio            B's frames per second, and hostile / idle
//   first_script_ms_idle, first_script_ms_hostile, first_script_ratio
//   load_ms_idle, load_ms_hostile, load_ratio   navigation to the load's end
//   answer_ms_idle, answer_ms_hostile, answer_ratio   navigation to the host call's answer
//   a_closed                                    1 when A was closed as hung by the end
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "base/clock.h"
#include "proto/browser/browser_protocol.h"
#include "tests/browser_session.h"
#include "tests/support/https_pages.h"

namespace {

using kova::browser_test::BrowserSession;
using kova::browser_test::Event;
using kova::browser_test::RuntimeDirectory;
using kova::browser_test::SessionOptions;
using kova::browser_test::HttpsPageServer;
using kova::browser_test::MakePagesCert;
using kova::browser_test::StartForHttpsPages;
using kova::engine::testing_certs::KeyAndCert;
namespace browser = kova::scene::browser;
using browser::BrowserMessageId;

constexpr uint32_t kWait = 20000;

std::string HugeDocument() {
  std::string html = "<!DOCTYPE html><html><head><style>.odd i { color: red }</style></head><body>";
  for (int i = 0; i < 1000000; ++i) html += "<i>.</i>";
  html += "<script>setInterval(function () { document.body.classList.toggle('odd'); }, 100);"
          "</script></body></html>";
  return html;
}

std::map<std::string, std::string> Pages() {
  return {
      {"/animated",
       "<!DOCTYPE html><html><body style=margin:0><div id=b style=width:200px;height:200px></div>"
       "<script>var n=0;function s(){n++;document.getElementById('b').style.background="
       "'rgb('+(n*7%256)+','+(n*13%256)+',90)';requestAnimationFrame(s);}"
       "requestAnimationFrame(s);</script></body></html>"},
      {"/idle", "<!DOCTYPE html><html><body>idle</body></html>"},
      {"/spin",
       "<!DOCTYPE html><html><body><script>addEventListener('load',function(){"
       "setTimeout(function(){for(;;){}},50);});</script></body></html>"},
      {"/huge", HugeDocument()},
      {"/next",
       "<!DOCTYPE html><html><head><script>console.log('first-script')</script></head>"
       "<body><script>addEventListener('load',function(){scene.ask('ping',function(v){"
       "console.log('answered:'+v);});});</script></body></html>"},
  };
}

struct Phase {
  double fps = 0;
  double firstScriptMs = 0;
  double loadMs = 0;
  double answerMs = 0;
};

// B's frame rate now, then its next page's first script, load end and answered host call.
bool Measure(BrowserSession& session, const HttpsPageServer& server, uint32_t b, Phase* phase) {
  size_t from = session.events().size();
  const uint64_t t0 = kova::GetMonotonicTimeNs();
  session.Pump([] { return false; }, 3000);
  const double seconds = (kova::GetMonotonicTimeNs() - t0) / 1e9;
  size_t frames = 0;
  for (size_t i = from; i < session.events().size(); ++i) {
    const Event& e = session.events()[i];
    frames += e.messageId == BrowserSession::kBufferUpdated && e.windowId == b;
  }
  phase->fps = frames / seconds;
  from = session.events().size();
  const uint64_t n0 = kova::GetMonotonicTimeNs();
  session.Navigate(b, server.Url("/next"));
  const int script = session.WaitForEvent(
      from, [&](const Event& e) { return e.windowId == b && e.text.rfind("Console first-script", 0) == 0; },
      kWait);
  phase->firstScriptMs = (kova::GetMonotonicTimeNs() - n0) / 1e6;
  const int loaded = session.WaitForLoad(b, from, kWait, server.Url("/next"));
  phase->loadMs = (kova::GetMonotonicTimeNs() - n0) / 1e6;
  const int answered = session.WaitForEvent(
      from, [&](const Event& e) { return e.windowId == b && e.text.rfind("Console answered:", 0) == 0; },
      kWait);
  phase->answerMs = (kova::GetMonotonicTimeNs() - n0) / 1e6;
  if (script < 0 || loaded < 0 || answered < 0) return false;
  from = session.events().size();
  session.Navigate(b, server.Url("/animated"));
  return session.WaitForLoad(b, from, kWait, server.Url("/animated")) >= 0;
}

void BM_WindowBBesideA(benchmark::State& state, const char* hostile) {
  for (auto _ : state) {
    RuntimeDirectory runtime;
    KeyAndCert cert = MakePagesCert();
    HttpsPageServer server(cert, Pages());
    BrowserSession session;
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    std::string error;
    // The host answers every call of B's function at once.
    const auto answerCalls = [&session] {
      session.OnMessage<browser::CallJavaScriptFunction>(
          BrowserMessageId::CallJavaScriptFunction, [&session](const auto& call) {
            browser::JavaScriptFunctionResult result;
            result.set_callback_id(call.callback_id());
            result.set_window_id(call.window_id());
            result.set_result("pong");
            session.Send(static_cast<uint32_t>(BrowserMessageId::JavaScriptFunctionResult),
                         result);
          });
    };
    if (!StartForHttpsPages(session, options, cert, &error, answerCalls)) {
      return state.SkipWithError(error.c_str());
    }
    const uint32_t a = session.WaitForWindow(session.SendCreateWindow(480, 320), kWait);
    const uint32_t b = session.WaitForWindow(session.SendCreateWindow(480, 320), kWait);
    if (a == 0 || b == 0) return state.SkipWithError("no windows");
    browser::RegisterJavaScriptFunction ask;
    ask.set_name("ask");
    ask.set_window_id(b);
    session.Send(static_cast<uint32_t>(BrowserMessageId::RegisterJavaScriptFunction), ask);
    size_t from = session.events().size();
    session.Navigate(a, server.Url("/idle"));
    session.Navigate(b, server.Url("/animated"));
    if (session.WaitForLoad(b, from, kWait, server.Url("/animated")) < 0) {
      return state.SkipWithError("B did not load");
    }
    Phase idle, bad;
    if (!Measure(session, server, b, &idle)) return state.SkipWithError("idle phase failed");
    from = session.events().size();
    session.Navigate(a, server.Url(hostile));
    session.Pump([] { return false; }, 1000);
    if (!Measure(session, server, b, &bad)) return state.SkipWithError("hostile phase failed");
    bool closed = false;
    for (size_t i = from; i < session.events().size(); ++i) {
      const Event& e = session.events()[i];
      closed = closed || (e.messageId == BrowserSession::kWindowDestroyed && e.windowId == a);
    }
    state.counters["fps_idle"] = idle.fps;
    state.counters["fps_hostile"] = bad.fps;
    state.counters["fps_ratio"] = idle.fps > 0 ? bad.fps / idle.fps : 0;
    state.counters["first_script_ms_idle"] = idle.firstScriptMs;
    state.counters["first_script_ms_hostile"] = bad.firstScriptMs;
    state.counters["first_script_ratio"] = bad.firstScriptMs / idle.firstScriptMs;
    state.counters["load_ms_idle"] = idle.loadMs;
    state.counters["load_ms_hostile"] = bad.loadMs;
    state.counters["load_ratio"] = bad.loadMs / idle.loadMs;
    state.counters["answer_ms_idle"] = idle.answerMs;
    state.counters["answer_ms_hostile"] = bad.answerMs;
    state.counters["answer_ratio"] = bad.answerMs / idle.answerMs;
    state.counters["a_closed"] = closed ? 1 : 0;
  }
}

constexpr auto kMs = benchmark::kMillisecond;
BENCHMARK_CAPTURE(BM_WindowBBesideA, script_never_yields, "/spin")->Iterations(1)->Unit(kMs);
BENCHMARK_CAPTURE(BM_WindowBBesideA, million_nodes, "/huge")->Iterations(1)->Unit(kMs);

}  // namespace

BENCHMARK_MAIN();
