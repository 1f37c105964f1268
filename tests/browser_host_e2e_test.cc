// The reference host's browser messages against the browser test source
// (tests/browser_test_source.cc) in a separate process, paired both ways. The source echoes
// every listener call as a console message, so each request is checked from the host's typed
// sender to the source's listener operation and back through a window sender to the host's
// typed callback. Each test gets its own runtime directory.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "tools/scene_host/browser_host.h"
#include "tools/scene_host/host.h"
#include "tools/scene_host/source_process.h"

namespace kova::scene_host {
namespace {

namespace b = kova::scene::browser;
using kova::scene::SceneRect;

// Upper bound for each single wait, not for a whole test; a test that passes a condition early
// goes on at once.
constexpr uint32_t kWaitMs = 10000;

// " value" for a present field, " -" for an absent one; strings in brackets so that an empty
// one shows.
template <typename T>
void Field(std::ostringstream& out, bool present, const T& value) {
  // Presence is asked separately because a generated getter returns the default for an unset
  // field. A url that was set to the empty string prints " []", while an unset one prints " -",
  // and the expected lines rely on that difference.
  if (!present) {
    out << " -";
  } else if constexpr (std::is_convertible_v<T, std::string>) {
    // Numbers and bools do not convert to std::string, so they take the plain branch below, where
    // a bool prints as 1 or 0.
    out << " [" << value << "]";
  } else {
    out << ' ' << value;
  }
}
// Pastes the field name onto has_ so that value and presence come from the same field. The message
// argument is evaluated twice, so pass something without side effects; the parentheses let *r be
// used as well.
#define KOVA_FIELD(out, m, f) Field(out, (m).has_##f(), (m).f())

// Writes every browser callback as one line, with field presence, in arrival order.
class BrowserRecorder : public BrowserHostListener, public HostListener {
 public:
  // OpenWindow waits for this list to grow and then matches the request id, so an entry is added
  // for every window, including the one the CreateWindow row opens.
  void OnWindowCreated(const HostWindow& window, uint32_t requestId) override {
    created.push_back({window.windowId, requestId});
  }
  // Keeps the id and drops the second argument, so the tests say nothing about it.
  void OnWindowDestroyed(uint32_t windowId, int32_t) override { destroyed.push_back(windowId); }

  void OnGetZoomReply(const b::GetZoom& m) override {
    Line("GetZoomReply", m, [&](auto& o) {
      KOVA_FIELD(o, m, zoom_level);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnClearCookiesReply(const b::ClearCookies& m) override {
    Line("ClearCookiesReply", m, [&](auto& o) {
      KOVA_FIELD(o, m, delete_session_cookies);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnClearCacheReply(const b::ClearCache& m) override {
    Line("ClearCacheReply", m, [&](auto& o) { KOVA_FIELD(o, m, window_id); });
  }
  void OnCookieReply(const b::GetCookie& m) override {
    Line("CookieReply", m, [&](auto& o) {
      KOVA_FIELD(o, m, name);
      KOVA_FIELD(o, m, url);
      KOVA_FIELD(o, m, secure_only);
      KOVA_FIELD(o, m, value);
    });
  }
  void OnNavigationStateChanged(const b::NavigationStateChanged& m) override {
    Line("NavigationStateChanged", m, [&](auto& o) {
      KOVA_FIELD(o, m, is_loading);
      KOVA_FIELD(o, m, can_go_back);
      KOVA_FIELD(o, m, can_go_forward);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnLoadingStatus(const b::LoadingStatus& m) override {
    Line("LoadingStatus", m, [&](auto& o) {
      // Written without the macro because the enum is cast, which puts its number on the line: a
      // status of 2 with no HTTP code and error -105 gives "LoadingStatus 2 - -105 ...".
      Field(o, m.has_status(), static_cast<int>(m.status()));
      KOVA_FIELD(o, m, http_status_code);
      KOVA_FIELD(o, m, error_code);
      KOVA_FIELD(o, m, url);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnAddressChange(const b::AddressChange& m) override {
    Line("AddressChange", m, [&](auto& o) {
      KOVA_FIELD(o, m, url);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnTitleChange(const b::TitleChange& m) override {
    Line("TitleChange", m, [&](auto& o) {
      KOVA_FIELD(o, m, title);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnReceivedMessage(const b::ReceivedMessage& m) override {
    // Splits console echoes from real events. An echo goes to the two parallel lists and returns
    // before Line, so events holds only callbacks the source sent on purpose. "senders done" goes
    // to events even when recordEchoes is off, and so does any message of another kind, such as
    // the status text of kind 0.
    if (m.kind() == b::Console && m.text() != "senders done" && !recordEchoes) {
      echoes.push_back(m.text());
      echoWindows.push_back(m.window_id());
      return;
    }
    Line("ReceivedMessage", m, [&](auto& o) {
      Field(o, m.has_kind(), static_cast<int>(m.kind()));
      KOVA_FIELD(o, m, text);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnExternalLink(const b::ExternalLink& m) override {
    Line("ExternalLink", m, [&](auto& o) {
      KOVA_FIELD(o, m, kind);
      KOVA_FIELD(o, m, url);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnCallJavaScriptFunction(const b::CallJavaScriptFunction& m) override {
    Line("CallJavaScriptFunction", m, [&](auto& o) {
      KOVA_FIELD(o, m, callback_id);
      KOVA_FIELD(o, m, name);
      // The argument is optional: the expected lines have " -" for callback 7 and "[[1]]" for
      // callback 8, where the outer brackets come from Field and the text itself is "[1]".
      KOVA_FIELD(o, m, argument);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnScrollPositionChange(const b::ScrollPositionChange& m) override {
    Line("ScrollPositionChange", m, [&](auto& o) {
      KOVA_FIELD(o, m, window_id);
      // Prints as unsigned: the expected 4294967293 is -3 wrapped to 32 bits (4294967296 - 3).
      KOVA_FIELD(o, m, scroll_x);
      KOVA_FIELD(o, m, scroll_y);
    });
  }
  void OnPageSizeChange(const b::PageSizeChange& m) override {
    Line("PageSizeChange", m, [&](auto& o) {
      KOVA_FIELD(o, m, window_id);
      KOVA_FIELD(o, m, width);
      KOVA_FIELD(o, m, height);
    });
  }
  void OnAudioStateChange(const b::AudioStateChange& m) override {
    Line("AudioStateChange", m, [&](auto& o) {
      KOVA_FIELD(o, m, window_id);
      KOVA_FIELD(o, m, audible);
    });
  }
  void OnIMEInputMethodStateChanged(const kova::scene::IMEInputMethodStateChanged& m) override {
    Line("IMEInputMethodStateChanged", m, [&](auto& o) {
      Field(o, m.has_state(), static_cast<int>(m.state()));
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnIMETextSelectionChanged(const kova::scene::IMETextSelectionChanged& m) override {
    Line("IMETextSelectionChanged", m, [&](auto& o) {
      KOVA_FIELD(o, m, text);
      KOVA_FIELD(o, m, offset);
      KOVA_FIELD(o, m, range_start);
      KOVA_FIELD(o, m, range_end);
      KOVA_FIELD(o, m, window_id);
    });
  }
  void OnIMEInputMethodCancelComposition(
      const kova::scene::IMEInputMethodCancelComposition& m) override {
    Line("IMEInputMethodCancelComposition", m, [&](auto& o) { KOVA_FIELD(o, m, window_id); });
  }
  void OnIMESelectionBoundsChanged(const kova::scene::IMESelectionBoundsChanged& m) override {
    Line("IMESelectionBoundsChanged", m, [&](auto& o) {
      // Writes the anchor's four fields and then the focus's, in the order height, width, x, y.
      // "20 5 20 10 2 2 2 1 1" is therefore an anchor 20 high and 5 wide at (20, 10), a focus 2 by
      // 2 at (2, 1), and is_anchor_first set. A rectangle missing as a whole would show as four
      // dashes.
      for (const auto* r : {&m.anchor(), &m.focus()}) {
        KOVA_FIELD(o, *r, height);
        KOVA_FIELD(o, *r, width);
        KOVA_FIELD(o, *r, x);
        KOVA_FIELD(o, *r, y);
      }
      KOVA_FIELD(o, m, is_anchor_first);
      KOVA_FIELD(o, m, window_id);
    });
  }

  struct Created {
    uint32_t windowId;
    uint32_t requestId;
  };
  // Never cleared, so the two windows from SetUp stay counted in each test.
  std::vector<Created> created;
  std::vector<uint32_t> destroyed;
  // Console messages: the source's echo of each listener call, and the window it came from.
  std::vector<std::string> echoes;
  // Runs parallel to echoes: index i in both describes the same message, so they are filled and
  // cleared together.
  std::vector<uint32_t> echoWindows;
  // Every other callback, as a line.
  std::vector<std::string> events;
  // When true, echoes become ordinary lines in events, in arrival order with the rest.
  // WaitForEchoes then has nothing to count, so a test uses one mode or the other.
  bool recordEchoes = false;

 private:
  // Uses a new stream for each line, so no formatting carries over, and stores the line only after
  // the callback has written every field.
  template <typename M, typename F>
  void Line(const char* name, const M&, F fields) {
    std::ostringstream out;
    out << name;
    fields(out);
    events.push_back(out.str());
  }
};

// Fills in the ids that are known only at run time. With {w} = 7, "Navigate {w} 2 x" becomes
// "Navigate 7 2 x".
std::string Expand(std::string text, const std::vector<std::pair<std::string, uint32_t>>& values) {
  for (const auto& [key, value] : values) {
    // Searches from the start after each replacement, which ends because digits can never form a
    // key in braces again. An empty key would be found forever.
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), std::to_string(value));
    }
  }
  return text;
}

// Runs each test once per pairing role, against a source process of its own. The host, the browser
// layer and the recorder live in the fixture, and callbacks reach the recorder while Host::Run is
// waiting on a condition.
class BrowserHostE2E : public ::testing::TestWithParam<PairingRole> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.valid());
    HostOptions options;
    options.role = GetParam();
    // The serving side has to exist first: a host that serves is created before the source starts,
    // and a host that joins is created after the source has reported its startup.
    if (GetParam() == PairingRole::kServe) {
      host_ = Host::Create(options, &recorder_);
      ASSERT_TRUE(host_);
      StartSource();
    } else {
      StartSource();
      host_ = Host::Create(options, &recorder_);
      ASSERT_TRUE(host_);
    }
    // The recorder is registered twice, as the host's listener and as the browser's. The browser
    // layer is attached before the wait for pairing, so it is in place for whatever follows.
    browser_ = std::make_unique<BrowserHost>(*host_, &recorder_);
    ASSERT_TRUE(host_->Run([&] { return host_->IsPaired(); }, kWaitMs));
    // The report window, then a second one.
    window_ = OpenWindow();
    other_ = OpenWindow();
    // The second CreateWindow was echoed through the first window before its window came.
    ASSERT_EQ(recorder_.echoes.size(), 1u);
    // Drops the CreateWindow echo so that tests count echoes from zero and can compare the whole
    // list with their own requests.
    recorder_.echoes.clear();
    recorder_.echoWindows.clear();
  }

  void TearDown() override {
    // The browser layer was built on a reference to the host, so it goes first; the source process
    // goes last. Resetting an empty pointer does nothing, which covers a SetUp that stopped early.
    browser_.reset();
    host_.reset();
    source_.reset();
  }

  void StartSource() {
    std::string error;
    source_ = SourceProcess::Start(KOVA_BROWSER_TEST_SOURCE, {"--timeout", "60"}, &error);
    ASSERT_TRUE(source_) << error;
    ASSERT_TRUE(source_->WaitForStartup(kWaitMs));
  }

  // Asks for a window and runs the host until its creation arrives. Returns the window id, or 0 if
  // none came in time.
  uint32_t OpenWindow() {
    // Counted before sending, so only a window that arrives after this request ends the wait.
    const size_t before = recorder_.created.size();
    const uint32_t requestId =
        browser_->SendCreateWindow({0, 0, 100, 200}, kova::scene::ImageBufferHeader{200, 100, 800}, {});
    EXPECT_NE(requestId, 0u);
    EXPECT_TRUE(host_->Run([&] { return recorder_.created.size() > before; }, kWaitMs));
    // The expectation above does not stop the function, and back() on an empty list is undefined,
    // so a timeout leaves here.
    if (recorder_.created.size() <= before) return 0;
    EXPECT_EQ(recorder_.created.back().requestId, requestId);
    return recorder_.created.back().windowId;
  }

  // The count is the total since SetUp cleared the list, not the number of further echoes.
  bool WaitForEchoes(size_t count) {
    return host_->Run([&] { return recorder_.echoes.size() >= count; }, kWaitMs);
  }

  // Declared first and so destroyed last, after everything that may still use the directory. The
  // recorder follows for the same reason: the host and browser layer hold pointers to it.
  kova::test_support::ScopedRuntimeDir runtime_{"browser_e2e.", "run"};
  BrowserRecorder recorder_;
  std::unique_ptr<SourceProcess> source_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<BrowserHost> browser_;
  uint32_t window_ = 0;
  uint32_t other_ = 0;
};

INSTANTIATE_TEST_SUITE_P(BothRoles, BrowserHostE2E,
                         ::testing::Values(PairingRole::kServe, PairingRole::kJoin),
                         [](const auto& info) {
                           // Becomes the test name's suffix, so a failure shows which side was
                           // serving.
                           return info.param == PairingRole::kServe ? "HostServes" : "HostJoins";
                         });

// One request per row: the typed sender (answering the request id where it makes one) and the
// line the source's listener wrote. {w} is the window the request names, {o} the other open
// window, {r} the request id.
struct RequestRow {
  const char* name;
  // Senders that make no request id return 0 through the comma operator; only the CreateWindow row
  // returns a real one.
  std::function<uint32_t(BrowserHost&, uint32_t w, uint32_t o)> send;
  std::string line;
};

// Row order matters: DestroyWindow comes last because it closes the other window. The lines also
// fix how the source prints what was left out, such as -1 for the absent horizontal scroll
// position.
const std::vector<RequestRow>& RequestRows() {
  static const std::vector<RequestRow> rows = {
      {"AddSSLCertificate", [](auto& h, auto, auto) { return h.SendAddSSLCertificate("*.a.test"), 0u; },
       "AddSSLCertificate *.a.test"},
      {"AddSSLIssuer", [](auto& h, auto, auto) { return h.SendAddSSLIssuer("CA 1"), 0u; },
       "AddSSLIssuer CA 1"},
      {"Initialize",
       [](auto& h, auto, auto) {
         // Sets three fields and leaves the rest, so the echo also shows defaults: unset strings
         // leave runs of spaces and unset numbers give 0. The colour 0xFF000000 reads 4278190080
         // in decimal.
         b::Initialize m;
         m.set_cache_path("/c");
         m.set_allow_all_urls(true);
         m.set_background_color(0xFF000000u);
         return h.SendInitialize(m), 0u;
       },
       "Initialize /c   1 0 0 1 0   0 4278190080  0"},
      {"Navigate", [](auto& h, auto w, auto) { return h.SendNavigate(w, b::Forward, "https://n.test/"), 0u; },
       "Navigate {w} 2 https://n.test/"},
      {"GetZoom", [](auto& h, auto w, auto) { return h.SendGetZoom(w), 0u; }, "GetZoom {w}"},
      {"SetZoom", [](auto& h, auto w, auto) { return h.SendSetZoom(w, 2.5), 0u; }, "SetZoom {w} 2.5"},
      {"SetScrollPosition",
       [](auto& h, auto w, auto) { return h.SendSetScrollPosition(w, std::nullopt, 40), 0u; },
       "SetScrollPosition {w} -1 40"},
      {"ClearCookies", [](auto& h, auto w, auto) { return h.SendClearCookies(w, true), 0u; },
       "ClearCookies {w} 1"},
      {"ClearCache", [](auto& h, auto w, auto) { return h.SendClearCache(w), 0u; }, "ClearCache {w}"},
      {"GetCookie", [](auto& h, auto, auto) { return h.SendGetCookie("sid", "https://c.test/", true), 0u; },
       "GetCookie sid https://c.test/ 1"},
      {"SetCookie",
       [](auto& h, auto, auto) {
         return h.SendSetCookie({"https://c.test/", "n", "v", ".c.test", "/", 99.5, true, true}), 0u;
       },
       "SetCookie https://c.test/ n v .c.test / 99.5 1 1"},
      {"AddWhitelistEntry",
       [](auto& h, auto, auto) { return h.SendAddWhitelistEntry("a.test", false, 3), 0u; },
       "AddWhitelistEntry a.test 0 3"},
      {"RegisterJavaScriptFunction",
       [](auto& h, auto w, auto) { return h.SendRegisterJavaScriptFunction(w, "f", "app", false), 0u; },
       "RegisterJavaScriptFunction {w} f 0 app"},
      {"RegisterJavaScriptData",
       [](auto& h, auto w, auto) { return h.SendRegisterJavaScriptData(w, "d", "42", "app"), 0u; },
       "RegisterJavaScriptData {w} d 42 1 app"},
      {"JavaScriptFunctionResult",
       [](auto& h, auto w, auto) { return h.SendJavaScriptFunctionResult(w, 3000000000u, "ok", true), 0u; },
       "JavaScriptFunctionResult {w} 3000000000 ok 1"},
      {"CreateWindow",
       [](auto& h, auto, auto) {
         // Opens a third window, which no later row uses. The missing buffer header and the unset
         // fields are echoed as zeros, and the line ends in the id this sender returned.
         b::CreateWindowInfo info;
         info.transparent = true;
         info.localStorage = true;
         info.auxiliaryHeight = 20;
         info.extra = "x";
         info.auxiliaryUrl = "https://bar.test/";
         return h.SendCreateWindow({-5, 10, 50, 70}, std::nullopt, info);
       },
       "CreateWindow -5 10 50 70 0 0 0 0 1 1 20 x https://bar.test/ {r}"},
      {"MoveWindow",
       [](auto& h, auto w, auto) {
         return h.SendMoveWindow(w, {1, 2, 101, 202}, kova::scene::ImageBufferHeader{200, 100, 1024}), 0u;
       },
       "MoveWindow {w} 1 2 101 202 200 100 1024"},
      {"AddHeader", [](auto& h, auto w, auto) { return h.SendAddHeader(w, "X-K", "1"), 0u; },
       "AddHeader {w} X-K 1"},
      {"RemoveHeader", [](auto& h, auto w, auto) { return h.SendRemoveHeader(w, "X-K"), 0u; },
       "RemoveHeader {w} X-K"},
      {"IMEToggle", [](auto& h, auto w, auto) { return h.SendIMEToggle(w, false), 0u; },
       "IMEToggle {w} 0"},
      {"IMESetComposition",
       [](auto& h, auto w, auto) {
         // Non-ASCII text checks that UTF-8 survives both directions; 0xFF00FF00 is 4278255360 in
         // decimal.
         return h.SendIMESetComposition(w, {"かな", 0, 2, 1, 2, 0xFF00FF00u, true}), 0u;
       },
       "IMESetComposition {w} かな 0 2 1 2 4278255360 1"},
      {"IMEConfirmComposition",
       [](auto& h, auto w, auto) { return h.SendIMEConfirmComposition(w, "仮名", 0, 2, false), 0u; },
       "IMEConfirmComposition {w} 仮名 0 2 0"},
      {"IMECancelComposition", [](auto& h, auto w, auto) { return h.SendIMECancelComposition(w), 0u; },
       "IMECancelComposition {w}"},
      {"SetAudioMuted", [](auto& h, auto w, auto) { return h.SendSetAudioMuted(w, true), 0u; },
       "SetAudioMuted {w} 1"},
      {"SetAudioVolume", [](auto& h, auto w, auto) { return h.SendSetAudioVolume(w, 0.5), 0u; },
       "SetAudioVolume {w} 0.5"},
      {"DestroyWindow", [](auto& h, auto, auto o) { return h.SendDestroyWindow(o), 0u; },
       "DestroyWindow {o}"},
  };
  return rows;
}

// All 26 requests reach their listener operation once, in order, with the right window and
// arguments; the answers to GetZoom, ClearCookies and GetCookie come back typed, and a request
// for a window that is not open is dropped on the way.
TEST_P(BrowserHostE2E, EveryRequestReachesItsListenerOperation) {
  std::vector<std::string> expected;
  std::vector<uint32_t> expectedWindows;
  for (const RequestRow& row : RequestRows()) {
    SCOPED_TRACE(row.name);
    const uint32_t requestId = row.send(*browser_, window_, other_);
    // Expanded after sending, because {r} is not known until the sender returns.
    expected.push_back(Expand(row.line, {{"{w}", window_}, {"{o}", other_}, {"{r}", requestId}}));
    // Per-window requests come back from their own window, global ones from the first.
    expectedWindows.push_back(row.line.find("{o}") != std::string::npos ? other_ : window_);
    // Waiting row by row ties a failure to the row named in the trace, and guarantees that back()
    // below has an element.
    ASSERT_TRUE(WaitForEchoes(expected.size()));
    EXPECT_EQ(recorder_.echoes.back(), expected.back());
  }
  // Closed in the source, the other window takes no more requests.
  browser_->SendNavigate(other_, b::Load, "https://dropped.test/");
  // An id that was never handed out, as opposed to the closed window above.
  browser_->SendNavigate(window_ + 1000, b::Load, "https://dropped.test/");
  // Marks the end of the sequence. Dropped requests give no echo to wait for, but had either been
  // delivered, its echo would come before this one and break the list comparison below.
  browser_->SendAddSSLIssuer("end");
  expected.push_back("AddSSLIssuer end");
  expectedWindows.push_back(window_);
  ASSERT_TRUE(WaitForEchoes(expected.size()));
  // The close is reported by its own callback, not by the DestroyWindow echo, so it needs its own
  // wait.
  ASSERT_TRUE(host_->Run([&] { return !recorder_.destroyed.empty(); }, kWaitMs));

  // Comparing whole lists also catches a duplicate, an extra echo or a wrong order, which the
  // per-row check could miss.
  EXPECT_EQ(recorder_.echoes, expected);
  EXPECT_EQ(recorder_.echoWindows, expectedWindows);
  EXPECT_EQ(recorder_.destroyed, std::vector<uint32_t>{other_});
  // Two windows from SetUp and one from the CreateWindow row.
  ASSERT_EQ(recorder_.created.size(), 3u);
  const std::string w = std::to_string(window_);
  EXPECT_EQ(recorder_.events,
            (std::vector<std::string>{"GetZoomReply 1 " + w, "ClearCookiesReply 1 " + w,
                                      "CookieReply [sid] [https://c.test/] 1 [v:sid]"}));
}

// Every window sender arrives as its typed callback, in order, with exactly the fields of its
// event present.
TEST_P(BrowserHostE2E, EveryEventReachesItsCallback) {
  // Set before the request is sent, so that the echo of Navigate itself is the first line in
  // events.
  recorder_.recordEchoes = true;
  // This address makes the source run its window senders instead of loading a page; the 0 in its
  // echo is b::Load.
  browser_->SendNavigate(window_, b::Load, "senders:");
  ASSERT_TRUE(host_->Run([&] {
    // Looks inside the last line because the text is wrapped in the kind and window id. It is the
    // final message of the sequence, so everything before it has arrived by then.
    return !recorder_.events.empty() && recorder_.events.back().find("senders done") != std::string::npos;
  }, kWaitMs));
  const std::string w = std::to_string(window_);
  const std::vector<std::string> expected = {
      "ReceivedMessage 1 [Navigate " + w + " 0 senders:] " + w,
      "NavigationStateChanged 1 0 1 " + w,
      "LoadingStatus 0 - - [] " + w,
      "LoadingStatus 1 404 - [https://a.test/] " + w,
      "LoadingStatus 2 - -105 [https://b.test/] " + w,
      "AddressChange [https://c.test/] " + w,
      "TitleChange [Tïtle] " + w,
      "ReceivedMessage 0 [status] " + w,
      "ExternalLink 1 [https://popup.test/] " + w,
      "CallJavaScriptFunction 7 [f] - " + w,
      "CallJavaScriptFunction 8 [g] [[1]] " + w,
      "IMEInputMethodStateChanged 9 " + w,
      "IMETextSelectionChanged [abc] -3 1 2 " + w,
      "IMEInputMethodCancelComposition " + w,
      "IMESelectionBoundsChanged 20 5 20 10 2 2 2 1 1 " + w,
      "ScrollPositionChange " + w + " 4294967293 12",
      "PageSizeChange " + w + " 800 6000",
      "AudioStateChange " + w + " 1",
      "ClearCacheReply " + w,
      "ReceivedMessage 1 [senders done] " + w,
  };
  // Full equality fixes the order, the values and the presence of each field: "LoadingStatus 0 - -
  // []" needs both codes absent and the url present but empty.
  EXPECT_EQ(recorder_.events, expected);
}

}  // namespace
}  // namespace kova::scene_host
