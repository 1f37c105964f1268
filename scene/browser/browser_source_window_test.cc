#include "scene/browser/browser_source_window.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proto/browser/browser.pb.h"
#include "proto/wire_test_util.h"
#include "scene/browser/message_ids.h"
#include "scene/browser/testing/browser_test_util.h"

namespace kova::scene::browser {
namespace {

using testing::Frame;
using testing::PairedBrowserSource;
using testing::Role;
using wire_test::Hex;
using wire_test::Wire;


// One sender call and the exact payload it must put on the wire for window `w`, written with
// the independent encoder in field-number order.
struct SenderCase {
  // Names the failing row in the test output through SCOPED_TRACE, since all rows run inside one
  // test body.
  const char* name;
  // Receives both window and source so that the source's cookie replies fit the same table; each
  // row uses one and ignores the other.
  std::function<void(BrowserSourceWindow&, BrowserSource&)> send;
  uint32_t messageId;
  // A function rather than a finished payload, because the window id is known only once the test
  // has opened its window.
  std::function<Wire(uint32_t w)> expected;
};

// The arguments follow the field numbers, height before width and x before y, which is not the
// order of a SceneRect.
Wire ImeRect(int32_t height, int32_t width, int32_t x, int32_t y) {
  return Wire().Int32(1, height).Int32(2, width).Int32(3, x).Int32(4, y);
}

// Built on first use and then shared by the runs for both roles. The lambdas capture nothing, so
// no row carries state from one run to the next.
const std::vector<SenderCase>& SenderCases() {
  static const std::vector<SenderCase> cases = {
      {"GetZoomReply", [](auto& w, auto&) { w.SendGetZoomReply(1.0); },
       ToId(BrowserMessageId::GetZoom), [](uint32_t w) { return Wire().Double(1, 1.0).UInt32(2, w); }},
      {"ClearCookiesReplyFalse", [](auto& w, auto&) { w.SendClearCookiesReply(false); },
       ToId(BrowserMessageId::ClearCookies),
       [](uint32_t w) { return Wire().Bool(1, false).UInt32(2, w); }},
      {"ClearCacheReply", [](auto& w, auto&) { w.SendClearCacheReply(); },
       ToId(BrowserMessageId::ClearCache), [](uint32_t w) { return Wire().UInt32(1, w); }},
      {"NavigationStateChanged",
       [](auto& w, auto&) { w.SendNavigationStateChanged(true, false, true); },
       ToId(BrowserMessageId::NavigationStateChanged),
       [](uint32_t w) { return Wire().Bool(1, true).Bool(2, false).Bool(3, true).UInt32(4, w); }},
      {"LoadingStartedEmptyUrl", [](auto& w, auto&) { w.SendLoadingStarted(""); },
       ToId(BrowserMessageId::LoadingStatus),
       [](uint32_t w) { return Wire().Varint(1, 0).Bytes(4, "").UInt32(5, w); }},
      {"LoadingFinished", [](auto& w, auto&) { w.SendLoadingFinished("https://a.test/", 404); },
       ToId(BrowserMessageId::LoadingStatus),
       [](uint32_t w) {
         // Status 1 is Finished. Field 3, the error code, must be absent rather than zero, which
         // the byte comparison would reveal.
         return Wire().Varint(1, 1).Int32(2, 404).Bytes(4, "https://a.test/").UInt32(5, w);
       }},
      {"LoadingFailed",
       [](auto& w, auto&) { w.SendLoadingFailed(LoadErrorInfo{-105, "https://b.test/"}); },
       ToId(BrowserMessageId::LoadingStatus),
       [](uint32_t w) {
         // Field 2, the HTTP status, is absent here, and the negative code must survive as a
         // signed value.
         return Wire().Varint(1, 2).Int32(3, -105).Bytes(4, "https://b.test/").UInt32(5, w);
       }},
      {"AddressChange", [](auto& w, auto&) { w.SendAddressChange("https://c.test/"); },
       ToId(BrowserMessageId::AddressChange),
       [](uint32_t w) { return Wire().Bytes(1, "https://c.test/").UInt32(2, w); }},
      {"TitleChange", [](auto& w, auto&) { w.SendTitleChange("Tïtle"); },
       ToId(BrowserMessageId::TitleChange),
       [](uint32_t w) { return Wire().Bytes(1, "Tïtle").UInt32(2, w); }},
      {"StatusMessage", [](auto& w, auto&) { w.SendStatusMessage("s"); },
       ToId(BrowserMessageId::ReceivedMessage),
       [](uint32_t w) { return Wire().Varint(1, 0).Bytes(2, "s").UInt32(3, w); }},
      {"ConsoleMessage", [](auto& w, auto&) { w.SendConsoleMessage("c"); },
       ToId(BrowserMessageId::ReceivedMessage),
       [](uint32_t w) { return Wire().Varint(1, 1).Bytes(2, "c").UInt32(3, w); }},
      {"ExternalLinkKindOutsideTheSet", [](auto& w, auto&) { w.SendExternalLink(7, "x:y"); },
       ToId(BrowserMessageId::ExternalLink),
       [](uint32_t w) { return Wire().UInt32(1, 7).Bytes(2, "x:y").UInt32(3, w); }},
      {"CallJavaScriptFunctionWithoutArgument",
       [](auto& w, auto&) { w.SendCallJavaScriptFunction(7, "f", ""); },
       ToId(BrowserMessageId::CallJavaScriptFunction),
       [](uint32_t w) { return Wire().UInt32(1, 7).Bytes(2, "f").UInt32(4, w); }},
      {"CallJavaScriptFunctionWithArgument",
       [](auto& w, auto&) { w.SendCallJavaScriptFunction(7, "f", "x"); },
       ToId(BrowserMessageId::CallJavaScriptFunction),
       [](uint32_t w) { return Wire().UInt32(1, 7).Bytes(2, "f").Bytes(3, "x").UInt32(4, w); }},
      {"IMEStateInTheSet", [](auto& w, auto&) { w.SendIMEInputMethodStateChanged(16); },
       ToId(IMEMessageId::IMEInputMethodStateChanged),
       [](uint32_t w) { return Wire().Varint(1, 16).UInt32(2, w); }},
      {"IMEStateOutsideTheSetUnchanged",
       [](auto& w, auto&) { w.SendIMEInputMethodStateChanged(4000000000u); },
       ToId(IMEMessageId::IMEInputMethodStateChanged),
       [](uint32_t w) { return Wire().Int32(1, static_cast<int32_t>(4000000000u)).UInt32(2, w); }},
      {"IMETextSelectionChanged",
       [](auto& w, auto&) { w.SendIMETextSelectionChanged("abc", -3, 1, 3000000000u); },
       ToId(IMEMessageId::IMETextSelectionChanged),
       [](uint32_t w) {
         // The range end lies above INT32_MAX on purpose. As an unsigned field it takes five
         // varint bytes, whereas a signed field would sign-extend it to ten, so the comparison
         // catches a wrong field type. The offset of -3 checks the signed case.
         return Wire().Bytes(1, "abc").Int32(2, -3).UInt32(3, 1).UInt32(4, 3000000000u).UInt32(5, w);
       }},
      {"IMEInputMethodCancelComposition",
       [](auto& w, auto&) { w.SendIMEInputMethodCancelComposition(); },
       ToId(IMEMessageId::IMEInputMethodCancelComposition),
       [](uint32_t w) { return Wire().UInt32(1, w); }},
      {"IMESelectionBounds",
       [](auto& w, auto&) {
         // The first rectangle has top 10, left 20, bottom 30 and right 25. Its four edges differ,
         // so swapping axes or edges changes the result.
         w.SendIMESelectionBoundsChanged({10, 20, 30, 25}, {0, 0, 0, 0}, true);
       },
       ToId(IMEMessageId::IMESelectionBoundsChanged),
       [](uint32_t w) {
         // Height is 30 - 10 = 20, width is 25 - 20 = 5, x is the left edge 20 and y the top edge
         // 10. The empty rectangle still carries four explicit zeros.
         return Wire()
             .Message(1, ImeRect(20, 5, 20, 10))
             .Message(2, ImeRect(0, 0, 0, 0))
             .Bool(3, true)
             .UInt32(4, w);
       }},
      // Sizes that leave int32 saturate instead of wrapping to the opposite sign.
      {"IMESelectionBoundsSaturate",
       [](auto& w, auto&) {
         // The true spans are 4294967295 and -4294967295, so the sizes clamp to INT32_MAX and
         // INT32_MIN. The origins already fit and pass through unchanged.
         w.SendIMESelectionBoundsChanged({INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
                                         {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}, false);
       },
       ToId(IMEMessageId::IMESelectionBoundsChanged),
       [](uint32_t w) {
         return Wire()
             .Message(1, ImeRect(INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN))
             .Message(2, ImeRect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX))
             .Bool(3, false)
             .UInt32(4, w);
       }},
      {"ScrollPositionChange",
       [](auto& w, auto&) { w.SendScrollPositionChange(4294967293u, 0); },
       ToId(BrowserMessageId::ScrollPositionChange),
       [](uint32_t w) { return Wire().UInt32(1, w).UInt32(2, 4294967293u).UInt32(3, 0); }},
      {"PageSizeChange", [](auto& w, auto&) { w.SendPageSizeChange(-1, 600); },
       ToId(BrowserMessageId::PageSizeChange),
       [](uint32_t w) { return Wire().UInt32(1, w).Int32(2, -1).Int32(3, 600); }},
      {"AudioStateChangeFalse", [](auto& w, auto&) { w.SendAudioStateChange(false); },
       ToId(BrowserMessageId::AudioStateChange),
       [](uint32_t w) { return Wire().UInt32(1, w).Bool(2, false); }},
      // The source's own answer: all four fields, also when empty, and no window.
      {"CookieReplyEmpty", [](auto&, auto& s) { s.SendCookieReply("", "", false, ""); },
       ToId(BrowserMessageId::GetCookie),
       [](uint32_t) { return Wire().Bytes(1, "").Bytes(2, "").Bool(3, false).Bytes(4, ""); }},
      {"CookieReply", [](auto&, auto& s) { s.SendCookieReply("n", "https://d.test/", true, "v"); },
       ToId(BrowserMessageId::GetCookie),
       [](uint32_t) {
         return Wire().Bytes(1, "n").Bytes(2, "https://d.test/").Bool(3, true).Bytes(4, "v");
       }},
  };
  return cases;
}

class BrowserSenders : public PairedBrowserSource {};
// Runs every test of the fixture twice, once with the source serving the connection and once with
// it joining.
INSTANTIATE_TEST_SUITE_P(BothRoles, BrowserSenders,
                         ::testing::Values(Role::SourceServes, Role::SourceJoins),
                         PairedBrowserSource::Name);

// Each sender puts exactly one frame on the wire: its message id, request id 0, and the
// payload of the table, byte for byte.
TEST_P(BrowserSenders, SendersWriteTheirPayloadsByteForByte) {
  const BrowserWindowPtr window = OpenWindow();
  // Delivers the frames caused by opening the window before any are counted, so they are not
  // attributed to the first sender.
  Flush();
  for (const SenderCase& c : SenderCases()) {
    SCOPED_TRACE(c.name);
    const size_t before = host_->frames.size();
    c.send(*window, source());
    Flush();
    // Must be an ASSERT: the next line indexes the new frame, which would be out of range if
    // nothing had arrived. The exact count also catches a sender that sends twice.
    ASSERT_EQ(host_->frames.size(), before + 1);
    const Frame& frame = host_->frames[before];
    EXPECT_EQ(frame.messageId, c.messageId);
    EXPECT_EQ(frame.requestId, 0u);
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(Hex(frame.payload), Hex(c.expected(window->GetId()).str()));
  }
}

// After Close the window keeps its identity; the window operations send nothing more, the
// senders still report under its id.
TEST_P(BrowserSenders, ClosedWindowKeepsItsIdAndStillSends) {
  // Height is 31 - 1 = 30 and width is 42 - 2 = 40, different values so that a mix-up of the two
  // getters shows below.
  const BrowserWindowPtr window = OpenWindow({1, 2, 31, 42});
  const uint32_t id = window->GetId();
  window->Close();
  Flush();
  ASSERT_EQ(Received(ToId(SceneMessageId::SceneWindowDestroyed)).size(), 1u);
  // Counted after the destroy message has arrived, so from here on only the title change may add a
  // frame.
  const size_t before = host_->frames.size();
  window->SetBounds({0, 0, 5, 5});
  window->SetCursor(2);
  window->CreateBuffer({4, 4, 16});
  EXPECT_EQ(window->LockBuffer(), nullptr);
  window->EndPaint();
  // A second Close must be harmless: the frame count below leaves no room for another
  // SceneWindowDestroyed.
  window->Close();
  window->SendTitleChange("after");
  Flush();
  EXPECT_EQ(window->GetId(), id);
  // Still the bounds from creation, so SetBounds on a closed window neither sends nor stores
  // anything.
  EXPECT_EQ(window->GetBounds(), (SceneRect{1, 2, 31, 42}));
  EXPECT_EQ(window->GetWidth(), 40);
  EXPECT_EQ(window->GetHeight(), 30);
  ASSERT_EQ(host_->frames.size(), before + 1);
  EXPECT_EQ(host_->frames[before].messageId, ToId(BrowserMessageId::TitleChange));
  EXPECT_EQ(Hex(host_->frames[before].payload), Hex(Wire().Bytes(1, "after").UInt32(2, id).str()));
}

// The window operations are the scene window's: bounds are stored and announced, a buffer is
// made, and a paint arrives as one update. A paint told its image's size copies only from that
// image, whatever the rectangle.
TEST_P(BrowserSenders, WindowOperationsAreTheSceneWindows) {
  const BrowserWindowPtr window = OpenWindow();
  // Height 100 and width 300, the size of the buffer created next, whose rows take 300 * 4 = 1200
  // bytes.
  window->SetBounds({10, 20, 110, 320});
  window->CreateBuffer({300, 100, 1200});
  const uint32_t pixels[4] = {1, 2, 3, 4};  // 2 x 2
  window->BeginPaintWithSize(pixels, 8, 2, 2);
  // Asks for 100 rows of 300 pixels from an image of 2 x 2. Only the size given to
  // BeginPaintWithSize keeps the copy inside the four-element array.
  window->Blit({0, 0, 100, 300}, {0, 0, 100, 300});
  window->EndPaint();
  const auto* buffer = static_cast<const uint32_t*>(window->LockBuffer());
  ASSERT_NE(buffer, nullptr);
  const uint32_t* rows = buffer + 3;  // after the 12-byte header; 300 pixels per row
  EXPECT_EQ((std::vector<uint32_t>{buffer[0], buffer[1], buffer[2]}),
            (std::vector<uint32_t>{300, 100, 1200}));
  // Indices 0, 1, 300 and 301 are the two image rows at the buffer's row length. Index 2 is the
  // first pixel to the right of the image and 600 the first below it; both must still be zero.
  EXPECT_EQ((std::vector<uint32_t>{rows[0], rows[1], rows[2], rows[300], rows[301], rows[600]}),
            (std::vector<uint32_t>{1, 2, 0, 3, 4, 0}));
  // Ends the access begun by LockBuffer. It produces an update of its own, which is why two are
  // expected below.
  window->EndPaint();
  Flush();
  EXPECT_EQ(window->GetBounds(), (SceneRect{10, 20, 110, 320}));
  EXPECT_EQ(window->GetWidth(), 300);
  ASSERT_EQ(Received(ToId(SceneMessageId::SceneWindowUpdated)).size(), 1u);
  const std::vector<Frame> buffers = Received(ToId(SceneMessageId::SceneBufferCreated));
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].As<SceneBufferCreated>().size(), 12 + 1200 * 100);
  const std::vector<Frame> updates = Received(ToId(SceneMessageId::TargetBufferUpdated));
  ASSERT_EQ(updates.size(), 2u);
  // The first update comes from the paint and reports the single Blit as one dirty rectangle; the
  // second follows the lock, where nothing was marked dirty.
  EXPECT_EQ(updates[0].As<TargetBufferUpdated>().dirty_rects_size(), 1);
  EXPECT_EQ(updates[1].As<TargetBufferUpdated>().dirty_rects_size(), 0);
}

// What a page makes a window report keeps to its bound a second: a flood of each kind, each on
// a window of its own, delivers exactly the bound within the second. Console lines and opened
// links past it are dropped; of the cursor, the status text and the scroll position the newest
// is held and follows once the second is over, so the host ends with the page's last state.
TEST_P(BrowserSenders, PageMadeReportsKeepToTheirBoundASecondAndTheNewestStateFollows) {
  using Impl = BrowserSourceWindowImpl;
  struct Case {
    const char* name;
    uint32_t bound;
    uint32_t messageId;
    std::function<void(BrowserSourceWindow&, uint32_t)> send;
    // The window and the number the report carries (its text's, its cursor's or its x); -1 for
    // a report of another kind.
    std::function<std::pair<uint32_t, int64_t>(const Frame&)> number;
    bool newestFollows;
  };
  const auto text = [](uint32_t kind) {
    return [kind](const Frame& f) {
      const auto m = f.As<ReceivedMessage>();
      return std::pair<uint32_t, int64_t>(
          m.window_id(), static_cast<uint32_t>(m.kind()) == kind ? std::stoll(m.text()) : -1);
    };
  };
  const std::vector<Case> cases = {
      {"console", Impl::kConsolePerSecond, ToId(BrowserMessageId::ReceivedMessage),
       [](auto& w, uint32_t i) { w.SendConsoleMessage(std::to_string(i)); }, text(Console), false},
      {"external links", Impl::kExternalLinksPerSecond, ToId(BrowserMessageId::ExternalLink),
       [](auto& w, uint32_t i) { w.SendExternalLink(1, std::to_string(i)); },
       [](const Frame& f) {
         const auto m = f.As<ExternalLink>();
         return std::pair<uint32_t, int64_t>(m.window_id(), std::stoll(m.url()));
       },
       false},
      {"status", Impl::kStatusPerSecond, ToId(BrowserMessageId::ReceivedMessage),
       [](auto& w, uint32_t i) { w.SendStatusMessage(std::to_string(i)); }, text(Status), true},
      {"cursor", Impl::kCursorsPerSecond, ToId(SceneMessageId::CursorChanged),
       [](auto& w, uint32_t i) { w.SetCursor(static_cast<int32_t>(i)); },
       [](const Frame& f) {
         const auto m = f.As<CursorChanged>();
         return std::pair<uint32_t, int64_t>(m.window_id(), m.cursor());
       },
       true},
      {"scroll", Impl::kScrollsPerSecond, ToId(BrowserMessageId::ScrollPositionChange),
       [](auto& w, uint32_t i) { w.SendScrollPositionChange(i, 0); },
       [](const Frame& f) {
         const auto m = f.As<ScrollPositionChange>();
         return std::pair<uint32_t, int64_t>(m.window_id(), m.scroll_x());
       },
       true},
  };
  const auto numbers = [&](const Case& c, uint32_t windowId) {
    std::vector<int64_t> out;
    for (const Frame& f : Received(c.messageId)) {
      const auto [window, n] = c.number(f);
      if (n >= 0 && window == windowId) out.push_back(n);
    }
    return out;
  };
  constexpr uint32_t kSurplus = 300;
  std::vector<BrowserWindowPtr> windows;
  for (const Case& c : cases) {
    windows.push_back(OpenWindow());
    for (uint32_t i = 1; i <= c.bound + kSurplus; ++i) c.send(*windows.back(), i);
  }
  // The host reads what was sent (a flush alone does not wait for the host's side).
  EXPECT_TRUE(Pump([&] {
    for (size_t k = 0; k < cases.size(); ++k) {
      if (numbers(cases[k], windows[k]->GetId()).size() < cases[k].bound) return false;
    }
    return true;
  }));
  Flush();
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const std::vector<int64_t> got = numbers(cases[k], windows[k]->GetId());
    ASSERT_EQ(got.size(), cases[k].bound);
    EXPECT_EQ(got.back(), cases[k].bound) << "the first ones of the second go, in order";
  }
  // Once their second is over, the held states follow, each the newest one.
  EXPECT_TRUE(Pump([&] {
    for (size_t k = 0; k < cases.size(); ++k) {
      if (cases[k].newestFollows && numbers(cases[k], windows[k]->GetId()).size() == cases[k].bound) {
        return false;
      }
    }
    return true;
  }));
  Flush();
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const std::vector<int64_t> got = numbers(cases[k], windows[k]->GetId());
    ASSERT_EQ(got.size(), cases[k].bound + (cases[k].newestFollows ? 1 : 0));
    if (cases[k].newestFollows) {
      EXPECT_EQ(got.back(), cases[k].bound + kSurplus);
    }
  }
  EXPECT_EQ(static_cast<BrowserSourceWindowImpl&>(*windows[0]).droppedConsoleMessages(), kSurplus);
  EXPECT_EQ(static_cast<BrowserSourceWindowImpl&>(*windows[1]).droppedExternalLinks(), kSurplus);

  // A window that held reports once holds them again in the next flood, and the newest still
  // follows.
  constexpr uint32_t kSecondFlood = 100000;
  for (size_t k = 0; k < cases.size(); ++k) {
    if (!cases[k].newestFollows) continue;
    for (uint32_t i = 1; i <= cases[k].bound + kSurplus; ++i) {
      cases[k].send(*windows[k], kSecondFlood + i);
    }
  }
  EXPECT_TRUE(Pump([&] {
    for (size_t k = 0; k < cases.size(); ++k) {
      if (!cases[k].newestFollows) continue;
      const std::vector<int64_t> got = numbers(cases[k], windows[k]->GetId());
      if (got.empty() || got.back() != kSecondFlood + cases[k].bound + kSurplus) return false;
    }
    return true;
  })) << "the newest state of the second flood never followed";
}

// Width and height are taken in 64 bits: spans beyond int32 saturate, inverted bounds stay
// negative.
TEST(BrowserWindowGeometry, SizesSaturateToInt32) {
  struct Case {
    SceneRect rect;
    int32_t width;
    int32_t height;
  };
  // The second and third rows clamp in either direction, and the fourth is inverted but small: 5 -
  // 20 = -15 and 0 - 10 = -10. The last row reaches the limit exactly, -1 - INT32_MIN = INT32_MAX,
  // so it must come out right without any clamping.
  const Case cases[] = {
      {{0, 0, 600, 800}, 800, 600},
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, INT32_MAX, INT32_MAX},
      {{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}, INT32_MIN, INT32_MIN},
      {{10, 20, 0, 5}, -15, -10},
      {{-1, INT32_MIN, INT32_MAX - 1, -1}, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatedWidth(c.rect), c.width);
    EXPECT_EQ(SaturatedHeight(c.rect), c.height);
  }
}

// A window that outlives its source (a broken contract) turns inert instead of reaching freed
// memory: neither window operations nor senders touch the gone connection.
TEST(BrowserWindowLifetime, SendersAfterTheSourceIsGoneDoNothing) {
  testing::RuntimeDir dir;
  std::unique_ptr<BrowserSourceImpl> source =
      BrowserSource::Create(kova::scene::testing::kSourceName, {});
  BrowserWindowPtr window;
  static_cast<BrowserSource&>(*source).CreateWindow(window, {0, 0, 4, 4}, 0);
  const uint32_t id = window->GetId();
  // Destroys the source while the window is still held. The window's own destructor at the end of
  // the test therefore also runs without a source.
  source.reset();
  window->SendTitleChange("t");
  window->SetBounds({0, 0, 1, 1});
  window->SendIMEInputMethodCancelComposition();
  // The id is held by the window itself, so it stays readable when the connection is gone.
  EXPECT_EQ(window->GetId(), id);
  EXPECT_EQ(window->LockBuffer(), nullptr);
}

}  // namespace
}  // namespace kova::scene::browser
