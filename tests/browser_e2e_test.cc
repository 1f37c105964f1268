// The browser process end to end: the reference host starts the real process (which starts a
// real Chromium), pairs, sets up, initialises and drives windows over pages of a loopback
// server. Each test has its own runtime directory, process and server; every wait is bounded.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "proto/browser/browser_protocol.h"
#include "proto/browser/ime.pb.h"
#include "proto/browser/ime_protocol.h"
#include "tests/browser_session.h"

namespace kova::browser_test {
namespace {

using kova::scene::browser::BrowserMessageId;
constexpr uint32_t kWait = 20000;

constexpr uint32_t kLoadingStatus = static_cast<uint32_t>(BrowserMessageId::LoadingStatus);

const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      {"/solid", R"page(<!DOCTYPE html><html><body style="margin:0;background:#fff">
        <div style="position:absolute;left:100px;top:50px;width:200px;height:100px;
        background:#ff0000"></div></body></html>)page"},
      {"/blue", R"page(<!DOCTYPE html><html>
        <body style="margin:0;background:#0000ff"></body></html>)page"},
      {"/bar", R"page(<!DOCTYPE html><html>
        <body style="margin:0;background:#00ff00"></body></html>)page"},
      {"/anim", R"page(<!DOCTYPE html><html><head><style>
        body { margin: 0; background: #fff; }
        @keyframes spin { from { background: #f00; } to { background: #00f; } }
        #box { position: absolute; left: 10px; top: 10px; width: 20px; height: 20px;
               animation: spin 0.5s infinite alternate linear; }
        </style></head><body><div id="box"></div></body></html>)page"},
      {"/tall", R"page(<!DOCTYPE html><html><body style="margin:0">
        <div style="height:5000px;background:linear-gradient(#fff,#000)"></div>
        </body></html>)page"},
      {"/input", R"page(<!DOCTYPE html><html><head><title>start</title></head>
        <body style="margin:0;font:20px sans-serif">
        <input id="field" style="position:absolute;left:0;top:0;width:400px;height:40px"
               oninput="console.log('typed:' + this.value)">
        <a id="link" href="#x" style="position:absolute;left:0;top:100px;font-size:40px">a link</a>
        <div id="pad" style="position:absolute;left:0;top:200px;width:400px;height:200px;
             background:#eee" ondblclick="console.log('dbl:' + event.detail)"></div>

        </body></html>)page"},
      {"/focus", R"page(<!DOCTYPE html><html><body style="margin:0">
        <input id="field" style="position:absolute;left:0;top:0;width:400px;height:40px"
               oninput="console.log('typed:' + this.value)"
               onblur="console.log('field-blur')" onfocus="console.log('field-focus')">
        <script>
        addEventListener('blur', () => console.log('window-blur:' + document.hasFocus()));
        addEventListener('focus', () => console.log('window-focus:' + document.hasFocus()));
        </script></body></html>)page"},
  };
  return pages;
}

class BrowserE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PageServer>(Pages());
    ASSERT_NE(server_->port(), 0);
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    std::string error;
    ASSERT_TRUE(session_.Start(options, &error)) << error;
  }

  // Set-up, Initialize and one window of width x height; answers the window id.
  uint32_t OpenWindow(int32_t width, int32_t height, const std::string& barUrl = "",
                      uint32_t barHeight = 0) {
    if (session_.SetupDefault(1280, 720) != 200) return 0;
    session_.Initialize(AllowAllUrlsInitialize());
    const uint32_t request = session_.SendCreateWindow(width, height, barUrl, barHeight);
    return session_.WaitForWindow(request, kWait);
  }

  bool Load(uint32_t window, const std::string& path) {
    const size_t from = session_.events().size();
    session_.Navigate(window, server_->Url(path));
    const int at = session_.WaitForLoad(window, from, kWait, server_->Url(path));
    return at >= 0 && session_.events()[at].a == 1;  // Finished
  }

  // Waits until the pixel at (x, y) has `expected`, which a paint after the load brings.
  bool WaitForPixel(uint32_t window, uint32_t x, uint32_t y, uint32_t expected,
                    uint32_t* last = nullptr) {
    uint32_t pixel = 0;
    const bool ok = session_.Pump(
        [&] { return session_.ReadPixel(window, x, y, &pixel) && pixel == expected; }, kWait);
    if (last) *last = pixel;
    return ok;
  }

  // The pages report what they saw on their console.
  int WaitForConsole(const std::string& text, size_t from = 0) {
    const int at = session_.WaitForEvent(
        from, [&](const Event& e) { return e.text == "Console " + text; }, kWait);
    return at;
  }

  size_t Count(uint32_t messageId, size_t from = 0) const {
    return static_cast<size_t>(std::count_if(
        session_.events().begin() + static_cast<long>(from), session_.events().end(),
        [&](const Event& e) { return e.messageId == messageId; }));
  }

  RuntimeDirectory runtime_;
  std::unique_ptr<PageServer> server_;
  BrowserSession session_;
};

TEST_F(BrowserE2eTest, SetupChecksAnswerEveryStatusAndARefusalKeepsAnAcceptance) {
  struct Case {
    const char* name;
    std::function<void(kova::scene::SceneSetupRequest&)> change;
    uint32_t status;
  };
  const Case cases[] = {
      {"name", [](auto& r) { r.set_source_name("Scene CEF v0.1x"); }, 400},
      {"formats", [](auto& r) { r.clear_pixel_formats(); r.add_pixel_formats(3); }, 401},
      {"modes", [](auto& r) { r.set_buffer_modes(4); }, 402},
      {"emptyTarget", [](auto& r) { r.set_target_right(0); }, 403},
      {"tooLarge",
       [](auto& r) {
         r.set_target_bottom(16385);
         r.set_target_right(16384);
       },
       404},
      {"windowOut", [](auto& r) { r.set_window_right(1281); }, 405},
      {"limit", [](auto& r) { r.set_limit(65536); }, 406},
      {"scale", [](auto& r) { r.set_device_scale_factor(1000.1f); }, 407},
      {"depth", [](auto& r) { r.set_depth(33); }, 408},
      {"perComponent", [](auto& r) { r.set_depth_per_component(0); }, 409},
      {"accepted", [](auto&) {}, 200},
      {"refusedAfter", [](auto& r) { r.set_depth(0); }, 408},
  };
  const kova::scene::SceneRect area{0, 0, 720, 1280};
  for (const Case& c : cases) {
    auto request = kova::scene_host::MakeSetupRequest("Scene CEF v0.1", area, area, false);
    c.change(request);
    EXPECT_EQ(session_.Setup(request), c.status) << c.name;
  }
  // The refusal after the acceptance left the process ready: input reaches the page.
  session_.Initialize(AllowAllUrlsInitialize());
  const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(400, 300), kWait);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/input"));
  session_.SendInput(window, 0, 1, 10, 10);
  session_.SendInput(window, 1, 1, 10, 10);
  session_.SendInput(window, 8, 'q', 10, 10, 0, 'q');
  EXPECT_GE(WaitForConsole("typed:q"), 0);
}

TEST_F(BrowserE2eTest, WindowAnnouncedWithItsRequestIdThenBufferThenPixelsOfThePage) {
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  session_.Initialize(AllowAllUrlsInitialize());
  const uint32_t request = session_.SendCreateWindow(640, 360);
  const uint32_t window = session_.WaitForWindow(request, kWait);
  ASSERT_NE(window, 0u);
  // SceneWindowCreated with the request id comes first, then SceneBufferCreated.
  std::vector<uint32_t> order;
  for (const Event& e : session_.events()) {
    if (e.windowId == window && (e.messageId == BrowserSession::kWindowCreated ||
                                 e.messageId == BrowserSession::kBufferCreated)) {
      order.push_back(e.messageId);
      if (e.messageId == BrowserSession::kWindowCreated) {
        EXPECT_EQ(e.requestId, request);
      }
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{BrowserSession::kWindowCreated,
                                          BrowserSession::kBufferCreated}));
  ASSERT_TRUE(Load(window, "/solid"));
  uint32_t pixel = 0;
  EXPECT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000, &pixel)) << std::hex << pixel;
  ASSERT_TRUE(session_.ReadPixel(window, 99, 100, &pixel));
  EXPECT_EQ(pixel, 0xFFFFFFFFu);  // just left of the block
  ASSERT_TRUE(session_.ReadPixel(window, 150, 150, &pixel));
  EXPECT_EQ(pixel, 0xFFFFFFFFu);  // just below it
  kova::scene::ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(session_.ReadBuffer(window, &header, &pixels));
  EXPECT_EQ(header.width, 640u);
  EXPECT_EQ(header.height, 360u);
}

TEST_F(BrowserE2eTest, SmallAnimationKeepsDirtyRectanglesSmall) {
  const uint32_t window = OpenWindow(1280, 720);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/anim"));
  // The first paints cover the whole view (the page's first frame, the view sized to the
  // window); when they come depends on the machine's load. Count from the first small update.
  constexpr int64_t kSmall = 1280 * 720 / 20;
  size_t from = session_.events().size();
  session_.Pump(
      [&] {
        for (size_t i = from; i < session_.events().size(); ++i) {
          const Event& e = session_.events()[i];
          if (e.messageId == BrowserSession::kBufferUpdated && e.a > 0 && e.b < kSmall) {
            from = i;
            return true;
          }
        }
        return false;
      },
      kWait);
  session_.Pump([&] { return Count(BrowserSession::kBufferUpdated, from) >= 10; }, kWait);
  size_t updates = 0;
  for (size_t i = from; i < session_.events().size(); ++i) {
    const Event& e = session_.events()[i];
    if (e.messageId != BrowserSession::kBufferUpdated) continue;
    ++updates;
    EXPECT_GT(e.a, 0) << "an update without rectangles";
    // A 20 x 20 box changes within a tile or a few: far below 5 % of the frame.
    EXPECT_LT(e.b, kSmall) << "area " << e.b;
  }
  EXPECT_GE(updates, 10u);
}

TEST_F(BrowserE2eTest, BarTakesTheTopRowsAndTheMainViewStartsBelowIt) {
  const uint32_t window = OpenWindow(400, 300, server_->Url("/bar"), 50);
  ASSERT_NE(window, 0u);
  // The bar loads its page by itself; a navigation of the main page reloads the bar, so let
  // its first load finish before.
  const int barLoaded = session_.WaitForLoad(window, 0, kWait, server_->Url("/bar"));
  ASSERT_GE(barLoaded, 0);
  EXPECT_EQ(session_.events()[barLoaded].a, 1);
  ASSERT_TRUE(Load(window, "/blue"));
  uint32_t pixel = 0;
  EXPECT_TRUE(WaitForPixel(window, 200, 25, 0xFF00FF00, &pixel)) << std::hex << pixel;
  EXPECT_TRUE(WaitForPixel(window, 200, 49, 0xFF00FF00, &pixel)) << std::hex << pixel;
  EXPECT_TRUE(WaitForPixel(window, 200, 50, 0xFF0000FF, &pixel)) << std::hex << pixel;
  EXPECT_TRUE(WaitForPixel(window, 399, 299, 0xFF0000FF, &pixel)) << std::hex << pixel;
}

TEST_F(BrowserE2eTest, MoveWindowUpdatesThenMakesANewBufferThatIsRepainted) {
  const uint32_t window = OpenWindow(400, 300);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/solid"));
  ASSERT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000));
  const size_t from = session_.events().size();
  kova::scene::browser::MoveWindow move;
  move.set_window_id(window);
  move.set_top(0);
  move.set_left(0);
  move.set_bottom(200);
  move.set_right(320);
  move.mutable_buffer()->set_width(320);
  move.mutable_buffer()->set_height(200);
  move.mutable_buffer()->set_pitch(320 * 4);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::MoveWindow), move);
  const int updated = session_.WaitForEvent(
      from, [&](const Event& e) { return e.messageId == BrowserSession::kWindowUpdated; }, kWait);
  const int buffer = session_.WaitForEvent(
      from, [&](const Event& e) { return e.messageId == BrowserSession::kBufferCreated; }, kWait);
  ASSERT_GE(updated, 0);
  ASSERT_GE(buffer, 0);
  EXPECT_LT(updated, buffer);
  EXPECT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000));
  kova::scene::ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(session_.ReadBuffer(window, &header, &pixels));
  EXPECT_EQ(header.width, 320u);
  EXPECT_EQ(header.height, 200u);
}

TEST_F(BrowserE2eTest, ClicksAndKeysTypeIntoAFieldAndADoubleClickIsOne) {
  const uint32_t window = OpenWindow(400, 400);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/input"));
  session_.SendInput(window, 0, 1, 20, 20);
  session_.SendInput(window, 1, 1, 20, 20);
  // Shift+H, then i: key-down, char, key-up as a desktop host sends them.
  session_.SendInput(window, 6, 0x48, 20, 20, 2, 'H');
  session_.SendInput(window, 8, 'H', 20, 20, 2, 'H');
  session_.SendInput(window, 7, 0x48, 20, 20, 2, 'H');
  session_.SendInput(window, 6, 0x49, 20, 20, 0, 'i');
  session_.SendInput(window, 8, 'i', 20, 20, 0, 'i');
  session_.SendInput(window, 7, 0x49, 20, 20, 0, 'i');
  EXPECT_GE(WaitForConsole("typed:Hi"), 0);
  // Backspace removes the last character.
  session_.SendInput(window, 6, 0x08, 20, 20);
  session_.SendInput(window, 7, 0x08, 20, 20);
  EXPECT_GE(WaitForConsole("typed:H"), 0);

  const size_t from = session_.events().size();
  for (int i = 0; i < 2; ++i) {
    session_.SendInput(window, 0, 1, 100, 300);
    session_.SendInput(window, 1, 1, 100, 300);
  }
  EXPECT_GE(WaitForConsole("dbl:2", from), 0);
}

TEST_F(BrowserE2eTest, CursorFollowsLinksAndTextFields) {
  const uint32_t window = OpenWindow(400, 400);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/input"));
  auto cursorAfter = [&](int32_t x, int32_t y, int32_t expected) {
    const size_t from = session_.events().size();
    session_.SendInput(window, 5, 0, x, y);
    return session_.WaitForEvent(from, [&](const Event& e) {
      return e.messageId == BrowserSession::kCursorChanged && e.a == expected;
    }, kWait) >= 0;
  };
  EXPECT_TRUE(cursorAfter(20, 120, 3));  // the link: Hand
  EXPECT_TRUE(cursorAfter(20, 20, 2));   // the field: IBeam
  EXPECT_TRUE(cursorAfter(300, 300, 1)); // the pad: Arrow
}

TEST_F(BrowserE2eTest, QuitClosesEveryWindowThenTheProcessEndsWithZero) {
  ASSERT_NE(OpenWindow(200, 200), 0u);
  ASSERT_NE(session_.WaitForWindow(session_.SendCreateWindow(300, 200), kWait), 0u);
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
  EXPECT_EQ(Count(BrowserSession::kWindowDestroyed), 2u);
}

TEST_F(BrowserE2eTest, QuitWithoutWindowsEndsTheProcessAtOnce) {
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

TEST_F(BrowserE2eTest, DestroyWindowAnnouncesTheDestructionAndLaterRequestsAreDropped) {
  const uint32_t window = OpenWindow(200, 200);
  ASSERT_NE(window, 0u);
  kova::scene::browser::DestroyWindow destroy;
  destroy.set_window_id(window);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::DestroyWindow), destroy);
  ASSERT_GE(session_.WaitForEvent(0, [&](const Event& e) {
    return e.messageId == BrowserSession::kWindowDestroyed && e.windowId == window;
  }, kWait), 0);
  const size_t from = session_.events().size();
  session_.Navigate(window, server_->Url("/solid"));
  session_.Pump([] { return false; }, 500);
  EXPECT_EQ(Count(kLoadingStatus, from), 0u);
  // The process still serves: a new window works.
  const uint32_t again = session_.WaitForWindow(session_.SendCreateWindow(200, 200), kWait);
  EXPECT_NE(again, 0u);
}

TEST_F(BrowserE2eTest, StopSignalEndsTheLoopWithZeroEvenWithWindowsOpen) {
  ASSERT_NE(OpenWindow(200, 200), 0u);
  session_.process()->Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(session_.process()->WaitForExit(kWait, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BrowserE2eTest, InputBeforeAnAcceptedSetupIsDropped) {
  session_.Initialize(AllowAllUrlsInitialize());
  const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(400, 300), kWait);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/input"));
  auto typeQ = [&] {
    session_.SendInput(window, 0, 1, 10, 10);
    session_.SendInput(window, 1, 1, 10, 10);
    session_.SendInput(window, 8, 'q', 10, 10, 0, 'q');
  };
  const size_t from = session_.events().size();
  typeQ();
  session_.Pump([] { return false; }, 1000);
  EXPECT_EQ(session_.WaitForEvent(from, [](const Event& e) { return e.text == "Console typed:q"; },
                                  1),
            -1);
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  typeQ();
  EXPECT_GE(WaitForConsole("typed:q"), 0);
}

TEST_F(BrowserE2eTest, HostileBufferDimensionsGiveNoBufferAndTheProcessServesOn) {
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  session_.Initialize(AllowAllUrlsInitialize());
  struct Case {
    uint32_t width, height, pitch;
  };
  // A pitch shorter than a row, and a size that reaches 2^31.
  for (const Case c : {Case{400, 300, 100}, Case{65536, 65536, 262144}}) {
    const size_t from = session_.events().size();
    const uint32_t request = session_.SendCreateWindowWithBuffer(400, 300, c.width, c.height,
                                                                 c.pitch);
    const int created = session_.WaitForEvent(from, [&](const Event& e) {
      return e.messageId == BrowserSession::kWindowCreated && e.requestId == request;
    }, kWait);
    ASSERT_GE(created, 0);
    const uint32_t hostile = session_.events()[created].windowId;
    ASSERT_TRUE(Load(hostile, "/solid"));  // it paints into nothing
    EXPECT_EQ(session_.WaitForEvent(created, [&](const Event& e) {
      return e.messageId == BrowserSession::kBufferCreated && e.windowId == hostile;
    }, 300), -1);
  }
  const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(400, 300), kWait);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/solid"));
  EXPECT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000));
}

TEST_F(BrowserE2eTest, AVanishedHostLeavesTheBrowsersAndANewHostPairs) {
  const uint32_t window = OpenWindow(400, 300);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/solid"));
  // The process lists itself again once its host is gone; the next host joins it.
  ASSERT_TRUE(session_.ReplaceHost(kova::scene_host::PairingRole::kJoin, kWait));
  EXPECT_FALSE(session_.process()->HasExited());
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  const uint32_t second = session_.WaitForWindow(session_.SendCreateWindow(400, 300), kWait);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, window);
  ASSERT_TRUE(Load(second, "/solid"));
  EXPECT_TRUE(WaitForPixel(second, 150, 100, 0xFFFF0000));
  // Quit waits for both windows, the one the first host opened included.
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

TEST_F(BrowserE2eTest, ASecondInitializeClosesTheOpenWindowsAndRestartsTheEngine) {
  const uint32_t window = OpenWindow(300, 200);
  ASSERT_NE(window, 0u);
  session_.Initialize(AllowAllUrlsInitialize());
  ASSERT_GE(session_.WaitForEvent(0, [&](const Event& e) {
    return e.messageId == BrowserSession::kWindowDestroyed && e.windowId == window;
  }, kWait), 0);
  const uint32_t again = session_.WaitForWindow(session_.SendCreateWindow(300, 200), kWait);
  ASSERT_NE(again, 0u);
  ASSERT_TRUE(Load(again, "/solid"));
  EXPECT_TRUE(WaitForPixel(again, 150, 100, 0xFFFF0000));
}

TEST_F(BrowserE2eTest, WheelScrollIsReportedWhenAskedForAndImeTextReachesTheField) {
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  session_.Initialize(AllowAllUrlsInitialize());
  const uint32_t window =
      session_.WaitForWindow(session_.SendCreateWindow(400, 300, "", 0, true), kWait);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/tall"));
  const size_t from = session_.events().size();
  session_.SendInput(window, 4, -240, 100, 100);  // negative: towards the end of the page
  const int scrolled = session_.WaitForEvent(from, [](const Event& e) {
    return e.messageId == static_cast<uint32_t>(BrowserMessageId::ScrollPositionChange) &&
           e.b > 0;
  }, kWait);
  ASSERT_GE(scrolled, 0);
  EXPECT_EQ(session_.events()[scrolled].a, 0);

  ASSERT_TRUE(Load(window, "/input"));
  session_.SendInput(window, 0, 1, 20, 20);
  session_.SendInput(window, 1, 1, 20, 20);
  kova::scene::IMESetComposition compose;
  compose.set_window_id(window);
  compose.set_text("ni");
  compose.set_selection_start(2);
  compose.set_selection_end(2);
  session_.Send(static_cast<uint32_t>(kova::scene::IMEMessageId::IMESetComposition), compose);
  kova::scene::IMEConfirmComposition confirm;
  confirm.set_window_id(window);
  confirm.set_text("\xe4\xbd\xa0");  // one CJK character
  session_.Send(static_cast<uint32_t>(kova::scene::IMEMessageId::IMEConfirmComposition), confirm);
  EXPECT_GE(WaitForConsole("typed:\xe4\xbd\xa0"), 0);
}

// Without a start-up memory name the process serves nothing and ends with 1.
TEST(BrowserProcessArguments, NoStartupNameEndsWithOne) {
  RuntimeDirectory runtime;
  for (const char* first : {"", "other=1", "SyncMemName="}) {
    std::string command = std::string("'") + KOVA_BROWSER_SOURCE + "'";
    if (*first != '\0') command += std::string(" '") + first + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << first;
    EXPECT_EQ(WEXITSTATUS(status), 1) << first;
  }
}

TEST_F(BrowserE2eTest, LosingFocusBlursThePageAndKeysReachNothingUntilItComesBack) {
  const uint32_t window = OpenWindow(400, 300);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/focus"));
  session_.SendInput(window, 0, 1, 10, 10);
  session_.SendInput(window, 1, 1, 10, 10);
  ASSERT_GE(WaitForConsole("field-focus"), 0);
  size_t from = session_.events().size();
  session_.host()->SendFocus(window, false);
  EXPECT_GE(WaitForConsole("field-blur", from), 0);
  EXPECT_GE(WaitForConsole("window-blur:false", from), 0);
  session_.SendInput(window, 8, 'q', 10, 10, 0, 'q');  // typed without focus: reaches nothing
  from = session_.events().size();
  session_.host()->SendFocus(window, true);
  EXPECT_GE(WaitForConsole("window-focus:true", from), 0);
  EXPECT_GE(WaitForConsole("field-focus", from), 0);  // the field has the focus again
  session_.SendInput(window, 8, 'w', 10, 10, 0, 'w');
  EXPECT_GE(WaitForConsole("typed:w", from), 0);  // not "qw": the key without focus was dropped
}

}  // namespace
}  // namespace kova::browser_test
