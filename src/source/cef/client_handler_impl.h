#pragma once

// The browser client of one host window. It opens the window's main browser and, when asked,
// a bar (auxiliary browser) above it; both are windowless and share this client. Once the main
// browser exists it obtains the window from the browser source, paints both browsers into the
// window's one image buffer (the bar in the top rows, the main view below), passes host input
// to them, carries out the window's host requests and reports page events.
//
// Threads: every operation and callback runs on the main thread, which is the engine's UI
// thread. The reference count is atomic because engine threads and posted tasks hold
// references too.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/flood_bounds.h"
#include "base/scene_rect.h"
#include "engine/cef_browser.h"
#include "engine/cef_client.h"
#include "engine/cef_cookie.h"
#include "engine/cef_handlers.h"
#include "engine/cef_render_handler.h"
#include "engine/cef_request.h"
#include "engine/cef_v8.h"
#include "scene/browser/browser_source_listener.h"
#include "scene/browser/browser_source_window.h"
#include "scene/image_buffer.h"
#include "scene/source.h"
#include "src/source/cef/client_geometry.h"
#include "src/source/cef/javascript_executor.h"
#include "src/source/cef/url_whitelist.h"

namespace kova::scene {

// ExternalLinkKind codes.
inline constexpr uint32_t kExternalLinkBlockedNavigation = 0;
inline constexpr uint32_t kExternalLinkPopup = 1;
// The window style a popup's window information receives (overlapped window, clip children).
inline constexpr uint32_t kPopupWindowStyle = 0x02CF0000;
// Windows a page opened without an address that one window keeps open at once (a popup's
// popups count too); further ones are refused until one of them closes.
inline constexpr size_t kMaxOpenPopups = 4;

// How a handler opens its browsers; the engine's CreateBrowserSync unless a test stands in.
using BrowserFactory = CefRefPtr<CefBrowser> (*)(const CefWindowInfo&, CefRefPtr<CefClient>,
                                                 const CefString&, const CefBrowserSettings&,
                                                 void*);

class ClientHandlerImpl : public browser::BrowserSourceListener,
                          public CefClient,
                          public CefAudioHandler,
                          public CefDisplayHandler,
                          public CefLifeSpanHandler,
                          public CefLoadHandler,
                          public CefRenderHandler,
                          public CefJSDialogHandler,
                          public CefRequestHandler,
                          public CefCookieHandler,
                          public CefV8Handler {
 public:
  // A handler for a window of `bounds` with an image buffer of `buffer`; no browser, no window.
  static CefRefPtr<ClientHandlerImpl> Create(const SceneRect& bounds,
                                             const ImageBufferHeader& buffer);

  // Replaces the engine's browser creation for every handler (null restores it). Tests only.
  static void SetBrowserFactoryForTesting(BrowserFactory factory);

  void SetUrlWhitelist(CefRefPtr<UrlWhitelist> whitelist) { urlWhitelist_ = whitelist; }
  void SetJavascriptExecutor(CefRefPtr<AsyncJavascriptExecutor> executor) {
    javascriptExecutor_ = executor;
  }
  CefRefPtr<AsyncJavascriptExecutor> GetJavascriptExecutor() const { return javascriptExecutor_; }

  // Opens the main browser and, when info.auxiliaryUrl is set, the bar. The main browser's
  // window is announced (SceneWindowCreated with requestId, then SceneBufferCreated) from
  // inside this call. When the engine refuses the main browser nothing is opened and nothing
  // is announced.
  void CreateBrowser(const browser::CreateWindowInfo& info, uint32_t requestId);
  // Asks both browsers to close through tasks posted to the UI thread.
  void CloseBrowsers(bool force);
  // Closes both browsers at once, forced.
  void DestroyBrowsers();
  // New bounds (SceneWindowUpdated) and a new buffer (SceneBufferCreated), then both browsers
  // are resized and repainted.
  void MoveWindow(const SceneRect& bounds, const ImageBufferHeader& buffer);
  // Gives the main browser the focus (or takes it), through a task on the UI thread.
  void SetFocus(bool focus);

  bool HasAuxiliaryBrowser() const { return hasAuxiliary_; }
  CefRefPtr<CefBrowser> GetAuxiliaryBrowser() const { return auxiliaryBrowser_; }
  uint32_t GetAuxiliaryHeight() const { return auxiliaryHeight_; }
  CefRefPtr<CefBrowser> GetMainBrowser() const { return mainBrowser_; }
  const std::shared_ptr<browser::BrowserSourceWindow>& window() const { return window_; }
  const CefRect& popupRect() const { return popupRect_; }
  const std::string& navbarPageUrl() const { return navbarPageUrl_; }

  // BrowserSourceListener: the window's requests, routed here by the adapter.
  void OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                    const SceneInputEvent& event) override;
  void OnNavigate(const browser::BrowserWindowPtr& window,
                  const browser::NavigateInfo& info) override;
  void OnGetZoom(const browser::BrowserWindowPtr& window) override;
  void OnSetZoom(const browser::BrowserWindowPtr& window, double level) override;
  void OnSetScrollPosition(const browser::BrowserWindowPtr& window, int32_t top,
                           int32_t left) override;
  void OnClearCache(const browser::BrowserWindowPtr& window) override;
  void OnIMEToggle(const browser::BrowserWindowPtr& window, bool enabled) override;
  void OnIMESetComposition(const browser::BrowserWindowPtr& window,
                           const browser::IMESetCompositionInfo& info) override;
  void OnIMEConfirmComposition(const browser::BrowserWindowPtr& window,
                               const browser::IMEConfirmCompositionInfo& info) override;
  void OnIMECancelComposition(const browser::BrowserWindowPtr& window) override;
  void OnSetAudioMuted(const browser::BrowserWindowPtr& window, bool muted) override;
  void OnSetAudioVolume(const browser::BrowserWindowPtr& window, double volume) override;

  // CefClient
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefAudioHandler> GetAudioHandler() override { return this; }

  // CefRequestHandler (TID_IO): the built-in pages are served from memory for their URLs
  // (scheme, host and path compared; port and query dropped), in both browsers.
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser,
                                                   CefRefPtr<CefFrame> frame,
                                                   CefRefPtr<CefRequest> request) override;

  // CefV8Handler (TID_RENDERER): a page called a function this window published. Every call
  // takes a callback id; a callback (first or second argument) is kept for the host's answer.
  // The call is reported to the host (CallJavaScriptFunction) only when both the calling frame
  // and this window's main page pass the full URL test. "launchTestHarness" does nothing,
  // "ContentSizeUpdate" goes to the bar's contentSize when there is a bar; "reload", "forward"
  // and "back" act on the main browser. Always true.
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
               CefString& exception) override;
  // Any thread: this window published a function of that name (a host function, or one the
  // page bridge adds). The executor keeps one handler per name, the client that published it
  // last, so Execute hands each call to the client whose page made it, and that client takes
  // only the names it published itself.
  void NotePublished(const std::string& name);
  // Sends CallJavaScriptFunction on the UI thread (posts itself there from other threads);
  // dropped when the window has gone or its main page fails the full URL test.
  void CallJsFunctionInUiThread(uint32_t callbackId, const std::string& name,
                                const std::string& argument);
  // UI thread: the frame is the main frame of this window's main browser (not of its bar) and
  // its URL passes the host test.
  bool IsTrustedMainFrame(CefRefPtr<CefFrame> frame) const;
  // Publishes "ContentSizeUpdate" on the page object with this client as handler.
  void RegisterContentSizeUpdate();

  // Request control, cookies and certificates (client_handler_requests.cc). -----------------
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefCookieHandler> GetCookieHandler() override { return this; }

  // The window's extra request headers (main thread): a later value for a name replaces the
  // earlier one; they apply to requests that start afterwards.
  void OnAddHeader(const browser::BrowserWindowPtr& window, const std::string& name,
                   const std::string& value) override;
  void OnRemoveHeader(const browser::BrowserWindowPtr& window, const std::string& name) override;
  void OnClearCookies(const browser::BrowserWindowPtr& window, bool deleteSessionCookies) override;
  // Posts IOT_ClearCookies to the IO thread. Main thread.
  void ClearCookies(bool deleteSessionCookies);
  // Deletes every cookie, then (with the flag) runs the session-cookie pass; the window's
  // acknowledgement is sent from the main thread once the deletions have completed, and only
  // while the client still has its window. IO thread.
  void IOT_ClearCookies(bool deleteSessionCookies);
  // The consent cookie for the loading page (a session cookie of the built-in pages' domain).
  void SetConsentCookie();

  // scheme + "://" + host + path of url; empty when url is empty or does not parse.
  static std::string NormalizeUrl(const std::string& url);
  // The holder text for the bar: the subject's organisation names joined with "|".
  static std::string GetCertificateHolder(CefRefPtr<CefSSLInfo> sslInfo);
  // Whether the certificate belongs to the frame's site: the same host as the subject's name,
  // or the built-in page host's certificate on a host of the client's URL whitelist.
  bool CertificateMatchesFrame(CefRefPtr<CefFrame> frame, CefRefPtr<CefSSLInfo> sslInfo) const;
  // Shows the holder of an accepted certificate of the main page's site in the bar, once per
  // main-page address. The engine checks a site's certificate before the page's address
  // changes, so a loaded main page looks its site's accepted certificate up again. UI thread.
  void ShowCertificateHolder(CefRefPtr<CefSSLInfo> sslInfo);
  // After a main-frame load of either browser: the main page looks its certificate up, the
  // bar gets the holder shown for the current address written again.
  void ShowCertificateHolderFor(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
  void WriteCertHolder();

  // CefRequestHandler
  bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                      CefRefPtr<CefRequest> request, bool isRedirect) override;
  cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser,
                                          CefRefPtr<CefFrame> frame,
                                          CefRefPtr<CefRequest> request,
                                          CefRefPtr<CefRequestCallback> callback) override;
  void OnResourceRedirect(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefRequest> request, CefString& newUrl) override;
  bool OnResourceResponse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response) override;
  bool OnVerifyCertificate(CefRefPtr<CefBrowser> browser, CefRefPtr<CefSSLInfo> sslInfo) override;
  bool OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t certError,
                          const CefString& requestUrl, CefRefPtr<CefSSLInfo> sslInfo,
                          CefRefPtr<CefRequestCallback> callback) override;

  // CefCookieHandler (IO thread): the request whitelist's cookie permissions.
  bool CanGetCookie(const CefString& url, const CefCookie& cookie) override;
  bool CanSetCookie(const CefString& url, const CefCookie& cookie) override;

  // CefAudioHandler
  void OnAudioStateChange(CefRefPtr<CefBrowser> browser, bool audible) override;

  // CefDisplayHandler
  void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                       const CefString& url) override;
  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
  void OnStatusMessage(CefRefPtr<CefBrowser> browser, const CefString& value) override;
  bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, const CefString& message,
                        const CefString& source, int line) override;

  // CefLifeSpanHandler
  bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                     const CefString& targetUrl, const CefString& targetFrameName,
                     cef_window_open_disposition_t targetDisposition, bool userGesture,
                     const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                     CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                     bool* noJavascriptAccess) override;
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  bool DoClose(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

  // CefLoadHandler
  void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                            bool canGoForward) override;
  void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override;
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                 int httpStatusCode) override;
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                   cef_errorcode_t errorCode, const CefString& errorText,
                   const CefString& failedUrl) override;

  // CefRenderHandler
  bool GetRootScreenRect(CefRefPtr<CefBrowser>, CefRect&) override { return false; }
  bool GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
  bool GetScreenPoint(CefRefPtr<CefBrowser>, int, int, int&, int&) override { return false; }
  bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& info) override;
  void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) override;
  void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) override;
  // Pixels are 32-bit BGRA, premultiplied, rows from the top left, stride width * 4; dirty
  // rectangles are in the painting browser's view. Each paint locks the window's buffer once,
  // copies every dirty rectangle (clipped to the engine image and to the buffer) and sends one
  // TargetBufferUpdated.
  void OnPaint(CefRefPtr<CefBrowser> browser, cef_paint_element_type_t type,
               const RectList& dirtyRects, const void* buffer, int width, int height) override;
  void OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor,
                      cef_cursor_type_t type, const CefCursorInfo& customCursorInfo) override;
  bool StartDragging(CefRefPtr<CefBrowser>, void*, cef_drag_operations_mask_t, int,
                     int) override {
    return false;
  }
  void UpdateDragCursor(CefRefPtr<CefBrowser>, cef_drag_operations_mask_t) override {}
  void OnScrollOffsetChanged(CefRefPtr<CefBrowser> browser, double x, double y) override;
  void OnIMEInputMethodStateChanged(CefRefPtr<CefBrowser> browser, int state) override;
  void OnIMETextSelectionChanged(CefRefPtr<CefBrowser> browser, const CefString& text,
                                 int offset, const CefRange& range) override;
  void OnIMEInputMethodCancelComposition(CefRefPtr<CefBrowser> browser) override;
  void OnIMESelectionBoundsChanged(CefRefPtr<CefBrowser> browser, const CefRect& anchor,
                                   const CefRect& focus, int flag) override;

  // CefJSDialogHandler: no dialog is ever shown.
  bool OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& originUrl,
                  const CefString& acceptLang, cef_jsdialog_type_t dialogType,
                  const CefString& messageText, const CefString& defaultPromptText,
                  CefRefPtr<CefJSDialogCallback> callback, bool& suppressMessage) override;

 private:
  ClientHandlerImpl(const SceneRect& bounds, const ImageBufferHeader& buffer);
  ~ClientHandlerImpl();

  bool IsAuxiliary(CefRefPtr<CefBrowser>& browser) const;
  // Any thread: the client whose main browser or bar this is (null for any other browser).
  static CefRefPtr<ClientHandlerImpl> OwnerOf(const CefRefPtr<CefBrowser>& browser);
  static void SetOwner(int browserId, ClientHandlerImpl* client);  // null: no owner
  static void ForgetOwner(const ClientHandlerImpl* client);
  bool HasPublished(const std::string& name) const;
  // The page bridge's part of a main-frame load start and of a main-page address change.
  void OnBridgeLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
  void WriteAddressToBar(const std::string& url);
  // The main browser or the bar; a popup the page opened is neither.
  bool IsOwnBrowser(CefRefPtr<CefBrowser>& browser) const;
  // The URL a navigation check is about: a redirect's target as OnResourceRedirect noted it.
  std::string NavigationUrl(CefRefPtr<CefRequest> request, bool isRedirect);

  // The windows the page opened without an address, as their own client reports them
  // (page_popup_client.h): each one's first navigation is handed to the host and closes it;
  // any later one is refused unreported.
  friend class PagePopupClient;
  void PopupCreated(CefRefPtr<CefBrowser> browser);
  bool PopupNavigates(CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequest> request,
                      bool isRedirect);
  void PopupClosed(CefRefPtr<CefBrowser> browser);
  // The bar's rows as placed in the window (clamped to the window's height).
  uint32_t BarRows() const;
  void HandleMouseEvent(const SceneInputEvent& event);
  void SendMouseEventToBrowser(const SceneInputEvent& event, CefRefPtr<CefBrowser> browser,
                               const CefMouseEvent& mouseEvent);
  void HandleKeyEvent(const SceneInputEvent& event);

  std::shared_ptr<browser::BrowserSourceWindow> window_;
  CefRefPtr<AsyncJavascriptExecutor> javascriptExecutor_;
  ClickTracker clicks_;
  // The windows the page opened without an address, by browser identifier: each one's first
  // navigation is handed to the host and closes it; all of them close with the main browser.
  struct OpenPopup {
    CefRefPtr<CefBrowser> browser;
    bool reported = false;
  };
  std::map<int, OpenPopup> popups_;
  mutable std::mutex publishedLock_;
  std::set<std::string> published_;  // guarded by publishedLock_
  size_t popupsRefused_ = 0;  // since the last popup the window let open (for the log)
  void ClosePopups();
  uint32_t replyId_ = 0;
  bool reportScroll_ = false;
  bool hasAuxiliary_ = false;
  bool creatingAuxiliary_ = false;  // during the bar's creation call
  CefRefPtr<CefBrowser> auxiliaryBrowser_;
  int32_t auxiliaryBrowserId_ = -1;
  uint32_t auxiliaryHeight_ = 0;
  SceneRect bounds_;
  CefRefPtr<CefBrowser> mainBrowser_;
  int32_t mainBrowserId_ = -1;
  // Written on the main thread, read on the IO thread.
  mutable std::mutex requestLock_;
  std::map<std::string, std::string> extraHeaders_;  // guarded by requestLock_
  // Each navigation's redirect target, by request identifier (a redirect keeps its first
  // hop's identifier), so that a check never reads another request's target.
  std::map<uint64_t, std::string> pendingRedirectUrls_;  // guarded by requestLock_
  // The bar shows the certificate holder once per main-page address.
  std::atomic<bool> certHolderShown_{false};
  // The bar browser exists (set and cleared on the UI thread, read by page calls on the
  // renderer thread).
  std::atomic<bool> auxiliaryOpen_{false};
  // The holder text shown for the current main-page address (UI thread).
  std::optional<std::string> shownCertHolder_;
  // The last accepted certificate per subject common name (UI thread).
  std::map<std::string, CefRefPtr<CefSSLInfo>> acceptedCertificates_;
  CefRect popupRect_;
  CefRect popupEngineRect_;
  ImageBufferHeader bufferHeader_;
  std::string loadingPageUrl_;
  std::string navbarPageUrl_;
  std::string errorPageUrl_;
  std::string inventoryLoadingPageUrl_;
  CefRefPtr<UrlWhitelist> urlWhitelist_;

  // Page calls of this window's published functions (renderer threads, counted before they
  // are posted to the UI thread). A real page calls a few times a frame at most; a page calling
  // in a loop is held to kPageCallsPerSecond (and bytes) a second and kMaxPendingPageCalls
  // waiting for the UI thread; the surplus is dropped and counted.
  static constexpr uint32_t kPageCallsPerSecond = 1000;
  static constexpr uint64_t kPageCallBytesPerSecond = 8 << 20;
  static constexpr int64_t kMaxPendingPageCalls = 256;
  static constexpr int64_t kMaxPendingPageCallBytes = 4 << 20;
  LockedRateBound pageCallRate_{kPageCallsPerSecond, kPageCallBytesPerSecond};
  PendingBound pendingPageCalls_{kMaxPendingPageCalls, kMaxPendingPageCallBytes};
  // Whether a page call may go on; counts and logs the surplus (any thread).
  bool AdmitPageCall(uint64_t bytes);

  IMPLEMENT_REFCOUNTING(ClientHandlerImpl);
};

}  // namespace kova::scene
