/*
 * Turns browser source callbacks into text: an override passes a name and its arguments to Line,
 * which appends one space-separated line to a vector that tests read directly or through Count.
 * Per-window overrides first run Id, which stores the window in lastWindow and current_; Line then
 * takes current_, clears it and hands it to the onLine hook. The hooks let a test react while a
 * call is still being delivered.
 */
#pragma once

// Test support without a test framework, shared by the unit tests and the end-to-end test
// source: a browser listener that writes every call it receives as one line of text.

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scene/browser/browser_source_listener.h"
#include "scene/browser/browser_source_window.h"

namespace kova::scene::browser::testing {

// Writes each call as "Name arg arg ..." into `log`, prefixed with `tag` when one is set
// (several listeners can share one log). Windows appear as their id. Bools print as 0 and 1.
class LoggingListener : public BrowserSourceListener {
 public:
  // Without a shared log, out_ points at this object's own `log`, so a member-wise copy would go
  // on writing into the first object. A shared vector is not owned and must outlive the listener.
  // The tag goes straight before the name with no separator: tag "A:" gives "A:quit".
  explicit LoggingListener(std::vector<std::string>* sharedLog = nullptr, std::string tag = {})
      : out_(sharedLog ? sharedLog : &log), tag_(std::move(tag)) {}

  void OnSceneSetup(const SceneSetupParams& p) override { Line("setup", p.requestId); }
  void OnDisconnected() override { Line("disconnected"); }
  void OnQuit() override { Line("quit"); }

  void OnAddSSLCertificate(const std::string& pattern) override {
    Line("AddSSLCertificate", pattern);
  }
  void OnAddSSLIssuer(const std::string& issuer) override { Line("AddSSLIssuer", issuer); }
  // Strings are written raw and without quotes, so an empty one shows only as an extra space: a
  // default record starts with the name, four spaces and 1. Colours print in decimal, 0xFF000000
  // as 4278190080.
  void OnInitialize(const InitializeInfo& i) override {
    Line("Initialize", i.cachePath, i.logFile, i.locale, i.logLevel, i.flag,
         i.allowAllCertificates, i.allowAllUrls, i.smoothScrolling, i.extraText,
         i.cookieStoragePath, i.extraValue, i.backgroundColor, i.userAgentProduct, i.systemFlash);
  }
  // The action appears as its number: Load of url "a" in window 3 reads "Navigate 3 0 a".
  void OnNavigate(const BrowserWindowPtr& w, const NavigateInfo& i) override {
    Line("Navigate", Id(w), i.action, i.url);
  }
  void OnGetZoom(const BrowserWindowPtr& w) override { Line("GetZoom", Id(w)); }
  // Doubles use the stream's default six significant digits: 1.0 prints as "1" and 1.25 as "1.25".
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
  // With six significant digits, an expiry of 1700000000 prints as "1.7e+09", and so does
  // 1700000001; the line cannot tell nearby times apart.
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
  // The request names no existing window, so Id is not run: lastWindow keeps its earlier value and
  // onLine gets null.
  void OnCreateWindow(const SceneRect& b, const ImageBufferHeader& buffer,
                      const CreateWindowInfo& i, uint32_t requestId) override {
    Line("CreateWindow", b.top, b.left, b.bottom, b.right, buffer.width, buffer.height,
         buffer.pitch, i.reportScroll, i.transparent, i.localStorage, i.auxiliaryHeight, i.extra,
         i.auxiliaryUrl, requestId);
    // Runs after the line is stored and onLine has returned, so lines caused by the hook's own
    // actions come later in the log.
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

  // Compares whole lines, arguments included: "Navigate" does not match "Navigate 3 0 a". The tag
  // is added here, so callers leave it out; in a shared log, only lines with this listener's tag
  // count.
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : *out_) n += l == tag_ + line;
    return n;
  }

  // Stays empty when a shared log was passed in; read that vector or use Count instead.
  std::vector<std::string> log;
  // The window of the last per-window call (the pointer the source handed over).
  BrowserSourceWindow* lastWindow = nullptr;
  std::function<void(const SceneRect&, uint32_t)> onCreateWindow;
  // Called with every line as it is written, and the window the call named (null for global
  // requests and scene messages other than input and focus).
  std::function<void(const std::string&, BrowserSourceWindow*)> onLine;

 private:
  // Needs a non-null window. The stored pointers are raw and do not keep the window alive, so
  // lastWindow may only be dereferenced while something else still owns it.
  uint32_t Id(const BrowserWindowPtr& window) {
    lastWindow = current_ = window.get();
    return window->GetId();
  }
  // The arguments, and with them any Id call, are evaluated before the body runs, so current_
  // already belongs to this line.
  template <typename... Args>
  void Line(const char* name, const Args&... args) {
    std::ostringstream line;
    line << tag_ << name;
    ((line << ' ' << args), ...);
    out_->push_back(line.str());
    // Cleared before the hook runs, so that a call nested inside onLine, or the next global
    // request, does not inherit this window.
    BrowserSourceWindow* window = current_;
    current_ = nullptr;
    // The hook gets a reference into the vector, valid only until the next append; a hook that
    // triggers another logged call must copy the text first.
    if (onLine) onLine(out_->back(), window);
  }

  std::vector<std::string>* out_;
  std::string tag_;
  // Non-null only between Id and the Line call it is an argument of.
  BrowserSourceWindow* current_ = nullptr;
};

}  // namespace kova::scene::browser::testing
