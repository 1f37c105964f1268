// Per-request cost of request interception (run: build/bench/engine_network_bench).
//
// One engine and one local HTTP server (127.0.0.1, port 0). Each iteration loads a page with
// kImages uncacheable images and waits for its load event. Modes (the benchmark argument):
//   0 plain        the client has no request or cookie handler: nothing is paused
//   1 intercepted  a request handler with the default answers: every request is paused,
//                  goes through OnBeforeResourceLoad and GetResourceHandler, and is continued
//   2 cookies      as 1 plus a cookie handler, and the site has a cookie, so every request's
//                  Cookie header is checked against the store
//   3 handler      a resource handler serves every request (no network)
// Counter ms_per_request: wall time per request of the page (images and the document).
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "bench/engine_bench_support.h"
#include "engine/cef_app.h"
#include "engine/cef_client.h"
#include "engine/cef_cookie.h"
#include "engine/cef_stream.h"

namespace {

constexpr int kImages = 100;

bool Pump(const std::function<bool()>& done, int timeout_ms) {
  return kova::bench::PumpEngine(done, timeout_ms, 0);
}

class Served : public CefResourceHandler {
 public:
  explicit Served(std::string body) : body_(std::move(body)) {}
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override {
    callback->Continue();
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString&) override {
    response->SetStatus(200);
    response->SetMimeType(body_.size() > 64 ? "text/html" : "image/gif");
    length = static_cast<int64_t>(body_.size());
  }
  bool ReadResponse(void* data, int size, int& read, CefRefPtr<CefCallback>) override {
    read = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), body_.size() - offset_));
    std::memcpy(data, body_.data() + offset_, static_cast<size_t>(read));
    offset_ += static_cast<size_t>(read);
    return read > 0;
  }
  void Cancel() override {}

 private:
  std::string body_;
  size_t offset_ = 0;
  IMPLEMENT_REFCOUNTING(Served);
};

std::string PageHtml(int iteration) {
  std::string html = "<html><body>";
  for (int i = 0; i < kImages; ++i) {
    html += "<img src='/img?" + std::to_string(iteration) + "-" + std::to_string(i) + "'>";
  }
  return html + "</body></html>";
}

const std::string kGif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);

class Client : public CefClient, public CefLoadHandler, public CefRenderHandler,
               public CefRequestHandler, public CefCookieHandler {
 public:
  explicit Client(int mode) : mode_(mode) {}
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return mode_ >= 1 ? this : nullptr; }
  CefRefPtr<CefCookieHandler> GetCookieHandler() override { return mode_ == 2 ? this : nullptr; }
  bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override {
    rect = CefRect(0, 0, 800, 600);
    return true;
  }
  void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const RectList&, const void*, int, int) override {}
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) override { ++loads; }
  void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_errorcode_t, const CefString&,
                   const CefString&) override {
    ++errors;
  }
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    if (mode_ != 3) return nullptr;
    const std::string url = request->GetURL().ToString();
    size_t page = url.find("/page?");
    if (page != std::string::npos) return new Served(PageHtml(std::atoi(url.c_str() + page + 6)));
    return new Served(kGif);
  }
  std::atomic<int> loads{0}, errors{0};

 private:
  int mode_;
  IMPLEMENT_REFCOUNTING(Client);
};

struct Environment {
  kova::bench::LoopbackServer http;
  httplib::Server& server = http.server;
  bool ok = false;
  Environment() {
    server.Get("/page", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(PageHtml(std::atoi(request.get_param_value("i").c_str())), "text/html");
    });
    server.Get("/img", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(kGif, "image/gif");
    });
    server.set_tcp_nodelay(true);  // no delayed-ACK stalls in the baseline
    ok = http.Start() && CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr);
    if (ok) {
      // The cookie mode's requests carry a cookie to check.
      CefCookie cookie;
      cookie.name = "session", cookie.value = "1";
      auto manager = CefCookieManager::GetGlobalManager(nullptr);
      std::atomic<bool> done{false};
      struct Done : CefSetCookieCallback {
        explicit Done(std::atomic<bool>* d) : flag(d) {}
        void OnComplete(bool) override { *flag = true; }
        std::atomic<bool>* flag;
        IMPLEMENT_REFCOUNTING(Done);
      };
      if (manager && manager->SetCookie(Url(""), cookie, new Done(&done))) Pump([&] { return done.load(); }, 5000);
    }
  }
  ~Environment() { CefShutdown(); }
  std::string Url(const std::string& path) { return http.Url(path); }
};

Environment& Env() {
  static Environment environment;
  return environment;
}

void PageLoad(benchmark::State& state) {
  if (!Env().ok) {
    state.SkipWithError("engine did not start");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  CefRefPtr<Client> client = new Client(mode);
  CefWindowInfo info;
  info.SetAsWindowless(0, false);
  auto browser = CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr);
  if (!browser) {
    state.SkipWithError("no browser");
    return;
  }
  static int iteration = 0;
  int64_t requests = 0;
  const uint64_t start = kova::GetMonotonicTimeNs();
  for (auto _ : state) {
    const int before = client->loads.load();
    browser->GetMainFrame()->LoadURL(Env().Url("/page?i=" + std::to_string(++iteration)));
    if (!Pump([&] { return client->loads.load() > before || client->errors.load() > 0; }, 30000) ||
        client->errors.load() > 0) {
      state.SkipWithError("page did not load");
      break;
    }
    requests += kImages + 1;
  }
  const double ms = static_cast<double>(kova::GetMonotonicTimeNs() - start) / 1e6;
  state.counters["ms_per_request"] = requests ? ms / static_cast<double>(requests) : 0;
  browser->GetHost()->CloseBrowser(true);
  Pump([&] { return !browser->GetMainFrame()->IsValid(); }, 5000);
}

BENCHMARK(PageLoad)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
