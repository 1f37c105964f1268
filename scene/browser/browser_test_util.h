/*
 * Joins a real source and a test host in one process, so a test can watch both directions of the
 * traffic. The fixture builds the two sides in the order the role needs, attaches the listener and
 * pumps until they are paired. From then on a request from the host ends up as a line in the
 * listener's log, while a message from the source ends up as a frame at the host. Tests look at
 * either record after Pump or Flush, and Flush itself depends on the exact text the listener logs
 * for a quit.
 */
#pragma once

// Test support: a browser source paired with an in-process host on the raw IPC endpoints (in
// either pairing role, in a per-test runtime directory), and a listener that writes every call
// it receives as one line of text.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scene/browser/browser_source.h"
#include "scene/test_host.h"

namespace kova::scene::browser::testing {

using kova::scene::testing::Frame;
using kova::scene::testing::JoiningHost;
using kova::scene::testing::PumpRounds;
using kova::scene::testing::PumpUntil;
using kova::scene::testing::Role;
using kova::scene::testing::RuntimeDir;
using kova::scene::testing::ServingHost;
using kova::scene::testing::TestHost;

// Writes each call as "Name arg arg ..." into `log`, prefixed with `tag` when one is set
// (several listeners can share one log). Windows appear as their id. Bools print as 0 and 1.
class LoggingListener : public BrowserSourceListener {
 public:
  // With no shared log the lines go to this object's own `log`; with one, `log` stays empty and
  // the given vector must outlive the listener.
  explicit LoggingListener(std::vector<std::string>* sharedLog = nullptr, std::string tag = {})
      : out_(sharedLog ? sharedLog : &log), tag_(std::move(tag)) {}

  void OnSceneSetup(const SceneSetupParams& p) override { Line("setup", p.requestId); }
  void OnDisconnected() override { Line("disconnected"); }
  void OnQuit() override { Line("quit"); }

  void OnAddSSLCertificate(const std::string& pattern) override {
    Line("AddSSLCertificate", pattern);
  }
  void OnAddSSLIssuer(const std::string& issuer) override { Line("AddSSLIssuer", issuer); }
  void OnInitialize(const InitializeInfo& i) override {
    Line("Initialize", i.cachePath, i.logFile, i.locale, i.logLevel, i.flag,
         i.allowAllCertificates, i.allowAllUrls, i.smoothScrolling, i.extraText,
         i.cookieStoragePath, i.extraValue, i.backgroundColor, i.userAgentProduct, i.systemFlash);
  }
  void OnNavigate(const BrowserWindowPtr& w, const NavigateInfo& i) override {
    Line("Navigate", Id(w), i.action, i.url);
  }
  void OnGetZoom(const BrowserWindowPtr& w) override { Line("GetZoom", Id(w)); }
  // The zoom goes through a default stream, so it prints with six significant digits: 1.0 becomes
  // "1" and 0.123456789 becomes "0.123457".
  void OnSetZoom(const BrowserWindowPtr& w, double zoom) override {
    Line("SetZoom", Id(w), zoom);
  }
  void OnSetScrollPosition(const BrowserWindowPtr& w, int32_t top, int32_t left) override {
    Line("SetScrollPosition", Id(w), top, left);
  }
  void OnClearCookies(const BrowserWindowPtr& w, bool session) override {
    Line("ClearCookies", Id(w), session);
  }
  void OnGetCookie(const std::string& name, const std::string& url, bool secure) override {
    Line("GetCookie", name, url, secure);
  }
  // The url comes before the name here, while GetCookie logs the name first; expected lines must
  // follow each order.
  void OnSetCookie(const SetCookieInfo& i) override {
    Line("SetCookie", i.url, i.name, i.value, i.domain, i.path, i.expires, i.httpOnly, i.secure);
  }
  void OnClearCache(const BrowserWindowPtr& w) override { Line("ClearCache", Id(w)); }
  void OnAddWhitelistEntry(const AddWhitelistEntryInfo& i) override {
    Line("AddWhitelistEntry", i.pattern, i.isRegex, i.permissions);
  }
  void OnRegisterJavaScriptFunction(const BrowserWindowPtr& w, const std::string& name,
                                    bool flag, const std::string& object) override {
    Line("RegisterJavaScriptFunction", Id(w), name, flag, object);
  }
  void OnRegisterJavaScriptData(const BrowserWindowPtr& w,
                                const RegisterJavaScriptDataInfo& i) override {
    Line("RegisterJavaScriptData", Id(w), i.name, i.value, i.flag, i.objectName);
  }
  void OnJavaScriptFunctionResult(const BrowserWindowPtr& w, uint32_t callbackId,
                                  const std::string& result, bool isJson) override {
    Line("JavaScriptFunctionResult", Id(w), callbackId, result, isJson);
  }
  // There is no window yet, so the line starts with the bounds (top, left, bottom, right) instead
  // of an id and ends with the request id.
  void OnCreateWindow(const SceneRect& b, const ImageBufferHeader& buffer,
                      const CreateWindowInfo& i, uint32_t requestId) override {
    Line("CreateWindow", b.top, b.left, b.bottom, b.right, buffer.width, buffer.height,
         buffer.pitch, i.reportScroll, i.transparent, i.localStorage, i.auxiliaryHeight, i.extra,
         i.auxiliaryUrl, requestId);
    // Runs after the line is logged, so whatever the hook causes to be logged comes later. Without
    // a hook the request is only recorded.
    if (onCreateWindow) onCreateWindow(b, requestId);
  }
  void OnDestroyWindow(const BrowserWindowPtr& w) override { Line("DestroyWindow", Id(w)); }
  void OnMoveWindow(const BrowserWindowPtr& w, const SceneRect& b,
                    const ImageBufferHeader& buffer) override {
    Line("MoveWindow", Id(w), b.top, b.left, b.bottom, b.right, buffer.width, buffer.height,
         buffer.pitch);
  }
  void OnAddHeader(const BrowserWindowPtr& w, const std::string& name,
                   const std::string& value) override {
    Line("AddHeader", Id(w), name, value);
  }
  void OnRemoveHeader(const BrowserWindowPtr& w, const std::string& name) override {
    Line("RemoveHeader", Id(w), name);
  }
  void OnIMEToggle(const BrowserWindowPtr& w, bool enabled) override {
    Line("IMEToggle", Id(w), enabled);
  }
  void OnIMESetComposition(const BrowserWindowPtr& w, const IMESetCompositionInfo& i) override {
    Line("IMESetComposition", Id(w), i.text, i.underlineStart, i.underlineEnd, i.selectionStart,
         i.selectionEnd, i.underlineColor, i.underlineThick);
  }
  void OnIMEConfirmComposition(const BrowserWindowPtr& w,
                               const IMEConfirmCompositionInfo& i) override {
    Line("IMEConfirmComposition", Id(w), i.text, i.rangeStart, i.rangeEnd, i.keepSelection);
  }
  void OnIMECancelComposition(const BrowserWindowPtr& w) override {
    Line("IMECancelComposition", Id(w));
  }
  void OnSetAudioMuted(const BrowserWindowPtr& w, bool muted) override {
    Line("SetAudioMuted", Id(w), muted);
  }
  void OnSetAudioVolume(const BrowserWindowPtr& w, double volume) override {
    Line("SetAudioVolume", Id(w), volume);
  }

  // Counts exact matches of whole lines with this listener's tag put in front. With tag "a:"
  // Count("quit") finds "a:quit" but not "b:quit" from another listener on the same log.
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : *out_) n += l == tag_ + line;
    return n;
  }

  std::vector<std::string> log;
  // The window of the last per-window call (the pointer the source handed over).
  BrowserSourceWindow* lastWindow = nullptr;
  // Lets a test react to a CreateWindow request from inside the callback; empty by default.
  std::function<void(const SceneRect&, uint32_t)> onCreateWindow;

 private:
  // Besides giving the id to print, this updates `lastWindow`, a plain pointer that keeps nothing
  // alive. The window must not be null. Calls without a window, such as GetCookie, leave
  // `lastWindow` as it was.
  uint32_t Id(const BrowserWindowPtr& window) {
    lastWindow = window.get();
    return window->GetId();
  }
  // The tag and name are joined without a space, and each argument gets one space before it. An
  // empty string therefore still leaves its space: name "n", an empty url and true give "GetCookie
  // n  1", with two spaces in the middle.
  template <typename... Args>
  void Line(const char* name, const Args&... args) {
    std::ostringstream line;
    line << tag_ << name;
    ((line << ' ' << args), ...);
    out_->push_back(line.str());
  }

  std::vector<std::string>* out_;
  std::string tag_;
};

// A browser source paired with an in-process host in the role of the parameter; one listener.
class PairedBrowserSource : public ::testing::TestWithParam<Role> {
 public:
  // Becomes the suffix of the test's name, so it has to be unique per role and made of letters,
  // digits or underscores.
  static std::string Name(const ::testing::TestParamInfo<Role>& info) {
    return info.param == Role::SourceServes ? "SourceServes" : "SourceJoins";
  }

 protected:
  void SetUp() override {
    // The order depends on the role: a serving host is made before the source, but a joining host
    // needs the source's endpoint URI and so can only be made after it.
    if (GetParam() == Role::SourceJoins) host_ = std::make_unique<ServingHost>("browser-host");
    impl_ = BrowserSource::Create(kova::scene::testing::kSourceName, IPCTransformOptions{});
    if (GetParam() == Role::SourceServes) {
      host_ = std::make_unique<JoiningHost>(impl_->rendezvous().endpointUri());
    }
    // Attached before the first pump, so the listener also hears the calls made while pairing.
    source().AddListener(listener_);
    // A fatal failure here makes the test framework skip the test body; TearDown still runs and
    // copes with members that were never set.
    ASSERT_TRUE(Pump([&] {
      return host_->ready() && impl_->rendezvous().state() == SceneRendezvous::State::Paired;
    }));
  }

  // Windows go first because each must be released before its source; the host goes last, so it is
  // still there while they close.
  void TearDown() override {
    windows_.clear();
    impl_.reset();
    host_.reset();
  }

  // The interface the browser host holds.
  BrowserSource& source() { return *impl_; }

  bool Pump(const std::function<bool()>& done) { return PumpUntil(*impl_, host_.get(), done); }
  // Sends Quit and pumps until the listener heard it: everything sent before has been handled.
  void Flush() {
    // Taking the count first keeps quits from earlier flushes from ending the wait: after one
    // flush the next waits for a second "quit" line. The condition looks only at the listener, not
    // at frames the host has received.
    const size_t quits = listener_->Count("quit");
    host_->Send(ToId(SceneMessageId::Quit), Quit());
    ASSERT_TRUE(Pump([&] { return listener_->Count("quit") > quits; }));
  }
  // Frames the host received with this message id, in arrival order.
  std::vector<Frame> Received(uint32_t messageId) const {
    // Returns copies, so the result stays usable while later pumps add frames to the host.
    std::vector<Frame> out;
    for (const Frame& f : host_->frames) {
      if (f.messageId == messageId) out.push_back(f);
    }
    return out;
  }
  // The default bounds are 200 wide and 100 high. The fixture keeps a reference of its own, so a
  // test that drops its pointer does not close the window; it has to call Close.
  BrowserWindowPtr OpenWindow(const SceneRect& bounds = {0, 0, 100, 200}) {
    BrowserWindowPtr window;
    source().CreateWindow(window, bounds, 0);
    windows_.push_back(window);
    return window;
  }

  // Declared first, so the directory exists before SetUp makes either endpoint and is destroyed
  // after the members below.
  RuntimeDir dir_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<BrowserSourceImpl> impl_;
  std::shared_ptr<LoggingListener> listener_ = std::make_shared<LoggingListener>();
  std::vector<BrowserWindowPtr> windows_;
};

}  // namespace kova::scene::browser::testing
