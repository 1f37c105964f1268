// A browser's client: the source of its handlers. The engine asks for the handlers on TID_UI
// each time it calls one; a null handler means the calls are skipped.
#pragma once

#include "engine/cef_base.h"
#include "engine/cef_browser.h"
#include "engine/cef_cookie.h"
#include "engine/cef_handlers.h"
#include "engine/cef_render_handler.h"
#include "engine/cef_request.h"

class CefClient : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
  virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() { return nullptr; }
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
  virtual CefRefPtr<CefAudioHandler> GetAudioHandler() { return nullptr; }
  // Asked once when a browser is created: with neither handler its requests are not paused.
  virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
  virtual CefRefPtr<CefCookieHandler> GetCookieHandler() { return nullptr; }
};
