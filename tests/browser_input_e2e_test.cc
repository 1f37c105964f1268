// Input end to end: the reference host drives the real browser process (and its Chromium) and
// reads what the process reports about the focused field's text and caret, what a commit that
// replaces a range does to the field, and what it reports under a pointer that stays still
// while the page changes. Every wait is bounded.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "proto/browser/ime.pb.h"
#include "proto/browser/ime_protocol.h"
#include "tests/browser_session.h"

namespace kova::browser_test {
namespace {

using kova::scene::IMEMessageId;
constexpr uint32_t kWait = 30000;  // the machine running the tests can be heavily loaded

// A monospace field at (20, 20), 300 × 30, holding "hello world"; once focused the page puts
// the caret after "hello" and reports every value on the console.
const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      {"/field", R"page(<!DOCTYPE html><html><body style="margin:0">
        <input id="f" value="hello world" style="position:absolute;left:20px;top:20px;
          width:300px;height:30px;box-sizing:border-box;font:16px monospace;border:1px solid #000;
          padding:0 4px" oninput="console.log('typed:' + this.value)">
        <script>
          const f = document.getElementById('f');
          f.addEventListener('focus', () => setTimeout(() => {
            f.setSelectionRange(5, 5);
            console.log('placed');
          }, 50));
        </script></body></html>)page"},
      // A grey block at (0, 100), 400 × 200; 300 ms after the pointer first reaches it the page
      // turns it into a link with a hand cursor, and 300 ms later into a wait cursor and no
      // link, while the pointer stays still.
      {"/changing", R"page(<!DOCTYPE html><html><body style="margin:0;font:20px sans-serif">
        <div id="b" style="position:absolute;left:0;top:100px;width:400px;height:200px;
          background:#ccc;cursor:default"></div>
        <script>
          const b = document.getElementById('b');
          b.addEventListener('mousemove', () => {
            if (b.dataset.armed) return;
            b.dataset.armed = '1';
            console.log('armed');
            setTimeout(() => {
              b.innerHTML = '<a href="/next" style="display:block;width:100%;height:100%">go</a>';
              setTimeout(() => { b.innerHTML = ''; b.style.cursor = 'wait'; }, 300);
            }, 300);
          });
        </script></body></html>)page"},
  };
  return pages;
}

struct Bounds {
  int ax = 0, ay = 0, aw = 0, ah = 0, fx = 0, fy = 0, fw = 0, fh = 0, first = 0;
};

bool ParseBounds(const std::string& text, Bounds* b) {
  return std::sscanf(text.c_str(), "IMESelectionBoundsChanged %d %d %d %d %d %d %d %d %d", &b->ax,
                     &b->ay, &b->aw, &b->ah, &b->fx, &b->fy, &b->fw, &b->fh, &b->first) == 9;
}

class BrowserInputTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PageServer>(Pages());
    ASSERT_NE(server_->port(), 0);
    std::string error;
    window_ = session_.StartWithWindow(KOVA_BROWSER_SOURCE, 640, 480, kWait, &error);
    ASSERT_NE(window_, 0u) << error;
    const size_t from = session_.events().size();
    session_.Navigate(window_, server_->Url("/field"));
    const int at = session_.WaitForLoad(window_, from, kWait, server_->Url("/field"));
    ASSERT_GE(at, 0);
    ASSERT_EQ(session_.events()[at].a, 1);  // Finished
  }

  // Clicks into the field and waits until the page has placed the caret after "hello".
  void FocusField() {
    const size_t from = session_.events().size();
    session_.SendInput(window_, 0, 1, 200, 35);
    session_.SendInput(window_, 1, 1, 200, 35);
    ASSERT_GE(WaitFor(from, "Console placed"), 0);
  }

  // A composition of text with its caret at `caret`.
  void Compose(const std::string& text, uint32_t caret) {
    kova::scene::IMESetComposition compose;
    compose.set_window_id(window_);
    compose.set_text(text);
    compose.set_selection_start(caret);
    compose.set_selection_end(caret);
    session_.Send(static_cast<uint32_t>(IMEMessageId::IMESetComposition), compose);
  }
  void Confirm(const std::string& text, uint32_t start, uint32_t end, bool keep) {
    kova::scene::IMEConfirmComposition confirm;
    confirm.set_window_id(window_);
    confirm.set_text(text);
    confirm.set_range_start(start);
    confirm.set_range_end(end);
    confirm.set_keep_selection(keep);
    session_.Send(static_cast<uint32_t>(IMEMessageId::IMEConfirmComposition), confirm);
  }

  int WaitFor(size_t from, const std::string& text) {
    const int at = session_.WaitForEvent(from, [&](const Event& e) { return e.text == text; }, kWait);
    if (at < 0) {  // what came instead, paints left out
      std::string seen;
      for (size_t i = from; i < session_.events().size(); ++i) {
        if (session_.events()[i].messageId == BrowserSession::kBufferUpdated) continue;
        seen += "\n  " + session_.Describe(session_.events()[i]);
      }
      ADD_FAILURE() << "no \"" << text << "\"; seen:" << seen;
    }
    return at;
  }

  RuntimeDirectory runtime_;
  std::unique_ptr<PageServer> server_;
  BrowserSession session_;
  uint32_t window_ = 0;
};

TEST_F(BrowserInputTest, TheTextAroundTheCaretAndTheCaretBoundsAreReported) {
  const size_t from = session_.events().size();
  FocusField();
  const int placed = WaitFor(from, "IMETextSelectionChanged 0 5 5 hello world");
  ASSERT_GE(placed, 0);

  // The bounds of a collapsed selection are the caret: a thin bar after the fifth character,
  // inside the field, not the field's box.
  Bounds bounds;
  const int at = session_.WaitForEvent(static_cast<size_t>(placed), [&](const Event& e) {
    return ParseBounds(e.text, &bounds);
  }, kWait);
  ASSERT_GE(at, 0) << "no caret bounds after the caret was placed";
  EXPECT_GT(bounds.ax, 20 + 5 + 4 * 5);      // past four characters of at least 5 px
  EXPECT_LT(bounds.ax, 20 + 5 + 5 * 16);     // before five characters of at most 16 px
  EXPECT_LE(bounds.aw, 3);
  EXPECT_GE(bounds.ay, 20);
  EXPECT_LE(bounds.ay + bounds.ah, 50);
  EXPECT_GT(bounds.ah, 8);
  EXPECT_EQ(bounds.ax, bounds.fx);
  EXPECT_EQ(bounds.aw, bounds.fw);

  // Moving the caret by a key reports the new selection.
  const size_t before_end = session_.events().size();
  session_.SendInput(window_, 6, 0x23, 200, 35);  // End, key down
  session_.SendInput(window_, 7, 0x23, 200, 35);  // End, key up
  EXPECT_GE(WaitFor(before_end, "IMETextSelectionChanged 0 11 11 hello world"), 0);
}

TEST_F(BrowserInputTest, ACommitReplacesTheRangeTheHostNames) {
  FocusField();
  const size_t from = session_.events().size();
  Compose("xy", 2);
  Confirm("XY", 0, 5, false);
  EXPECT_GE(WaitFor(from, "Console typed:XY world"), 0);
}

TEST_F(BrowserInputTest, KeepingTheSelectionLeavesTheCaretWhereTheCompositionHadIt) {
  // Each case: keep-selection, and the value after "z" is typed behind the commit of "abc"
  // composed at the caret (after "hello") with its caret after "a".
  const struct {
    bool keep;
    const char* selection;
    const char* expected;
  } kCases[] = {
      {true, "IMETextSelectionChanged 0 6 6 helloabc world", "Console typed:helloazbc world"},
      {false, "IMETextSelectionChanged 0 8 8 helloabc world", "Console typed:helloabcz world"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.keep);
    const size_t reload = session_.events().size();
    session_.Navigate(window_, server_->Url("/field"));
    ASSERT_GE(session_.WaitForLoad(window_, reload, kWait, server_->Url("/field")), 0);
    FocusField();
    const size_t from = session_.events().size();
    Compose("abc", 1);
    Confirm("", 0, 0, c.keep);
    ASSERT_GE(WaitFor(from, "Console typed:helloabc world"), 0);
    ASSERT_GE(WaitFor(from, c.selection), 0);
    session_.SendInput(window_, 6, 0x5A, 200, 35, 0, 'z');
    session_.SendInput(window_, 8, 'z', 200, 35, 0, 'z');
    session_.SendInput(window_, 7, 0x5A, 200, 35, 0, 'z');
    EXPECT_GE(WaitFor(from, c.expected), 0);
  }
}

// Cursor values of CursorChanged: 1 arrow, 3 hand; a wait cursor has no value of its own and
// comes as the arrow.
TEST_F(BrowserInputTest, ChangesUnderAStillPointerAreReportedWithoutAMove) {
  const size_t from = session_.events().size();
  session_.Navigate(window_, server_->Url("/changing"));
  ASSERT_GE(session_.WaitForLoad(window_, from, kWait, server_->Url("/changing")), 0);
  const size_t moved = session_.events().size();
  session_.SendInput(window_, 5, 0, 200, 200);  // one move onto the block, then none
  ASSERT_GE(WaitFor(moved, "Console armed"), 0);
  const int link = WaitFor(moved, "Status " + server_->Url("/next"));
  EXPECT_GE(link, 0) << "the link that appeared under the pointer was not reported";
  const int hand = WaitFor(moved, "CursorChanged 3");
  EXPECT_GE(hand, 0) << "the hand cursor of that link was not reported";
  if (link < 0 || hand < 0) return;
  const size_t after = static_cast<size_t>(std::max(link, hand));
  EXPECT_GE(WaitFor(after, "Status "), 0) << "leaving the link was not reported";
  EXPECT_GE(WaitFor(after, "CursorChanged 1"), 0);
}

}  // namespace
}  // namespace kova::browser_test
