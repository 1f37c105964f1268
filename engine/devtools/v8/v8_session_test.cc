// A browser session's page-context state without a page: a session fed its events by hand, on
// a host that runs every posted task at once.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cef_app.h"
#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/session/target_session.h"
#include "engine/devtools/v8/v8_bridge.h"

namespace kova::engine {
namespace {

class InlineHost : public SessionHost {
 public:
  bool Post(cef_thread_id_t, std::function<void()> task, int64_t) override {
    task();
    return true;
  }
  bool CurrentlyOn(cef_thread_id_t) const override { return true; }
  void AddSession(const std::shared_ptr<TargetSession>&) override {}
  void RemoveSession(const std::string&) override {}
};

class StubBrowser : public CefBrowser {
 public:
  CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
  int GetIdentifier() override { return 1; }
  bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == this; }
  bool IsPopup() override { return false; }
  bool CanGoBack() override { return false; }
  void GoBack() override {}
  bool CanGoForward() override { return false; }
  void GoForward() override {}
  bool IsLoading() override { return false; }
  void Reload() override {}
  void ReloadIgnoreCache() override {}
  void StopLoad() override {}
  bool HasDocument() override { return true; }
  CefRefPtr<CefFrame> GetMainFrame() override { return nullptr; }

 private:
  IMPLEMENT_REFCOUNTING(StubBrowser);
};

// An application that keeps every context it is given, as the engine allows; it notes when it
// is destroyed.
class KeepingApp : public CefApp, public CefRenderProcessHandler {
 public:
  explicit KeepingApp(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
  ~KeepingApp() override { *destroyed_ = true; }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context) override {
    kept.push_back(context);
  }
  std::vector<CefRefPtr<CefV8Context>> kept;

 private:
  std::shared_ptr<std::atomic<bool>> destroyed_;
  IMPLEMENT_REFCOUNTING(KeepingApp);
};

MessagePtr Event(const std::string& json) {
  auto message = std::make_shared<InboundMessage>();
  message->bytes.assign(json.begin(), json.end());
  message->bytes.push_back('\0');
  message->doc.ParseInsitu(message->bytes.data());
  return message;
}

// A context the application keeps past its browser's close must not keep the application (nor
// the browser) alive in turn: once the session is closed and the application's owner lets it
// go, everything goes.
TEST(V8SessionTest, KeptContextsHoldNeitherTheApplicationNorTheBrowserAfterClose) {
  InlineHost host;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<TargetSession> weak_target;
  {
    CefRefPtr<KeepingApp> app = new KeepingApp(destroyed);
    auto target = std::make_shared<TargetSession>(host, std::weak_ptr<DevToolsConnection>(), "S", "MAIN",
                                                  TargetKind::kPage, new StubBrowser(), nullptr);
    weak_target = target;
    auto frames = std::make_shared<FrameTable>(1, "MAIN");
    auto session = V8AttachSession(target, frames, app.get());
    ASSERT_TRUE(session);
    target->events().DispatchFast(Event(
        R"({"method":"Runtime.executionContextCreated","params":{"context":)"
        R"({"id":7,"auxData":{"isDefault":true,"frameId":"MAIN"}}}})"));
    ASSERT_EQ(app->kept.size(), 1u) << "the context was not reported";
    V8DetachSession(session);
    target->Close();
  }
  EXPECT_TRUE(*destroyed) << "the application is kept alive by a context it keeps (a cycle)";
  EXPECT_TRUE(weak_target.expired());
}

}  // namespace
}  // namespace kova::engine
