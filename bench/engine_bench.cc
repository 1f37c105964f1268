// End-to-end figures of the engine's paint path (run: build/bench/engine_bench).
//
// One engine and one local HTTP server (127.0.0.1, port 0) for the whole run; each benchmark
// opens its own 1280x720 browser. Counters:
//   paint_fps        OnPaint calls per second of wall time
//   screencast_fps   frames the engine sent in the same time (the raw rate; paints <= frames)
//   paint_per_frame  paint_fps / screencast_fps
//   cpu_ms_per_paint our process's CPU time (all threads) per OnPaint
//   dirty_per_changed bytes inside dirty rectangles / bytes that really changed
//   rects_per_paint  dirty rectangles handed to one OnPaint
#include <httplib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "base/clock.h"
#include "bench/engine_bench_support.h"
#include "engine/cef_app.h"
#include "engine/cef_client.h"
#include "engine/devtools/browser/browser_impl.h"
#include "engine/devtools/browser/engine.h"

namespace {

// CPU time is user plus system time summed over the threads of this process; RUSAGE_SELF leaves
// child processes out. Whole seconds and microseconds are added separately, so 2 s + 1 s with
// 300000 us + 200000 us gives 3.5. Only differences between two calls are used.
double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool Pump(const std::function<bool()>& done, int timeout_ms) {
  return kova::bench::PumpEngine(done, timeout_ms, 1);
}

// One object acts as client, render handler and load handler, so the getters hand out `this` and
// all references share one count. The benchmark keeps its own CefRefPtr, which lets it read the
// counters after the browser has closed.
class Client : public CefClient, public CefRenderHandler, public CefLoadHandler {
 public:
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  // This size is repeated in the dirty_share_of_frame divisor, and the probe pixel must lie inside
  // it, so change them together.
  bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override {
    rect = CefRect(0, 0, 1280, 720);
    return true;
  }
  // Nothing resets this flag, so a client can wait for one page load only.
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) override { loaded = true; }
  void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const RectList& dirty,
               const void* buffer, int w, int h) override {
    const auto* pixels = static_cast<const uint8_t*>(buffer);
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    // The first paint after measuring is switched on finds an empty shadow, and a resized one
    // finds the wrong size. Such a paint is not measured; it only becomes the picture the next one
    // is compared with.
    if (measure_changes && shadow.size() == bytes) {
      // Overlapping rectangles count twice here. The cast comes first so that the product is
      // computed in 64 bits.
      for (const CefRect& r : dirty) dirty_bytes += static_cast<uint64_t>(r.width) * r.height * 4;
      dirty_rects += dirty.size();
      ++measured_paints;
      const uint32_t* now = reinterpret_cast<const uint32_t*>(pixels);
      const uint32_t* before = reinterpret_cast<const uint32_t*>(shadow.data());
      // A pixel counts as 4 changed bytes if any of its channels differs. The whole frame is
      // scanned, so changes outside the dirty rectangles count too.
      for (size_t i = 0; i < bytes / 4; ++i) changed_bytes += (now[i] != before[i]) * 4;
    }
    if (measure_changes) shadow.assign(pixels, pixels + bytes);
    // Pixels are 4 bytes with red third. With the default probe and a width of 1280 the index is
    // (360 * 1280 + 640) * 4 + 2 = 1845762.
    last_pixel = pixels[(static_cast<size_t>(probe_y) * w + probe_x) * 4 + 2];  // red channel
    ++paints;
  }
  uint64_t paints = 0, dirty_bytes = 0, changed_bytes = 0, dirty_rects = 0, measured_paints = 0;
  bool measure_changes = false, loaded = false;
  // The probe is the centre of the box on /static, which spans x 600 to 679 and y 330 to 389.
  // Moving either one breaks the wait in BM_DomChangeToPaint.
  int probe_x = 640, probe_y = 360;
  uint8_t last_pixel = 0;
  std::vector<uint8_t> shadow;
  IMPLEMENT_REFCOUNTING(Client);
};

struct Environment {
  kova::bench::LoopbackServer http;
  // This reference is bound to a member of `http`, so `http` has to be declared first.
  httplib::Server& server = http.server;
  bool ok = false;
  Environment() {
    server.Get("/animated", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<html><style>body{margin:0;background:#fff;font:20px sans-serif}"
          "#m{position:absolute;left:600px;top:300px;width:60px;height:60px;background:#08f;"
          "animation:s 1s linear infinite}@keyframes s{to{transform:rotate(360deg)}}</style>"
          "<body><p>Some static text around a small animation.</p><div id=m></div></body></html>",
          "text/html");
    });
    server.Get("/static", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<html><style>body{margin:0;background:#fff}#b{position:absolute;left:600px;"
          "top:330px;width:80px;height:60px;background:#000}</style><body><div id=b></div>",
          "text/html");
    });
    CefSettings settings;
    // The handlers are registered before the server starts listening, and the engine is not
    // initialised if no port could be bound.
    ok = http.Start() && CefInitialize(CefMainArgs(), settings, nullptr, nullptr);
  }
  // The destructor body runs before members are destroyed, so the engine shuts down while the page
  // server is still up.
  ~Environment() { CefShutdown(); }
  std::string Url(const char* path) { return http.Url(path); }
};

// Built on the first call, from inside a benchmark, and destroyed after main returns. Listing the
// benchmarks therefore starts no engine.
Environment& Env() {
  static Environment environment;
  return environment;
}

// Null means that no browser was created. If the page is not loaded and painted within 10 seconds,
// the browser is returned all the same.
CefRefPtr<CefBrowser> Open(Client* client, const char* path) {
  CefWindowInfo info;
  info.SetAsWindowless(0, false);
  auto browser = CefBrowserHost::CreateBrowserSync(info, client, Env().Url(path), CefBrowserSettings(), nullptr);
  if (browser) Pump([&] { return client->loaded && client->paints > 0; }, 10000);
  return browser;
}

// Closing finishes through the UI queue, so this pumps until the main frame turns invalid, for at
// most 5 seconds. That keeps one benchmark's browser from running into the next.
void Close(CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  browser->GetHost()->CloseBrowser(true);
  Pump([&] { return !browser->GetMainFrame()->IsValid(); }, 5000);
}

// Paint rate, CPU per paint and dirty/changed bytes over one-second windows of a page.
void PaintRun(benchmark::State& state, const char* path, bool measure_changes) {
  if (!Env().ok) {
    state.SkipWithError("engine did not start");
    return;
  }
  CefRefPtr<Client> client = new Client();
  auto browser = Open(client, path);
  if (!browser) {
    state.SkipWithError("no browser");
    return;
  }
  Pump([] { return false; }, 300);  // let the first frames settle
  // Comparing whole frames costs the client more than the engine spends: CPU figures come from
  // runs without it.
  client->measure_changes = measure_changes;
  auto& engine = kova::engine::Engine::Get();
  // The engine outlives each benchmark and its totals cover the whole run, so starting values are
  // taken here and subtracted below.
  const uint64_t decoded0 = engine.paint().frames_decoded(), decode_ns0 = engine.paint().decode_ns();
  const uint64_t base64_ns0 = engine.paint().base64_ns(), png_ns0 = engine.paint().png_ns();
  uint64_t paints = 0, frames = 0;
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    const uint64_t paints0 = client->paints, frames0 = engine.screencast_frames();
    const double cpu0 = CpuSeconds();
    const uint64_t t0 = kova::GetMonotonicTimeNs();
    // The predicate never holds, so this pumps for the full second. The real length is measured
    // around it, because the last pass can overrun the deadline.
    Pump([] { return false; }, 1000);
    seconds += (kova::GetMonotonicTimeNs() - t0) / 1e9;
    cpu += CpuSeconds() - cpu0;
    paints += client->paints - paints0;
    frames += engine.screencast_frames() - frames0;
  }
  state.counters["paint_fps"] = paints / seconds;
  state.counters["screencast_fps"] = frames / seconds;
  state.counters["paint_per_frame"] = frames ? static_cast<double>(paints) / frames : 0;
  const uint64_t decoded = engine.paint().frames_decoded() - decoded0;
  state.counters["decode_diff_ms_per_frame"] =
      decoded ? (engine.paint().decode_ns() - decode_ns0) / 1e6 / decoded : 0;
  state.counters["base64_ms_per_frame"] =
      decoded ? (engine.paint().base64_ns() - base64_ns0) / 1e6 / decoded : 0;
  state.counters["png_ms_per_frame"] = decoded ? (engine.paint().png_ns() - png_ns0) / 1e6 / decoded : 0;
  state.counters["cpu_ms_per_paint"] = paints ? cpu * 1000 / paints : 0;
  state.counters["cpu_ms_per_second"] = cpu * 1000 / seconds;
  // 1 means the dirty rectangles cover just what changed; 14400 dirty bytes for 7200 changed ones
  // give 2. Without measure_changes both sums stay 0, and so does the counter.
  state.counters["dirty_per_changed"] =
      client->changed_bytes ? static_cast<double>(client->dirty_bytes) / client->changed_bytes : 0;
  state.counters["rects_per_paint"] =
      client->measured_paints ? static_cast<double>(client->dirty_rects) / client->measured_paints : 0;
  state.counters["dirty_share_of_frame"] =
      paints ? static_cast<double>(client->dirty_bytes) / (paints * 1280.0 * 720 * 4) : 0;
  Close(browser);
}

void BM_PaintAnimated1280x720(benchmark::State& state) { PaintRun(state, "/animated", false); }
void BM_PaintStatic1280x720(benchmark::State& state) { PaintRun(state, "/static", false); }
void BM_DirtyVsChangedBytes(benchmark::State& state) { PaintRun(state, "/animated", true); }

// From a DOM change sent over the pipe to the OnPaint that shows it.
void BM_DomChangeToPaint(benchmark::State& state) {
  if (!Env().ok) {
    state.SkipWithError("engine did not start");
    return;
  }
  CefRefPtr<Client> client = new Client();
  auto browser = Open(client, "/static");
  if (!browser) {
    state.SkipWithError("no browser");
    return;
  }
  bool red = false;
  auto& engine = kova::engine::Engine::Get();
  double arrival_total = 0, paint_total = 0;
  int64_t samples = 0;
  for (auto _ : state) {
    // The box starts black, so the first round waits for red 0xFF and the next for 0x00. Without
    // the alternation the old pixel would satisfy the wait at once.
    red = !red;
    const uint8_t want = red ? 0xFF : 0x00;
    const uint64_t frames0 = engine.screencast_frames();
    uint64_t arrival = 0;
    const uint64_t t0 = kova::GetMonotonicTimeNs();
    browser->GetMainFrame()->ExecuteJavaScript(
        std::string("document.getElementById('b').style.background='") + (red ? "#f00" : "#000") + "'",
        "", 0);
    // The frame's arrival on the pipe is sampled in the same loop (1 ms resolution).
    if (!Pump([&] {
          // The first frame counted after the script call is taken as the arrival. It is sampled
          // before the pixel test, so a frame that arrives and is painted in one pass is still
          // recorded.
          if (!arrival && engine.screencast_frames() != frames0) arrival = kova::GetMonotonicTimeNs();
          return client->last_pixel == want;
        }, 5000)) {
      state.SkipWithError("no paint");
      break;
    }
    const uint64_t t1 = kova::GetMonotonicTimeNs();
    state.SetIterationTime((t1 - t0) / 1e9);
    // Rounds with no arrival seen are left out of both totals, so the two means cover the same
    // rounds and can be subtracted: 15 ms to paint less 12 ms to arrival leaves 3 ms.
    if (arrival) {
      arrival_total += (arrival - t0) / 1e6;
      paint_total += (t1 - t0) / 1e6;
      ++samples;
    }
  }
  if (samples) {
    state.counters["frame_arrival_ms"] = arrival_total / samples;
    state.counters["onpaint_ms"] = paint_total / samples;
    state.counters["ours_ms"] = (paint_total - arrival_total) / samples;
  }
  Close(browser);
}

// Each iteration is a one-second window, so the count is fixed here and the counters, not the
// iteration time, are the result.
BENCHMARK(BM_PaintAnimated1280x720)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintStatic1280x720)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtyVsChangedBytes)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomChangeToPaint)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
