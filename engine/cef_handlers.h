// Display, load, life-span, page-dialog and audio handlers of a client. Every callback runs on
// TID_UI unless its comment says otherwise. Default bodies do nothing.
#pragma once

#include "engine/cef_base.h"
#include "engine/cef_string.h"
#include "engine/cef_types.h"

class CefBrowser;
class CefClient;
class CefFrame;

class CefDisplayHandler : public virtual CefBaseRefCounted {
 public:
  // The main frame committed a new address (also a same-document navigation); frame is the
  // main frame.
  virtual void OnAddressChange(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                               const CefString& /*url*/) {}
  // The main document's title whenever it changes (the address when it has none).
  virtual void OnTitleChange(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*title*/) {}
  // The status text: the address of the link under the pointer, empty when it leaves the link.
  virtual void OnStatusMessage(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*value*/) {}
  // A console message of the page; the answer is not used.
  virtual bool OnConsoleMessage(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*message*/,
                                const CefString& /*source*/, int /*line*/) {
    return false;
  }
};

class CefLoadHandler : public virtual CefBaseRefCounted {
 public:
  // The main frame started or stopped loading; history flags as of that moment.
  virtual void OnLoadingStateChange(CefRefPtr<CefBrowser> /*browser*/, bool /*isLoading*/,
                                    bool /*canGoBack*/, bool /*canGoForward*/) {}
  // A document was committed in the main frame (after its response arrived). Documents of
  // sub-frames are not reported.
  virtual void OnLoadStart(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/) {}
  // The main frame's document finished loading (its load event); httpStatusCode of its
  // response, 0 when there was none (about:blank, data:).
  virtual void OnLoadEnd(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                         int /*httpStatusCode*/) {}
  // A document load failed, in the main frame or a sub-frame (failedUrl tells which; frame is
  // always the main frame); errorCode is a cef_errorcode_t (ERR_FAILED when the engine's error
  // has no number here), errorText the engine's name for it ("net::ERR_CONNECTION_REFUSED").
  virtual void OnLoadError(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                           cef_errorcode_t /*errorCode*/, const CefString& /*errorText*/,
                           const CefString& /*failedUrl*/) {}
};

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
 public:
  // A page of browser opened a window for target_url. True cancels it (the engine closes the
  // new page); false lets it become a popup browser (IsPopup) with this client (or *client when
  // set), reported through OnAfterCreated. window_info and settings may be edited.
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                             const CefString& /*target_url*/,
                             const CefString& /*target_frame_name*/,
                             cef_window_open_disposition_t /*target_disposition*/,
                             bool /*user_gesture*/, const CefPopupFeatures& /*popupFeatures*/,
                             CefWindowInfo& /*windowInfo*/, CefRefPtr<CefClient>& /*client*/,
                             CefBrowserSettings& /*settings*/, bool* /*no_javascript_access*/) {
    return false;
  }
  // The browser exists; for CreateBrowserSync before it returns.
  virtual void OnAfterCreated(CefRefPtr<CefBrowser> /*browser*/) {}
  // A close that was not forced is about to happen; the answer is informational.
  virtual bool DoClose(CefRefPtr<CefBrowser> /*browser*/) { return false; }
  // The last callback of a browser: no other callback of it follows. Also when the engine went
  // away (exited, hung or was shut down).
  virtual void OnBeforeClose(CefRefPtr<CefBrowser> /*browser*/) {}
};

// The engine answers every page dialog at once as cancelled (alert dismissed, confirm false,
// prompt null) so that no page ever waits; Continue on this callback has no effect.
class CefJSDialogCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue(bool success, const CefString& user_input) = 0;
};

class CefJSDialogHandler : public virtual CefBaseRefCounted {
 public:
  // Told after the dialog was answered (see CefJSDialogCallback); the answer is not used.
  virtual bool OnJSDialog(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*origin_url*/,
                          const CefString& /*accept_lang*/, cef_jsdialog_type_t /*dialog_type*/,
                          const CefString& /*message_text*/,
                          const CefString& /*default_prompt_text*/,
                          CefRefPtr<CefJSDialogCallback> /*callback*/, bool& /*suppress_message*/) {
    return false;
  }
};

class CefAudioHandler : public virtual CefBaseRefCounted {
 public:
  // The page started (true) or stopped (false) producing sound. TID_UI.
  virtual void OnAudioStateChange(CefRefPtr<CefBrowser> /*browser*/, bool /*audible*/) {}
};
