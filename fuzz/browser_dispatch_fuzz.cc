// Arbitrary browser and input-method requests (the 26 of them, some scene messages and stray
// ids) delivered to a browser source over a real in-process IPC pairing, in either pairing role.
// A fresh parse of each payload predicts the one listener call it must cause (or none): the
// operation, the open window it names and every field of the record the listener gets, with the
// record rules (present-only Initialize fields, -1 for an absent scroll position, the true
// default of the two flags). The listener makes, moves and destroys windows when asked, and
// every frame the source sends for a window must name one the host knows is open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/scene_fuzz_pair.h"
#include "proto/browser/browser.pb.h"
#include "proto/browser/ime.pb.h"
#include "scene/browser/browser_source.h"
#include "scene/browser/message_ids.h"
#include "scene/image_buffer.h"

namespace {

using namespace kova;
using namespace kova::scene;
using namespace kova::scene::browser;
using kova::fuzz::Check;
using kova::fuzz::HostFrame;
using kova::fuzz::InputReader;
using kova::fuzz::ParseAs;

// Canonical text of the values a call carries, so that the prediction and the call compare as
// one string: strings length-prefixed, doubles and floats by their bits.
std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s + ";"; }
// The closing semicolon keeps neighbouring numbers apart: 12 then 3 gives "12;3;", while 1 then 23
// gives "1;23;".
std::string N(uint64_t v) { return std::to_string(v) + ";"; }
// Keeps the sign, so an absent scroll position shows up as "-1;" and not as a huge unsigned
// number.
std::string I(int64_t v) { return std::to_string(v) + ";"; }
std::string B(bool v) { return v ? "T;" : "F;"; }
// Comparing bits lets a NaN match itself and tells 0.0 from -0.0, which == would do the other way
// round. For example 1.0 becomes "4607182418800017408;". A float argument is widened to double
// first.
std::string D(double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  return N(bits);
}
// The order top, left, bottom, right is part of the format: Predict writes the four fields one by
// one with I() in this same order.
std::string R(const SceneRect& r) { return I(r.top) + I(r.left) + I(r.bottom) + I(r.right); }
// Width, height, pitch. Predict writes a request without a buffer as "0;0;0;".
std::string Buf(uint32_t w, uint32_t h, uint32_t p) { return N(w) + N(h) + N(p); }

// Declared ahead because the listener and the driver refer to each other; the listener methods
// that look inside the driver are defined after it.
struct Driver;

// Turns each callback into canonical text appended to `log`, and answers the requests that want an
// answer. The text must match what Predict builds for the same message character by character, so
// a change of field, order or helper here needs the same change there. Each answer that sends a
// frame adds one to `answers`, which HostRequest later compares with the frames that reached the
// host.
class CheckingListener : public BrowserSourceListener {
 public:
  explicit CheckingListener(Driver* driver) : driver_(driver) {}

  // Scene operations that reach browser listeners too.
  void OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                    const SceneInputEvent& e) override {
    // This callback and OnFocus hand over a SourceWindowImpl and not a BrowserWindowPtr, so the
    // window is looked up by its id.
    log += "input " + Window(window->windowId()) + I(e.type) + I(e.code) + I(e.x) + I(e.y) +
           N(e.modifiers) + N(e.character);
  }
  void OnFocus(const std::shared_ptr<SourceWindowImpl>& window, bool focused) override {
    log += "focus " + Window(window->windowId()) + B(focused);
  }
  void OnQuit() override { log += "quit "; }
  // The set-up reaches browser listeners too; it is answered like the browser host does.
  void OnSceneSetup(const SceneSetupParams& p) override;

  void OnAddSSLCertificate(const std::string& p) override { log += "cert " + S(p); }
  void OnAddSSLIssuer(const std::string& n) override { log += "issuer " + S(n); }
  // Fourteen values in a fixed order; Predict has already replaced absent fields by their
  // defaults, so the record must hold those defaults too.
  void OnInitialize(const InitializeInfo& i) override {
    log += "init " + S(i.cachePath) + S(i.logFile) + S(i.locale) + N(i.logLevel) + B(i.flag) +
           B(i.allowAllCertificates) + B(i.allowAllUrls) + B(i.smoothScrolling) + S(i.extraText) +
           S(i.cookieStoragePath) + N(i.extraValue) + N(i.backgroundColor) +
           S(i.userAgentProduct) + B(i.systemFlash);
  }
  void OnNavigate(const BrowserWindowPtr& w, const NavigateInfo& i) override {
    log += "navigate " + Window(w) + N(i.action) + S(i.url);
  }
  void OnGetZoom(const BrowserWindowPtr& w) override {
    log += "getzoom " + Window(w);
    // TakeFrames expects exactly this 1.25 back; the value has an exact binary form, so it can be
    // compared with ==.
    w->SendGetZoomReply(1.25);
    ++answers;
  }
  void OnSetZoom(const BrowserWindowPtr& w, double z) override {
    log += "setzoom " + Window(w) + D(z);
  }
  void OnSetScrollPosition(const BrowserWindowPtr& w, int32_t top, int32_t left) override {
    log += "scroll " + Window(w) + I(top) + I(left);
  }
  void OnClearCookies(const BrowserWindowPtr& w, bool session) override {
    log += "clearcookies " + Window(w) + B(session);
    // The reply repeats the request's flag, but TakeFrames checks just that it parses and names an
    // open window.
    w->SendClearCookiesReply(session);
    ++answers;
  }
  void OnGetCookie(const std::string& name, const std::string& url, bool secure) override;
  void OnSetCookie(const SetCookieInfo& i) override {
    log += "setcookie " + S(i.url) + S(i.name) + S(i.value) + S(i.domain) + S(i.path) +
           D(i.expires) + B(i.httpOnly) + B(i.secure);
  }
  void OnClearCache(const BrowserWindowPtr& w) override { log += "clearcache " + Window(w); }
  void OnAddWhitelistEntry(const AddWhitelistEntryInfo& i) override {
    log += "whitelist " + S(i.pattern) + B(i.isRegex) + N(i.permissions);
  }
  void OnRegisterJavaScriptFunction(const BrowserWindowPtr& w, const std::string& name, bool flag,
                                    const std::string& objectName) override {
    log += "jsfunction " + Window(w) + S(name) + B(flag) + S(objectName);
  }
  void OnRegisterJavaScriptData(const BrowserWindowPtr& w,
                                const RegisterJavaScriptDataInfo& i) override {
    log += "jsdata " + Window(w) + S(i.name) + S(i.value) + B(i.flag) + S(i.objectName);
  }
  void OnJavaScriptFunctionResult(const BrowserWindowPtr& w, uint32_t id, const std::string& r,
                                  bool json) override {
    log += "jsresult " + Window(w) + N(id) + S(r) + B(json);
  }
  void OnCreateWindow(const SceneRect& bounds, const ImageBufferHeader& buffer,
                      const CreateWindowInfo& i, uint32_t requestId) override;
  void OnDestroyWindow(const BrowserWindowPtr& w) override;
  void OnMoveWindow(const BrowserWindowPtr& w, const SceneRect& bounds,
                    const ImageBufferHeader& buffer) override;
  void OnAddHeader(const BrowserWindowPtr& w, const std::string& n,
                   const std::string& v) override {
    log += "addheader " + Window(w) + S(n) + S(v);
  }
  void OnRemoveHeader(const BrowserWindowPtr& w, const std::string& n) override {
    log += "removeheader " + Window(w) + S(n);
  }
  void OnIMEToggle(const BrowserWindowPtr& w, bool enabled) override {
    log += "imetoggle " + Window(w) + B(enabled);
  }
  void OnIMESetComposition(const BrowserWindowPtr& w, const IMESetCompositionInfo& i) override {
    log += "imeset " + Window(w) + S(i.text) + N(i.underlineStart) + N(i.underlineEnd) +
           N(i.selectionStart) + N(i.selectionEnd) + N(i.underlineColor) + B(i.underlineThick);
  }
  void OnIMEConfirmComposition(const BrowserWindowPtr& w,
                               const IMEConfirmCompositionInfo& i) override {
    log += "imeconfirm " + Window(w) + S(i.text) + N(i.rangeStart) + N(i.rangeEnd) +
           B(i.keepSelection);
  }
  void OnIMECancelComposition(const BrowserWindowPtr& w) override {
    log += "imecancel " + Window(w);
  }
  void OnSetAudioMuted(const BrowserWindowPtr& w, bool muted) override {
    log += "muted " + Window(w) + B(muted);
  }
  void OnSetAudioVolume(const BrowserWindowPtr& w, double v) override {
    log += "volume " + Window(w) + D(v);
  }

  // HostRequest clears this before each send. Text is appended, so a second, unexpected callback
  // for one request makes the comparison fail instead of replacing the first.
  std::string log;
  uint64_t answers = 0;  // frames the listener's answers must have sent
  // Set from the input. When false, a CreateWindow request is logged but not acted on, so a host
  // that ignores the request is covered too.
  bool makeWindows = false;

 private:
  // Both overloads check the window before giving its id as text, so every log line that names a
  // window also proves it was open at that moment.
  std::string Window(const BrowserWindowPtr& window);
  std::string Window(uint32_t id);
  // Not owned: the driver holds the listener, and must stay at the same address while the listener
  // can be called.
  Driver* driver_;
};

// Holds both ends of the connection and two separate views of the open windows: `windows`, the
// pointers kept on the source side, and `hostOpen`, built just from the frames the host received.
// The checks compare the two views with each other and with the source. The usual sequence is an
// action, then Sync, then TakeFrames.
struct Driver {
  Driver(bool sourceServes, bool transform) : host(sourceServes, transform) {}

  // Runs before TakeFrames in each place that counts frames, so that what the source has just sent
  // is in host.frames by then.
  void Sync() { host.Sync(*source); }

  // Host-side bookkeeping of the frames the source sent since the last call.
  std::vector<HostFrame> TakeFrames() {
    // `seenFrames` is the index of the first unread frame: with 5 frames and 3 seen, the last two
    // are copied out and the index becomes 5. The next call then starts empty unless more has
    // arrived.
    std::vector<HostFrame> fresh(host.frames.begin() + static_cast<long>(seenFrames),
                                 host.frames.end());
    seenFrames = host.frames.size();
    // Frames are replayed in arrival order, so `hostOpen` is the host's view at that very frame.
    // Created, updated, destroyed passes; an update after the destroy fails.
    for (const HostFrame& f : fresh) {
      uint32_t id = 0;
      bool windowFrame = true;
      switch (f.messageId) {
        case ToId(SceneMessageId::SceneWindowCreated): {
          SceneWindowCreated m;
          Check(ParseAs(f.payload, &m), "SceneWindowCreated parses");
          // `announced` keeps ids after their windows are gone, so reusing the id of a closed
          // window fails here too.
          Check(announced.insert(m.window_id()).second, "window id announced twice");
          hostOpen.insert(m.window_id());
          // Skips the open-window check at the end of the loop: the id has just been entered, and
          // `id` is still 0.
          continue;
        }
        case ToId(SceneMessageId::SceneWindowDestroyed): {
          SceneWindowDestroyed m;
          Check(ParseAs(f.payload, &m), "SceneWindowDestroyed parses");
          // Fails on a second destroy for the same window as well as on an id that was not
          // announced. The `continue` matters here, since the window is no longer in the set.
          Check(hostOpen.erase(m.window_id()) == 1, "destroyed a window the host had not open");
          continue;
        }
        case ToId(SceneMessageId::SceneWindowUpdated): {
          SceneWindowUpdated m;
          Check(ParseAs(f.payload, &m), "SceneWindowUpdated parses");
          id = m.window_id();
          break;
        }
        case ToId(SceneMessageId::SceneBufferCreated): {
          SceneBufferCreated m;
          Check(ParseAs(f.payload, &m), "SceneBufferCreated parses");
          id = m.window_id();
          break;
        }
        // The answer travels under the same message id and type as the request, with the zoom
        // level filled in.
        case ToId(BrowserMessageId::GetZoom): {
          GetZoom m;
          Check(ParseAs(f.payload, &m) && m.zoom_level() == 1.25, "zoom answer");
          id = m.window_id();
          break;
        }
        case ToId(BrowserMessageId::ClearCookies): {
          ClearCookies m;
          Check(ParseAs(f.payload, &m), "clear-cookies answer parses");
          id = m.window_id();
          break;
        }
        // A cookie answer names no window, so `windowFrame` is cleared. The value must be the one
        // OnGetCookie sends.
        case ToId(BrowserMessageId::GetCookie): {
          GetCookie m;
          Check(ParseAs(f.payload, &m) && m.has_name() && m.has_url() && m.has_secure_only() &&
                    m.has_value() && m.value() == "fuzz-value",
                "cookie answer has its four fields");
          windowFrame = false;
          break;
        }
        // Set-up replies name no window in this model; their content is not examined, but they
        // still count towards the number of frames returned.
        case ToId(SceneMessageId::SceneSetupReply):
          windowFrame = false;
          break;
        default:
          kova::fuzz::Fail("source sent an unexpected message id");
      }
      // Reached by the frame kinds that left the switch with `break` and an id: updates, buffers,
      // zoom answers and clear-cookies answers.
      if (windowFrame) Check(hostOpen.count(id) == 1, "frame for a window the host has not open");
    }
    return fresh;
  }

  // The window must be the very object the driver stored, not just one with the same id, and must
  // still be valid. The downcast is there because IsValid is called on the implementation class.
  void CheckOpen(const BrowserWindowPtr& window) {
    Check(window != nullptr, "listener handed a null window");
    const auto it = windows.find(window->GetId());
    Check(it != windows.end() && it->second == window, "listener handed an unknown window");
    Check(std::static_pointer_cast<BrowserSourceWindowImpl>(window)->IsValid(),
          "listener handed a closed window");
  }

  // Drops the driver's hold: the window closes and the host hears it once.
  void Release(uint32_t id) {
    // Unlike OnDestroyWindow, nothing calls Close here: giving up this pointer must by itself make
    // the source send the frame.
    windows.erase(id);
    Sync();
    const std::vector<HostFrame> fresh = TakeFrames();
    Check(fresh.size() == 1 && fresh[0].messageId == ToId(SceneMessageId::SceneWindowDestroyed),
          "release sends one SceneWindowDestroyed");
  }

  kova::fuzz::FuzzHost host;
  // Created after the driver, because the order of setting up the two ends depends on which of
  // them serves.
  std::unique_ptr<BrowserSourceImpl> source;
  std::shared_ptr<CheckingListener> listener;
  // These pointers keep the windows open. The map is ordered by id, so picking the n-th entry
  // gives the same window each time an input is replayed.
  std::map<uint32_t, BrowserWindowPtr> windows;
  // Every id the host was told of, closed windows included; PickWindowId draws stale ids from it.
  std::set<uint32_t> announced;
  // Grows and shrinks through TakeFrames alone, so it reflects what was sent and not what the
  // driver asked for.
  std::set<uint32_t> hostOpen;
  size_t seenFrames = 0;
};

std::string CheckingListener::Window(const BrowserWindowPtr& window) {
  driver_->CheckOpen(window);
  return N(window->GetId());
}

std::string CheckingListener::Window(uint32_t id) {
  // Checks for the entry alone; there is no window object here to compare with the stored one.
  const auto it = driver_->windows.find(id);
  Check(it != driver_->windows.end(), "scene call for a window that is not open");
  return N(id);
}

void CheckingListener::OnSceneSetup(const SceneSetupParams& p) {
  log += "setup " + S(p.sourceName) + B(p.createWindow) + R(p.window) + N(p.requestId);
  // The request's rectangle and request id go back in the reply. This counts as one answer; the
  // frames of the set-up's own short-lived window are counted in Prediction::ownFrames.
  driver_->source->SendSceneSetupReply(SceneSetupResult{200, false, p.window, 1, 2, p.requestId});
  ++answers;
}

void CheckingListener::OnGetCookie(const std::string& name, const std::string& url, bool secure) {
  log += "getcookie " + S(name) + S(url) + B(secure);
  // The three request values are echoed, and the fixed text is what TakeFrames looks for in the
  // answer.
  driver_->source->SendCookieReply(name, url, secure, "fuzz-value");
  ++answers;
}

// Small buffers only, so that a run stays fast; refused headers make none.
bool SmallBuffer(const ImageBufferHeader& buffer) {
  // The header comes straight from the input, so its size is unbounded. The limits are inclusive:
  // a width of 64 passes, 65 means that CreateBuffer is not called.
  return buffer.width <= 64 && buffer.height <= 64 && buffer.pitch <= 1024;
}

void CheckingListener::OnCreateWindow(const SceneRect& bounds, const ImageBufferHeader& buffer,
                                      const CreateWindowInfo& i, uint32_t requestId) {
  // Logged before `makeWindows` is looked at, so the prediction holds whether or not a window is
  // then made.
  log += "create " + R(bounds) + Buf(buffer.width, buffer.height, buffer.pitch) +
         B(i.reportScroll) + B(i.transparent) + B(i.localStorage) + N(i.auxiliaryHeight) +
         S(i.extra) + S(i.auxiliaryUrl) + N(requestId);
  if (!makeWindows) return;
  BrowserWindowPtr window;
  // The request id is passed on so that the SceneWindowCreated frame carries it; HostRequest
  // checks this on the first fresh frame.
  driver_->source->CreateWindow(window, bounds, requestId);
  Check(window && window->GetBounds() == bounds, "window made on request");
  // Without this copy the window would close when the local pointer goes out of scope at the end
  // of the call.
  driver_->windows[window->GetId()] = window;
  ++answers;
  uint32_t size = 0;
  if (SmallBuffer(buffer)) {
    window->CreateBuffer(buffer);
    // ComputeImageBufferSize tells whether the header is acceptable, and so whether CreateBuffer
    // should have sent a frame. A small valid header makes two answers in all, creation and
    // buffer; a refused or large one leaves it at one.
    if (ComputeImageBufferSize(buffer, &size)) ++answers;
  }
}

void CheckingListener::OnDestroyWindow(const BrowserWindowPtr& w) {
  // Must come before Close, because Window() insists that the window is still valid.
  log += "destroy " + Window(w);
  w->Close();
  // Dropping the pointer after Close must not send a second SceneWindowDestroyed; just one answer
  // is counted for the two steps.
  driver_->windows.erase(w->GetId());
  ++answers;
}

void CheckingListener::OnMoveWindow(const BrowserWindowPtr& w, const SceneRect& bounds,
                                    const ImageBufferHeader& buffer) {
  log += "move " + Window(w) + R(bounds) + Buf(buffer.width, buffer.height, buffer.pitch);
  w->SetBounds(bounds);
  Check(w->GetBounds() == bounds, "moved bounds kept");
  // One frame is expected for each SetBounds, even when the new bounds equal the old ones.
  ++answers;
  uint32_t size = 0;
  if (SmallBuffer(buffer)) {
    w->CreateBuffer(buffer);
    // The same rule as in OnCreateWindow: a move sends one frame, or two when its buffer is small
    // and accepted.
    if (ComputeImageBufferSize(buffer, &size)) ++answers;
  }
}

// What one request must make the listener log, from a fresh parse of its payload.
struct Prediction {
  // Driver and payload are held by reference, so a Prediction must not outlive either of them.
  Driver& driver;
  const std::string& payload;
  uint32_t requestId;
  // Stays empty when the payload does not parse, names a window that is not open or has an unknown
  // id; an empty text means that no callback may happen.
  std::string text;
  // Frames the source sends on its own (a set-up's short-lived window: created, destroyed).
  size_t ownFrames = 0;

  // Looks at the windows as they are before the request is delivered, which is the state the
  // source will judge it by.
  bool Open(uint32_t id) const { return driver.windows.count(id) == 1; }

  template <typename T, typename F>
  void Global(F&& format) {
    // For requests that name no window: parsing is the sole condition for a call.
    T m;
    if (ParseAs(payload, &m)) text = format(m);
  }
  template <typename T, typename F>
  void OnWindow(F&& format) {
    // A request for a closed or unknown window must be dropped silently, so well-formed bytes
    // alone are not enough to set the text.
    T m;
    if (ParseAs(payload, &m) && Open(m.window_id())) text = format(m);
  }
};

// Parses the payload independently of the source and writes the log line the listener should
// produce. It must run before the request is sent, because the callbacks open and close windows.
// Each formatter mirrors one listener method, with the same prefix word, field order and helpers.
Prediction Predict(Driver& driver, uint32_t messageId, const std::string& payload,
                   uint32_t requestId) {
  Prediction p{driver, payload, requestId, {}};
  switch (messageId) {
    case ToId(SceneMessageId::TargetInputEvent):
      p.OnWindow<TargetInputEvent>([](const TargetInputEvent& m) {
        return "input " + N(m.window_id()) + I(m.type()) + I(m.code()) + I(m.x()) + I(m.y()) +
               N(m.modifiers()) + N(m.character());
      });
      break;
    case ToId(SceneMessageId::Focus):
      p.OnWindow<Focus>(
          [](const Focus& m) { return "focus " + N(m.window_id()) + B(m.focused()); });
      break;
    case ToId(SceneMessageId::Quit):
      p.Global<Quit>([](const Quit&) { return std::string("quit "); });
      break;
    case ToId(SceneMessageId::SceneSetupRequest):
      p.Global<SceneSetupRequest>([&p, requestId](const SceneSetupRequest& m) {
        // Set inside the formatter, so a payload that fails to parse predicts no frames. The
        // created and destroyed frames come on top of the listener's own reply, making three in
        // all.
        if (m.create_window()) p.ownFrames = 2;
        return "setup " + S(m.source_name()) + B(m.create_window()) + I(m.window_top()) +
               I(m.window_left()) + I(m.window_bottom()) + I(m.window_right()) + N(requestId);
      });
      break;
    case ToId(BrowserMessageId::AddSSLCertificate):
      p.Global<AddSSLCertificate>(
          [](const AddSSLCertificate& m) { return "cert " + S(m.subject_pattern()); });
      break;
    case ToId(BrowserMessageId::AddSSLIssuer):
      p.Global<AddSSLIssuer>([](const AddSSLIssuer& m) { return "issuer " + S(m.issuer_name()); });
      break;
    case ToId(BrowserMessageId::Initialize):
      p.Global<Initialize>([](const Initialize& m) {
        // Only present fields count; an absent log level is 1.
        auto str = [](bool has, const std::string& v) { return S(has ? v : std::string()); };
        // Follows the order of OnInitialize. An Initialize with no log level and no flag
        // contributes "1;F;" at those two places.
        return "init " + str(m.has_cache_path(), m.cache_path()) +
               str(m.has_log_file(), m.log_file()) + str(m.has_locale(), m.locale()) +
               N(m.has_log_level() ? m.log_level() : 1) + B(m.has_flag() && m.flag()) +
               B(m.has_allow_all_certificates() && m.allow_all_certificates()) +
               B(m.has_allow_all_urls() && m.allow_all_urls()) +
               B(m.has_smooth_scrolling() && m.smooth_scrolling()) +
               str(m.has_extra_text(), m.extra_text()) +
               str(m.has_cookie_storage_path(), m.cookie_storage_path()) +
               N(m.has_extra_value() ? m.extra_value() : 0) +
               N(m.has_background_color() ? m.background_color() : 0) +
               str(m.has_user_agent_product(), m.user_agent_product()) +
               B(m.has_system_flash() && m.system_flash());
      });
      break;
    case ToId(BrowserMessageId::Navigate):
      p.OnWindow<Navigate>([](const Navigate& m) {
        // An absent action counts as 0. The check below states that parsing lets no value above 4
        // through, so the listener can be expected to get the number unchanged.
        const uint32_t action = m.has_action() ? static_cast<uint32_t>(m.action()) : 0;
        Check(action <= 4, "parsed navigate action in range");
        return "navigate " + N(m.window_id()) + N(action) + S(m.url());
      });
      break;
    case ToId(BrowserMessageId::GetZoom):
      p.OnWindow<GetZoom>([](const GetZoom& m) { return "getzoom " + N(m.window_id()); });
      break;
    case ToId(BrowserMessageId::SetZoom):
      p.OnWindow<SetZoom>(
          [](const SetZoom& m) { return "setzoom " + N(m.window_id()) + D(m.zoom_level()); });
      break;
    case ToId(BrowserMessageId::SetScrollPosition):
      p.OnWindow<SetScrollPosition>([](const SetScrollPosition& m) {
        // Presence matters here: an explicit 0 is logged as "0;", a missing coordinate as "-1;",
        // and the two coordinates are decided independently.
        return "scroll " + N(m.window_id()) + I(m.has_scroll_top() ? m.scroll_top() : -1) +
               I(m.has_scroll_left() ? m.scroll_left() : -1);
      });
      break;
    case ToId(BrowserMessageId::ClearCookies):
      p.OnWindow<ClearCookies>([](const ClearCookies& m) {
        return "clearcookies " + N(m.window_id()) + B(m.delete_session_cookies());
      });
      break;
    case ToId(BrowserMessageId::ClearCache):
      p.OnWindow<ClearCache>([](const ClearCache& m) { return "clearcache " + N(m.window_id()); });
      break;
    case ToId(BrowserMessageId::GetCookie):
      p.Global<GetCookie>([](const GetCookie& m) {
        return "getcookie " + S(m.name()) + S(m.url()) + B(m.secure_only());
      });
      break;
    case ToId(BrowserMessageId::SetCookie):
      p.Global<SetCookie>([](const SetCookie& m) {
        return "setcookie " + S(m.url()) + S(m.name()) + S(m.value()) + S(m.domain()) +
               S(m.path()) + D(m.expires()) + B(m.http_only()) + B(m.secure());
      });
      break;
    case ToId(BrowserMessageId::AddWhitelistEntry):
      p.Global<AddWhitelistEntry>([](const AddWhitelistEntry& m) {
        return "whitelist " + S(m.pattern()) + B(m.is_regex()) + N(m.permissions());
      });
      break;
    case ToId(BrowserMessageId::RegisterJavaScriptFunction):
      p.OnWindow<RegisterJavaScriptFunction>([](const RegisterJavaScriptFunction& m) {
        // The flag is true unless the message carries an explicit false; plain m.flag() would not
        // state that rule. RegisterJavaScriptData below follows it too.
        return "jsfunction " + N(m.window_id()) + S(m.name()) + B(!m.has_flag() || m.flag()) +
               S(m.object_name());
      });
      break;
    case ToId(BrowserMessageId::RegisterJavaScriptData):
      p.OnWindow<RegisterJavaScriptData>([](const RegisterJavaScriptData& m) {
        return "jsdata " + N(m.window_id()) + S(m.name()) + S(m.value()) +
               B(!m.has_flag() || m.flag()) + S(m.object_name());
      });
      break;
    case ToId(BrowserMessageId::JavaScriptFunctionResult):
      p.OnWindow<JavaScriptFunctionResult>([](const JavaScriptFunctionResult& m) {
        return "jsresult " + N(m.window_id()) + N(m.callback_id()) + S(m.result()) +
               B(m.is_json());
      });
      break;
    case ToId(BrowserMessageId::CreateWindow):
      p.Global<kova::scene::browser::CreateWindow>(
          [requestId](const kova::scene::browser::CreateWindow& m) {
            // A missing buffer predicts three zeros. SmallBuffer accepts such a header, so the
            // listener still passes it to CreateBuffer, and ComputeImageBufferSize decides whether
            // a frame is expected.
            const bool buffer = m.has_buffer();
            return "create " + I(m.top()) + I(m.left()) + I(m.bottom()) + I(m.right()) +
                   Buf(buffer ? m.buffer().width() : 0, buffer ? m.buffer().height() : 0,
                       buffer ? m.buffer().pitch() : 0) +
                   B(m.report_scroll()) + B(m.transparent()) + B(m.local_storage()) +
                   N(m.auxiliary_height()) + S(m.extra()) + S(m.auxiliary_url()) + N(requestId);
          });
      break;
    case ToId(BrowserMessageId::DestroyWindow):
      // The text is built while the window is still in `driver.windows`; after delivery the same
      // lookup would find nothing.
      p.OnWindow<DestroyWindow>(
          [](const DestroyWindow& m) { return "destroy " + N(m.window_id()); });
      break;
    case ToId(BrowserMessageId::MoveWindow):
      p.OnWindow<MoveWindow>([](const MoveWindow& m) {
        // The same zeros for an absent buffer as in CreateWindow, this time for an existing
        // window.
        const bool buffer = m.has_buffer();
        return "move " + N(m.window_id()) + I(m.top()) + I(m.left()) + I(m.bottom()) +
               I(m.right()) +
               Buf(buffer ? m.buffer().width() : 0, buffer ? m.buffer().height() : 0,
                   buffer ? m.buffer().pitch() : 0);
      });
      break;
    case ToId(BrowserMessageId::AddHeader):
      p.OnWindow<AddHeader>([](const AddHeader& m) {
        return "addheader " + N(m.window_id()) + S(m.name()) + S(m.value());
      });
      break;
    case ToId(BrowserMessageId::RemoveHeader):
      p.OnWindow<RemoveHeader>(
          [](const RemoveHeader& m) { return "removeheader " + N(m.window_id()) + S(m.name()); });
      break;
    case ToId(IMEMessageId::IMEToggle):
      // The input-method ids come from their own enum but share this switch with the scene and
      // browser ids, so the values must not overlap or the switch will not compile.
      p.OnWindow<IMEToggle>(
          [](const IMEToggle& m) { return "imetoggle " + N(m.window_id()) + B(m.enabled()); });
      break;
    case ToId(IMEMessageId::IMESetComposition):
      p.OnWindow<IMESetComposition>([](const IMESetComposition& m) {
        return "imeset " + N(m.window_id()) + S(m.text()) + N(m.underline_start()) +
               N(m.underline_end()) + N(m.selection_start()) + N(m.selection_end()) +
               N(m.underline_color()) + B(m.underline_thick());
      });
      break;
    case ToId(IMEMessageId::IMEConfirmComposition):
      p.OnWindow<IMEConfirmComposition>([](const IMEConfirmComposition& m) {
        return "imeconfirm " + N(m.window_id()) + S(m.text()) + N(m.range_start()) +
               N(m.range_end()) + B(m.keep_selection());
      });
      break;
    case ToId(IMEMessageId::IMECancelComposition):
      p.OnWindow<IMECancelComposition>(
          [](const IMECancelComposition& m) { return "imecancel " + N(m.window_id()); });
      break;
    case ToId(BrowserMessageId::SetAudioMuted):
      p.OnWindow<SetAudioMuted>(
          [](const SetAudioMuted& m) { return "muted " + N(m.window_id()) + B(m.muted()); });
      break;
    case ToId(BrowserMessageId::SetAudioVolume):
      p.OnWindow<SetAudioVolume>(
          [](const SetAudioVolume& m) { return "volume " + N(m.window_id()) + D(m.volume()); });
      break;
    default:
      // Messages only the source sends, and ids nobody knows: no call.
      break;
  }
  return p;
}

// Appends window_id = `windowId` for the request types that name a window.
std::string WithWindow(uint32_t messageId, std::string payload, uint32_t windowId) {
  // With 0 the payload stays as the input gave it, so whatever window id its bytes hold, or none,
  // is tested.
  if (!windowId) return payload;
  using kova::fuzz::WindowIdSuffix;
  switch (messageId) {
    case ToId(SceneMessageId::TargetInputEvent):
      // Goes at the end because protobuf keeps the last value of a singular field that occurs
      // twice, so this id wins over one already in the bytes. Bytes that were malformed before may
      // stay so, and then no call is predicted. The cases match the OnWindow cases of Predict; a
      // new window request belongs in both switches.
      return payload + WindowIdSuffix<TargetInputEvent>(windowId);
    case ToId(SceneMessageId::Focus):
      return payload + WindowIdSuffix<Focus>(windowId);
    case ToId(BrowserMessageId::Navigate):
      return payload + WindowIdSuffix<Navigate>(windowId);
    case ToId(BrowserMessageId::GetZoom):
      return payload + WindowIdSuffix<GetZoom>(windowId);
    case ToId(BrowserMessageId::SetZoom):
      return payload + WindowIdSuffix<SetZoom>(windowId);
    case ToId(BrowserMessageId::SetScrollPosition):
      return payload + WindowIdSuffix<SetScrollPosition>(windowId);
    case ToId(BrowserMessageId::ClearCookies):
      return payload + WindowIdSuffix<ClearCookies>(windowId);
    case ToId(BrowserMessageId::ClearCache):
      return payload + WindowIdSuffix<ClearCache>(windowId);
    case ToId(BrowserMessageId::RegisterJavaScriptFunction):
      return payload + WindowIdSuffix<RegisterJavaScriptFunction>(windowId);
    case ToId(BrowserMessageId::RegisterJavaScriptData):
      return payload + WindowIdSuffix<RegisterJavaScriptData>(windowId);
    case ToId(BrowserMessageId::JavaScriptFunctionResult):
      return payload + WindowIdSuffix<JavaScriptFunctionResult>(windowId);
    case ToId(BrowserMessageId::DestroyWindow):
      return payload + WindowIdSuffix<DestroyWindow>(windowId);
    case ToId(BrowserMessageId::MoveWindow):
      return payload + WindowIdSuffix<MoveWindow>(windowId);
    case ToId(BrowserMessageId::AddHeader):
      return payload + WindowIdSuffix<AddHeader>(windowId);
    case ToId(BrowserMessageId::RemoveHeader):
      return payload + WindowIdSuffix<RemoveHeader>(windowId);
    case ToId(IMEMessageId::IMEToggle):
      return payload + WindowIdSuffix<IMEToggle>(windowId);
    case ToId(IMEMessageId::IMESetComposition):
      return payload + WindowIdSuffix<IMESetComposition>(windowId);
    case ToId(IMEMessageId::IMEConfirmComposition):
      return payload + WindowIdSuffix<IMEConfirmComposition>(windowId);
    case ToId(IMEMessageId::IMECancelComposition):
      return payload + WindowIdSuffix<IMECancelComposition>(windowId);
    case ToId(BrowserMessageId::SetAudioMuted):
      return payload + WindowIdSuffix<SetAudioMuted>(windowId);
    case ToId(BrowserMessageId::SetAudioVolume):
      return payload + WindowIdSuffix<SetAudioVolume>(windowId);
    default:
      // Requests without a window, source-only ids and unknown ids go out unchanged.
      return payload;
  }
}

// Forty entries, picked by a byte modulo the length: 45 gives index 5, which is message 106.
// Adding or moving entries changes what saved inputs mean.
constexpr uint32_t kMessages[] = {
    // The 26 requests.
    101, 102, 103, 104, 105, 106, 107, 114, 115, 116, 118, 119, 120, 121, 122, 123, 124, 125,
    126, 127, 130, 131, 301, 302, 303, 304,
    // Scene messages browser listeners hear, and ids only the source sends.
    ToId(SceneMessageId::TargetInputEvent), ToId(SceneMessageId::Focus),
    ToId(SceneMessageId::Quit), ToId(SceneMessageId::SceneSetupRequest), 108, 109, 117, 128, 129,
    132, 305, 306, 307, 308};

uint32_t PickWindowId(Driver& driver, uint8_t selector) {
  // Selectors 0 to 47 add no id, 48 to 199 prefer an open window and 200 to 255 take any id
  // announced so far, closed ones included. With two windows open, selector 51 gives 51 % 2 = 1,
  // the second lowest id.
  if (selector < 48) return 0;
  if (selector < 200 && !driver.windows.empty()) {
    auto it = driver.windows.begin();
    std::advance(it, selector % driver.windows.size());
    return it->first;
  }
  // Nothing announced means an empty set, and the modulo below would divide by zero; the source
  // supplies the id instead.
  if (driver.announced.empty()) return driver.source->nextWindowId();
  auto it = driver.announced.begin();
  std::advance(it, selector % driver.announced.size());
  // Also reached by selectors below 200 when no window is open, so requests then aim at windows
  // that are gone.
  return *it;
}

// Opens a window from the source side, with no request from the host, and keeps it in
// `driver.windows`. The host must get one announcement with the given request id.
void OpenWindow(Driver& driver, const SceneRect& bounds, uint32_t requestId) {
  BrowserWindowPtr window;
  driver.source->CreateWindow(window, bounds, requestId);
  Check(window && window->GetBounds() == bounds, "window made");
  // emplace leaves an existing entry alone and reports it, so an id still in use is caught instead
  // of being overwritten.
  Check(driver.windows.emplace(window->GetId(), window).second, "window id reused");
  driver.Sync();
  const std::vector<HostFrame> fresh = driver.TakeFrames();
  // The count must be exactly one; TakeFrames accepts SceneWindowCreated for a new id, and has by
  // now added it to `hostOpen`.
  Check(fresh.size() == 1 && fresh[0].requestId == requestId, "creation announced once");
}

// Builds one request from the input, predicts its effect, delivers it and compares both the
// callback and the frames that came back. It leaves the driver's windows as the callbacks changed
// them, for the next step.
void HostRequest(Driver& driver, InputReader& in) {
  const uint8_t pick = in.Byte();
  // Values 250 to 255 take a full 32-bit id from the input, to reach ids outside the table.
  const uint32_t messageId = pick < 250 ? kMessages[pick % std::size(kMessages)] : in.U32();
  const uint32_t requestId = in.U16();
  const uint32_t windowId = PickWindowId(driver, in.Byte());
  // The inner Byte is the length, so the input supplies at most 255 bytes of payload before the
  // window id is appended.
  const std::string payload = WithWindow(messageId, in.Bytes(in.Byte()), windowId);
  CheckingListener& l = *driver.listener;

  // Taken before the send: a DestroyWindow request, for example, removes its window during Sync,
  // and a later prediction would then expect no call.
  const Prediction prediction = Predict(driver, messageId, payload, requestId);
  l.log.clear();
  l.answers = 0;
  Check(driver.host.SendRaw(kSceneServiceId, messageId, payload, requestId) == ipc::kSendOk,
        "host send");
  driver.Sync();
  // A malformed payload or an unknown id must be ignored without ending the connection.
  Check(!driver.host.lost(), "connection kept");
  // Covers both directions: a missing call, a wrong field and a call where none was predicted all
  // make the two strings differ.
  Check(l.log == prediction.text, "listener call matches the request");
  // Every answer the listener gave reached the host, and nothing else did.
  const std::vector<HostFrame> fresh = driver.TakeFrames();
  // A set-up that asks for a window gives 1 + 2 = 3 frames; a request that was dropped gives 0.
  Check(fresh.size() == l.answers + prediction.ownFrames, "answers sent");
  // A CreateWindow payload that does not parse produces no answers, and then there may be no first
  // frame to look at.
  if (messageId == ToId(BrowserMessageId::CreateWindow) && l.makeWindows && l.answers) {
    Check(fresh[0].messageId == ToId(SceneMessageId::SceneWindowCreated) &&
              fresh[0].requestId == requestId,
          "window made on request carries the request id");
  }
}

}  // namespace

// libFuzzer calls this once before the first input, so all inputs of a run share the directory set
// up here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kova::fuzz::UseFreshRuntimeDirectory();
  return 0;
}

// Runs one input as a short session: pair the two ends, open two windows, carry out up to 64
// steps, then close everything and check that nothing is left. The first byte chooses the set-up
// and the rest drives the steps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  InputReader in(data, size);
  const uint8_t flags = in.Byte();
  // Bit 0 chooses the serving side and bit 1 lets the listener make windows, so a first byte of 11
  // (1 + 2 + 8) turns on all three options.
  const bool sourceServes = flags & 1;
  // Bit 3: every payload goes through a transform on both ends.
  const bool transform = flags & 8;
  Driver driver(sourceServes, transform);
  // The serving side has to come first: here the host listens before the source is created, while
  // in the other role the source must exist before the host can join its endpoint.
  if (!sourceServes) driver.host.Listen();
  driver.source = BrowserSource::Create(kova::fuzz::kSourceName,
                                        kova::fuzz::TransformOptions(transform));
  if (sourceServes) driver.host.Join(driver.source->rendezvous().endpointUri());
  // The listener keeps the driver's address; `driver` stays in this stack frame until the end.
  driver.listener = std::make_shared<CheckingListener>(&driver);
  driver.listener->makeWindows = flags & 2;
  BrowserSource& source = *driver.source;
  // Added before pairing, so that no request can arrive while nobody is listening.
  source.AddListener(driver.listener);
  driver.host.Pair(*driver.source);
  // Two windows from the start, so that short inputs reach the window requests.
  OpenWindow(driver, SceneRect{0, 0, 100, 200}, 0);
  // The first window uses request id 0 and this one 7, so the announcement is checked with a zero
  // and a nonzero id.
  OpenWindow(driver, SceneRect{10, 20, 30, 40}, 7);

  // The cap bounds the time of one run, whatever the input's length.
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.Byte();
    // Three quarters of the byte values send a request. Of the multiples of 4, those with bit 2
    // set (4, 12) open a window and the others (0, 8) release one, or open one when none is left
    // to release.
    if (op % 4 != 0) {
      HostRequest(driver, in);
    } else if (op & 4 || driver.windows.empty()) {
      // A braced list is evaluated left to right, so the four coordinates use up the input in a
      // fixed order; the arguments of an ordinary call give no such promise.
      const SceneRect bounds{in.Coordinate(), in.Coordinate(), in.Coordinate(), in.Coordinate()};
      OpenWindow(driver, bounds, in.Byte());
    } else {
      auto it = driver.windows.begin();
      std::advance(it, in.Byte() % driver.windows.size());
      // Release takes the id by value, which matters because it erases the map entry that
      // `it->first` lives in.
      driver.Release(it->first);
    }
    // Checked after each step, so a window the source leaks or loses, including the short-lived
    // one of a set-up, is caught close to its cause.
    Check(driver.source->windowCount() == driver.windows.size(), "source window map size");
  }
  while (!driver.windows.empty()) driver.Release(driver.windows.begin()->first);
  // Closing the source's windows must also have emptied the host's view, which is built from the
  // frames alone.
  Check(driver.hostOpen.empty(), "every announced window destroyed");
  source.RemoveListener(driver.listener);
  // Shows that removal takes effect at once, while the driver still holds its own pointer to the
  // listener.
  Check(driver.source->browserListenerCount() == 0, "listener removed");
  // Ends the source while the host and the listener still exist. The reference `source` must not
  // be used from here on.
  driver.source.reset();
  return 0;
}
