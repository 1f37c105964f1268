// Page-context figures against the real Chromium (run: build/bench/engine_v8_bench).
//
//   BM_ProtocolEvaluate    one bare Runtime.evaluate("0") on the page's session: the engine's own
//                          round trip (baseline of the two below)
//   BM_HostToPageCall      one ExecuteFunction of an empty page function: one protocol round
//                          trip, the floor of every page operation (baseline)
//   BM_PageHostPageRoundTrip  a page calls a host-made function with a callback; Execute calls
//                          the callback at once, which calls the host again (ping-pong);
//                          ms_per_round_trip = page->host->page
//   BM_ScriptHoldCost      median load time of a page with 100 inline scripts with a
//                          render-process handler (the document held once, before its first
//                          script, until its context is prepared) and without one (no hold);
//                          ms_per_script = the difference / 100
// One local HTTP server (127.0.0.1, port 0); each benchmark starts its own engine.
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "bench/engine_bench_support.h"
#include "engine/cef_app.h"
#include "engine/cef_client.h"
#include "engine/cef_v8.h"
#include "engine/devtools/browser/browser_impl.h"
#include "engine/devtools/browser/engine.h"

namespace {

// Callers read false as `done` not having become true within `timeout_ms`.
bool Pump(const std::function<bool()>& done, int timeout_ms) {
  return kova::bench::PumpEngine(done, timeout_ms, 0);
}

// Runs work on the renderer thread of the context's browser (each browser has its own).
bool OnRenderer(const CefRefPtr<CefV8Context>& context, std::function<void()> work) {
  // The flag is shared by the task and this function, so it still exists if the task runs after
  // the 10 s wait has ended.
  auto done = std::make_shared<std::atomic<bool>>(false);
  context->GetTaskRunner()->PostTask(CefCreateClosureTask([work, done] {
    work();
    *done = true;
  }));
  return Pump([&] { return done->load(); }, 10000);
}

// Acts as its own load handler, so one object both configures the browser and reports finished
// loads.
class Client : public CefClient, public CefLoadHandler {
 public:
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) override { ++loads; }
  // Never reset: Open waits for it to pass zero, so it needs a fresh Client, while MedianLoadMs
  // compares it with a count taken before the load.
  std::atomic<int> loads{0};
  IMPLEMENT_REFCOUNTING(Client);
};

// Publishes bridge.ping in every context; Execute answers each call by calling its callback
// until `remaining` reaches zero.
class App : public CefApp, public CefRenderProcessHandler, public CefV8Handler {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
  // Installs the bridge object first and then puts `ping` on the object read back from the global.
  // A later context replaces `last`, so Last() gives the most recent one.
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context) override {
    CefRefPtr<CefV8Value> global = context->GetGlobal();
    if (!global) return;
    global->SetValue("bridge", CefV8Value::CreateObject(nullptr), V8_PROPERTY_ATTRIBUTE_DONTENUM);
    CefRefPtr<CefV8Value> bridge = global->GetValue("bridge");
    if (bridge) bridge->SetValue("ping", CefV8Value::CreateFunction("ping", this), V8_PROPERTY_ATTRIBUTE_DONTENUM);
    std::lock_guard lock(mutex);
    last = context;
  }
  // Returns false, for a call it doesn't handle, unless the first argument is a function. The
  // return value is left unset, so the page gets nothing useful from `ping` itself.
  bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>&, CefString&) override {
    if (arguments.empty() || !arguments[0]->IsFunction()) return false;
    // fetch_sub gives the value before the subtraction. With `remaining` at 200, calls 1 to 199
    // see 200 down to 2 and call back; call 200 sees 1, sets `finished` and ends the chain.
    if (remaining.fetch_sub(1) > 1) {
      arguments[0]->ExecuteFunctionWithContext(CefV8Context::GetCurrentContext(), nullptr,
                                               {CefV8Value::CreateString("pong")});
    } else {
      finished = true;
    }
    return true;
  }
  CefRefPtr<CefV8Context> Last() {
    std::lock_guard lock(mutex);
    return last;
  }
  std::mutex mutex;
  CefRefPtr<CefV8Context> last;  // guarded by mutex
  std::atomic<int> remaining{0};
  std::atomic<bool> finished{false};
  IMPLEMENT_REFCOUNTING(App);
};

struct Server {
  kova::bench::LoopbackServer http;
  // Bound to a member of `http`, so `http` has to stay declared above it.
  httplib::Server& server = http.server;
  Server() {
    // `go` passes `f` to the host and `f` passes itself again, so the page never stops on its own;
    // the exchange ends when Execute leaves the callback uncalled. `noop` is the target of
    // BM_HostToPageCall.
    server.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<html><body><script>window.noop = function () {};"
          "window.go = function () { bridge.ping(function f() { bridge.ping(f); }); };"
          "</script></body></html>",
          "text/html");
    });
    server.Get("/scripts", [](const httplib::Request&, httplib::Response& response) {
      std::string page = "<html><body><script>var n = 0;</script>";
      for (int i = 0; i < 100; ++i) page += "<script>n++;</script>";
      response.set_content(page + "</body></html>", "text/html");
    });
    http.Start();
  }
  std::string Url(const char* path) { return http.Url(path); }
};

// Built on first use and kept until the process exits, so the server outlives the engines that the
// benchmarks start and shut down.
Server& TheServer() {
  static Server server;
  return server;
}

// Returns null when the browser can't be created. Otherwise it waits up to 10 s for the first
// load, and a timeout there doesn't change the result.
CefRefPtr<CefBrowser> Open(Client* client, const std::string& url) {
  CefWindowInfo info;
  info.SetAsWindowless(0, false);
  auto browser = CefBrowserHost::CreateBrowserSync(info, client, url, CefBrowserSettings(), nullptr);
  if (browser) Pump([&] { return client->loads > 0; }, 10000);
  return browser;
}

void BM_ProtocolEvaluate(benchmark::State& state) {
  CefRefPtr<Client> client = new Client();
  CefRefPtr<CefBrowser> browser;
  if (!CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr) ||
      !(browser = Open(client.get(), TheServer().Url("/ping")))) {
    state.SkipWithError("engine or page did not start");
    CefShutdown();
    return;
  }
  // The session id is read from the engine's own browser class, because the call below goes
  // straight to the connection and has to name the page's session.
  auto* impl = dynamic_cast<kova::engine::BrowserImpl*>(browser.get());
  auto connection = kova::engine::Engine::Get().Connection();
  double total_ms = 0;
  for (auto _ : state) {
    const uint64_t start = kova::GetMonotonicTimeNs();
    // Timed in batches of 100, so the library's time is per batch; `ms_per_call` divides by
    // iterations * 100, which is 1000 calls for the registered 10 iterations.
    for (int i = 0; i < 100; ++i) {
      connection->SendSync("Runtime.evaluate", "{\"expression\":\"0\"}", impl->session_id(), 5000);
    }
    total_ms += (kova::GetMonotonicTimeNs() - start) / 1e6;
  }
  state.counters["ms_per_call"] = total_ms / (static_cast<double>(state.iterations()) * 100);
  // The browser and connection references are dropped before the engine they belong to shuts down.
  browser = nullptr;
  connection.reset();
  CefShutdown();
}

void BM_HostToPageCall(benchmark::State& state) {
  CefRefPtr<App> app = new App();
  CefRefPtr<Client> client = new Client();
  if (!CefInitialize(CefMainArgs(), CefSettings(), app.get(), nullptr) ||
      !Open(client.get(), TheServer().Url("/ping")) || !app->Last()) {
    state.SkipWithError("engine or page did not start");
    CefShutdown();
    return;
  }
  CefRefPtr<CefV8Context> context = app->Last();
  CefRefPtr<CefV8Value> noop;
  // V8 values belong to the renderer thread, so `noop` is looked up there and later called there
  // too.
  OnRenderer(context, [&] { noop = context->GetGlobal()->GetValue("noop"); });
  double total_ms = 0;
  for (auto _ : state) {
    const uint64_t start = kova::GetMonotonicTimeNs();
    OnRenderer(context, [&] {
      // The 100 calls run inside one posted task, so the cost of posting and waiting is spread
      // over them rather than paid per call.
      for (int i = 0; i < 100; ++i) noop->ExecuteFunctionWithContext(context, nullptr, {});
    });
    total_ms += (kova::GetMonotonicTimeNs() - start) / 1e6;
  }
  state.counters["ms_per_call"] = total_ms / (static_cast<double>(state.iterations()) * 100);
  noop = nullptr;
  context = nullptr;
  CefShutdown();
}

void BM_PageHostPageRoundTrip(benchmark::State& state) {
  CefRefPtr<App> app = new App();
  CefRefPtr<Client> client = new Client();
  if (!CefInitialize(CefMainArgs(), CefSettings(), app.get(), nullptr) ||
      !Open(client.get(), TheServer().Url("/ping")) || !app->Last()) {
    state.SkipWithError("engine or page did not start");
    CefShutdown();
    return;
  }
  CefRefPtr<CefV8Context> context = app->Last();
  constexpr int kTrips = 200;
  double total_ms = 0;
  for (auto _ : state) {
    // Both are set before `go` is posted. A `finished` left true by the previous iteration would
    // end the wait below at once.
    app->finished = false;
    app->remaining = kTrips;
    const uint64_t start = kova::GetMonotonicTimeNs();
    OnRenderer(context, [&] { context->GetGlobal()->GetValue("go")->ExecuteFunction(nullptr, {}); });
    if (!Pump([&] { return app->finished.load(); }, 30000)) {
      state.SkipWithError("round trips did not finish");
      break;
    }
    const double ms = (kova::GetMonotonicTimeNs() - start) / 1e6;
    total_ms += ms;
    // Manual time is in seconds, hence the division; the benchmark is registered with
    // UseManualTime.
    state.SetIterationTime(ms / 1000);
  }
  state.counters["ms_per_round_trip"] = total_ms / (static_cast<double>(state.iterations()) * kTrips);
  context = nullptr;
  CefShutdown();
}

// Runs a whole engine of its own and returns the median in milliseconds, or -1 if it doesn't start
// or no load finishes. `hold` only decides whether an App, and with it a render-process handler,
// is passed in. The load made by Open is not timed.
double MedianLoadMs(bool hold) {
  CefRefPtr<App> app = new App();
  CefRefPtr<Client> client = new Client();
  if (!CefInitialize(CefMainArgs(), CefSettings(), hold ? app.get() : nullptr, nullptr)) return -1;
  auto browser = Open(client.get(), TheServer().Url("/scripts"));
  std::vector<double> times;
  for (int i = 0; browser && i < 15; ++i) {
    const int before = client->loads;
    const uint64_t start = kova::GetMonotonicTimeNs();
    // The query makes each URL different (?0 to ?14), so a load can't be answered from a cached
    // copy of an earlier one.
    browser->GetMainFrame()->LoadURL(TheServer().Url("/scripts") + "?" + std::to_string(i));
    // A timeout ends the series but keeps the times already taken.
    if (!Pump([&] { return client->loads > before; }, 20000)) break;
    times.push_back((kova::GetMonotonicTimeNs() - start) / 1e6);
  }
  browser = nullptr;
  CefShutdown();
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  // With 15 times this is index 7, the middle one; with an even count it is the upper of the two
  // middle values, such as index 2 of 4.
  return times[times.size() / 2];
}

void BM_ScriptHoldCost(benchmark::State& state) {
  double held = 0, free = 0;
  for (auto _ : state) {
    held = MedianLoadMs(true);
    free = MedianLoadMs(false);
  }
  if (held < 0 || free < 0) {
    state.SkipWithError("loads did not finish");
    return;
  }
  state.counters["load_ms_held"] = held;
  state.counters["load_ms_free"] = free;
  // For example, 30 ms held and 20 ms free give 0.1 ms per script. Noise can make the difference
  // negative.
  state.counters["ms_per_script"] = (held - free) / 100;
}

// Fixed iteration counts keep the library from calling a function repeatedly to find a suitable
// count, which would start and stop an engine each time.
BENCHMARK(BM_ProtocolEvaluate)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostToPageCall)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageHostPageRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptHoldCost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
