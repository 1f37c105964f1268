// The browser client and the adapter against fake engine browsers and a fake browser source:
// the paths the real engine cannot be steered into (popups, exact dirty rectangles under a bar,
// hostile geometry) and the bookkeeping of windows, quit and routing.

#include "src/source/cef/client_handler_impl.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/source/cef/javascript_executor.h"
#include "src/source/cef/scene_source.h"
#include "src/source/cef/whitelist.h"

namespace kova::scene {
namespace {

using testing::ElementsAre;

// Rectangles print by their edges in the order top, left, bottom, right, while CefRect takes x, y,
// width, height. So CefRect(10, 0, 100, 20) appears in the log as {0,10,20,110}.
std::string R(const SceneRect& r) {
  return "{" + std::to_string(r.top) + "," + std::to_string(r.left) + "," +
         std::to_string(r.bottom) + "," + std::to_string(r.right) + "}";
}

// Everything the fakes see, in order.
std::vector<std::string> g_log;

class FakeWindow : public browser::BrowserSourceWindow {
 public:
  FakeWindow(uint32_t id, const SceneRect& bounds) : id_(id), bounds_(bounds) {}
  uint32_t GetId() override { return id_; }
  int32_t GetWidth() override { return bounds_.right - bounds_.left; }
  int32_t GetHeight() override { return bounds_.bottom - bounds_.top; }
  const SceneRect& GetBounds() override { return bounds_; }
  void Close() override { g_log.push_back("Close"); }
  void SetBounds(const SceneRect& b) override {
    bounds_ = b;
    g_log.push_back("SetBounds " + R(b));
  }
  void CreateBuffer(const ImageBufferHeader& h) override {
    g_log.push_back("CreateBuffer " + std::to_string(h.width) + "x" + std::to_string(h.height));
  }
  void SetCursor(int32_t c) override { g_log.push_back("SetCursor " + std::to_string(c)); }
  void BeginPaint(const void*, uint32_t stride) override {
    g_log.push_back("BeginPaint " + std::to_string(stride));
  }
  void* LockBuffer() override { return nullptr; }
  void Blit(const SceneRect& dst, const SceneRect& src) override {
    g_log.push_back("Blit " + R(dst) + " " + R(src));
  }
  void EndPaint() override { g_log.push_back("EndPaint"); }
  void AddDirtyRect(const SceneRect&) override {}
  void SendGetZoomReply(double z) override { g_log.push_back("Zoom " + std::to_string(z)); }
  void SendClearCookiesReply(bool) override {}
  void SendClearCacheReply() override {}
  void SendNavigationStateChanged(bool, bool, bool) override {}
  void SendLoadingStarted(const std::string& u) override { g_log.push_back("Started " + u); }
  void SendLoadingFinished(const std::string& u, int32_t s) override {
    g_log.push_back("Finished " + u + " " + std::to_string(s));
  }
  void SendLoadingFailed(const browser::LoadErrorInfo&) override {}
  void SendAddressChange(const std::string& u) override { g_log.push_back("AddressChange " + u); }
  void SendTitleChange(const std::string&) override {}
  void SendStatusMessage(const std::string&) override {}
  void SendConsoleMessage(const std::string&) override {}
  void SendExternalLink(uint32_t kind, const std::string& url) override {
    g_log.push_back("ExternalLink " + std::to_string(kind) + " " + url);
  }
  void SendCallJavaScriptFunction(uint32_t, const std::string&, const std::string&) override {}
  void SendIMEInputMethodStateChanged(uint32_t) override {}
  void SendIMETextSelectionChanged(const std::string&, int32_t, uint32_t, uint32_t) override {}
  void SendIMEInputMethodCancelComposition() override {}
  void SendIMESelectionBoundsChanged(const SceneRect& a, const SceneRect& f, bool first) override {
    g_log.push_back("ImeBounds " + R(a) + " " + R(f) + (first ? " 1" : " 0"));
  }
  void SendScrollPositionChange(uint32_t x, uint32_t y) override {
    g_log.push_back("Scroll " + std::to_string(x) + " " + std::to_string(y));
  }
  void SendPageSizeChange(int32_t, int32_t) override {}
  void SendAudioStateChange(bool) override {}

 private:
  uint32_t id_;
  SceneRect bounds_;
};

// Hands out windows numbered from 5. The fixture makes a new source for each test, so the first
// window of a test has id 5, which is the id OpenWindow looks up.
class FakeSource : public browser::BrowserSource {
 public:
  // The window is placed in `out` before the call returns, so the client has it at once and can go
  // on to create the buffer.
  void CreateWindow(std::shared_ptr<browser::BrowserSourceWindow>& out, const SceneRect& bounds,
                    uint32_t requestId) override {
    out = std::make_shared<FakeWindow>(nextId_++, bounds);
    g_log.push_back("WindowCreated " + std::to_string(requestId));
  }
  bool Update() override { return false; }
  void SendSceneSetupReply(const SceneSetupResult& r) override {
    g_log.push_back("SetupReply " + std::to_string(r.status));
  }
  void SendCookieReply(const std::string&, const std::string&, bool,
                       const std::string&) override {}
  // Listeners are not kept: the tests call the adapter or the client directly instead of raising
  // requests through the source.
  void AddListener(const std::shared_ptr<browser::BrowserSourceListener>&) override {}
  void RemoveListener(const std::shared_ptr<browser::BrowserSourceListener>&) override {}
  uint32_t nextId_ = 5;
};

// Calls itself a main frame in every case, so a sub-frame navigation is told apart in these tests
// by the request's resource type and identifier, not by the frame.
class FakeFrame : public CefFrame {
 public:
  bool IsValid() override { return true; }
  bool IsMain() override { return true; }
  CefString GetURL() override { return url_; }
  CefString GetName() override { return {}; }
  int64_t GetIdentifier() override { return 1; }
  CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
  CefRefPtr<CefFrame> GetParent() override { return nullptr; }
  // The URL is kept so that GetURL returns it afterwards, but no load callback follows. The log
  // entry has no browser prefix, since the frame does not know its browser.
  void LoadURL(const CefString& url) override {
    url_ = url;
    g_log.push_back("LoadURL " + url.ToString());
  }
  void ExecuteJavaScript(const CefString& code, const CefString&, int) override {
    g_log.push_back("JS " + code.ToString());
  }
  CefString url_;
  IMPLEMENT_REFCOUNTING(FakeFrame);
};

// One object plays both the browser and its host, so GetHost and GetBrowser return the same
// reference-counted instance. Each entry it logs starts with P(), for example "b1 " for the main
// browser and "b2 " for the bar of a window opened in a fresh test.
class FakeBrowser : public CefBrowser, public CefBrowserHost {
 public:
  FakeBrowser(int id, bool popup) : id_(id), popup_(popup), frame_(new FakeFrame()) {}
  std::string P() const { return "b" + std::to_string(id_) + " "; }
  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  int GetIdentifier() override { return id_; }
  // Identity is the identifier alone, so two fakes in one test need different ids; the popups use
  // 99 to stay clear of the ids FakeCreate counts up from 1.
  bool IsSame(CefRefPtr<CefBrowser> that) override { return that && that->GetIdentifier() == id_; }
  bool IsPopup() override { return popup_; }
  bool CanGoBack() override { return false; }
  void GoBack() override { g_log.push_back(P() + "GoBack"); }
  bool CanGoForward() override { return false; }
  void GoForward() override {}
  bool IsLoading() override { return false; }
  void Reload() override { g_log.push_back(P() + "Reload"); }
  void ReloadIgnoreCache() override {}
  void StopLoad() override {}
  bool HasDocument() override { return true; }
  CefRefPtr<CefFrame> GetMainFrame() override { return frame_; }
  // CefBrowserHost
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  CefRefPtr<CefClient> GetClient() override { return nullptr; }
  // Closing is only recorded. The engine would later call OnBeforeClose, so a test that needs the
  // browser gone has to make that call itself.
  void CloseBrowser(bool force) override { g_log.push_back(P() + "Close " + (force ? "1" : "0")); }
  void WasResized() override { g_log.push_back(P() + "WasResized"); }
  void Invalidate(cef_paint_element_type_t t) override {
    g_log.push_back(P() + (t == PET_VIEW ? "Invalidate view" : "Invalidate popup"));
  }
  void SendFocusEvent(bool) override {}
  // The native key code is printed as eight hex digits because the tests check its single bits;
  // the event type before it is the engine's enum value.
  void SendKeyEvent(const CefKeyEvent& e) override {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(e.native_key_code));
    g_log.push_back(P() + "Key " + std::to_string(e.type) + " " + code);
  }
  void SendMouseClickEvent(const CefMouseEvent& e, MouseButtonType b, bool up,
                           int count) override {
    g_log.push_back(P() + "Click " + std::to_string(e.x) + "," + std::to_string(e.y) + " b" +
                    std::to_string(b) + (up ? " up " : " down ") + std::to_string(count));
  }
  void SendMouseMoveEvent(const CefMouseEvent& e, bool) override {
    g_log.push_back(P() + "Move " + std::to_string(e.x) + "," + std::to_string(e.y));
  }
  // The position is left out of the entry, so wheel expectations prove which browser was chosen
  // and the deltas, not the translated coordinates.
  void SendMouseWheelEvent(const CefMouseEvent&, int dx, int dy) override {
    g_log.push_back(P() + "Wheel " + std::to_string(dx) + " " + std::to_string(dy));
  }
  // Any fixed value would do; std::to_string prints six decimals, which is why the zoom reply is
  // expected as "Zoom 1.500000".
  double GetZoomLevel() override { return 1.5; }
  void SetZoomLevel(double) override {}
  void ClearCache() override {}
  void IMEToggle(bool) override {}
  void IMESetComposition(const CefString&, const std::vector<CefCompositionUnderline>&, int,
                         int) override {}
  void IMEConfirmComposition(const CefString&, const CefRange*, bool) override {}
  void IMECancelComposition() override {}
  void SetAudioMuted(bool) override {}
  void SetAudioVolume(double) override {}

  int id_;
  bool popup_;
  CefRefPtr<FakeFrame> frame_;
  IMPLEMENT_REFCOUNTING(FakeBrowser);
};

// A page context of a browser's main frame whose steps are all posted to its runner: each
// call the executor makes into it is logged as "Call".
class PostingRunner : public CefTaskRunner {
 public:
  bool IsSame(CefRefPtr<CefTaskRunner> that) override { return that.get() == this; }
  bool BelongsToCurrentThread() override { return false; }
  bool BelongsToThread(cef_thread_id_t) override { return false; }
  bool PostTask(CefRefPtr<CefTask>) override {
    g_log.push_back("Call");
    return true;
  }
  bool PostDelayedTask(CefRefPtr<CefTask> task, int64_t) override { return PostTask(task); }
  IMPLEMENT_REFCOUNTING(PostingRunner);
};

class FakeContext : public CefV8Context {
 public:
  explicit FakeContext(CefRefPtr<CefBrowser> browser) : browser_(browser) {}
  CefRefPtr<CefTaskRunner> GetTaskRunner() override { return runner_; }
  bool IsValid() override { return valid; }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
  CefRefPtr<CefFrame> GetFrame() override { return browser_->GetMainFrame(); }
  CefRefPtr<CefV8Value> GetGlobal() override { return nullptr; }
  bool Enter() override { return false; }
  bool Exit() override { return false; }
  bool IsSame(CefRefPtr<CefV8Context> that) override { return that.get() == this; }
  bool Eval(const CefString&, const CefString&, int, CefRefPtr<CefV8Value>&,
            CefRefPtr<CefV8Exception>&) override {
    return false;
  }
  bool valid = true;

 private:
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<CefTaskRunner> runner_ = new PostingRunner();
  IMPLEMENT_REFCOUNTING(FakeContext);
};

// Opens browsers the way the engine does: OnAfterCreated before the call returns.
int g_nextBrowserId = 1;
// While set, FakeCreate returns null before it logs or counts anything, as if the engine had
// refused the browser.
bool g_refuse = false;
std::vector<CefRefPtr<FakeBrowser>> g_browsers;
// The client opens the main browser first and the bar second, so in each test they get ids 1 and 2
// and indices 0 and 1 in g_browsers. The vector also holds a reference, which keeps a browser
// usable by the test after the client has let go of it.
CefRefPtr<CefBrowser> FakeCreate(const CefWindowInfo&, CefRefPtr<CefClient> client,
                                 const CefString& url, const CefBrowserSettings&, void*) {
  if (g_refuse) return nullptr;
  CefRefPtr<FakeBrowser> browser = new FakeBrowser(g_nextBrowserId++, false);
  g_browsers.push_back(browser);
  g_log.push_back("Create '" + url.ToString() + "'");
  // The client hears of the browser while its own creation call is still running, before it has
  // the returned pointer. It therefore cannot use that pointer to tell the bar from the main
  // browser. The "Create" entry is written first so that it precedes everything the callback logs.
  client->GetLifeSpanHandler()->OnAfterCreated(browser.get());
  return browser.get();
}

class ClientHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_browsers.clear();
    g_refuse = false;
    g_nextBrowserId = 1;
    adapter_ = SceneSource::Instance();
    adapter_->ResetForTesting();
    adapter_->StartWith(std::make_shared<FakeSource>());
    ClientHandlerImpl::SetBrowserFactoryForTesting(FakeCreate);
  }
  void TearDown() override {
    adapter_->ResetForTesting();
    ClientHandlerImpl::SetBrowserFactoryForTesting(nullptr);
    g_browsers.clear();
  }
  void AcceptSetup() {
    SceneSetupParams p;
    p.sourceName = kSceneSourceName;
    p.target = {0, 0, 720, 1280};
    p.window = {0, 0, 720, 1280};
    p.pixelFormats = {1};
    p.bufferModes = 2;
    p.depth = 32;
    p.depthPerComponent = 8;
    p.deviceScaleFactor = 1;
    adapter_->OnSceneSetup(p);
  }
  // An 800 x 600 window at the origin, with a bar of `bar` rows when bar > 0 or `barUrl`.
  ClientHandlerImpl* OpenWindow(uint32_t bar, uint32_t requestId = 77, bool barUrl = false) {
    browser::CreateWindowInfo info;
    info.reportScroll = true;
    if (bar > 0 || barUrl) {
      info.auxiliaryUrl = "https://bar.test/";
      info.auxiliaryHeight = bar;
    }
    adapter_->OnCreateWindow({0, 0, 600, 800}, {800, 600, 3200}, info, requestId);
    return adapter_->handlerCount() ? adapter_->FindHandler(5) : nullptr;
  }
  CefRefPtr<CefBrowser> Browser(size_t i) { return g_browsers.at(i).get(); }
  std::shared_ptr<SceneSource> adapter_;
};

TEST_F(ClientHandlerTest, CreateWindowAnnouncesTheWindowThenItsBufferAndSizesBothViews) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  // The window must exist before its buffer, and both come from inside the main browser's creation
  // call, so they precede the bar's "Create". The main browser is told of a resize at the end,
  // because the bar has just taken 60 of its 600 rows and left it 540.
  EXPECT_THAT(g_log, ElementsAre("Create ''", "WindowCreated 77", "CreateBuffer 800x600",
                                 "Create 'https://bar.test/'", "b1 WasResized"));
  CefRect view;
  handler->GetViewRect(Browser(0), view);
  EXPECT_EQ(view, CefRect(0, 0, 800, 540));
  handler->GetViewRect(Browser(1), view);
  EXPECT_EQ(view, CefRect(0, 0, 800, 60));
  EXPECT_FALSE(adapter_->noBrowsers());
}

TEST_F(ClientHandlerTest, RefusedMainBrowserOpensNothingAndAnnouncesNothing) {
  g_refuse = true;
  EXPECT_EQ(OpenWindow(60), nullptr);
  // The empty log shows that no window or buffer was announced, since CreateWindow and
  // CreateBuffer would each have left an entry.
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(adapter_->noBrowsers());
}

TEST_F(ClientHandlerTest, PaintsLandInTheirBandOneLockAndOneUpdateEach) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  const std::vector<uint32_t> pixels(800 * 540);
  g_log.clear();
  // Main view rows are moved down by the bar's 60. The first rectangle covers rows 0 to 20 and
  // lands on 60 to 80. The second would end at row 550 but the image has 540, so rows 530 to 540
  // are copied to 590 to 600.
  handler->OnPaint(Browser(0), PET_VIEW, {CefRect(10, 0, 100, 20), CefRect(0, 530, 800, 20)},
                   pixels.data(), 800, 540);
  handler->OnPaint(Browser(1), PET_VIEW, {CefRect(0, 0, 800, 60)}, pixels.data(), 800, 60);
  // An empty dirty list still opens and ends a paint, so each call gives one BeginPaint and one
  // EndPaint whatever it copies.
  handler->OnPaint(Browser(1), PET_VIEW, {}, pixels.data(), 800, 60);
  EXPECT_THAT(g_log, ElementsAre("BeginPaint 3200", "Blit {60,10,80,110} {0,10,20,110}",
                                 // clipped to the 540 rows of the engine image
                                 "Blit {590,0,600,800} {530,0,540,800}", "EndPaint",
                                 "BeginPaint 3200", "Blit {0,0,60,800} {0,0,60,800}", "EndPaint",
                                 "BeginPaint 3200", "EndPaint"));
}

// The engine cannot draw a view of no rows, so a band of no rows still gets a one-row view;
// nothing of that view reaches the window. A bar of no rows leaves the whole window to the main
// view, a bar as tall as the window or taller leaves nothing to it.
TEST_F(ClientHandlerTest, ABandOfNoRowsShowsNothingOfItsView) {
  struct Case {
    uint32_t bar;
    CefRect barView, mainView;
    std::vector<std::string> barPaint, mainPaint;
  };
  const Case cases[] = {
      {0, CefRect(0, 0, 800, 1), CefRect(0, 0, 800, 600),
       {"BeginPaint 3200", "EndPaint"},
       {"BeginPaint 3200", "Blit {0,0,600,800} {0,0,600,800}", "EndPaint"}},
      {600, CefRect(0, 0, 800, 600), CefRect(0, 0, 800, 1),
       {"BeginPaint 3200", "Blit {0,0,600,800} {0,0,600,800}", "EndPaint"},
       {"BeginPaint 3200", "EndPaint"}},
      {700, CefRect(0, 0, 800, 600), CefRect(0, 0, 800, 1),
       {"BeginPaint 3200", "Blit {0,0,600,800} {0,0,600,800}", "EndPaint"},
       {"BeginPaint 3200", "EndPaint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar);
    TearDown();
    SetUp();
    ClientHandlerImpl* handler = OpenWindow(c.bar, 77, true);
    ASSERT_NE(handler, nullptr);
    ASSERT_EQ(g_browsers.size(), 2u);
    CefRect barView, mainView;
    handler->GetViewRect(Browser(1), barView);
    handler->GetViewRect(Browser(0), mainView);
    EXPECT_EQ(barView, c.barView);
    EXPECT_EQ(mainView, c.mainView);
    const std::vector<uint32_t> pixels(800 * 600);
    g_log.clear();
    handler->OnPaint(Browser(1), PET_VIEW, {CefRect(0, 0, barView.width, barView.height)},
                     pixels.data(), barView.width, barView.height);
    EXPECT_EQ(g_log, c.barPaint);
    g_log.clear();
    handler->OnPaint(Browser(0), PET_VIEW, {CefRect(0, 0, mainView.width, mainView.height)},
                     pixels.data(), mainView.width, mainView.height);
    EXPECT_EQ(g_log, c.mainPaint);
  }
}

TEST_F(ClientHandlerTest, PopupIsClampedComposedUnderTheBarAndRepaintedWithTheView) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  const std::vector<uint32_t> pixels(800 * 600);
  g_log.clear();
  // No popup known yet: the paint ends at once without copying.
  handler->OnPaint(Browser(0), PET_POPUP, {CefRect(0, 0, 10, 10)}, pixels.data(), 10, 10);
  // The left edge moves from -5 to 0. The top moves from 500 to 400, because 400 + 200 meets the
  // window's 600 rows; the bar's offset is not part of this rectangle and is added when painting.
  handler->OnPopupSize(Browser(0), CefRect(-5, 500, 100, 200));
  EXPECT_EQ(handler->popupRect(), CefRect(0, 400, 100, 200));  // moved in, size kept
  handler->OnPopupSize(Browser(0), CefRect(3, 3, 0, 10));      // empty: no change
  EXPECT_EQ(handler->popupRect(), CefRect(0, 400, 100, 200));
  // The popup's top is 60 + 400 = 460 in the buffer, so its 200 rows would reach 660. The copy
  // stops at 600 and takes the first 140 rows of the image. The stride is that of the popup image,
  // 100 * 4 = 400.
  handler->OnPaint(Browser(0), PET_POPUP, {CefRect(0, 0, 100, 200)}, pixels.data(), 100, 200);
  // A view paint may overwrite the popup's pixels, so with a popup rectangle known it ends by
  // asking the engine to paint the popup again. The view tests without a popup have no such entry.
  handler->OnPaint(Browser(0), PET_VIEW, {CefRect(0, 0, 1, 1)}, pixels.data(), 800, 540);
  EXPECT_THAT(g_log, ElementsAre("BeginPaint 40", "EndPaint",
                                 // 60 rows down, clipped at the window's bottom (600)
                                 "BeginPaint 400", "Blit {460,0,600,100} {0,0,140,100}",
                                 "EndPaint", "BeginPaint 3200", "Blit {60,0,61,1} {0,0,1,1}",
                                 "EndPaint", "b1 Invalidate popup"));
  g_log.clear();
  // Hiding empties the rectangle and has the view repainted, so that the page covers the place
  // where the popup stood. The second call finds no popup and must not cause another repaint.
  handler->OnPopupShow(Browser(0), false);
  handler->OnPopupShow(Browser(0), false);  // second hide: nothing
  EXPECT_THAT(g_log, ElementsAre("b1 Invalidate view"));
  EXPECT_TRUE(handler->popupRect().IsEmpty());
}

TEST_F(ClientHandlerTest, InputIsDroppedUntilTheSetupIsAcceptedThenRoutedByTheBar) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  // An empty window pointer will do, because the client handles events for its own window.
  auto sceneWindow = std::shared_ptr<SourceWindowImpl>();
  // The fields used here are the event type, then a button, wheel delta or key code, then x and y
  // in window coordinates.
  SceneInputEvent down{0, 1, 30, 30, 0, 0};
  // This press comes before the setup. It is dropped ahead of the click counter too: the same
  // press after the setup is logged with count 1, where a counted one would have made it a double
  // click.
  handler->OnInputEvent(sceneWindow, down);
  g_log.clear();
  AcceptSetup();
  ASSERT_TRUE(adapter_->IsReady());
  handler->OnInputEvent(sceneWindow, down);                          // bar row 30
  handler->OnInputEvent(sceneWindow, {1, 1, 30, 30, 0, 0});          // its mouse-up
  // A second press of the same button at the same spot counts 2, while the release between them
  // carries 0.
  handler->OnInputEvent(sceneWindow, {0, 1, 30, 30, 0, 0});          // double click
  // Row 61 lies below the 60-row bar, so the main browser gets it as row 1. Host button 3 becomes
  // engine button 2, as host button 1 became 0. Another button at another place starts again at
  // count 1.
  handler->OnInputEvent(sceneWindow, {0, 3, 30, 61, 0, 0});          // main row 1, right
  handler->OnInputEvent(sceneWindow, {4, -120, 30, 200, 0, 0});      // wheel
  // Row 100 becomes 40 in the main view, and x is unchanged.
  handler->OnInputEvent(sceneWindow, {5, 0, 31, 100, 0, 0});         // move
  handler->OnInputEvent(sceneWindow, {2, 0, 31, 100, 0, 0});         // no effect
  handler->OnInputEvent(sceneWindow, {6, 0x41, 31, 100, 0, 'a'});    // keys: always main
  // Row 10 is inside the bar, yet the key goes to the main browser: keys are not routed by
  // position. The release code is the press code with its two top bits set, 001E0001 to C01E0001,
  // as in Windows key messages.
  handler->OnInputEvent(sceneWindow, {7, 0x41, 31, 10, 0, 'a'});
  handler->OnInputEvent(sceneWindow, {-1, 0, 0, 0, 0, 0});           // unknown type
  EXPECT_THAT(g_log, ElementsAre("SetupReply 200", "b2 Click 30,30 b0 down 1",
                                 "b2 Click 30,30 b0 up 0", "b2 Click 30,30 b0 down 2",
                                 "b1 Click 30,1 b2 down 1", "b1 Wheel 0 -120", "b1 Move 31,40",
                                 "b1 Key 0 001E0001", "b1 Key 2 C01E0001"));
}

// Host button codes other than 1 to 3 reach the engine unchanged, as values of its button type,
// for presses and releases alike; wheel and move events carry no button at all.
TEST_F(ClientHandlerTest, OtherButtonCodesReachTheEngineUnchanged) {
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  AcceptSetup();
  g_log.clear();
  for (const int32_t code : {0, 4, 5, -1, 1000, INT32_MIN}) {
    handler->OnInputEvent(nullptr, {0, code, 5, 5, 0, 0});
    handler->OnInputEvent(nullptr, {1, code, 5, 5, 0, 0});
  }
  handler->OnInputEvent(nullptr, {4, 120, 5, 5, 0, 0});
  handler->OnInputEvent(nullptr, {5, 77, 6, 6, 0, 0});
  EXPECT_THAT(g_log,
              ElementsAre("b1 Click 5,5 b0 down 1", "b1 Click 5,5 b0 up 0",
                          "b1 Click 5,5 b4 down 1", "b1 Click 5,5 b4 up 0",
                          "b1 Click 5,5 b5 down 1", "b1 Click 5,5 b5 up 0",
                          "b1 Click 5,5 b-1 down 1", "b1 Click 5,5 b-1 up 0",
                          "b1 Click 5,5 b1000 down 1", "b1 Click 5,5 b1000 up 0",
                          "b1 Click 5,5 b-2147483648 down 1", "b1 Click 5,5 b-2147483648 up 0",
                          "b1 Wheel 0 120", "b1 Move 6,6"));
}

TEST_F(ClientHandlerTest, DisconnectKeepsWindowsButDropsInputAndScreenInfoUntilANewSetup) {
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  CefScreenInfo info;
  // No setup has arrived yet, so these are the defaults a page is laid out with until then.
  handler->GetScreenInfo(Browser(0), info);
  EXPECT_EQ(info.device_scale_factor, 1.0f);
  EXPECT_EQ(info.depth, 32);
  AcceptSetup();
  // The accepted setup gives the same scale and depth as the defaults, so different values are
  // needed to show that the target's screen information is used.
  adapter_->OnTargetScreenInfoChanged({2.0f, 24, 6});
  handler->GetScreenInfo(Browser(0), info);
  EXPECT_EQ(info.device_scale_factor, 2.0f);
  EXPECT_EQ(info.depth, 24);
  EXPECT_EQ(info.depth_per_component, 6);

  // Losing the connection ends readiness and brings the default scale back, but the client stays
  // in the adapter's map, so the next setup can revive the window without opening it again.
  adapter_->OnDisconnected();
  EXPECT_FALSE(adapter_->IsReady());
  EXPECT_EQ(adapter_->handlerCount(), 1u);
  handler->GetScreenInfo(Browser(0), info);
  EXPECT_EQ(info.device_scale_factor, 1.0f);
  g_log.clear();
  handler->OnInputEvent(nullptr, {0, 1, 5, 5, 0, 0});
  EXPECT_TRUE(g_log.empty());
  AcceptSetup();
  // The same event now arrives, with count 1 because the press dropped above was not counted.
  handler->OnInputEvent(nullptr, {0, 1, 5, 5, 0, 0});
  EXPECT_THAT(g_log, ElementsAre("SetupReply 200", "b1 Click 5,5 b0 down 1"));
}

TEST_F(ClientHandlerTest, NotificationsCursorScrollAndImeBounds) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  g_log.clear();
  // Cursor changes are forwarded from both browsers, each translated into the host's own cursor
  // code.
  handler->OnCursorChange(Browser(0), 0, CT_HAND, CefCursorInfo());
  handler->OnCursorChange(Browser(1), 0, CT_WAIT, CefCursorInfo());
  // The host gets unsigned whole numbers: 12.7 is sent as 12 and -0.5 as 0.
  handler->OnScrollOffsetChanged(Browser(0), 12.7, -0.5);
  // Selection bounds from the bar are not reported, which is why the log holds a single ImeBounds
  // entry, the one for the main browser.
  handler->OnIMESelectionBoundsChanged(Browser(1), CefRect(1, 1, 1, 1), CefRect(), 1);
  // Bounds are turned into edges and moved below the bar: y 10 with height 20 gives rows 70 to 90,
  // and x 20 with width 5 gives columns 20 to 25.
  handler->OnIMESelectionBoundsChanged(Browser(0), CefRect(20, 10, 5, 20), CefRect(0, 0, 1, 1),
                                       0);
  EXPECT_THAT(g_log, ElementsAre("SetCursor 3", "SetCursor 1", "Scroll 12 0",
                                 "ImeBounds {70,20,90,25} {60,0,61,1} 0"));
}

TEST_F(ClientHandlerTest, PopupWithUrlIsAnExternalLinkWithoutOneABrowserThatNeverPaints) {
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  g_log.clear();
  CefWindowInfo info;
  CefRefPtr<CefClient> client;
  CefBrowserSettings settings;
  EXPECT_TRUE(handler->OnBeforePopup(Browser(0), nullptr, "https://x.test/a", "", WOD_NEW_POPUP,
                                     true, CefPopupFeatures(), info, client, settings, nullptr));
  EXPECT_FALSE(handler->OnBeforePopup(Browser(0), nullptr, "", "", WOD_NEW_POPUP, true,
                                      CefPopupFeatures(), info, client, settings, nullptr));
  EXPECT_EQ(info.style, kPopupWindowStyle);
  // The engine tells the window's own client of everything it does.
  ASSERT_TRUE(client);
  CefRefPtr<FakeBrowser> popup = new FakeBrowser(99, true);
  client->GetLifeSpanHandler()->OnAfterCreated(popup.get());
  const std::vector<uint32_t> pixels(4);
  client->GetRenderHandler()->OnPaint(popup.get(), PET_VIEW, {CefRect(0, 0, 1, 1)}, pixels.data(), 2, 2);
  client->GetLifeSpanHandler()->OnBeforeClose(popup.get());
  EXPECT_THAT(g_log, ElementsAre("ExternalLink 1 https://x.test/a"));
  EXPECT_EQ(handler->GetMainBrowser()->GetIdentifier(), 1);
  EXPECT_EQ(adapter_->handlerCount(), 1u);
}

// A request as the engine hands it over: an identifier that redirect hops keep, and headers.
class FakeRequest : public CefRequest {
 public:
  FakeRequest(uint64_t id, std::string url, HeaderMap headers = {},
              cef_resource_type_t type = RT_MAIN_FRAME)
      : id_(id), url_(std::move(url)), headers_(std::move(headers)), type_(type) {}
  bool IsReadOnly() override { return false; }
  CefString GetURL() override { return url_; }
  void SetURL(const CefString& url) override { url_ = url.ToString(); }
  CefString GetMethod() override { return CefString("GET"); }
  void SetMethod(const CefString&) override {}
  void GetHeaderMap(HeaderMap& headers) override { headers = headers_; }
  void SetHeaderMap(const HeaderMap& headers) override { headers_ = headers; }
  std::string GetPostData() override { return {}; }
  cef_resource_type_t GetResourceType() override { return type_; }
  uint64_t GetIdentifier() override { return id_; }
  // HeaderMap is a multimap, so repeated names are listed one by one in insertion order. Names
  // sort by character code, which puts "X-A" before "x-a".
  std::string Headers() const {
    std::string out;
    for (const auto& [name, value] : headers_) {
      out += name.ToString() + "=" + value.ToString() + ";";
    }
    return out;
  }
  uint64_t id_;
  std::string url_;
  HeaderMap headers_;
  cef_resource_type_t type_;
  IMPLEMENT_REFCOUNTING(FakeRequest);
};

TEST_F(ClientHandlerTest, ARedirectCheckReadsItsOwnTargetAndAPopupReportsItsFirstUrl) {
  browser::Whitelist::Instance().AddEntry("^https://ok\\.test/", true,
                                          browser::WhitelistPermission::Navigate, nullptr);
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  CefRefPtr<CefFrame> frame = Browser(0)->GetMainFrame();
  g_log.clear();
  // A navigation redirected to a refused URL, then a sub-frame's navigation redirected to a
  // permitted one before the first check runs: each check tests its own request's target.
  CefString navTarget("https://evil.test/x"), frameTarget("https://ok.test/f");
  handler->OnResourceRedirect(Browser(0), frame, new FakeRequest(7, "https://ok.test/a"),
                              navTarget);
  handler->OnResourceRedirect(Browser(0), frame,
                              new FakeRequest(8, "https://ok.test/i", {}, RT_SUB_FRAME),
                              frameTarget);
  EXPECT_TRUE(handler->OnBeforeBrowse(Browser(0), frame,
                                      new FakeRequest(7, "https://evil.test/x"), true));
  // The second check still finds its own target (the hop's URL here differs on purpose).
  EXPECT_FALSE(handler->OnBeforeBrowse(Browser(0), frame,
                                       new FakeRequest(8, "https://evil.test/hop"), true));

  EXPECT_THAT(g_log, ElementsAre("ExternalLink 0 https://evil.test/x"));
}

// Windows a page opens without an address, as the engine reports them: OnBeforePopup, then
// OnAfterCreated of a popup browser, and every later callback of that browser, to the client
// OnBeforePopup gave it.
class PopupTest : public ClientHandlerTest {
 protected:
  // The client the handler gives a window it lets open (null: refused).
  CefRefPtr<CefClient> AllowPopup(ClientHandlerImpl* handler) {
    CefWindowInfo info;
    CefRefPtr<CefClient> client;
    CefBrowserSettings settings;
    if (handler->OnBeforePopup(Browser(0), nullptr, "", "", WOD_NEW_POPUP, true,
                               CefPopupFeatures(), info, client, settings, nullptr)) {
      return nullptr;
    }
    EXPECT_EQ(info.style, kPopupWindowStyle);
    EXPECT_TRUE(client) << "a popup was given no client";
    return client;
  }
  // Answers the popup browser, or null when the handler refused it.
  CefRefPtr<FakeBrowser> OpenPopup(ClientHandlerImpl* handler, int id) {
    CefRefPtr<CefClient> client = AllowPopup(handler);
    if (!client) return nullptr;
    CefRefPtr<FakeBrowser> popup = new FakeBrowser(id, true);
    clients_[id] = client;
    client->GetLifeSpanHandler()->OnAfterCreated(popup.get());
    return popup;
  }
  CefRefPtr<CefClient> ClientOf(const CefRefPtr<FakeBrowser>& popup) { return clients_[popup->id_]; }
  bool Navigate(CefRefPtr<FakeBrowser> popup, const std::string& url) {
    return ClientOf(popup)->GetRequestHandler()->OnBeforeBrowse(
        popup.get(), popup->GetMainFrame(), new FakeRequest(popup->id_, url), false);
  }
  std::map<int, CefRefPtr<CefClient>> clients_;
};

TEST_F(PopupTest, EveryPopupHandsItsFirstNavigationToTheHostAndNeverLoadsIt) {
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  g_log.clear();
  std::vector<CefRefPtr<FakeBrowser>> popups;
  for (int id : {91, 92, 93}) popups.push_back(OpenPopup(handler, id));
  // In an order other than the opening one; a second navigation of the first is refused
  // unreported (the window is already closing).
  for (size_t i : {1u, 0u, 2u}) {
    EXPECT_TRUE(Navigate(popups[i], "https://ok.test/" + std::to_string(i)));
  }
  EXPECT_TRUE(Navigate(popups[0], "https://ok.test/again"));
  EXPECT_THAT(g_log, ElementsAre("ExternalLink 1 https://ok.test/1", "b92 Close 1",
                                 "ExternalLink 1 https://ok.test/0", "b91 Close 1",
                                 "ExternalLink 1 https://ok.test/2", "b93 Close 1"));
}

TEST_F(PopupTest, AWindowKeepsAFewOpenAtOnceReportsNothingFromThemAndClosesThemWithItself) {
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  g_log.clear();
  // Let open now, reported created only once its opener has closed.
  CefRefPtr<CefClient> strayClient = AllowPopup(handler);
  ASSERT_TRUE(strayClient);
  std::vector<CefRefPtr<FakeBrowser>> popups;
  for (size_t i = 0; i < kMaxOpenPopups; ++i) {
    popups.push_back(OpenPopup(handler, 90 + static_cast<int>(i)));
    ASSERT_NE(popups.back(), nullptr);
  }
  EXPECT_EQ(OpenPopup(handler, 98), nullptr);  // one too many
  ClientOf(popups[0])->GetLifeSpanHandler()->OnBeforeClose(popups[0].get());  // room for one more
  CefRefPtr<FakeBrowser> late = OpenPopup(handler, 99);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(OpenPopup(handler, 100), nullptr);

  // A popup is hidden: nothing it does reaches the window, whichever of its client's handlers
  // the engine tells.
  const std::vector<uint32_t> pixels(4);
  CefRefPtr<CefClient> lateClient = ClientOf(late);
  CefRefPtr<CefRenderHandler> render = lateClient->GetRenderHandler();
  ASSERT_TRUE(render);
  CefRect view;
  EXPECT_TRUE(render->GetViewRect(late.get(), view));
  EXPECT_GT(view.width, 0);
  render->OnPaint(late.get(), PET_VIEW, {CefRect(0, 0, 1, 1)}, pixels.data(), 2, 2);
  render->OnCursorChange(late.get(), 0, CT_HAND, CefCursorInfo());
  render->OnScrollOffsetChanged(late.get(), 5, 5);
  render->OnIMEInputMethodCancelComposition(late.get());
  if (auto display = lateClient->GetDisplayHandler()) {
    display->OnAddressChange(late.get(), late->GetMainFrame(), "https://x.test/");
    display->OnTitleChange(late.get(), "t");
    display->OnConsoleMessage(late.get(), "c", "", 1);
  }
  if (auto load = lateClient->GetLoadHandler()) {
    load->OnLoadStart(late.get(), late->GetMainFrame());
    load->OnLoadEnd(late.get(), late->GetMainFrame(), 200);
  }
  if (auto audio = lateClient->GetAudioHandler()) audio->OnAudioStateChange(late.get(), true);
  EXPECT_THAT(g_log, ElementsAre());

  handler->DestroyBrowsers();
  EXPECT_THAT(g_log, ElementsAre("b1 Close 1", "b91 Close 1", "b92 Close 1", "b93 Close 1",
                                 "b99 Close 1"));
  // A popup the engine reports after its opener closed is closed at once.
  CefRefPtr<ClientHandlerImpl> hold(handler);
  handler->OnBeforeClose(Browser(0));
  g_log.clear();
  EXPECT_EQ(OpenPopup(handler, 101), nullptr);
  CefRefPtr<FakeBrowser> stray = new FakeBrowser(102, true);
  strayClient->GetLifeSpanHandler()->OnAfterCreated(stray.get());
  EXPECT_THAT(g_log, ElementsAre("b102 Close 1"));
}

TEST_F(ClientHandlerTest, ExtraHeadersReplaceSameNamedOnesOnlyForPermittedUrls) {
  browser::Whitelist::Instance().AddEntry("^https://headers\\.test/", true,
                                          browser::WhitelistPermission::ExtraHeaders, nullptr);
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  handler->OnAddHeader(handler->window(), "X-A", "first");
  // A later value for a name replaces the earlier one, so "host" is what gets sent, and X-B is
  // gone again before any request starts.
  handler->OnAddHeader(handler->window(), "X-A", "host");
  handler->OnAddHeader(handler->window(), "X-B", "b");
  handler->OnRemoveHeader(handler->window(), "X-B");
  const CefRequest::HeaderMap own = {{"X-A", "page"}, {"X-A", "again"}, {"x-a", "lower"},
                                     {"Referer", "https://r.test/"}};
  CefRefPtr<FakeRequest> permitted = new FakeRequest(1, "https://headers.test/p", own);
  CefRefPtr<FakeRequest> other = new FakeRequest(2, "https://other.test/p", own);
  // The decision is returned directly as RV_CONTINUE, so a null callback is enough here.
  EXPECT_EQ(handler->OnBeforeResourceLoad(Browser(0), nullptr, permitted.get(), nullptr),
            RV_CONTINUE);
  EXPECT_EQ(handler->OnBeforeResourceLoad(Browser(0), nullptr, other.get(), nullptr),
            RV_CONTINUE);
  // Both "X-A" values give way to the single host value, while "x-a" stays because names are
  // matched by exact case. Referer is removed from both requests, whether or not the URL may
  // receive extra headers.
  EXPECT_EQ(permitted->Headers(), "X-A=host;x-a=lower;");
  EXPECT_EQ(other->Headers(), "X-A=page;X-A=again;x-a=lower;");
}

// The executor keeps a client that published a function for as long as the process runs; a
// client whose main browser closed must let go of the executor, or the two keep each other.
TEST_F(ClientHandlerTest, AClosedClientLetsGoOfTheExecutorThatKeepsItsFunction) {
  CefRefPtr<AsyncJavascriptExecutor> executor = new AsyncJavascriptExecutor();
  ClientHandlerImpl* handler = OpenWindow(0);
  ASSERT_NE(handler, nullptr);
  handler->SetJavascriptExecutor(executor);
  // From here the client holds the executor and the executor's function entry holds the client, a
  // cycle that reference counting alone would not free.
  executor->RegisterFunction("scene", "f", handler);
  EXPECT_EQ(handler->GetJavascriptExecutor().get(), executor.get());
  // Closing the main browser drops the client's side of the cycle. The raw pointer can still be
  // used below, because the function entry keeps the client alive after the adapter has let go.
  handler->OnBeforeClose(Browser(0));
  ASSERT_EQ(executor->funcHandlers().size(), 1u);  // the function stays published
  EXPECT_EQ(handler->GetJavascriptExecutor().get(), nullptr);
}

TEST_F(ClientHandlerTest, MoveWindowOrderThenCloseUnmapsAndEndsTheQuit) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  g_log.clear();
  // The edges 400 and 300 are bottom and right, so the window is 300 wide and 400 high, with a
  // stride of 300 * 4. The host must have the new bounds and buffer before the browsers resize and
  // repaint, or they would paint into the old one.
  handler->MoveWindow({0, 0, 400, 300}, {300, 400, 1200});
  EXPECT_THAT(g_log, ElementsAre("SetBounds {0,0,400,300}", "CreateBuffer 300x400",
                                 "b1 WasResized", "b1 Invalidate view", "b2 WasResized",
                                 "b2 Invalidate view"));
  CefRect view;
  handler->GetViewRect(Browser(0), view);
  // The bar keeps its 60 rows, so the main view shrinks to 400 - 60 = 340.
  EXPECT_EQ(view, CefRect(0, 0, 300, 340));

  adapter_->OnQuit();
  // A requested quit waits for open main browsers, so the loop has to keep running.
  EXPECT_TRUE(adapter_->Pump());  // a main browser is still open
  g_log.clear();
  // Closing the main browser makes the adapter release the client, so this reference is what
  // allows window() to be read afterwards.
  CefRefPtr<ClientHandlerImpl> hold(handler);
  handler->OnBeforeClose(Browser(1));  // the bar alone: window stays
  EXPECT_EQ(adapter_->handlerCount(), 1u);
  // The main browser's end closes the host window, unmaps the client and clears its window
  // pointer; with no client left, Pump then returns false.
  handler->OnBeforeClose(Browser(0));
  EXPECT_THAT(g_log, ElementsAre("Close"));
  EXPECT_EQ(adapter_->handlerCount(), 0u);
  EXPECT_EQ(handler->window(), nullptr);
  EXPECT_FALSE(adapter_->Pump());
}

TEST_F(ClientHandlerTest, QuitWithoutWindowsEndsAtOnceAndRequestsForUnknownWindowsAreDropped) {
  // Having no windows does not end the loop by itself; it takes a quit request as well.
  EXPECT_TRUE(adapter_->Pump());
  // The id 1234 belongs to no client, so each request below finds nobody to act on it and leaves
  // no log entry.
  auto stray = std::make_shared<FakeWindow>(1234, SceneRect{0, 0, 1, 1});
  adapter_->OnNavigate(stray, browser::NavigateInfo{0, "https://x.test/"});
  adapter_->OnMoveWindow(stray, {0, 0, 2, 2}, {2, 2, 8});
  adapter_->OnDestroyWindow(stray);
  EXPECT_TRUE(g_log.empty());
  adapter_->OnQuit();
  EXPECT_FALSE(adapter_->Pump());
}

TEST_F(ClientHandlerTest, NavigateLoadsTheMainFrameAndReloadsTheBar) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  g_log.clear();
  std::shared_ptr<browser::BrowserSourceWindow> window = handler->window();
  // Loading a page into the main frame is followed by a reload of the bar.
  adapter_->OnNavigate(window, browser::NavigateInfo{0, "https://page.test/"});
  // Code 1 goes back without asking CanGoBack, which answers false in the fake; the unknown code 9
  // has no effect.
  adapter_->OnNavigate(window, browser::NavigateInfo{1, ""});
  adapter_->OnNavigate(window, browser::NavigateInfo{9, ""});
  adapter_->OnGetZoom(window);
  // A negative coordinate means that axis is left alone, so a script is run for scrollLeft only.
  adapter_->OnSetScrollPosition(window, -1, 40);
  EXPECT_THAT(g_log, ElementsAre("LoadURL https://page.test/", "b2 Reload", "b1 GoBack",
                                 "Zoom 1.500000", "JS document.body.scrollLeft = 40;"));
}

TEST_F(ClientHandlerTest, AMainAddressChangeWritesTheBarBeforeTheHostHearsIt) {
  ClientHandlerImpl* handler = OpenWindow(60);
  ASSERT_NE(handler, nullptr);
  CefRefPtr<AsyncJavascriptExecutor> executor = new AsyncJavascriptExecutor();
  handler->SetJavascriptExecutor(executor);
  CefRefPtr<FakeContext> bar = new FakeContext(Browser(1));
  ASSERT_TRUE(executor->OnContextCreated(Browser(1), bar.get()));
  bar->valid = false;  // off the renderer thread from now on: every call is posted
  g_log.clear();
  handler->OnAddressChange(Browser(0), Browser(0)->GetMainFrame(), "https://page.test/a");
  handler->OnAddressChange(Browser(1), Browser(1)->GetMainFrame(), "https://bar.test/b");
  // writeUrl and writeCertHolder("clear") for the main page; the bar's own address goes to the
  // host alone.
  EXPECT_THAT(g_log, ElementsAre("Call", "Call", "AddressChange https://page.test/a",
                                 "AddressChange https://bar.test/b"));
}

}  // namespace
}  // namespace kova::scene
