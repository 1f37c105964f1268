#include "src/source/cef/scene_source.h"

#include "engine/cef_logging.h"

#include "src/source/cef/app_handler_impl.h"
#include "src/source/cef/client_handler_impl.h"
#include "src/source/cef/whitelist.h"

namespace kova::scene {

// The constructor is protected, so make_shared cannot reach it and the object is made with new. It
// must be owned by a shared_ptr from the start, because StartWith calls shared_from_this.
std::shared_ptr<SceneSource> SceneSource::Instance() {
  static std::shared_ptr<SceneSource> instance(new SceneSource());
  return instance;
}

SceneSource::~SceneSource() { Stop(); }

void SceneSource::Start() {
  if (source_) return;
  // The windows' bursts of dropped page reports go to the engine log with everything else.
  browser::SetDroppedReportLog(
      [](const char* line) { cef_log(__FILE__, __LINE__, CEF_LOG_WARNING, line); });
  StartWith(browser::BrowserSource::Create(kSceneSourceName, IPCTransformOptions()));
}

// The first source stays: a second one is ignored until Stop has released the first.
void SceneSource::StartWith(std::shared_ptr<browser::BrowserSource> source) {
  if (source_ || !source) return;
  source_ = std::move(source);
  // Registered after source_ is set, so a request that came in during registration would already
  // find the source to reply through.
  source_->AddListener(shared_from_this());
}

// The stored set-up, the quit request and noBrowsers_ survive a Stop; only the connection, the
// clients and the two set-up flags go.
void SceneSource::Stop() {
  if (!source_) return;
  // The clients hold the windows, and windows must go before the source that made them.
  handlers_.clear();
  // A destructor may run Stop when no shared owner is left; then no listener entry can remain
  // that matters, since the source goes with this object.
  if (auto self = weak_from_this().lock()) source_->RemoveListener(self);
  source_.reset();
  setupReceived_ = false;
  setupAccepted_ = false;
}

void SceneSource::ResetForTesting() {
  Stop();
  // Stop does not touch these three, so they are put back by hand.
  setup_ = SetupState{};
  quitRequested_ = false;
  noBrowsers_ = true;
}

// The flags are read after Update, so a quit that arrives in this pump already counts. With a
// browser still open, quitRequested_ is true and noBrowsers_ false, and the answer stays true;
// once RemoveBrowser empties the map, the next check gives false.
bool SceneSource::Pump() {
  if (!source_) return true;
  (void)source_->Update();
  return !(quitRequested_ && noBrowsers_);
}

// The pointer is borrowed from the map's reference. A caller whose call may lead to the entry
// being removed must hold a reference of its own, as OnInputEvent and ForwardToWindow do.
ClientHandlerImpl* SceneSource::FindHandler(uint32_t windowId) const {
  const auto it = handlers_.find(windowId);
  return it == handlers_.end() ? nullptr : it->second.get();
}

// The map takes a reference to the client. emplace keeps an existing entry, so a second client for
// the same window id is not stored. noBrowsers_ is not changed here; that is left to
// SetNoBrowsers.
void SceneSource::AddBrowser(const std::shared_ptr<browser::BrowserSourceWindow>& window,
                             ClientHandlerImpl* handler) {
  if (!window) return;
  handlers_.emplace(window->GetId(), CefRefPtr<ClientHandlerImpl>(handler));
}

void SceneSource::RemoveBrowser(const std::shared_ptr<browser::BrowserSourceWindow>& window) {
  if (!window) return;
  // This may drop the last reference to the client, so a client that removes itself needs another
  // one to outlive the call. An unknown id erases nothing.
  handlers_.erase(window->GetId());
  if (handlers_.empty()) noBrowsers_ = true;
}

// The source hands the window back through the first argument, which stays null when there is no
// source.
std::shared_ptr<browser::BrowserSourceWindow> SceneSource::CreateWindow(const SceneRect& bounds,
                                                                        uint32_t requestId) {
  std::shared_ptr<browser::BrowserSourceWindow> window;
  if (source_) source_->CreateWindow(window, bounds, requestId);
  return window;
}

void SceneSource::SendCookieReply(const std::string& name, const std::string& url,
                                  bool secureOnly, const std::string& value) {
  if (source_) source_->SendCookieReply(name, url, secureOnly, value);
}

// A window without a client gives a miss that carries the input point unchanged. Otherwise the
// point is worked out against the current target area, whether it came from the set-up or from a
// later OnTargetCoordinateSystem.
HitResult SceneSource::HitTest(int32_t x, int32_t y, const SceneRect& bounds, uint32_t windowId,
                               bool hasAuxiliary, uint32_t barHeight) const {
  if (FindHandler(windowId) == nullptr) return HitResult{false, x, y};
  return HitTestWindow(x, y, setup_.coordinateSystem, bounds, hasAuxiliary, barHeight);
}

void SceneSource::OnSceneSetup(const SceneSetupParams& params) {
  setupReceived_ = true;
  // The check writes straight into setup_, so even a refused set-up can change the area and screen
  // values that HitTest and setupState() give out. The reply is sent for both outcomes.
  const SceneSetupResult result = CheckSceneSetup(params, &setup_);
  if (source_) source_->SendSceneSetupReply(result);
  if (result.status == kSetupOk) setupAccepted_ = true;
}

// Only readiness is lost: the source, the clients and the stored set-up stay, and IsReady is false
// until a new set-up has been accepted.
void SceneSource::OnDisconnected() {
  setupReceived_ = false;
  setupAccepted_ = false;
}

void SceneSource::OnTargetCoordinateSystem(const SceneRect& rect) {
  setup_.coordinateSystem = rect;
}

// Replaces the three screen values from the set-up together; the target area is changed
// separately.
void SceneSource::OnTargetScreenInfoChanged(const TargetScreenInfo& info) {
  setup_.deviceScaleFactor = info.deviceScaleFactor;
  setup_.depth = info.depth;
  setup_.depthPerComponent = info.depthPerComponent;
}

void SceneSource::OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                               const SceneInputEvent& event) {
  if (!window) return;
  if (ClientHandlerImpl* handler = FindHandler(window->windowId())) {
    // The handler may cause its own map entry to be removed while it deals with the event; this
    // reference keeps it alive until the call returns.
    CefRefPtr<ClientHandlerImpl> hold(handler);
    handler->OnInputEvent(window, event);
  }
}

void SceneSource::OnFocus(const std::shared_ptr<SourceWindowImpl>& window, bool focused) {
  if (!window) return;
  if (ClientHandlerImpl* handler = FindHandler(window->windowId())) handler->SetFocus(focused);
}

void SceneSource::OnQuit() {
  // A snapshot: closing may remove entries (the engine reports closes later, but be safe).
  const auto snapshot = handlers_;
  // The copied map also holds a reference to each client, so a client stays alive through
  // CloseBrowsers even if its entry disappears.
  for (const auto& [id, handler] : snapshot) handler->CloseBrowsers(true);
  // This alone does not end the loop: Pump goes on answering true until noBrowsers_ is set as
  // well, which gives the browsers time to close.
  quitRequested_ = true;
}

// The certificate exceptions, the cookie store and the request whitelist. The host gets no
// answer for an entry that does not compile, or for one whose text has a NUL (which would cut
// it short).
void SceneSource::OnAddSSLCertificate(const std::string& pattern) {
  if (pattern.find('\0') == std::string::npos) {
    AppHandlerImpl::Instance()->AddSSLCertificate(pattern);
  }
}
void SceneSource::OnAddSSLIssuer(const std::string& issuer) {
  if (issuer.find('\0') == std::string::npos) AppHandlerImpl::Instance()->AddSSLIssuer(issuer);
}
void SceneSource::OnGetCookie(const std::string& name, const std::string& url, bool secureOnly) {
  AppHandlerImpl::Instance()->GetCookie(name, url, secureOnly);
}
void SceneSource::OnSetCookie(const browser::SetCookieInfo& info) {
  AppHandlerImpl::Instance()->SetCookie(info);
}
void SceneSource::OnAddWhitelistEntry(const browser::AddWhitelistEntryInfo& info) {
  if (info.pattern.find('\0') != std::string::npos) return;
  // The pattern is passed as a C string, which is why a NUL inside it has to be ruled out first.
  browser::Whitelist::Instance().AddEntry(info.pattern.c_str(), info.isRegex, info.permissions,
                                          nullptr);
}

// The page bridge: registrations and answers go to the engine application; the window only
// names the client of a published function.
void SceneSource::OnRegisterJavaScriptFunction(const browser::BrowserWindowPtr& window,
                                               const std::string& name, bool flag,
                                               const std::string& objectName) {
  // Unlike the requests that use ForwardToWindow, a null window does not stop this one: it is
  // passed on with window id 0. The two calls below do the same.
  AppHandlerImpl::Instance()->RegisterJavaScriptFunction(name, window ? window->GetId() : 0, flag,
                                                         objectName);
}
void SceneSource::OnRegisterJavaScriptData(const browser::BrowserWindowPtr& window,
                                           const browser::RegisterJavaScriptDataInfo& info) {
  AppHandlerImpl::Instance()->RegisterJavaScriptData(info.name, info.value,
                                                     window ? window->GetId() : 0, info.flag,
                                                     info.objectName);
}
void SceneSource::OnJavaScriptFunctionResult(const browser::BrowserWindowPtr& window,
                                             uint32_t callbackId, const std::string& result,
                                             bool isJson) {
  AppHandlerImpl::Instance()->ResolveJsCallback(callbackId, result, window ? window->GetId() : 0,
                                                isJson);
}

void SceneSource::OnInitialize(const browser::InitializeInfo& info) {
  AppHandlerImpl::Instance()->Initialize(info);
}

// Calls without a window, or for a window whose client is already gone, are dropped and the host
// is not told. The call runs before this returns, so the lambdas below may capture their arguments
// by reference. The extra reference keeps the client alive if the call removes its map entry.
template <typename F>
void SceneSource::ForwardToWindow(const browser::BrowserWindowPtr& window, F&& call) {
  if (!window) return;
  ClientHandlerImpl* handler = FindHandler(window->GetId());
  if (handler == nullptr) return;
  CefRefPtr<ClientHandlerImpl> hold(handler);
  call(*handler);
}

// This and the window requests that follow pass their arguments on unchanged; the window goes
// along too, so the client knows which one the host named.
void SceneSource::OnNavigate(const browser::BrowserWindowPtr& window,
                             const browser::NavigateInfo& info) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnNavigate(window, info); });
}
void SceneSource::OnGetZoom(const browser::BrowserWindowPtr& window) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnGetZoom(window); });
}
void SceneSource::OnSetZoom(const browser::BrowserWindowPtr& window, double level) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnSetZoom(window, level); });
}
// Top comes before left. Both are int32_t, so the compiler would not notice a swap.
void SceneSource::OnSetScrollPosition(const browser::BrowserWindowPtr& window, int32_t top,
                                      int32_t left) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnSetScrollPosition(window, top, left); });
}
void SceneSource::OnClearCookies(const browser::BrowserWindowPtr& window, bool deleteSession) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnClearCookies(window, deleteSession); });
}
void SceneSource::OnClearCache(const browser::BrowserWindowPtr& window) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnClearCache(window); });
}
void SceneSource::OnAddHeader(const browser::BrowserWindowPtr& window, const std::string& name,
                              const std::string& value) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnAddHeader(window, name, value); });
}
void SceneSource::OnRemoveHeader(const browser::BrowserWindowPtr& window,
                                 const std::string& name) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnRemoveHeader(window, name); });
}
void SceneSource::OnIMEToggle(const browser::BrowserWindowPtr& window, bool enabled) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnIMEToggle(window, enabled); });
}
void SceneSource::OnIMESetComposition(const browser::BrowserWindowPtr& window,
                                      const browser::IMESetCompositionInfo& info) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnIMESetComposition(window, info); });
}
void SceneSource::OnIMEConfirmComposition(const browser::BrowserWindowPtr& window,
                                          const browser::IMEConfirmCompositionInfo& info) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnIMEConfirmComposition(window, info); });
}
void SceneSource::OnIMECancelComposition(const browser::BrowserWindowPtr& window) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnIMECancelComposition(window); });
}
void SceneSource::OnSetAudioMuted(const browser::BrowserWindowPtr& window, bool muted) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnSetAudioMuted(window, muted); });
}
void SceneSource::OnSetAudioVolume(const browser::BrowserWindowPtr& window, double volume) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.OnSetAudioVolume(window, volume); });
}

// The local reference is the client's only owner at first. Nothing is added to handlers_ here; an
// entry comes only from AddBrowser, and until then requests for the window find no client. If
// Create gives no client, the request ends without a reply from here.
void SceneSource::OnCreateWindow(const SceneRect& bounds, const ImageBufferHeader& buffer,
                                 const browser::CreateWindowInfo& info, uint32_t requestId) {
  CefRefPtr<ClientHandlerImpl> handler = ClientHandlerImpl::Create(bounds, buffer);
  if (!handler) return;
  // The whitelist and the executor are set before CreateBrowser so that the client has both by the
  // time its browser starts.
  handler->SetUrlWhitelist(urlWhitelist_);
  handler->SetJavascriptExecutor(executor_);
  handler->CreateBrowser(info, requestId);
  // A handler whose main browser the engine refused is held by nobody else and goes here.
}

// The map entry is not erased here but in RemoveBrowser. Should that happen during
// DestroyBrowsers, ForwardToWindow's reference still keeps the client alive.
void SceneSource::OnDestroyWindow(const browser::BrowserWindowPtr& window) {
  ForwardToWindow(window, [](ClientHandlerImpl& h) { h.DestroyBrowsers(); });
}

void SceneSource::OnMoveWindow(const browser::BrowserWindowPtr& window, const SceneRect& bounds,
                               const ImageBufferHeader& buffer) {
  ForwardToWindow(window, [&](ClientHandlerImpl& h) { h.MoveWindow(bounds, buffer); });
}

// The executor and whitelist go in before Start, so the first window the host asks for already
// gets them. A second call replaces both but keeps the running source, as Start then does nothing.
void StartSceneSource(CefRefPtr<AsyncJavascriptExecutor> executor,
                      CefRefPtr<UrlWhitelist> whitelist) {
  std::shared_ptr<SceneSource> adapter = SceneSource::Instance();
  adapter->SetJavascriptExecutor(executor);
  adapter->SetUrlWhitelist(whitelist);
  adapter->Start();
}

}  // namespace kova::scene
