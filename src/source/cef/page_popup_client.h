#pragma once

// The client of a window a page opened without an address. Such a window is hidden: nothing it
// does reaches the host window but its first navigation, which is handed to the host as an
// ExternalLink and closes it. Its requests and cookies are judged by its opener's rules (the
// opener's client answers for them), the windows it opens count among its opener's, and it
// closes with its opener.
//
// Threads: as its opener's client (UI thread; the request and cookie calls on the IO thread
// go to the opener's client as they come).

#include "engine/cef_browser.h"
#include "engine/cef_client.h"
#include "engine/cef_handlers.h"
#include "engine/cef_render_handler.h"
#include "engine/cef_request.h"
#include "src/source/cef/client_handler_impl.h"

namespace kova::scene {

class PagePopupClient : public CefClient,
                        public CefLifeSpanHandler,
                        public CefRenderHandler,
                        public CefRequestHandler {
 public:
  explicit PagePopupClient(CefRefPtr<ClientHandlerImpl> opener) : opener_(std::move(opener)) {}

  // CefClient: no display, load or audio handler (nothing is reported); dialogs and cookies
  // are the opener's.
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefCookieHandler> GetCookieHandler() override { return opener_->GetCookieHandler(); }
  CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override {
    return opener_->GetJSDialogHandler();
  }

  // CefLifeSpanHandler
  bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                     const CefString& targetUrl, const CefString& targetFrameName,
                     cef_window_open_disposition_t targetDisposition, bool userGesture,
                     const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                     CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                     bool* noJavascriptAccess) override {
    return opener_->OnBeforePopup(browser, frame, targetUrl, targetFrameName, targetDisposition,
                                  userGesture, popupFeatures, windowInfo, client, settings,
                                  noJavascriptAccess);
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { opener_->PopupCreated(browser); }
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override { opener_->PopupClosed(browser); }

  // CefRenderHandler: laid out like its opener's main view, never painted anywhere.
  bool GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override {
    return opener_->GetViewRect(browser, rect);
  }
  bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& info) override {
    return opener_->GetScreenInfo(browser, info);
  }
  void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const RectList&, const void*,
               int, int) override {}

  // CefRequestHandler: the first navigation goes to the host; the rest is the opener's.
  bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>,
                      CefRefPtr<CefRequest> request, bool isRedirect) override {
    return opener_->PopupNavigates(browser, request, isRedirect);
  }
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser,
                                                   CefRefPtr<CefFrame> frame,
                                                   CefRefPtr<CefRequest> request) override {
    return opener_->GetResourceHandler(browser, frame, request);
  }
  cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                          CefRefPtr<CefRequest> request,
                                          CefRefPtr<CefRequestCallback> callback) override {
    return opener_->OnBeforeResourceLoad(browser, frame, request, callback);
  }
  void OnResourceRedirect(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefRequest> request, CefString& newUrl) override {
    opener_->OnResourceRedirect(browser, frame, request, newUrl);
  }
  bool OnResourceResponse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response) override {
    return opener_->OnResourceResponse(browser, frame, request, response);
  }
  bool OnVerifyCertificate(CefRefPtr<CefBrowser> browser, CefRefPtr<CefSSLInfo> sslInfo) override {
    return opener_->OnVerifyCertificate(browser, sslInfo);
  }
  bool OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t certError,
                          const CefString& requestUrl, CefRefPtr<CefSSLInfo> sslInfo,
                          CefRefPtr<CefRequestCallback> callback) override {
    return opener_->OnCertificateError(browser, certError, requestUrl, sslInfo, callback);
  }

 private:
  // The opener's client keeps the window (until it closes), the window keeps this client, and
  // this client keeps the opener's: the cycle ends when the window closes, at the latest with
  // its opener.
  const CefRefPtr<ClientHandlerImpl> opener_;
  IMPLEMENT_REFCOUNTING(PagePopupClient);
};

}  // namespace kova::scene
