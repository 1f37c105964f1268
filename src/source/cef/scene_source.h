#pragma once

// The scene-source adapter: the one listener of the process's browser source. It answers the
// host's scene set-up after checking it, keeps the host's target area and screen information,
// maps window ids to their browser clients, routes every host request to the engine
// application (global requests) or to the named window's client, and decides when the main
// loop may end (after a quit request, once no browser is open).
//
// Threads: main thread only. Requests arrive inside Pump; the browser clients call in from
// engine callbacks of the UI thread, which is the main thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/scene_rect.h"
#include "engine/cef_base.h"
#include "scene/browser/browser_source.h"
#include "scene/browser/browser_source_listener.h"
#include "src/source/cef/client_geometry.h"
#include "src/source/cef/javascript_executor.h"
#include "src/source/cef/scene_setup_check.h"
#include "src/source/cef/url_whitelist.h"

namespace kova::scene {

class ClientHandlerImpl;

class SceneSource : public browser::BrowserSourceListener,
                    public std::enable_shared_from_this<SceneSource> {
 public:
  // The process-wide adapter, made on first use: no browser source, no browsers.
  static std::shared_ptr<SceneSource> Instance();
  ~SceneSource();

  // Makes the browser source ("Scene CEF v0.1", empty transform options) and listens to it;
  // nothing when one exists.
  void Start();
  // Starts with a given browser source instead (for tests that stand in for the connection).
  void StartWith(std::shared_ptr<browser::BrowserSource> source);
  // Releases the browser clients still mapped (and with them their windows), stops listening
  // and releases the browser source; clears the set-up flags. Nothing without a source.
  void Stop();
  // One pump of the browser source; false exactly when a quit request came and no browser is
  // open. True without a source.
  bool Pump();
  bool IsReady() const { return source_ && setupReceived_ && setupAccepted_; }

  ClientHandlerImpl* FindHandler(uint32_t windowId) const;
  void AddBrowser(const std::shared_ptr<browser::BrowserSourceWindow>& window,
                  ClientHandlerImpl* handler);
  void RemoveBrowser(const std::shared_ptr<browser::BrowserSourceWindow>& window);
  void SetNoBrowsers(bool noBrowsers) { noBrowsers_ = noBrowsers; }
  // A new window of the browser source (null without a source).
  std::shared_ptr<browser::BrowserSourceWindow> CreateWindow(const SceneRect& bounds,
                                                             uint32_t requestId);
  void SendCookieReply(const std::string& name, const std::string& url, bool secureOnly,
                       const std::string& value);

  void SetJavascriptExecutor(CefRefPtr<AsyncJavascriptExecutor> executor) { executor_ = executor; }
  void SetUrlWhitelist(CefRefPtr<UrlWhitelist> whitelist) { urlWhitelist_ = whitelist; }
  CefRefPtr<AsyncJavascriptExecutor> GetJavascriptExecutor() const { return executor_; }
  CefRefPtr<UrlWhitelist> GetUrlWhitelist() const { return urlWhitelist_; }

  // The point of a host input event for one of the window's browsers (see HitTestWindow).
  // `point` is left alone when the window has no client.
  HitResult HitTest(int32_t x, int32_t y, const SceneRect& bounds, uint32_t windowId,
                    bool hasAuxiliary, uint32_t barHeight) const;

  // Stops and returns every member to its first-use state. Tests only.
  void ResetForTesting();

  const SetupState& setupState() const { return setup_; }
  bool quitRequested() const { return quitRequested_; }
  bool noBrowsers() const { return noBrowsers_; }
  size_t handlerCount() const { return handlers_.size(); }

  // SourceListener
  void OnSceneSetup(const SceneSetupParams& params) override;
  void OnDisconnected() override;
  void OnTargetCoordinateSystem(const SceneRect& rect) override;
  void OnTargetScreenInfoChanged(const TargetScreenInfo& info) override;
  void OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                    const SceneInputEvent& event) override;
  void OnFocus(const std::shared_ptr<SourceWindowImpl>& window, bool focused) override;
  void OnQuit() override;

  // BrowserSourceListener
  void OnAddSSLCertificate(const std::string& subjectPattern) override;
  void OnAddSSLIssuer(const std::string& issuerName) override;
  void OnInitialize(const browser::InitializeInfo& info) override;
  void OnNavigate(const browser::BrowserWindowPtr& window,
                  const browser::NavigateInfo& info) override;
  void OnGetZoom(const browser::BrowserWindowPtr& window) override;
  void OnSetZoom(const browser::BrowserWindowPtr& window, double level) override;
  void OnSetScrollPosition(const browser::BrowserWindowPtr& window, int32_t top,
                           int32_t left) override;
  void OnClearCookies(const browser::BrowserWindowPtr& window, bool deleteSession) override;
  void OnGetCookie(const std::string& name, const std::string& url, bool secureOnly) override;
  void OnSetCookie(const browser::SetCookieInfo& info) override;
  void OnClearCache(const browser::BrowserWindowPtr& window) override;
  void OnAddWhitelistEntry(const browser::AddWhitelistEntryInfo& info) override;
  void OnRegisterJavaScriptFunction(const browser::BrowserWindowPtr& window,
                                    const std::string& name, bool flag,
                                    const std::string& objectName) override;
  void OnRegisterJavaScriptData(const browser::BrowserWindowPtr& window,
                                const browser::RegisterJavaScriptDataInfo& info) override;
  void OnJavaScriptFunctionResult(const browser::BrowserWindowPtr& window, uint32_t callbackId,
                                  const std::string& result, bool isJson) override;
  void OnCreateWindow(const SceneRect& bounds, const ImageBufferHeader& buffer,
                      const browser::CreateWindowInfo& info, uint32_t requestId) override;
  void OnDestroyWindow(const browser::BrowserWindowPtr& window) override;
  void OnMoveWindow(const browser::BrowserWindowPtr& window, const SceneRect& bounds,
                    const ImageBufferHeader& buffer) override;
  void OnAddHeader(const browser::BrowserWindowPtr& window, const std::string& name,
                   const std::string& value) override;
  void OnRemoveHeader(const browser::BrowserWindowPtr& window, const std::string& name) override;
  void OnIMEToggle(const browser::BrowserWindowPtr& window, bool enabled) override;
  void OnIMESetComposition(const browser::BrowserWindowPtr& window,
                           const browser::IMESetCompositionInfo& info) override;
  void OnIMEConfirmComposition(const browser::BrowserWindowPtr& window,
                               const browser::IMEConfirmCompositionInfo& info) override;
  void OnIMECancelComposition(const browser::BrowserWindowPtr& window) override;
  void OnSetAudioMuted(const browser::BrowserWindowPtr& window, bool muted) override;
  void OnSetAudioVolume(const browser::BrowserWindowPtr& window, double volume) override;

 protected:
  SceneSource() = default;

 private:
  // Calls `call` on the client of `window` when it has one; otherwise nothing.
  template <typename F>
  void ForwardToWindow(const browser::BrowserWindowPtr& window, F&& call);

  SetupState setup_;
  std::shared_ptr<browser::BrowserSource> source_;
  CefRefPtr<AsyncJavascriptExecutor> executor_;
  CefRefPtr<UrlWhitelist> urlWhitelist_;
  bool setupReceived_ = false;
  bool setupAccepted_ = false;
  bool quitRequested_ = false;
  bool noBrowsers_ = true;
  std::map<uint32_t, CefRefPtr<ClientHandlerImpl>> handlers_;
};

// Start-up: hands the application's executor and URL whitelist to the adapter, then starts it.
void StartSceneSource(CefRefPtr<AsyncJavascriptExecutor> executor,
                      CefRefPtr<UrlWhitelist> whitelist);

}  // namespace kova::scene
