// Frames end to end: the reference host drives the real browser process (and its Chromium) over
// a page with a same-site and a cross-site iframe, and reads the picture and the console, with
// both engine binaries (with the full one the cross-site frame is a target of its own). Every
// wait is bounded.

#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "proto/browser/browser.pb.h"
#include "proto/browser/browser_protocol.h"
#include "tests/browser_session.h"
#include "tests/support/engine_binaries.h"

namespace kova::browser_test {
namespace {

using kova::scene::browser::BrowserMessageId;
constexpr uint32_t kWait = 30000;  // the machine running the tests can be heavily loaded

// The framed page: a 100 × 50 red block at the top left and, below it, two borderless iframes
// side by side, each with a 100 × 50 blue block at its top left and an audio element that
// reports its muted state and volume, tagged with the frame's name (also once, a moment after
// it is ready), and a link 30 px high below the block.
constexpr char kInner[] = R"page(<!DOCTYPE html><html><body style="margin:0;background:#fff">
  <div style="width:100px;height:50px;background:#0000ff"></div><audio id="a"></audio>
  <a href="/next" style="display:block;width:100px;height:30px">next</a>
  <script>
    const a = document.getElementById('a');
    const name = new URLSearchParams(location.search).get('name');
    a.addEventListener('volumechange', () => console.log(name + ':' + a.muted + ',' + a.volume));
    console.log(name + ':ready');
    setTimeout(() => console.log(name + ':later ' + a.muted + ',' + a.volume), 300);
  </script></body></html>)page";

// The cross-site frame comes from "localhost", the same server under another site's name.
const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      {"/inner", kInner},
      {"/outer", R"page(<!DOCTYPE html><html><body style="margin:0;background:#fff">
        <div style="width:100px;height:50px;background:#ff0000"></div>
        <script>
          const frame = (url, left) => {
            const f = document.createElement('iframe');
            f.src = url;
            f.style.cssText = 'position:absolute;top:100px;width:200px;height:100px;border:0;' +
                              'left:' + left + 'px';
            document.body.appendChild(f);
          };
          frame('/inner?name=same', 0);
          frame('http://localhost:' + location.port + '/inner?name=cross', 250);
        </script></body></html>)page"},
  };
  return pages;
}

class BrowserFramesTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (access(GetParam(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
    server_ = std::make_unique<PageServer>(Pages());
    ASSERT_NE(server_->port(), 0);
    std::string error;
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    options.args = {std::string("--engine-binary=") + GetParam()};
    window_ = session_.StartWithWindow(options, 640, 480, kWait, &error);
    ASSERT_NE(window_, 0u) << error;
  }

  bool LoadOuter() {
    const size_t from = session_.events().size();
    session_.Navigate(window_, server_->Url("/outer"));
    const int at = session_.WaitForLoad(window_, from, kWait, server_->Url("/outer"));
    return at >= 0 && session_.events()[at].a == 1 && WaitFor(from, "Console same:ready") >= 0 &&
           WaitFor(from, "Console cross:ready") >= 0;
  }

  int WaitFor(size_t from, const std::string& text) {
    return session_.WaitForEvent(from, [&](const Event& e) { return e.text == text; }, kWait);
  }

  // The number of pixels of `colour` in row y of the window's buffer.
  int RunLength(uint32_t y, uint32_t colour) {
    int count = 0;
    for (uint32_t x = 0; x < 640; ++x) {
      uint32_t pixel = 0;
      if (session_.ReadPixel(window_, x, y, &pixel) && pixel == colour) ++count;
    }
    return count;
  }

  RuntimeDirectory runtime_;
  std::unique_ptr<PageServer> server_;
  BrowserSession session_;
  uint32_t window_ = 0;
};

TEST_P(BrowserFramesTest, ZoomScalesThePageOnceWithItsFrames) {
  kova::scene::browser::SetZoom zoom;
  zoom.set_window_id(window_);
  zoom.set_zoom_level(1);  // factor 1.2
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetZoom), zoom);
  ASSERT_TRUE(LoadOuter());
  // At 1.2 the red block is 120 px wide and the frames start at y 120; each frame's blue block
  // is 120 px wide too (twice zoomed it would be 144).
  int red = 0, blue = 0;
  session_.Pump([&] {
    red = RunLength(30, 0xFFFF0000);
    blue = RunLength(150, 0xFF0000FF);
    return red == 120 && blue == 240;
  }, kWait);
  EXPECT_EQ(red, 120);
  EXPECT_EQ(blue, 240) << "two frames of 120 px each";
}

TEST_P(BrowserFramesTest, MuteAndVolumeReachFramesThatAlreadyExist) {
  ASSERT_TRUE(LoadOuter());
  const size_t from = session_.events().size();
  kova::scene::browser::SetAudioMuted mute;
  mute.set_window_id(window_);
  mute.set_muted(true);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetAudioMuted), mute);
  EXPECT_GE(WaitFor(from, "Console same:true,1"), 0);
  EXPECT_GE(WaitFor(from, "Console cross:true,1"), 0);
  kova::scene::browser::SetAudioVolume volume;
  volume.set_window_id(window_);
  volume.set_volume(0.5);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetAudioVolume), volume);
  EXPECT_GE(WaitFor(from, "Console same:true,0.5"), 0);
  EXPECT_GE(WaitFor(from, "Console cross:true,0.5"), 0);
}

TEST_P(BrowserFramesTest, MuteAndVolumeReachFramesMadeAfterwards) {
  kova::scene::browser::SetAudioMuted mute;
  mute.set_window_id(window_);
  mute.set_muted(true);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetAudioMuted), mute);
  kova::scene::browser::SetAudioVolume volume;
  volume.set_window_id(window_);
  volume.set_volume(0.25);
  session_.Send(static_cast<uint32_t>(BrowserMessageId::SetAudioVolume), volume);
  const size_t from = session_.events().size();
  ASSERT_TRUE(LoadOuter());
  EXPECT_GE(WaitFor(from, "Console same:later true,0.25"), 0);
  EXPECT_GE(WaitFor(from, "Console cross:later true,0.25"), 0);
}

// The frames sit at y 100, the same-site one at x 0, the cross-site one at x 250; each link is
// at y 50-80 of its frame. Cursor values of CursorChanged: 3 hand (the cross-site frame's link
// is met first: the window's cursor is reported only when it changes).
TEST_P(BrowserFramesTest, LinksInsideFramesShowTheirAddressAndTheHand) {
  ASSERT_TRUE(LoadOuter());
  const struct {
    int x;
    std::string url;
    bool hand;
  } links[] = {{300, "http://localhost:" + std::to_string(server_->port()) + "/next", true},
               {50, server_->Url("/next"), false}};
  for (const auto& link : links) {
    const size_t from = session_.events().size();
    // A frame in a process of its own takes input once Chromium's hit testing knows its
    // surface, which can come after its script ran: the pointer moves on until the frame
    // answers, as a user's would.
    int status = -1;
    for (int move = 0; move < 10 && status < 0; ++move) {
      session_.SendInput(window_, 5, 0, link.x + move % 2, 165);
      status = session_.WaitForEvent(
          from, [&](const Event& e) { return e.text == "Status " + link.url; }, 1000);
    }
    EXPECT_GE(status, 0) << link.url;
    if (!link.hand) continue;
    EXPECT_GE(session_.WaitForEvent(from, [](const Event& e) {
      return e.messageId == BrowserSession::kCursorChanged && e.a == 3;
    }, kWait), 0) << link.url;
  }
}

// Pages whose frames come before their inline script, each kind loaded twice: every load
// finishes, its load event runs, and the script after the frames runs.
TEST_P(BrowserFramesTest, PagesWithFramesOfEveryKindFinishLoading) {
  const std::string other = "http://localhost:" + std::to_string(server_->port());
  const std::map<std::string, std::string> frames = {
      {"/data", R"(<iframe src="data:text/html,hello"></iframe>)"},
      {"/srcdoc", R"(<iframe srcdoc="<p>inline</p><script>parent.postMessage('x', '*')</script>"></iframe>)"},
      {"/blank", R"(<iframe src="about:blank"></iframe>)"},
      {"/other-site", "<iframe src=\"" + other + "/inner?name=other\"></iframe>"},
      {"/data-and-other-site",
       "<iframe src=\"data:text/html,hello\"></iframe><iframe src=\"" + other + "/inner?name=other\"></iframe>"},
  };
  for (const auto& [path, frame] : frames) {
    server_->FreshPage(path, "<!DOCTYPE html><html><body onload=\"console.log('onload' + location.search)\">" +
                                 frame + "<script>console.log('after' + location.search)</script></body></html>");
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& [path, frame] : frames) {
      const std::string query = "?" + std::to_string(round);
      const std::string url = server_->Url(path) + query;
      SCOPED_TRACE(url);
      const size_t from = session_.events().size();
      session_.Navigate(window_, url);
      const int at = session_.WaitForLoad(window_, from, kWait, url);
      ASSERT_GE(at, 0) << "no end of the load";
      EXPECT_EQ(session_.events()[at].a, 1) << session_.events()[at].text;
      EXPECT_GE(WaitFor(from, "Console after" + query), 0);
      EXPECT_GE(WaitFor(from, "Console onload" + query), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Binaries, BrowserFramesTest, kova::test_support::EngineBinaries(),
                         kova::test_support::EngineBinaryName);

}  // namespace
}  // namespace kova::browser_test
