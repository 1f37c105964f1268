// A browser source for the end-to-end tests, built on BrowserSourceImpl. It pairs like the
// browser process (joins a listed host, else lists itself), accepts every set-up, makes a
// browser window for every CreateWindow request (with the request's id) and releases it on
// DestroyWindow. Every listener call is written as one line of text and sent back to the host
// as a console message of the window the request named, or of the first open window for global
// requests, so the host sees exactly what reached the listener.
//
// Besides, it answers GetZoom (zoom level 1.0), ClearCookies (the same flag) and GetCookie
// (value "v:" + name), and a Navigate to "senders:" makes the window call every sender once,
// in the order and with the values of CallEverySender.
//
//   browser_test_source [SyncMemName=NAME] [--timeout SECONDS]
//
// The program ends on Quit, on SIGTERM/SIGINT, or after --timeout seconds.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/startup_event.h"
#include "proto/scene_protocol.h"
#include "scene/browser/browser_source.h"
#include "scene/browser/testing/logging_listener.h"
#include "tests/test_source_main.h"

namespace {

using kova::scene::SceneRect;
using kova::scene::browser::BrowserSource;
using kova::scene::browser::BrowserSourceWindow;
using kova::scene::browser::BrowserWindowPtr;

// The start-up memory holds the number of the event descriptor; the platform layer checks it.
void SignalStartup(const std::string& name) {
  if (const auto handle = kova::test_source::ReadStartupNumber(name)) {
    kova::platform::SignalStartupEvent(*handle);
  }
}

// Every window sender once; tests/browser_host_e2e_test.cc states what the host must receive.
void CallEverySender(BrowserSourceWindow& w) {
  w.SendNavigationStateChanged(true, false, true);
  w.SendLoadingStarted("");
  w.SendLoadingFinished("https://a.test/", 404);
  w.SendLoadingFailed(kova::scene::browser::LoadErrorInfo{-105, "https://b.test/"});
  w.SendAddressChange("https://c.test/");
  w.SendTitleChange("Tïtle");
  w.SendStatusMessage("status");
  w.SendExternalLink(1, "https://popup.test/");
  w.SendCallJavaScriptFunction(7, "f", "");
  w.SendCallJavaScriptFunction(8, "g", "[1]");
  w.SendIMEInputMethodStateChanged(9);
  w.SendIMETextSelectionChanged("abc", -3, 1, 2);
  w.SendIMEInputMethodCancelComposition();
  w.SendIMESelectionBoundsChanged({10, 20, 30, 25}, {1, 2, 3, 4}, true);
  w.SendScrollPositionChange(4294967293u, 12);
  w.SendPageSizeChange(800, 6000);
  w.SendAudioStateChange(true);
  w.SendClearCacheReply();
  w.SendConsoleMessage("senders done");
}

class EchoListener : public kova::scene::browser::testing::LoggingListener {
 public:
  explicit EchoListener(BrowserSource* source) : source_(source) {
    onLine = [this](const std::string& line, BrowserSourceWindow* window) {
      if (!window && !windows_.empty()) window = windows_.front().get();
      if (window) window->SendConsoleMessage(line);
    };
    onCreateWindow = [this](const SceneRect& bounds, uint32_t requestId) {
      BrowserWindowPtr window;
      source_->CreateWindow(window, bounds, requestId);
      if (window) windows_.push_back(window);
    };
  }

  void OnSceneSetup(const kova::scene::SceneSetupParams& params) override {
    LoggingListener::OnSceneSetup(params);
    source_->SendSceneSetupReply(kova::test_source::AcceptedSetup(params));
  }
  void OnQuit() override {
    LoggingListener::OnQuit();
    kova::test_source::QuitRequested() = true;
  }
  void OnGetZoom(const BrowserWindowPtr& window) override {
    LoggingListener::OnGetZoom(window);
    window->SendGetZoomReply(1.0);
  }
  void OnClearCookies(const BrowserWindowPtr& window, bool session) override {
    LoggingListener::OnClearCookies(window, session);
    window->SendClearCookiesReply(session);
  }
  void OnGetCookie(const std::string& name, const std::string& url, bool secure) override {
    LoggingListener::OnGetCookie(name, url, secure);
    source_->SendCookieReply(name, url, secure, "v:" + name);
  }
  void OnNavigate(const BrowserWindowPtr& window,
                  const kova::scene::browser::NavigateInfo& info) override {
    LoggingListener::OnNavigate(window, info);
    if (info.url == "senders:") CallEverySender(*window);
  }
  void OnDestroyWindow(const BrowserWindowPtr& window) override {
    LoggingListener::OnDestroyWindow(window);
    std::erase(windows_, window);
  }

  // Windows are released before the source.
  void ReleaseWindows() { windows_.clear(); }

 private:
  BrowserSource* source_;
  std::vector<BrowserWindowPtr> windows_;
};

}  // namespace

int main(int argc, char** argv) {
  kova::platform::RecordInheritedDescriptors();
  kova::test_source::InstallSignalHandlers();

  kova::test_source::Arguments arguments;
  if (!kova::test_source::ParseArguments(argc, argv, "browser_test_source", &arguments)) return 1;

  std::unique_ptr<kova::scene::browser::BrowserSourceImpl> impl =
      BrowserSource::Create("Scene CEF v0.1", kova::scene::IPCTransformOptions{});
  BrowserSource& source = *impl;
  auto listener = std::make_shared<EchoListener>(&source);
  source.AddListener(listener);
  if (!arguments.syncMemName.empty()) SignalStartup(arguments.syncMemName);

  kova::test_source::RunUntilQuit(arguments.timeoutMs, [&] { source.Update(); });
  source.RemoveListener(listener);
  listener->ReleaseWindows();
  impl.reset();
  return 0;
}
