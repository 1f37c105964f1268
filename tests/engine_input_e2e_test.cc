// Input against the real engine: clicks and typed keys, IME, double clicks, cursor and status.
#include "engine_test_support.h"

namespace kova::engine::testing_support {
namespace {

// An input field at (20..220, 20..50) that reports its value and IME events on the console,
// a link at (20..220, 100..130) and plain text below.
constexpr const char* kFormPage =
    "<html><style>body{margin:0;font:16px sans-serif}"
    "#f{position:absolute;left:20px;top:20px;width:200px;height:30px}"
    "#l{position:absolute;left:20px;top:100px;width:200px;height:30px;display:block}"
    "#d{position:absolute;left:20px;top:200px;width:200px;height:100px;background:#eee}"
    "</style><body><input id=f><a id=l href='/target'>link</a><div id=d></div><script>"
    "var f=document.getElementById('f');"
    "f.addEventListener('input',function(){console.log('value:'+f.value)});"
    "f.addEventListener('compositionstart',function(){console.log('compositionstart')});"
    "f.addEventListener('compositionend',function(e){console.log('compositionend:'+e.data)});"
    "document.getElementById('d').addEventListener('dblclick',function(e){"
    "console.log('dblclick:'+e.clientX+','+e.clientY)});"
    "document.getElementById('d').addEventListener('click',function(e){"
    "console.log('click:'+e.detail)});"
    "console.log('ready');"
    "</script></body></html>";

// Opens the form page and sends it input by way of the browser host. The page logs what it
// receives on the console, so the tests check what arrived in the page and not merely what was
// sent.
class EngineInputTest : public EngineTest {
 protected:
  // Returns null if the engine, the browser or the page does not come up, so callers must assert
  // on the result before using it.
  CefRefPtr<CefBrowserHost> OpenForm() {
    server_->Page("/form", kFormPage);
    if (!StartEngine()) return nullptr;
    auto browser = Open(server_->Url("/form"));
    // "ready" is logged after the listeners are attached, and a paint shows that the page has been
    // laid out. Input sent earlier could miss its target.
    if (!browser || !PumpUntil([&] { return client_->HasConsole("ready") && client_->paints > 0; })) {
      return nullptr;
    }
    return browser->GetHost();
  }
  // Moves the pointer to the point first, then presses and releases. The click count is passed on
  // as given and is not worked out from timing, so a double click takes two calls, with counts 1
  // and 2.
  static void Click(CefRefPtr<CefBrowserHost> host, int x, int y, int count = 1) {
    CefMouseEvent event;
    event.x = x, event.y = y;
    host->SendMouseMoveEvent(event, false);
    host->SendMouseClickEvent(event, CefBrowserHost::MBT_LEFT, false, count);
    host->SendMouseClickEvent(event, CefBrowserHost::MBT_LEFT, true, 0);
  }
  // For raw key down and key up, code is the key and character stays 0. For a char event both
  // carry the character, and that event is what enters text.
  static void Key(CefRefPtr<CefBrowserHost> host, cef_key_event_type_t type, int code,
                  uint32_t modifiers, char16_t character = 0) {
    CefKeyEvent event;
    event.type = type;
    event.windows_key_code = code;
    event.modifiers = modifiers;
    event.character = character;
    event.unmodified_character = character;
    host->SendKeyEvent(event);
  }
};

TEST_F(EngineInputTest, ClickIntoFieldAndTypeWithShift) {
  auto host = OpenForm();
  ASSERT_TRUE(host);
  // (100, 35) lies inside the field at 20..220 by 20..50; the click gives it the focus, without
  // which the keys would not reach it.
  Click(host, 100, 35);
  // "Hi!" as the framework's sequence: raw key down, char, key up; Shift held for H and !.
  Key(host, KEYEVENT_RAWKEYDOWN, 0x10, EVENTFLAG_SHIFT_DOWN);
  Key(host, KEYEVENT_RAWKEYDOWN, 0x48, EVENTFLAG_SHIFT_DOWN);
  Key(host, KEYEVENT_CHAR, 'H', EVENTFLAG_SHIFT_DOWN, u'H');
  Key(host, KEYEVENT_KEYUP, 0x48, EVENTFLAG_SHIFT_DOWN);
  // Shift itself is being released, so the modifiers no longer contain it, and the i that follows
  // is lower case.
  Key(host, KEYEVENT_KEYUP, 0x10, 0);
  Key(host, KEYEVENT_RAWKEYDOWN, 0x49, 0);
  Key(host, KEYEVENT_CHAR, 'i', 0, u'i');
  Key(host, KEYEVENT_KEYUP, 0x49, 0);
  // 0x31 is the key of the digit 1; the exclamation mark comes from the char event that follows.
  Key(host, KEYEVENT_RAWKEYDOWN, 0x31, EVENTFLAG_SHIFT_DOWN);
  Key(host, KEYEVENT_CHAR, '!', EVENTFLAG_SHIFT_DOWN, u'!');
  Key(host, KEYEVENT_KEYUP, 0x31, EVENTFLAG_SHIFT_DOWN);
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("value:Hi!"); }));
  // Backspace removes the last character.
  Key(host, KEYEVENT_RAWKEYDOWN, 0x08, 0);
  Key(host, KEYEVENT_KEYUP, 0x08, 0);
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("value:Hi"); }));
}

TEST_F(EngineInputTest, ImeCompositionAndCommit) {
  auto host = OpenForm();
  ASSERT_TRUE(host);
  Click(host, 100, 35);
  host->IMESetComposition(u"\u306B", {}, 1, 1);
  // Replaces the composition instead of adding to it: the text is now two characters long, with
  // the caret moved from 1 to 2.
  host->IMESetComposition(u"\u306B\u307B", {}, 2, 2);
  ASSERT_TRUE(PumpUntil([&] { return client_->HasConsole("compositionstart"); }));
  host->IMEConfirmComposition(u"\u65E5\u672C", nullptr, false);
  // The six bytes are U+65E5 U+672C in UTF-8. The value holds just the confirmed text, so nothing
  // of the composed characters is left.
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("value:\xE6\x97\xA5\xE6\x9C\xAC"); }));
  // A cancelled composition leaves the committed text alone.
  host->IMESetComposition(u"x", {}, 1, 1);
  host->IMECancelComposition();
  // Typing one more letter makes the field report its value again: the committed text plus "a",
  // without the cancelled "x".
  Key(host, KEYEVENT_RAWKEYDOWN, 0x41, 0);
  Key(host, KEYEVENT_CHAR, 'a', 0, u'a');
  Key(host, KEYEVENT_KEYUP, 0x41, 0);
  // The literal is split before "a" because a hex escape takes in all hex digits that follow;
  // "\xACa" would be read as one number.
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("value:\xE6\x97\xA5\xE6\x9C\xAC" "a"); }));
}

// The point lies in the box at 20..220 by 200..300, which logs the click count and the position
// that the page sees.
TEST_F(EngineInputTest, DoubleClickIsSeenByThePage) {
  auto host = OpenForm();
  ASSERT_TRUE(host);
  Click(host, 50, 250, 1);
  Click(host, 50, 250, 2);
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("dblclick:50,250"); }));
  // dblclick is dispatched after both clicks, so their lines are already there and need no wait.
  EXPECT_TRUE(client_->HasConsole("click:1"));
  EXPECT_TRUE(client_->HasConsole("click:2"));
}

TEST_F(EngineInputTest, CursorAndStatusFollowThePointer) {
  auto host = OpenForm();
  ASSERT_TRUE(host);
  CefMouseEvent event;
  event.x = 30, event.y = 110;  // over the link
  host->SendMouseMoveEvent(event, false);
  ASSERT_TRUE(PumpUntil([&] { return !client_->cursors.empty() && client_->cursors.back() == CT_HAND; }));
  // The href is relative; the status shows the full address it resolves to.
  ASSERT_TRUE(PumpUntil([&] {
    return !client_->statuses.empty() && client_->statuses.back() == server_->Url("/target");
  }));
  event.y = 35;  // over the field
  host->SendMouseMoveEvent(event, false);
  ASSERT_TRUE(PumpUntil([&] { return client_->cursors.back() == CT_IBEAM; }));
  // Leaving the link has to be reported too, as an empty status, or the host would go on showing
  // the old address.
  EXPECT_TRUE(PumpUntil([&] { return client_->statuses.back().empty(); }));
  event.x = 400, event.y = 400;  // empty page
  host->SendMouseMoveEvent(event, false);
  EXPECT_TRUE(PumpUntil([&] { return client_->cursors.back() == CT_POINTER; }));
}

// Records the scroll position and the input method callbacks. scroll_y starts at -1 so that no
// report yet can be told from a report of 0, the top of the page.
class StateClient : public RecordingClient {
 public:
  void OnScrollOffsetChanged(CefRefPtr<CefBrowser>, double, double y) override { scroll_y = y; }
  void OnIMEInputMethodStateChanged(CefRefPtr<CefBrowser>, int state) override {
    ime_states.push_back(state);
  }
  void OnIMEInputMethodCancelComposition(CefRefPtr<CefBrowser>) override { ++cancels; }
  int cancels = 0;
  double scroll_y = -1;
  std::vector<int> ime_states;
};

// Moves the focus from a text field to a password field to the empty page and expects the states
// 1, 2 and 0 in turn, then scrolls down and back up.
TEST_F(EngineInputTest, WheelScrollsAndFocusReportsTheInputMethodState) {
  server_->Page("/tall",
                "<html><body style='margin:0;height:5000px'><input id=f style='position:absolute;"
                "left:10px;top:10px;width:200px;height:30px'><input type=password "
                "style='position:absolute;left:10px;top:60px;width:200px;height:30px'>"
                "<script>console.log('ready')</script></body></html>");
  ASSERT_TRUE(StartEngine());
  CefRefPtr<StateClient> client = new StateClient();
  auto browser = Open(server_->Url("/tall"), false, client);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client->HasConsole("ready") && client->paints > 0; }));
  auto host = browser->GetHost();
  Click(host, 50, 25);
  ASSERT_TRUE(PumpUntil([&] { return !client->ime_states.empty() && client->ime_states.back() == 1; }));
  // A composition left open when the focus moves is reported cancelled, once.
  host->IMESetComposition(u"ab", {}, 2, 2);
  // Lets the composition reach the page, and shows that no cancel is reported while the focus
  // stays in the field.
  PumpFor(100);
  EXPECT_EQ(client->cancels, 0);
  Click(host, 50, 75);
  ASSERT_TRUE(PumpUntil([&] { return client->ime_states.back() == 2; }));
  // Checked without a further wait: the cancel must have been reported by the time the state of
  // the new field arrives.
  EXPECT_EQ(client->cancels, 1);
  Click(host, 400, 300);
  ASSERT_TRUE(PumpUntil([&] { return client->ime_states.back() == 0; }));
  // No composition was open in the password field, so leaving it must not raise the count.
  EXPECT_EQ(client->cancels, 1);
  // A negative wheel delta scrolls down (towards the end of the page).
  CefMouseEvent event;
  event.x = 300, event.y = 300;
  host->SendMouseWheelEvent(event, 0, -240);
  // Accepts 100 or more, so the test does not depend on the exact distance that a delta of 240
  // scrolls.
  EXPECT_TRUE(PumpUntil([&] { return client->scroll_y >= 100; })) << client->scroll_y;
  // Much further up than the page was scrolled down, so the position must stop at 0.
  host->SendMouseWheelEvent(event, 0, 1000);
  EXPECT_TRUE(PumpUntil([&] { return client->scroll_y == 0; })) << client->scroll_y;
}

// Supplies an audio handler that keeps the reported states in order. The client holds the
// reference, so the tests can read the list through audio_.
class AudioClient : public RecordingClient {
 public:
  CefRefPtr<CefAudioHandler> GetAudioHandler() override { return audio_.get(); }
  struct Audio : public CefAudioHandler {
    void OnAudioStateChange(CefRefPtr<CefBrowser>, bool on) override { states.push_back(on); }
    std::vector<bool> states;
    IMPLEMENT_REFCOUNTING(Audio);
  };
  CefRefPtr<Audio> audio_ = new Audio();
};

// The page toggles a tone on mousedown: the first press creates the audio context and starts an
// oscillator, the second stops and closes it. The reported state must follow in both directions.
TEST_F(EngineInputTest, WebAudioOutputIsReportedAudible) {
  server_->Page("/tone",
                "<html><body style='margin:0;height:500px'><script>var c,o;"
                "document.body.addEventListener('mousedown',function(){"
                "if(!c){c=new AudioContext();o=c.createOscillator();o.connect(c.destination);"
                "o.start();c.resume();console.log('started')}else{o.stop();c.close();"
                "console.log('stopped')}});console.log('ready')</script></body></html>");
  ASSERT_TRUE(StartEngine());
  CefRefPtr<AudioClient> client = new AudioClient();
  auto browser = Open(server_->Url("/tone"), false, client);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client->HasConsole("ready"); }));
  // A real click is used because browsers hold back audio output until the user has acted on the
  // page.
  Click(browser->GetHost(), 100, 100);
  ASSERT_TRUE(PumpUntil([&] { return client->HasConsole("started"); }));
  // Audibility is reported separately from the page's own message. Waiting for a first entry also
  // keeps back() off an empty list.
  ASSERT_TRUE(PumpUntil([&] { return !client->audio_->states.empty(); }));
  EXPECT_TRUE(client->audio_->states.back());
  Click(browser->GetHost(), 100, 100);
  EXPECT_TRUE(PumpUntil([&] { return !client->audio_->states.back(); }));
}

// Mute and volume set on the host must change a running media element and also hold for the next
// document.
TEST_F(EngineInputTest, HostMuteAndVolumeReachMediaElementsAndLaterDocuments) {
  server_->Page("/media",
                "<html><body><audio id=a></audio><script>var a=document.getElementById('a');"
                "a.addEventListener('volumechange',function(){"
                "console.log('media:'+a.muted+','+a.volume)});"
                "setTimeout(function(){a.play().catch(function(){});"
                "console.log('start:'+a.muted+','+a.volume)},100);"
                "</script></body></html>");
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/media"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client_->HasConsole("start:false,1"); }));
  browser->GetHost()->SetAudioMuted(true);
  // Muting leaves the volume at 1, and the volume change below leaves the element muted: the two
  // settings are independent.
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("media:true,1"); }));
  browser->GetHost()->SetAudioVolume(0.5);
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("media:true,0.5"); }));
  // In the next document the element is muted at half volume once it plays.
  browser->Reload();
  // The first document logged "start:false,1", so this line can come only from the reloaded one.
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("start:true,0.5"); }));
}

}  // namespace
}  // namespace kova::engine::testing_support
