/*
 * Checks the browser source from outside: a test host sends real messages, the source is pumped,
 * and a logging listener writes one line for each call it hears. The table in RequestCases pairs
 * each request with its expected line and drives several tests, both for windows that are open and
 * for windows that must be refused. Most tests use the paired fixture and run once with the source
 * serving and once with it joining. The reset test builds its own source and hosts, because it has
 * to lose one host and find another.
 */
#include "scene/browser/browser_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proto/browser/browser.pb.h"
#include "proto/browser/ime.pb.h"
#include "scene/browser/message_ids.h"
#include "scene/browser/testing/browser_test_util.h"

namespace kova::scene::browser {
namespace {

using testing::Frame;
using testing::JoiningHost;
using testing::LoggingListener;
using testing::PairedBrowserSource;
using testing::Role;
using testing::RuntimeDir;
using testing::ServingHost;
using testing::TestHost;


// One request as the host sends it, and the one line the listener must write for it. `{w}` in
// the line stands for the id of the window the request named.
struct RequestCase {
  // Names the row in failure traces. Rows that share a message id need different names to be told
  // apart.
  const char* name;
  uint32_t messageId;
  // True when the request names no window. Such a row must leave lastWindow null, and the tests
  // for refused windows skip it.
  bool global;
  // Builds a new message on each call, so one row can be sent for several window ids. Global rows
  // ignore the argument.
  std::function<std::unique_ptr<google::protobuf::MessageLite>(uint32_t window)> make;
  std::string line;
  // Goes out in the frame header, not in the message. 0 means no id, and only the full
  // CreateWindow row sets another value.
  uint32_t requestId = 0;
};

// The caller has to name T, because the generic lambdas in the table say nothing about the message
// type it could be deduced from.
template <typename T>
std::function<std::unique_ptr<google::protobuf::MessageLite>(uint32_t)> Make(
    std::function<void(T&, uint32_t)> fill) {
  // The capture is by value: the returned function lives on in a static table, long after the
  // parameter is gone.
  return [fill](uint32_t window) {
    auto message = std::make_unique<T>();
    fill(*message, window);
    return message;
  };
}

// Puts the window's id in place of the three characters of the mark. With id 5, "SetZoom {w} -1.5"
// becomes "SetZoom 5 -1.5". A line without the mark, as in the global rows, comes back unchanged.
std::string WithWindow(std::string line, uint32_t window) {
  const size_t at = line.find("{w}");
  if (at != std::string::npos) line.replace(at, 3, std::to_string(window));
  return line;
}

// Every request, with values an absent field, a swapped field or a 32-bit truncation would
// change; the defaults that differ from the schema's (scroll -1, log level 1, flag true, an
// absent buffer) have rows of their own.
const std::vector<RequestCase>& RequestCases() {
  // Built on the first call and shared by all tests. This works because a row holds a recipe for
  // its message and not a message that a test could alter.
  static const std::vector<RequestCase> cases = {
      {"AddSSLCertificate", ToId(BrowserMessageId::AddSSLCertificate), true,
       Make<AddSSLCertificate>([](auto& m, uint32_t) { m.set_subject_pattern("*.a.test"); }),
       "AddSSLCertificate *.a.test"},
      {"AddSSLIssuer", ToId(BrowserMessageId::AddSSLIssuer), true,
       Make<AddSSLIssuer>([](auto& m, uint32_t) { m.set_issuer_name("Issuer X"); }),
       "AddSSLIssuer Issuer X"},
      {"Initialize", ToId(BrowserMessageId::Initialize), true,
       Make<Initialize>([](auto& m, uint32_t) {
         m.set_cache_path("/c");
         m.set_log_file("/l");
         m.set_locale("de");
         // An explicit 0, to show that a sent value replaces the record's default of 1. The empty
         // row after this one shows the default itself.
         m.set_log_level(0);
         m.set_flag(true);
         m.set_allow_all_certificates(true);
         m.set_smooth_scrolling(true);
         m.set_extra_text("x");
         m.set_cookie_storage_path("/k");
         m.set_extra_value(4000000000u);
         // Has the top bit set: 0xFF102030 is 4279246896 as an unsigned number and would print as
         // a negative one if it passed through a signed 32-bit type.
         m.set_background_color(0xFF102030u);
         m.set_user_agent_product("P/1");
         m.set_system_flash(true);
       }),
       "Initialize /c /l de 0 1 1 0 1 x /k 4000000000 4279246896 P/1 1"},
      {"InitializeEmpty", ToId(BrowserMessageId::Initialize), true,
       Make<Initialize>([](auto&, uint32_t) {}), "Initialize    1 0 0 0 0   0 0  0"},
      {"Navigate", ToId(BrowserMessageId::Navigate), false,
       Make<Navigate>([](auto& m, uint32_t w) {
         // The log shows the action as a number, and Reload is 4.
         m.set_action(Reload);
         m.set_url("https://x.test/");
         m.set_window_id(w);
       }),
       "Navigate {w} 4 https://x.test/"},
      {"GetZoom", ToId(BrowserMessageId::GetZoom), false, Make<GetZoom>([](auto& m, uint32_t w) {
         // Set on purpose although the expected line does not show it: the handler must not read a
         // zoom level from this request.
         m.set_zoom_level(3);
         m.set_window_id(w);
       }),
       "GetZoom {w}"},
      {"SetZoom", ToId(BrowserMessageId::SetZoom), false, Make<SetZoom>([](auto& m, uint32_t w) {
         // Negative and fractional, so a lost sign or a conversion to an integer would show. The
         // value is exact in binary and prints without rounding.
         m.set_zoom_level(-1.5);
         m.set_window_id(w);
       }),
       "SetZoom {w} -1.5"},
      {"SetScrollPositionLeftOnly", ToId(BrowserMessageId::SetScrollPosition), false,
       Make<SetScrollPosition>([](auto& m, uint32_t w) {
         m.set_scroll_left(40);
         m.set_window_id(w);
       }),
       "SetScrollPosition {w} -1 40"},
      {"SetScrollPositionTopOnly", ToId(BrowserMessageId::SetScrollPosition), false,
       Make<SetScrollPosition>([](auto& m, uint32_t w) {
         // A negative number other than -1, so a sent value cannot be mistaken for the mark of an
         // absent one.
         m.set_scroll_top(-5);
         m.set_window_id(w);
       }),
       "SetScrollPosition {w} -5 -1"},
      {"ClearCookies", ToId(BrowserMessageId::ClearCookies), false,
       Make<ClearCookies>([](auto& m, uint32_t w) {
         m.set_delete_session_cookies(true);
         m.set_window_id(w);
       }),
       "ClearCookies {w} 1"},
      {"ClearCache", ToId(BrowserMessageId::ClearCache), false,
       Make<ClearCache>([](auto& m, uint32_t w) { m.set_window_id(w); }), "ClearCache {w}"},
      {"GetCookieIgnoresValue", ToId(BrowserMessageId::GetCookie), true,
       Make<GetCookie>([](auto& m, uint32_t) {
         m.set_name("n");
         m.set_url("https://c.test/");
         m.set_secure_only(true);
         m.set_value("ignored");
       }),
       "GetCookie n https://c.test/ 1"},
      {"SetCookie", ToId(BrowserMessageId::SetCookie), true,
       Make<SetCookie>([](auto& m, uint32_t) {
         // Each text differs from the others and the two booleans are opposite, so any two swapped
         // fields of the same type change the line.
         m.set_url("u");
         m.set_name("n");
         m.set_value("v");
         m.set_domain("d");
         m.set_path("/p");
         m.set_expires(12.5);
         m.set_http_only(true);
         m.set_secure(false);
       }),
       "SetCookie u n v d /p 12.5 1 0"},
      {"AddWhitelistEntry", ToId(BrowserMessageId::AddWhitelistEntry), true,
       Make<AddWhitelistEntry>([](auto& m, uint32_t) {
         m.set_pattern("^https://a\\.test/");
         m.set_is_regex(true);
         // Sets the highest and the lowest bit. The line expects 2147483649, which a signed 32-bit
         // value could not hold.
         m.set_permissions(0x80000001u);
       }),
       "AddWhitelistEntry ^https://a\\.test/ 1 2147483649"},
      {"RegisterJavaScriptFunctionFlagAbsent", ToId(BrowserMessageId::RegisterJavaScriptFunction),
       false,
       Make<RegisterJavaScriptFunction>([](auto& m, uint32_t w) {
         // The flag is left out here, and the 1 in the expected line is its default.
         m.set_name("f");
         m.set_object_name("o");
         m.set_window_id(w);
       }),
       "RegisterJavaScriptFunction {w} f 1 o"},
      {"RegisterJavaScriptData", ToId(BrowserMessageId::RegisterJavaScriptData), false,
       Make<RegisterJavaScriptData>([](auto& m, uint32_t w) {
         m.set_name("n");
         m.set_value("{\"a\":1}");
         // Sent as false because the default is true; leaving the field out would print 1 and
         // prove nothing about the value being read.
         m.set_flag(false);
         m.set_object_name("o");
         m.set_window_id(w);
       }),
       "RegisterJavaScriptData {w} n {\"a\":1} 0 o"},
      {"JavaScriptFunctionResult", ToId(BrowserMessageId::JavaScriptFunctionResult), false,
       Make<JavaScriptFunctionResult>([](auto& m, uint32_t w) {
         // Larger than 2147483647, the highest signed 32-bit number, so a signed conversion on the
         // way would show.
         m.set_callback_id(4000000000u);
         m.set_result("r");
         m.set_window_id(w);
         m.set_is_json(true);
       }),
       "JavaScriptFunctionResult {w} 4000000000 r 1"},
      {"CreateWindow", ToId(BrowserMessageId::CreateWindow), true,
       Make<kova::scene::browser::CreateWindow>([](auto& m, uint32_t) {
         // The four edges all differ and one is negative. The buffer's 400 by 301 is set apart
         // from the edges, so the line also shows that its size is taken from the message and not
         // worked out from the bounds, whose width is 398.
         m.set_top(-1);
         m.set_left(2);
         m.set_bottom(300);
         m.set_right(400);
         m.mutable_buffer()->set_width(400);
         m.mutable_buffer()->set_height(301);
         m.mutable_buffer()->set_pitch(1600);
         m.set_transparent(true);
         m.set_report_scroll(true);
         m.set_auxiliary_height(9);
         m.set_extra("e");
         m.set_auxiliary_url("https://bar.test/");
       }),
       "CreateWindow -1 2 300 400 400 301 1600 1 1 0 9 e https://bar.test/ 77", 77},
      {"CreateWindowWithoutBuffer", ToId(BrowserMessageId::CreateWindow), true,
       Make<kova::scene::browser::CreateWindow>([](auto& m, uint32_t) {
         // Only two edges are sent. The other two, the three buffer numbers and the request id
         // must all read as 0, and the two empty texts leave a run of blanks before the last 0.
         m.set_bottom(10);
         m.set_right(20);
       }),
       "CreateWindow 0 0 10 20 0 0 0 0 0 0 0   0"},
      {"DestroyWindow", ToId(BrowserMessageId::DestroyWindow), false,
       Make<DestroyWindow>([](auto& m, uint32_t w) { m.set_window_id(w); }), "DestroyWindow {w}"},
      {"MoveWindow", ToId(BrowserMessageId::MoveWindow), false,
       Make<MoveWindow>([](auto& m, uint32_t w) {
         // Here the buffer fits the bounds: 60 - (-4) is 64 wide and 50 - (-3) is 53 high.
         // Negative edges check that the sign survives.
         m.set_window_id(w);
         m.set_top(-3);
         m.set_left(-4);
         m.set_bottom(50);
         m.set_right(60);
         m.mutable_buffer()->set_width(64);
         m.mutable_buffer()->set_height(53);
         m.mutable_buffer()->set_pitch(256);
       }),
       "MoveWindow {w} -3 -4 50 60 64 53 256"},
      {"MoveWindowWithoutBuffer", ToId(BrowserMessageId::MoveWindow), false,
       Make<MoveWindow>([](auto& m, uint32_t w) {
         // Only the right edge is sent, so the 7 must land in the fourth place and everything
         // after it must be 0.
         m.set_window_id(w);
         m.set_right(7);
       }),
       "MoveWindow {w} 0 0 0 7 0 0 0"},
      {"AddHeader", ToId(BrowserMessageId::AddHeader), false,
       Make<AddHeader>([](auto& m, uint32_t w) {
         m.set_name("X-A");
         m.set_value("b");
         m.set_window_id(w);
       }),
       "AddHeader {w} X-A b"},
      {"RemoveHeader", ToId(BrowserMessageId::RemoveHeader), false,
       Make<RemoveHeader>([](auto& m, uint32_t w) {
         m.set_name("X-A");
         m.set_window_id(w);
       }),
       "RemoveHeader {w} X-A"},
      {"IMEToggle", ToId(IMEMessageId::IMEToggle), false, Make<IMEToggle>([](auto& m, uint32_t w) {
         m.set_enabled(true);
         m.set_window_id(w);
       }),
       "IMEToggle {w} 1"},
      {"IMESetComposition", ToId(IMEMessageId::IMESetComposition), false,
       Make<IMESetComposition>([](auto& m, uint32_t w) {
         // Text outside ASCII checks that the UTF-8 bytes arrive unchanged, and the numbers 1 to 4
         // show up any swap among the underline and selection ends.
         m.set_text("かな");
         m.set_underline_start(1);
         m.set_underline_end(2);
         m.set_selection_start(3);
         m.set_selection_end(4);
         m.set_underline_color(0xFF000000u);
         m.set_underline_thick(true);
         m.set_window_id(w);
       }),
       "IMESetComposition {w} かな 1 2 3 4 4278190080 1"},
      {"IMEConfirmComposition", ToId(IMEMessageId::IMEConfirmComposition), false,
       Make<IMEConfirmComposition>([](auto& m, uint32_t w) {
         m.set_text("t");
         m.set_range_start(5);
         // Above the signed 32-bit range, like the other large values in this table.
         m.set_range_end(3000000000u);
         m.set_keep_selection(true);
         m.set_window_id(w);
       }),
       "IMEConfirmComposition {w} t 5 3000000000 1"},
      {"IMECancelComposition", ToId(IMEMessageId::IMECancelComposition), false,
       Make<IMECancelComposition>([](auto& m, uint32_t w) { m.set_window_id(w); }),
       "IMECancelComposition {w}"},
      {"SetAudioMuted", ToId(BrowserMessageId::SetAudioMuted), false,
       Make<SetAudioMuted>([](auto& m, uint32_t w) {
         m.set_window_id(w);
         m.set_muted(true);
       }),
       "SetAudioMuted {w} 1"},
      {"SetAudioVolume", ToId(BrowserMessageId::SetAudioVolume), false,
       Make<SetAudioVolume>([](auto& m, uint32_t w) {
         m.set_window_id(w);
         m.set_volume(0.25);
       }),
       "SetAudioVolume {w} 0.25"},
  };
  return cases;
}

class BrowserDispatch : public PairedBrowserSource {};
// Each TEST_P of this suite runs twice: once where the host joins the source's server and once
// where the source joins the host's.
INSTANTIATE_TEST_SUITE_P(BothRoles, BrowserDispatch,
                         ::testing::Values(Role::SourceServes, Role::SourceJoins),
                         PairedBrowserSource::Name);

// The table has 30 rows, but Initialize, SetScrollPosition, CreateWindow and MoveWindow have two
// each; the set counts an id once, which leaves 26. A new request needs a row in the table and a
// higher number here.
TEST(BrowserRequestTable, CoversEveryRequestId) {
  std::set<uint32_t> ids;
  for (const RequestCase& c : RequestCases()) ids.insert(c.messageId);
  EXPECT_EQ(ids.size(), 26u);
}

// Every request reaches its operation once, with the window it named (the very object the
// browser host holds) and its arguments, and nothing goes back to the host.
TEST_P(BrowserDispatch, EveryRequestReachesItsOperation) {
  const BrowserWindowPtr window = OpenWindow();
  OpenWindow();  // a second open window, which no request names
  Flush();
  // Taken after the flush, so the frames that announced the two windows are already counted and
  // any later growth is an answer to a request.
  const size_t framesBefore = host_->frames.size();
  for (const RequestCase& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    listener_->log.clear();
    // Cleared for each row; otherwise a global request would seem to carry the window of the row
    // before it.
    listener_->lastWindow = nullptr;
    host_->Send(c.messageId, *c.make(window->GetId()), c.requestId);
    Flush();
    // The whole log is compared, so a request delivered twice or to a second operation fails as
    // well. The closing "quit" comes from Flush and shows that everything sent before it has been
    // handled.
    EXPECT_EQ(listener_->log,
              (std::vector<std::string>{WithWindow(c.line, window->GetId()), "quit"}));
    // Compares addresses, not ids: the listener must get the same object the test holds.
    EXPECT_EQ(listener_->lastWindow, c.global ? nullptr : window.get());
  }
  EXPECT_EQ(host_->frames.size(), framesBefore);
}

// A request for an id never made, for a window closed but still held, for a window released,
// or whose payload does not parse, reaches no listener and is not answered.
TEST_P(BrowserDispatch, RequestsForWindowsNotOpenAreDropped) {
  const BrowserWindowPtr open = OpenWindow();
  const BrowserWindowPtr closedHeld = OpenWindow();
  // Must be the last window opened, because the fixture's own reference to it is dropped below by
  // removing the last element. It is not const, so that it can be reset.
  BrowserWindowPtr released = OpenWindow();
  // Read now, as the window will be gone when its id is needed.
  const uint32_t releasedId = released->GetId();
  closedHeld->Close();
  // The fixture and this test each hold the window. Both references have to go before it is really
  // released, since the source itself holds it only weakly.
  windows_.pop_back();
  released.reset();
  // Lets the frames caused by closing and releasing reach the host before they are counted.
  Flush();
  const size_t framesBefore = host_->frames.size();
  listener_->log.clear();

  for (const RequestCase& c : RequestCases()) {
    if (c.global) continue;
    SCOPED_TRACE(c.name);
    // The three ids stand for three cases: one that was never given out, one whose object still
    // exists but is closed, and one whose object is gone.
    for (uint32_t id : {open->GetId() + 100, closedHeld->GetId(), releasedId}) {
      host_->Send(c.messageId, *c.make(id));
    }
  }
  Initialize broken;
  broken.set_cache_path("/c");
  // A lite message writes its unknown bytes out as they are after its known fields. The payload
  // thus starts with a valid cache path and fails only at the end, and even then no part of it may
  // reach a listener.
  broken.mutable_unknown_fields()->push_back('\x0C');  // an end-group tag with no group
  host_->Send(ToId(BrowserMessageId::Initialize), broken);
  Flush();
  // The lone "quit" also shows that the connection still delivers messages after the payload that
  // did not parse.
  EXPECT_EQ(listener_->log, (std::vector<std::string>{"quit"}));
  EXPECT_EQ(host_->frames.size(), framesBefore);
}

// Each request reaches every listener in the order they were added, an entry added twice
// twice; one RemoveListener takes out both entries of a listener from both registries.
TEST_P(BrowserDispatch, ListenersHearInOrderOfAddition) {
  const BrowserWindowPtr window = OpenWindow();
  // The fixture's listener is taken out so that only a and b are registered.
  source().RemoveListener(listener_);
  // Both listeners write to this one log, which is what makes the order between them visible; the
  // prefix tells them apart.
  std::vector<std::string> log;
  auto a = std::make_shared<LoggingListener>(&log, "a:");
  auto b = std::make_shared<LoggingListener>(&log, "b:");
  source().AddListener(a);
  source().AddListener(b);
  source().AddListener(b);
  source().AddListener(std::shared_ptr<BrowserSourceListener>());
  // One entry for a and two for b; the null one is not counted.
  EXPECT_EQ(impl_->browserListenerCount(), 3u);

  // Sends one per-window request, one global request and one scene message, so both registries are
  // tested. It waits on a's own quit, since listener_ is no longer registered.
  auto sendAndFlush = [&] {
    Navigate navigate;
    navigate.set_url("u");
    navigate.set_window_id(window->GetId());
    host_->Send(ToId(BrowserMessageId::Navigate), navigate);
    AddSSLIssuer issuer;
    issuer.set_issuer_name("i");
    host_->Send(ToId(BrowserMessageId::AddSSLIssuer), issuer);
    host_->Send(ToId(SceneMessageId::Quit), Quit());
    // Counted after sending but before pumping. Messages are dispatched only inside the pump, so
    // the new quit cannot be in this number yet.
    const size_t quits = a->Count("quit");
    ASSERT_TRUE(Pump([&] { return a->Count("quit") > quits; }));
  };
  const std::string nav = "Navigate " + std::to_string(window->GetId()) + " 0 u";
  sendAndFlush();
  // The order is message by message: all three entries hear Navigate before any of them hears
  // AddSSLIssuer. The 0 in the Navigate line is the action that was left unset.
  EXPECT_EQ(log, (std::vector<std::string>{"a:" + nav, "b:" + nav, "b:" + nav, "a:AddSSLIssuer i",
                                           "b:AddSSLIssuer i", "b:AddSSLIssuer i", "a:quit",
                                           "b:quit", "b:quit"}));

  log.clear();
  source().RemoveListener(b);
  source().RemoveListener(std::make_shared<LoggingListener>());  // never added: no change
  // A single call removed both entries of b, and removing a listener that was never added changed
  // nothing.
  EXPECT_EQ(impl_->browserListenerCount(), 1u);
  sendAndFlush();
  EXPECT_EQ(log, (std::vector<std::string>{"a:" + nav, "a:AddSSLIssuer i", "a:quit"}));
  // The listener writes into a log that is local to this test, while the source belongs to the
  // fixture and lives longer, so it must not stay registered.
  source().RemoveListener(a);
}

// The request id of CreateWindow reaches the listener and comes back in the header of the
// SceneWindowCreated that the browser host's CreateWindow sends; a request without one gets
// none back. The new window then takes requests.
TEST_P(BrowserDispatch, CreateWindowRequestIdComesBackWithTheWindow) {
  // Does what a browser host does: it creates the window from inside the listener call and hands
  // on the id it was given. The empty slot is added first so that CreateWindow has a pointer to
  // fill.
  listener_->onCreateWindow = [&](const SceneRect& bounds, uint32_t requestId) {
    windows_.push_back(nullptr);
    source().CreateWindow(windows_.back(), bounds, requestId);
  };
  for (uint32_t requestId : {77u, 0u}) {
    kova::scene::browser::CreateWindow request;
    request.set_top(0);
    request.set_left(6);
    request.set_bottom(100);
    request.set_right(206);
    host_->Send(ToId(BrowserMessageId::CreateWindow), request, requestId);
  }
  Flush();
  // A fatal check, because the code below indexes both windows.
  ASSERT_EQ(windows_.size(), 2u);
  const std::vector<Frame> created = Received(ToId(SceneMessageId::SceneWindowCreated));
  ASSERT_EQ(created.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Answers come in the order of the requests, so the first carries 77 and the second none.
    EXPECT_EQ(created[i].requestId, i == 0 ? 77u : 0u);
    const auto message = created[i].As<SceneWindowCreated>();
    EXPECT_EQ(message.window_id(), windows_[i]->GetId());
    EXPECT_EQ((SceneRect{message.top(), message.left(), message.bottom(), message.right()}),
              (SceneRect{0, 6, 100, 206}));
    EXPECT_TRUE(message.has_top());  // every field, zeros included
  }
  EXPECT_EQ(windows_[1]->GetId(), windows_[0]->GetId() + 1);
  // The size follows from the bounds: 206 - 6 is 200 wide and 100 - 0 is 100 high.
  EXPECT_EQ(windows_[0]->GetWidth(), 200);
  EXPECT_EQ(windows_[0]->GetHeight(), 100);

  listener_->log.clear();
  DestroyWindow destroy;
  destroy.set_window_id(windows_[0]->GetId());
  // The window was made during dispatch, and this request shows that its id can already be looked
  // up. The id can still be read below because windows_ holds the object.
  host_->Send(ToId(BrowserMessageId::DestroyWindow), destroy);
  Flush();
  EXPECT_EQ(listener_->log, (std::vector<std::string>{
                                "DestroyWindow " + std::to_string(windows_[0]->GetId()), "quit"}));
}

// The windows map holds plain scene windows too: the one a set-up's create_window makes (which
// closes at once) and any made through the scene source's own CreateWindow. While one is open,
// no per-window request for its id reaches a browser listener or is answered.
TEST_P(BrowserDispatch, PlainSceneWindowIsNoBrowserWindow) {
  SceneSetupRequest setup;
  setup.set_create_window(true);
  setup.set_window_bottom(10);
  setup.set_window_right(10);
  host_->Send(ToId(SceneMessageId::SceneSetupRequest), setup, 9);
  Flush();
  const std::vector<Frame> created = Received(ToId(SceneMessageId::SceneWindowCreated));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].requestId, 9u);
  // The window of the set-up is already closed again, so it cannot serve for the check below; a
  // second plain window is made for that.
  EXPECT_EQ(Received(ToId(SceneMessageId::SceneWindowDestroyed)).size(), 1u);

  // The type of this pointer selects the scene source's CreateWindow. That overload is reachable
  // through impl_, but not through the BrowserSource interface.
  std::shared_ptr<SourceWindowImpl> plain;
  impl_->CreateWindow(plain, {0, 0, 10, 10}, 0);
  ASSERT_NE(plain, nullptr);
  Flush();
  // Taken after the flush, so the announcement of the plain window does not count as an answer.
  const size_t framesBefore = host_->frames.size();
  listener_->log.clear();
  for (const RequestCase& c : RequestCases()) {
    if (!c.global) host_->Send(c.messageId, *c.make(plain->windowId()));
  }
  Flush();
  // The id is open in the map, yet nothing is logged: the lookup finds the window and the cast to
  // a browser window turns it away.
  EXPECT_EQ(listener_->log, (std::vector<std::string>{"quit"}));
  EXPECT_EQ(host_->frames.size(), framesBefore);
}

// After a reset every handler is subscribed again on the endpoint the connection holds then: a
// joined source that lost its host lists its own server (the client endpoint became a server;
// two resets), a serving source keeps its server for the next host (one reset). The next host's
// set-up and requests for a window opened before the reset all arrive.
class BrowserSourceReset : public ::testing::TestWithParam<Role> {};
INSTANTIATE_TEST_SUITE_P(BothRoles, BrowserSourceReset,
                         ::testing::Values(Role::SourceServes, Role::SourceJoins),
                         PairedBrowserSource::Name);

TEST_P(BrowserSourceReset, HandlersWorkForTheNextHost) {
  const bool joins = GetParam() == Role::SourceJoins;
  RuntimeDir dir;
  std::unique_ptr<TestHost> host;
  // When the source is to join, a host has to be serving before Create runs, since Create joins a
  // free host or else lists its own server. In the other role the order is reversed: the host
  // needs the endpoint of a source that already exists.
  if (joins) host = std::make_unique<ServingHost>("browser-host-gone");
  std::unique_ptr<BrowserSourceImpl> impl =
      BrowserSource::Create(kova::scene::testing::kSourceName, {});
  BrowserSource& source = *impl;
  if (!joins) host = std::make_unique<JoiningHost>(impl->rendezvous().endpointUri());
  auto listener = std::make_shared<LoggingListener>();
  source.AddListener(listener);
  // Makes sure the source really took the role under test before anything is concluded from it.
  ASSERT_EQ(impl->rendezvous().ipc()->isServer(), !joins);
  ASSERT_TRUE(testing::PumpUntil(*impl, host.get(), [&] {
    return impl->rendezvous().state() == SceneRendezvous::State::Paired;
  }));
  // Opened before the reset and held throughout. Its id must still be found when the next host
  // names it.
  BrowserWindowPtr window;
  source.CreateWindow(window, {0, 0, 10, 10}, 0);
  host.reset();
  const size_t resets = joins ? 2 : 1;
  // No host is pumped here. The listener hears "disconnected" once for each reset, so the count
  // tells when the last one is over.
  ASSERT_TRUE(testing::PumpUntil(*impl, nullptr, [&] {
    return listener->Count("disconnected") == resets;
  }));
  // Whatever role it began in, the source is now a server, so the same kind of joining host fits
  // both cases from here on.
  ASSERT_TRUE(impl->rendezvous().ipc()->isServer());

  JoiningHost next(impl->rendezvous().endpointUri());
  ASSERT_TRUE(testing::PumpUntil(*impl, &next, [&] {
    return impl->rendezvous().state() == SceneRendezvous::State::Paired;
  }));
  // Removes the "disconnected" lines, so any that appear later would mean another reset.
  listener->log.clear();
  SceneSetupRequest setup;
  setup.set_source_name(kova::scene::testing::kSourceName);
  next.Send(ToId(SceneMessageId::SceneSetupRequest), setup, 5);
  Navigate navigate;
  navigate.set_action(Back);
  navigate.set_window_id(window->GetId());
  next.Send(ToId(BrowserMessageId::Navigate), navigate);
  GetCookie cookie;
  cookie.set_name("n");
  next.Send(ToId(BrowserMessageId::GetCookie), cookie);
  next.Send(ToId(SceneMessageId::Quit), Quit());
  ASSERT_TRUE(testing::PumpUntil(*impl, &next, [&] { return listener->Count("quit") == 1; }));
  // The set-up line ends in its request id 5. Back is logged as 1, and the missing url leaves a
  // blank at the end; in the cookie line the empty url leaves two blanks before the 0.
  EXPECT_EQ(listener->log,
            (std::vector<std::string>{"setup 5", "Navigate " + std::to_string(window->GetId()) + " 1 ",
                                      "GetCookie n  0", "quit"}));
  EXPECT_EQ(listener->Count("disconnected"), 0u);
  // Windows have to be released before their source, so this one goes first; then the listener is
  // removed, and the source itself goes when the test returns.
  window.reset();
  source.RemoveListener(listener);
}

}  // namespace
}  // namespace kova::scene::browser
