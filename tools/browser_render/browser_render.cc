// browser_render: renders one page through the whole system. A reference scene host starts the
// browser process, pairs with it, sets up a 1280x720 scene, initialises the engine, opens a
// window on the page, waits for the load and for the paints after it, saves what the window's
// shared buffer holds as a PNG and prints every event the process sent. Without a URL it serves
// a page of its own on loopback.
//
//   browser_render --source BROWSER_PROCESS [--out FILE.png] [--timeout SECONDS] [URL]
//
// Exit status: 0 success, 1 usage, 2 failure (the reason goes to standard error).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/clock.h"
#include "tests/browser_session.h"

namespace {

constexpr char kDemoPage[] = R"(<!DOCTYPE html>
<html><head><title>Browser source demo</title><style>
  html, body { margin: 0; width: 1280px; height: 720px; overflow: hidden;
               background: #10243a; color: #f4f4f4; font: 28px sans-serif; }
  h1 { position: absolute; left: 80px; top: 60px; margin: 0; font-size: 56px; }
  p { position: absolute; left: 80px; top: 150px; margin: 0; color: #9fc3e6; }
  #red { position: absolute; left: 80px; top: 260px; width: 300px; height: 300px;
         background: #e0302a; }
  #green { position: absolute; left: 490px; top: 260px; width: 300px; height: 300px;
           background: #2fb344; border-radius: 150px; }
  #blue { position: absolute; left: 900px; top: 260px; width: 300px; height: 300px;
          background: #2f6fe0; transform: rotate(12deg); }
  input { position: absolute; left: 80px; top: 610px; width: 1110px; height: 50px;
          font: 26px sans-serif; }
</style></head><body>
  <h1>Rendered off-screen</h1>
  <p>Chromium paints this page into the scene host's shared buffer.</p>
  <div id="red"></div><div id="green"></div><div id="blue"></div>
  <input value="a text field">
</body></html>)";

int Fail(const std::string& why) {
  std::fprintf(stderr, "browser_render: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  std::string out;
  std::string url;
  uint32_t timeoutMs = 30000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeoutMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10) * 1000);
    } else if (!arg.empty() && arg[0] != '-' && url.empty()) {
      url = arg;
    } else {
      std::fprintf(stderr,
                   "usage: browser_render --source BROWSER_PROCESS [--out FILE.png] "
                   "[--timeout SECONDS] [URL]\n");
      return 1;
    }
  }
  if (program.empty() || timeoutMs == 0) return Fail("--source is required");

  // A private runtime directory unless the caller chose one, so that no stale registry entry
  // of another run can pair with us.
  std::unique_ptr<kova::browser_test::RuntimeDirectory> runtime;
  if (std::getenv("HARROWEN_RUNTIME_DIR") == nullptr) {
    runtime = std::make_unique<kova::browser_test::RuntimeDirectory>();
  }
  std::unique_ptr<kova::browser_test::PageServer> server;
  if (url.empty()) {
    server = std::make_unique<kova::browser_test::PageServer>(
        std::map<std::string, std::string>{{"/", kDemoPage}});
    if (server->port() == 0) return Fail("the page server could not listen on 127.0.0.1");
    url = server->Url("/");
  }
  if (out.empty()) out = "browser_render.png";

  kova::browser_test::BrowserSession session;
  kova::browser_test::SessionOptions options;
  options.program = program;
  std::string error;
  if (!session.Start(options, &error)) return Fail(error);
  const uint32_t status = session.SetupDefault(1280, 720);
  if (status != 200) return Fail("the scene set-up was answered with " + std::to_string(status));
  session.Initialize(kova::browser_test::AllowAllUrlsInitialize());
  const uint32_t requestId = session.SendCreateWindow(1280, 720);
  const uint32_t windowId = session.WaitForWindow(requestId, timeoutMs);
  if (windowId == 0) return Fail("no window was created (did the engine start?)");
  const size_t beforeLoad = session.events().size();
  session.Navigate(windowId, url);
  const int loaded = session.WaitForLoad(windowId, beforeLoad, timeoutMs, url);
  if (loaded < 0) return Fail("the page did not finish loading in time");
  // The frame of the loaded page reaches the buffer a little after the load event; take the
  // picture once paints have come and then stopped for a moment.
  uint64_t lastPaint = 0;
  size_t seen = session.events().size();
  bool painted = false;
  session.Pump(
      [&] {
        for (; seen < session.events().size(); ++seen) {
          if (session.events()[seen].messageId == session.kBufferUpdated) {
            painted = true;
            lastPaint = kova::GetMonotonicTimeNs();
          }
        }
        return painted && kova::GetMonotonicTimeNs() - lastPaint > 300'000'000;
      },
      5000);
  const kova::scene_host::HostWindow* window = session.host()->FindWindow(windowId);
  if (window == nullptr) return Fail("the window went away");
  if (!kova::scene_host::SaveWindowPng(*window, out, &error)) return Fail(error);

  const int exitCode = session.QuitAndWait(10000);
  std::printf("Events from the browser process:\n");
  size_t updates = 0;
  for (const auto& event : session.events()) {
    // Paint notifications are counted, not listed: a page sends dozens.
    if (event.messageId == session.kBufferUpdated) {
      ++updates;
      continue;
    }
    std::printf("  %s\n", session.Describe(event).c_str());
  }
  std::printf("  (%zu TargetBufferUpdated)\n", updates);
  std::printf("Browser process exit code: %d\n", exitCode);
  std::printf("Page: %s\n", url.c_str());
  std::printf("Saved %s\n", out.c_str());
  return exitCode == 0 ? 0 : 2;
}
