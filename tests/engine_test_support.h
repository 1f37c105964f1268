// Shared helpers of the engine's end-to-end tests: a local HTTP server on 127.0.0.1 (port 0), a
// recording client, and a fixture that starts the engine with a private profile and runtime
// directory. Every wait pumps CefDoMessageLoopWork and has a time-out.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "tests/support/recording_server.h"
#include "engine/cef_app.h"
#include "engine/cef_client.h"
#include "engine/cef_task.h"

namespace kova::engine::testing_support {

// The engine tests' page server: the loopback test server without recording, started at once.
class TestServer : public test_support::RecordingServer {
 public:
  TestServer() {
    SetRecording(false);
    Start();
  }
};

struct LoadRecord {
  std::string kind;  // "start", "end", "error"
  std::string url;
  int code = 0;      // HTTP status or net error
  bool main_frame = true;        // the frame the call named is the main frame
  bool parent_is_main = false;   // that frame's parent is the main frame
};

class RecordingClient : public CefClient,
                        public CefRenderHandler,
                        public CefDisplayHandler,
                        public CefLoadHandler,
                        public CefLifeSpanHandler,
                        public CefJSDialogHandler {
 public:
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }

  bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override {
    rect = CefRect(0, 0, width, height);
    return true;
  }
  void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t type, const RectList& dirty,
               const void* buffer, int w, int h) override;
  void OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, cef_cursor_type_t type,
                      const CefCursorInfo&) override {
    cursors.push_back(type);
  }
  void OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url) override {
    addresses.push_back(url.ToString());
  }
  void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& title) override {
    titles.push_back(title.ToString());
  }
  void OnStatusMessage(CefRefPtr<CefBrowser>, const CefString& value) override {
    statuses.push_back(value.ToString());
  }
  bool OnConsoleMessage(CefRefPtr<CefBrowser>, const CefString& message, const CefString&,
                        int) override {
    console.push_back(message.ToString());
    return false;
  }
  void OnLoadingStateChange(CefRefPtr<CefBrowser>, bool loading, bool back, bool forward) override {
    is_loading = loading, can_back = back, can_forward = forward;
    ++loading_changes;
  }
  void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame) override {
    loads.push_back({"start", frame->GetURL().ToString(), 0});
  }
  void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int status) override {
    loads.push_back({"end", frame->GetURL().ToString(), status});
  }
  void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, cef_errorcode_t code,
                   const CefString&, const CefString& url) override {
    CefRefPtr<CefFrame> parent = frame ? frame->GetParent() : nullptr;
    loads.push_back({"error", url.ToString(), code, frame && frame->IsMain(),
                     parent && parent->IsMain()});
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> b) override {
    browser = b;
    ++created;
  }
  bool DoClose(CefRefPtr<CefBrowser>) override {
    ++do_close;
    return false;
  }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override {
    ++closed;
    browser = nullptr;
  }
  bool OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, const CefString&, cef_jsdialog_type_t,
                  const CefString& message, const CefString&, CefRefPtr<CefJSDialogCallback>,
                  bool& suppress) override {
    dialogs.push_back(message.ToString());
    suppress = false;
    return true;
  }

  // The pixel (BGRA) of the last painted frame.
  uint32_t Pixel(int x, int y) const;
  bool HasConsole(const std::string& text) const;
  bool HasLoad(const std::string& kind, int code) const;

  int width = 640, height = 480;
  std::vector<uint8_t> pixels;  // the view as painted so far (whole frames kept up to date)
  int paint_width = 0, paint_height = 0, paints = 0;
  std::vector<RectList> paint_rects;
  std::vector<cef_cursor_type_t> cursors;
  std::vector<std::string> addresses, titles, statuses, console, dialogs;
  std::vector<LoadRecord> loads;
  bool is_loading = false, can_back = false, can_forward = false;
  int loading_changes = 0, created = 0, closed = 0, do_close = 0;
  CefRefPtr<CefBrowser> browser;
  IMPLEMENT_REFCOUNTING(RecordingClient);
};

// Pumps the UI thread until done() or timeout_ms.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000);
// Pumps for a fixed time (to observe that nothing happens).
void PumpFor(int milliseconds);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool StartEngine(CefRefPtr<CefApp> app = nullptr);
  // Creates a browser with client_ at url (through the engine's synchronous creation).
  CefRefPtr<CefBrowser> Open(const std::string& url, bool transparent = false,
                             CefRefPtr<RecordingClient> client = nullptr,
                             const CefBrowserSettings& settings = CefBrowserSettings());
  // Waits for a main-frame load end of url's document.
  bool WaitLoaded(RecordingClient* client, size_t previous_loads = 0, int timeout_ms = 10000);

  std::unique_ptr<TestServer> server_;
  CefRefPtr<RecordingClient> client_;
  std::string binary_;  // the Chromium binary StartEngine starts (empty: the engine's default)
  // The runtime directory (HARROWEN_RUNTIME_DIR) and the engine profile of one test.
  std::unique_ptr<test_support::ScopedRuntimeDir> runtime_;
  std::unique_ptr<test_support::ScopedTempDir> profile_;
  std::string runtime_dir_;
  std::string profile_dir_;
};

// The process ids of this process's child processes.
std::vector<int> ChildProcesses();

}  // namespace kova::engine::testing_support
