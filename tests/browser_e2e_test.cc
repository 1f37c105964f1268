// The browser process end to end: the reference host starts the real process (which starts a
// real Chromium), pairs, sets up, initialises and drives windows over pages of a loopback
// server. Each test has its own runtime directory, process and server; every wait is bounded.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include <algorithm>
#include <cmath>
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
// In milliseconds, like the literal waits 500 and 1000 below. It bounds waits that are expected to
// succeed, so its size costs time mainly when a test fails. Waits for something that must not
// happen use short literals instead, since they run to their end in a passing test.
constexpr uint32_t kWait = 20000;

// Cast once here because Event::messageId and Count work on plain integers, while BrowserMessageId
// is an enumeration.
constexpr uint32_t kLoadingStatus = static_cast<uint32_t>(BrowserMessageId::LoadingStatus);

// Path to HTML for the loopback server, built on first use and shared by the tests. The pages make
// effects observable in two ways: flat colours at fixed positions, read back from the window's
// buffer, and console lines, which arrive as events. Positions, colours and console texts are
// repeated as numbers and strings in the tests. In "/solid", for example, the red block covers
// columns 100 to 299 and rows 50 to 149, so moving it breaks the pixel checks of several tests.
const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      {"/solid", R"page(<!DOCTYPE html><html><body style="margin:0;background:#fff">
        <div style="position:absolute;left:100px;top:50px;width:200px;height:100px;
        background:#ff0000"></div></body></html>)page"},
      {"/blue", R"page(<!DOCTYPE html><html>
        <body style="margin:0;background:#0000ff"></body></html>)page"},
      {"/bar", R"page(<!DOCTYPE html><html>
        <body style="margin:0;background:#00ff00"></body></html>)page"},
      // A bar that keeps repainting: green and red, never blue.
      {"/busy-bar", R"page(<!DOCTYPE html><html><head><style>
        @keyframes flash { from { background: #0f0; } to { background: #f00; } }
        body { margin: 0; animation: flash 0.2s infinite alternate steps(2); }
        </style></head><body></body></html>)page"},
      {"/anim", R"page(<!DOCTYPE html><html><head><style>
        body { margin: 0; background: #fff; }
        @keyframes spin { from { background: #f00; } to { background: #00f; } }
        #box { position: absolute; left: 10px; top: 10px; width: 20px; height: 20px;
               animation: spin 0.5s infinite alternate linear; }
        </style></head><body><div id="box"></div></body></html>)page"},
      {"/tall", R"page(<!DOCTYPE html><html><body style="margin:0">
        <div style="height:5000px;background:linear-gradient(#fff,#000)"></div>
        </body></html>)page"},
      {"/media", R"page(<!DOCTYPE html><html><body><audio id="a"></audio><script>
        var a = document.getElementById('a');
        a.addEventListener('volumechange', function () {
          console.log('media:' + a.muted + ',' + a.volume);
        });
        setTimeout(function () {
          a.play().catch(function () {});
          console.log('start:' + a.muted + ',' + a.volume);
        }, 100);
        </script></body></html>)page"},
      {"/tone", R"page(<!DOCTYPE html><html><body style="margin:0;height:300px"><script>
        var c, o;
        document.body.addEventListener('mousedown', function () {
          if (!c) {
            c = new AudioContext(); o = c.createOscillator(); o.connect(c.destination);
            o.start(); c.resume(); console.log('tone on');
          } else {
            o.stop(); c.close(); console.log('tone off');
          }
        });
        </script></body></html>)page"},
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
      {"/focus-state", R"page(<!DOCTYPE html><html><body><script>
        addEventListener('load', () => console.log('loaded-focus:' + document.hasFocus()));
        addEventListener('focus', () => console.log('window-focus:' + document.hasFocus()));
        </script></body></html>)page"},
  };
  return pages;
}

// Fixture that gives each test its own server and browser process. Tests follow one pattern: note
// the size of the event list, send something, then wait for an event at or after that index.
// Setup, Initialize and window creation are left to OpenWindow or to the test, because several
// tests check what happens when one of these steps is absent, refused or repeated.
class BrowserE2eTest : public testing::Test {
 protected:
  // Only starts the server and the process; no scene set-up or Initialize is sent here. A fatal
  // failure in SetUp keeps GoogleTest from running the test body, so tests can rely on both being
  // up.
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
    // 200 is the acceptance status that the set-up test below checks. Returning 0 for a refusal
    // lets callers use one check, ASSERT_NE(window, 0u), for either kind of failure.
    if (session_.SetupDefault(1280, 720) != 200) return 0;
    // A repeated Initialize closes the windows that are open, so a test can't call OpenWindow
    // twice to get two windows. Second windows are made with SendCreateWindow and WaitForWindow
    // instead.
    session_.Initialize(AllowAllUrlsInitialize());
    const uint32_t request = session_.SendCreateWindow(width, height, barUrl, barHeight);
    return session_.WaitForWindow(request, kWait);
  }

  // A window on the input page whose field has been clicked into; 0 on failure.
  uint32_t OpenOnFocusedField(int32_t width, int32_t height) {
    // The click at (20, 20) lies inside the field, which spans 400 x 40 pixels from the page's
    // corner. Nothing here waits for the focus to arrive: the caller's keys or compositions are
    // sent after the click and rely on being handled in that order.
    const uint32_t window = OpenWindow(width, height);
    if (window == 0 || !Load(window, "/input")) return 0;
    session_.SendInput(window, 0, 1, 20, 20);
    session_.SendInput(window, 1, 1, 20, 20);
    return window;
  }

  // Navigates and waits for the load of exactly this page; false when the load does not end as
  // finished or the wait runs out.
  bool Load(uint32_t window, const std::string& path) {
    // Taken before the navigation is sent, so that a quick load is not missed and an earlier load
    // of the same address is not mistaken for this one.
    const size_t from = session_.events().size();
    session_.Navigate(window, server_->Url(path));
    const int at = session_.WaitForLoad(window, from, kWait, server_->Url(path));
    return at >= 0 && session_.events()[at].a == 1;  // Finished
  }

  // Waits until the pixel at (x, y) has `expected`, which a paint after the load brings.
  bool WaitForPixel(uint32_t window, uint32_t x, uint32_t y, uint32_t expected,
                    uint32_t* last = nullptr) {
    // Polls the window's buffer rather than an event, because a finished load does not mean that
    // its picture has been drawn yet. An unreadable buffer counts as "not yet" and is tried again.
    uint32_t pixel = 0;
    const bool ok = session_.Pump(
        [&] { return session_.ReadPixel(window, x, y, &pixel) && pixel == expected; }, kWait);
    // Filled in on failure too, so that the test can print the colour found instead of the
    // expected one.
    if (last) *last = pixel;
    return ok;
  }

  // The pages report what they saw on their console.
  int WaitForConsole(const std::string& text, size_t from = 0) {
    // Compares the whole line, so "typed:y" is not satisfied by "typed:xy"; several tests prove
    // that earlier input was dropped this way. With from left at 0 the search covers the session's
    // whole history, so a line that a page can log more than once needs a from taken just before
    // the action.
    const int at = session_.WaitForEvent(
        from, [&](const Event& e) { return e.text == "Console " + text; }, kWait);
    return at;
  }

  // Counts what has already been collected and does not wait. Callers first pump or wait for the
  // process's exit, and from must not exceed the number of events.
  size_t Count(uint32_t messageId, size_t from = 0) const {
    return static_cast<size_t>(std::count_if(
        session_.events().begin() + static_cast<long>(from), session_.events().end(),
        [&](const Event& e) { return e.messageId == messageId; }));
  }

  // Members are destroyed in reverse order of declaration: the session goes first, then the server
  // its pages come from, and the runtime directory last.
  RuntimeDirectory runtime_;
  std::unique_ptr<PageServer> server_;
  BrowserSession session_;
};

// Sends a table of set-up requests to one process and compares the statuses. All but "accepted"
// carry a change that earns a refusal; afterwards typed text shows that the last refusal did not
// undo the acceptance before it.
TEST_F(BrowserE2eTest, SetupChecksAnswerEveryStatusAndARefusalKeepsAnAcceptance) {
  struct Case {
    const char* name;
    // Applied to a request that would be accepted as it stands, so the status can be put down to
    // this change alone.
    std::function<void(kova::scene::SceneSetupRequest&)> change;
    uint32_t status;
  };
  // The order of the last two entries matters: "refusedAfter" has to follow "accepted", or the
  // part after the loop would have no acceptance to keep.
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
  // Passed twice below, for target and window, so the unchanged request has a window that exactly
  // fits. That is why a right edge of 1281, one past the target's 1280, is enough for "windowOut".
  const kova::scene::SceneRect area{0, 0, 720, 1280};
  for (const Case& c : cases) {
    // Built anew for every case; a reused request would carry the faults of the earlier cases
    // along.
    auto request = kova::scene_host::MakeSetupRequest("Scene CEF v0.1", area, area, false);
    c.change(request);
    EXPECT_EQ(session_.Setup(request), c.status) << c.name;
  }
  // The refusal after the acceptance left the process ready: input reaches the page.
  session_.Initialize(AllowAllUrlsInitialize());
  const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(400, 300), kWait);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/input"));
  // The click focuses the field, and the character that follows is typed there. Input is dropped
  // while no set-up has been accepted, so "typed:q" can only appear if the 200 still holds after
  // the final 408.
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
  // Collects just the two kinds of message for this window, so unrelated events between them do
  // not disturb the comparison. The exact list also fails if either message comes twice.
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
  // Waiting for red inside the block also ensures that the page has been painted. The two reads
  // after it can therefore look once, without polling.
  EXPECT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000, &pixel)) << std::hex << pixel;
  // Column 99 is the last one before the block, which starts at 100, and row 150 is the first one
  // after it (50 + 100). A picture shifted or scaled by a pixel could pass the check in the middle
  // but would show up at these edges.
  ASSERT_TRUE(session_.ReadPixel(window, 99, 100, &pixel));
  EXPECT_EQ(pixel, 0xFFFFFFFFu);  // just left of the block
  ASSERT_TRUE(session_.ReadPixel(window, 150, 150, &pixel));
  EXPECT_EQ(pixel, 0xFFFFFFFFu);  // just below it
  kova::scene::ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  // The buffer must have the size that was asked for, 640 x 360, and not the 1280 x 720 of the
  // set-up.
  ASSERT_TRUE(session_.ReadBuffer(window, &header, &pixels));
  EXPECT_EQ(header.width, 640u);
  EXPECT_EQ(header.height, 360u);
}

// For buffer updates, Event::a is checked as the number of rectangles and Event::b as their area
// in pixels. The limit kSmall is 1280 * 720 / 20 = 46080, while the animated box covers 20 * 20 =
// 400, which leaves room for updates rounded up to tiles.
TEST_F(BrowserE2eTest, SmallAnimationKeepsDirtyRectanglesSmall) {
  const uint32_t window = OpenWindow(1280, 720);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/anim"));
  // The first paints cover the whole view (the page's first frame, the view sized to the
  // window); when they come depends on the machine's load. Count from the first small update.
  constexpr int64_t kSmall = 1280 * 720 / 20;
  size_t from = session_.events().size();
  // The result is not checked here: if no small update arrives, from stays where it was and the
  // checks below fail on the large areas or on the number of updates.
  session_.Pump(
      [&] {
        for (size_t i = from; i < session_.events().size(); ++i) {
          const Event& e = session_.events()[i];
          if (e.messageId == BrowserSession::kBufferUpdated && e.a > 0 && e.b < kSmall) {
            // Moves the start of the count to the first small update, which is itself the first of
            // the ten awaited next. Large repaints before it are left out; one after it fails the
            // test.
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

// SetZoom scales what is drawn: level L draws the page 1.2^L times as large, seen in the
// host's buffer as the block's left edge and width on one row (the block is 200 pixels wide at
// x 100 on the page).
TEST_F(BrowserE2eTest, ZoomLevelScalesTheDrawnPage) {
  // With the block at x 100 and 200 wide, level 1 gives left 120 and width 240, level 2 gives 144
  // and 288, and level -1 about 83 and 167. Row 100 crosses the block at all of them: its rows are
  // about 72 to 216 at level 2 and 42 to 125 at level -1. The right edge, at most 432, stays
  // within the 640 columns.
  const uint32_t window = OpenWindow(640, 360);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/solid"));
  ASSERT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000));
  // The red run on row 100: {left, width}, {-1, 0} when there is none.
  auto redRun = [&] {
    kova::scene::ImageBufferHeader header;
    std::vector<uint32_t> pixels;
    std::pair<int, int> run{-1, 0};
    // The height check protects the index below, which reads row 100. An unreadable buffer gives
    // the "no red" result, and the surrounding pump simply tries again.
    if (!session_.ReadBuffer(window, &header, &pixels) || header.height <= 100) return run;
    for (uint32_t x = 0; x < header.width; ++x) {
      // Pixels are stored row after row, header.width to a row. Only pure red counts, so an edge
      // pixel blended with white at a fractional position is left out; hence the tolerance of one
      // pixel in the comparisons.
      if (pixels[100 * size_t{header.width} + x] != 0xFFFF0000u) continue;
      if (run.first < 0) run.first = static_cast<int>(x);
      ++run.second;
    }
    return run;
  };
  // Levels are absolute and don't add up: after 2.0, level -1.0 must give 1.2^-1 and not 1.2^1.
  // Ending with 0.0 checks that the page returns to its original size.
  for (const double level : {1.0, 2.0, -1.0, 0.0}) {
    SCOPED_TRACE(level);
    kova::scene::browser::SetZoom zoom;
    zoom.set_zoom_level(level);
    zoom.set_window_id(window);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::SetZoom), zoom);
    const double factor = std::pow(1.2, level);
    auto near = [](int value, double expected) { return std::abs(value - expected) <= 1.0; };
    std::pair<int, int> run;
    // Both values must fit in the same reading. As run lives outside the lambda, the expectations
    // after the pump report the last measurement when the wait runs out.
    session_.Pump([&] {
      run = redRun();
      return near(run.first, 100 * factor) && near(run.second, 200 * factor);
    }, kWait);
    EXPECT_NEAR(run.first, 100 * factor, 1.0);
    EXPECT_NEAR(run.second, 200 * factor, 1.0);
  }
}

TEST_F(BrowserE2eTest, BarTakesTheTopRowsAndTheMainViewStartsBelowIt) {
  const uint32_t window = OpenWindow(400, 300, server_->Url("/bar"), 50);
  ASSERT_NE(window, 0u);
  // The bar loads its page by itself; a navigation of the main page reloads the bar, so let
  // its first load finish before.
  const int barLoaded = session_.WaitForLoad(window, 0, kWait, server_->Url("/bar"));
  ASSERT_GE(barLoaded, 0);
  EXPECT_EQ(session_.events()[barLoaded].a, 1);
  // This wait names the main page's address, so the load of the bar, which reports under the same
  // window id, does not satisfy it.
  ASSERT_TRUE(Load(window, "/blue"));
  uint32_t pixel = 0;
  // A bar of 50 rows owns rows 0 to 49, so rows 49 and 50 are the border and must be green and
  // blue. The last check, at the bottom right pixel, shows that the main view reaches the window's
  // corner.
  EXPECT_TRUE(WaitForPixel(window, 200, 25, 0xFF00FF00, &pixel)) << std::hex << pixel;
  EXPECT_TRUE(WaitForPixel(window, 200, 49, 0xFF00FF00, &pixel)) << std::hex << pixel;
  EXPECT_TRUE(WaitForPixel(window, 200, 50, 0xFF0000FF, &pixel)) << std::hex << pixel;
  EXPECT_TRUE(WaitForPixel(window, 399, 299, 0xFF0000FF, &pixel)) << std::hex << pixel;
}

// A bar of no rows shows nothing: the main page fills the window from row 0, though the engine
// still draws the bar's page, which keeps repainting, into a view of one row.
TEST_F(BrowserE2eTest, BarOfNoRowsLeavesTheWholeWindowToTheMainView) {
  const uint32_t window = OpenWindow(400, 300, server_->Url("/busy-bar"), 0);
  ASSERT_NE(window, 0u);
  ASSERT_GE(session_.WaitForLoad(window, 0, kWait, server_->Url("/busy-bar")), 0);
  // Taken before the navigation because loading the main page also reloads the bar. Waiting for
  // that second bar load makes sure that the bar is repainting again when row 0 is watched.
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, "/blue"));
  ASSERT_GE(session_.WaitForLoad(window, from, kWait, server_->Url("/busy-bar")), 0);
  uint32_t pixel = 0;
  // The main page must be on screen before the watch below starts; otherwise a frame from before
  // its first paint would be taken for the bar.
  EXPECT_TRUE(WaitForPixel(window, 200, 150, 0xFF0000FF, &pixel)) << std::hex << pixel;
  // A second of the bar's repaints; row 0 stays the main page's.
  const bool barShowed = session_.Pump([&] {
    // Looks for the failure: the pump ends early on the first pixel in row 0 that is not blue, and
    // a passing test runs the full second. The bar's page has no blue, so its colours can't go
    // unnoticed.
    return session_.ReadPixel(window, 200, 0, &pixel) && pixel != 0xFF0000FFu;
  }, 1000);
  EXPECT_FALSE(barShowed) << std::hex << pixel;
}

TEST_F(BrowserE2eTest, MoveWindowUpdatesThenMakesANewBufferThatIsRepainted) {
  const uint32_t window = OpenWindow(400, 300);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/solid"));
  ASSERT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000));
  // The window's first buffer was announced before this point. Searching from here keeps that old
  // event from being taken for the new buffer.
  const size_t from = session_.events().size();
  kova::scene::browser::MoveWindow move;
  move.set_window_id(window);
  move.set_top(0);
  move.set_left(0);
  move.set_bottom(200);
  move.set_right(320);
  move.mutable_buffer()->set_width(320);
  move.mutable_buffer()->set_height(200);
  // Bytes in a row: 320 pixels of four bytes are 1280. A pitch shorter than a row gives no buffer
  // at all, as the test with hostile dimensions shows.
  move.mutable_buffer()->set_pitch(320 * 4);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::MoveWindow), move);
  const int updated = session_.WaitForEvent(
      from, [&](const Event& e) { return e.messageId == BrowserSession::kWindowUpdated; }, kWait);
  const int buffer = session_.WaitForEvent(
      from, [&](const Event& e) { return e.messageId == BrowserSession::kBufferCreated; }, kWait);
  ASSERT_GE(updated, 0);
  ASSERT_GE(buffer, 0);
  EXPECT_LT(updated, buffer);
  // The point lies inside both the old 400 x 300 and the new 320 x 200 window, and the block keeps
  // its place on the page. The header checks below then confirm that the buffer has the new size.
  EXPECT_TRUE(WaitForPixel(window, 150, 100, 0xFFFF0000));
  kova::scene::ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(session_.ReadBuffer(window, &header, &pixels));
  EXPECT_EQ(header.width, 320u);
  EXPECT_EQ(header.height, 200u);
}

TEST_F(BrowserE2eTest, ClicksAndKeysTypeIntoAFieldAndADoubleClickIsOne) {
  const uint32_t window = OpenOnFocusedField(400, 400);
  ASSERT_NE(window, 0u);
  // Shift+H, then i: key-down, char, key-up as a desktop host sends them.
  session_.SendInput(window, 6, 0x48, 20, 20, 2, 'H');
  // This is the input that types the letter; other tests send it alone and get their text. The
  // key-down and key-up around it must not type a second time, so the field has to hold "Hi" and
  // not "HHii".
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
  // Two complete clicks at one point inside the pad, which spans rows 200 to 399. The page logs
  // event.detail, the click count, so "dbl:2" says that the two were joined into one double click.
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
  // Moves the pointer and waits for a cursor change sent after the move. The three calls ask for a
  // different cursor each time, so every step needs a change of its own.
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
  // Requested directly and not through OpenWindow, whose Initialize would close the first window
  // and leave just one for Quit to close.
  ASSERT_NE(session_.WaitForWindow(session_.SendCreateWindow(300, 200), kWait), 0u);
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
  // Covers the whole session, so it also fails if a window had been destroyed before the quit or
  // was announced twice.
  EXPECT_EQ(Count(BrowserSession::kWindowDestroyed), 2u);
}

// Neither a set-up nor an Initialize has been sent at this point: Quit must work on a process that
// has only been paired.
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
  // Starts after the destruction was announced, so late messages of the window's earlier life are
  // not counted against the dropped navigation.
  const size_t from = session_.events().size();
  session_.Navigate(window, server_->Url("/solid"));
  // A condition that does not come true makes the pump run its full time, which gives an unwanted
  // load half a second to show itself.
  session_.Pump([] { return false; }, 500);
  EXPECT_EQ(Count(kLoadingStatus, from), 0u);
  // The process still serves: a new window works.
  const uint32_t again = session_.WaitForWindow(session_.SendCreateWindow(200, 200), kWait);
  EXPECT_NE(again, 0u);
}

// Each stop signal ends the loop as a console's close does: the process exits by itself, with
// 0, even with windows open.
class BrowserStopSignalTest : public BrowserE2eTest, public testing::WithParamInterface<int> {};

TEST_P(BrowserStopSignalTest, EndsTheLoopWithZeroEvenWithWindowsOpen) {
  const uint32_t window = OpenWindow(200, 200);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/solid"));
  session_.process()->Signal(GetParam());
  int status = 0;
  ASSERT_TRUE(session_.process()->WaitForExit(kWait, &status));
  // Tells an orderly exit from a death by the signal. With the default action of these signals the
  // process would be killed and WIFEXITED would be false, so the process has to handle them
  // itself.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, BrowserStopSignalTest,
                         testing::Values(SIGTERM, SIGINT, SIGQUIT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           // Gives names such as TERM or HUP, which GoogleTest accepts as
                           // suffixes; the function is a GNU extension and leaves out the "SIG"
                           // prefix.
                           return std::string(sigabbrev_np(info.param));
                         });

// Shows that a window can be created and loaded without a set-up, while its input is ignored until
// one is accepted.
TEST_F(BrowserE2eTest, InputBeforeAnAcceptedSetupIsDropped) {
  session_.Initialize(AllowAllUrlsInitialize());
  const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(400, 300), kWait);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/input"));
  // The same click and key are used before and after the set-up, so the set-up is the one thing
  // that differs between the two attempts.
  auto typeQ = [&] {
    session_.SendInput(window, 0, 1, 10, 10);
    session_.SendInput(window, 1, 1, 10, 10);
    session_.SendInput(window, 8, 'q', 10, 10, 0, 'q');
  };
  const size_t from = session_.events().size();
  typeQ();
  session_.Pump([] { return false; }, 1000);
  // With a limit of 1 ms this is a search through the events that the pump above has already
  // collected; -1 means that none matches.
  EXPECT_EQ(session_.WaitForEvent(from, [](const Event& e) { return e.text == "Console typed:q"; },
                                  1),
            -1);
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  typeQ();
  // The exact text also shows that the first attempt was dropped and not merely delayed: a kept
  // key would make the field read "qq".
  EXPECT_GE(WaitForConsole("typed:q"), 0);
}

TEST_F(BrowserE2eTest, HostileBufferDimensionsGiveNoBufferAndTheProcessServesOn) {
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  session_.Initialize(AllowAllUrlsInitialize());
  struct Case {
    // Describes the buffer only; the window itself is an ordinary 400 x 300. In the first case a
    // row needs 400 * 4 = 1600 bytes but the pitch is 100. In the second the pitch fits, 65536 * 4
    // = 262144, but the whole would take 2^34 bytes.
    uint32_t width, height, pitch;
  };
  // A pitch shorter than a row, and a size that reaches 2^31.
  for (const Case c : {Case{400, 300, 100}, Case{65536, 65536, 262144}}) {
    const size_t from = session_.events().size();
    const uint32_t request = session_.SendCreateWindowWithBuffer(400, 300, c.width, c.height,
                                                                 c.pitch);
    // The window is still announced, though no buffer may follow it. The index found here is also
    // where the search for an unwanted buffer begins.
    const int created = session_.WaitForEvent(from, [&](const Event& e) {
      return e.messageId == BrowserSession::kWindowCreated && e.requestId == request;
    }, kWait);
    ASSERT_GE(created, 0);
    const uint32_t hostile = session_.events()[created].windowId;
    ASSERT_TRUE(Load(hostile, "/solid"));  // it paints into nothing
    // This one is expected to time out, so the wait is short; the load just before it has already
    // given the process time to announce a buffer.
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
  // The new host needs an accepted set-up of its own, but sends no Initialize: the engine started
  // for the first host is still running, and its window is still open.
  ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
  const uint32_t second = session_.WaitForWindow(session_.SendCreateWindow(400, 300), kWait);
  ASSERT_NE(second, 0u);
  // The first window still exists in the process, so its id must not be given out again.
  EXPECT_NE(second, window);
  ASSERT_TRUE(Load(second, "/solid"));
  EXPECT_TRUE(WaitForPixel(second, 150, 100, 0xFFFF0000));
  // Quit waits for both windows, the one the first host opened included.
  EXPECT_EQ(session_.QuitAndWait(kWait), 0);
}

TEST_F(BrowserE2eTest, ASecondInitializeClosesTheOpenWindowsAndRestartsTheEngine) {
  const uint32_t window = OpenWindow(300, 200);
  ASSERT_NE(window, 0u);
  // No new set-up follows this call; the pixel check at the end shows that the restarted engine
  // loads and paints for a new window.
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
  // The last argument asks for scroll reports. OpenWindow has no parameter for it, which is why
  // the steps are written out here.
  const uint32_t window =
      session_.WaitForWindow(session_.SendCreateWindow(400, 300, "", 0, true), kWait);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/tall"));
  const size_t from = session_.events().size();
  session_.SendInput(window, 4, -240, 100, 100);  // negative: towards the end of the page
  // Event::b is the vertical position and a the horizontal one. The page is 5000 pixels high in a
  // window of 300, and a vertical wheel step must leave a at 0.
  const int scrolled = session_.WaitForEvent(from, [](const Event& e) {
    return e.messageId == static_cast<uint32_t>(BrowserMessageId::ScrollPositionChange) &&
           e.b > 0;
  }, kWait);
  ASSERT_GE(scrolled, 0);
  EXPECT_EQ(session_.events()[scrolled].a, 0);

  ASSERT_TRUE(Load(window, "/input"));
  // The navigation has replaced the document, so the field has to be clicked before a composition
  // can reach it.
  session_.SendInput(window, 0, 1, 20, 20);
  session_.SendInput(window, 1, 1, 20, 20);
  kova::scene::IMESetComposition compose;
  compose.set_window_id(window);
  compose.set_text("ni");
  // Start and end are both 2, the length of "ni": an empty selection, with the caret behind the
  // composed text.
  compose.set_selection_start(2);
  compose.set_selection_end(2);
  session_.Send(static_cast<uint32_t>(kova::scene::IMEMessageId::IMESetComposition), compose);
  kova::scene::IMEConfirmComposition confirm;
  confirm.set_window_id(window);
  // Confirming replaces the text being composed. The exact line awaited below has this character
  // alone, so a field that kept "ni" in front of it would not match.
  confirm.set_text("\xe4\xbd\xa0");  // one CJK character
  session_.Send(static_cast<uint32_t>(kova::scene::IMEMessageId::IMEConfirmComposition), confirm);
  EXPECT_GE(WaitForConsole("typed:\xe4\xbd\xa0"), 0);
}

// Mute and volume from the host reach the page's media elements; a WebAudio tone the page
// starts and stops is reported audible, then silent.
TEST_F(BrowserE2eTest, HostMuteAndVolumeReachThePageAndItsToneIsReportedAudible) {
  const uint32_t window = OpenWindow(400, 300);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/media"));
  // The state before any host message, unmuted at full volume. It also shows that the script has
  // found its audio element and its listener is in place before the first change is sent.
  ASSERT_GE(WaitForConsole("start:false,1"), 0);
  auto mute = [&](bool muted) {
    kova::scene::browser::SetAudioMuted m;
    m.set_window_id(window);
    m.set_muted(muted);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::SetAudioMuted), m);
  };
  // The three changes give three different lines, so searching from the start of the session can't
  // confuse them. The volume is changed while muted to show that the two settings are independent:
  // unmuting must bring back 0.5, not 1.
  mute(true);
  EXPECT_GE(WaitForConsole("media:true,1"), 0);
  kova::scene::browser::SetAudioVolume volume;
  volume.set_window_id(window);
  volume.set_volume(0.5);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetAudioVolume), volume);
  EXPECT_GE(WaitForConsole("media:true,0.5"), 0);
  mute(false);
  EXPECT_GE(WaitForConsole("media:false,0.5"), 0);

  ASSERT_TRUE(Load(window, "/tone"));
  // The page switches its tone on the press of the button: the first click starts it, the second
  // stops it. Starting from a click also meets the browser's rule that audio needs a user's
  // action.
  auto click = [&] {
    session_.SendInput(window, 0, 1, 50, 50);
    session_.SendInput(window, 1, 1, 50, 50);
  };
  size_t from = session_.events().size();
  click();
  ASSERT_GE(WaitForConsole("tone on", from), 0);
  EXPECT_GE(session_.WaitForEvent(from, [](const Event& e) {
    return e.text == "AudioStateChange 1";
  }, kWait), 0);
  // Moved forward so that the silence has to be reported after the second click; a report of
  // silence from before the tone would not count.
  from = session_.events().size();
  click();
  EXPECT_GE(session_.WaitForEvent(from, [](const Event& e) {
    return e.text == "AudioStateChange 0";
  }, kWait), 0);
}

// With the input method switched off, compositions do not reach the page; switched on again,
// they do.
TEST_F(BrowserE2eTest, ImeToggleSwitchesCompositionsOffAndOn) {
  const uint32_t window = OpenOnFocusedField(400, 300);
  ASSERT_NE(window, 0u);
  auto toggle = [&](bool enabled) {
    kova::scene::IMEToggle m;
    m.set_enabled(enabled);
    m.set_window_id(window);
    session_.Send(static_cast<uint32_t>(kova::scene::IMEMessageId::IMEToggle), m);
  };
  // Composes a text and confirms it, as an input method does. The selection at 1 puts the caret
  // behind the text, which holds for the one-letter strings used here.
  auto commit = [&](const std::string& text) {
    kova::scene::IMESetComposition compose;
    compose.set_window_id(window);
    compose.set_text(text);
    compose.set_selection_start(1);
    compose.set_selection_end(1);
    session_.Send(static_cast<uint32_t>(kova::scene::IMEMessageId::IMESetComposition), compose);
    kova::scene::IMEConfirmComposition confirm;
    confirm.set_window_id(window);
    confirm.set_text(text);
    session_.Send(static_cast<uint32_t>(kova::scene::IMEMessageId::IMEConfirmComposition),
                  confirm);
  };
  toggle(false);
  commit("x");
  toggle(true);
  commit("y");
  // Had the first commit reached the field, its value would be "xy" from then on.
  EXPECT_GE(WaitForConsole("typed:y"), 0);
  // Messages are handled in order, so once "typed:y" has arrived an "x" sent before it would have
  // been logged too. Comparing only the beginning also catches values such as "xy".
  EXPECT_EQ(session_.WaitForEvent(0, [](const Event& e) {
    return e.text.rfind("Console typed:x", 0) == 0;
  }, 1), -1);
}

// Without a start-up memory name the process serves nothing and ends with 1.
TEST(BrowserProcessArguments, NoStartupNameEndsWithOne) {
  RuntimeDirectory runtime;
  // Three ways to lack a name: no argument, an argument with another key, and the right key with
  // an empty value.
  for (const char* first : {"", "other=1", "SyncMemName="}) {
    std::string command = std::string("'") + KOVA_BROWSER_SOURCE + "'";
    // The empty case adds nothing to the command; quoting it would pass an empty argument, which
    // is not the same as passing none.
    if (*first != '\0') command += std::string(" '") + first + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << first;
    // The value 1 must come from the process itself: a shell that can't find or run the program
    // reports 127 or 126.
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
  // Sent on the host's own focus channel, not as an input event. The page must notice it twice:
  // the field loses the focus, and so does the window, where document.hasFocus() is then false.
  session_.host()->SendFocus(window, false);
  EXPECT_GE(WaitForConsole("field-blur", from), 0);
  EXPECT_GE(WaitForConsole("window-blur:false", from), 0);
  session_.SendInput(window, 8, 'q', 10, 10, 0, 'q');  // typed without focus: reaches nothing
  // The lines awaited below must come after the focus is given back; "field-focus" was already
  // logged for the first click and would otherwise match at once.
  from = session_.events().size();
  session_.host()->SendFocus(window, true);
  EXPECT_GE(WaitForConsole("window-focus:true", from), 0);
  EXPECT_GE(WaitForConsole("field-focus", from), 0);  // the field has the focus again
  session_.SendInput(window, 8, 'w', 10, 10, 0, 'w');
  EXPECT_GE(WaitForConsole("typed:w", from), 0);  // not "qw": the key without focus was dropped
}

// A window without focus stays without it across navigations: the next document starts blurred
// and gets the focus when the host gives it back.
TEST_F(BrowserE2eTest, ADocumentLoadedWithoutFocusStartsWithoutIt) {
  const uint32_t window = OpenWindow(400, 300);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(Load(window, "/focus"));
  size_t from = session_.events().size();
  session_.host()->SendFocus(window, false);
  ASSERT_GE(WaitForConsole("window-blur:false", from), 0);
  from = session_.events().size();
  // The page logs document.hasFocus() when it has loaded, so "loaded-focus:false" tells the new
  // document's own state and not what was left of the old one.
  ASSERT_TRUE(Load(window, "/focus-state"));
  EXPECT_GE(WaitForConsole("loaded-focus:false", from), 0);
  from = session_.events().size();
  // Gives the focus back without a click or another navigation; the document that started without
  // it has to receive the event.
  session_.host()->SendFocus(window, true);
  EXPECT_GE(WaitForConsole("window-focus:true", from), 0);
}

}  // namespace
}  // namespace kova::browser_test
