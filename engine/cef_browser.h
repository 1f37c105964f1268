// Browsers, their hosts and frames.
//
// A CefBrowser is one page target of the engine, drawn off-screen into its render handler.
// Unless said otherwise the operations may be called on any thread: those that act send one
// command to the engine and return without waiting; those that read answer the state last
// reported by the engine (updated on the UI thread before the matching callback runs).
#pragma once

#include <vector>

#include "engine/cef_base.h"
#include "engine/cef_string.h"
#include "engine/cef_types.h"

class CefBrowserHost;
class CefClient;
class CefFrame;

class CefBrowser : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  // Unique among the browsers of this process for the process's life, from 1.
  virtual int GetIdentifier() = 0;
  virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
  // True for a browser the engine opened for a page's window.open.
  virtual bool IsPopup() = 0;

  virtual bool CanGoBack() = 0;
  virtual void GoBack() = 0;
  virtual bool CanGoForward() = 0;
  virtual void GoForward() = 0;
  virtual bool IsLoading() = 0;
  virtual void Reload() = 0;
  virtual void ReloadIgnoreCache() = 0;
  virtual void StopLoad() = 0;
  virtual bool HasDocument() = 0;

  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
};

class CefFrame : public virtual CefBaseRefCounted {
 public:
  // False once the browser has closed.
  virtual bool IsValid() = 0;
  virtual bool IsMain() = 0;
  virtual CefString GetURL() = 0;
  virtual CefString GetName() = 0;
  virtual int64_t GetIdentifier() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual CefRefPtr<CefFrame> GetParent() = 0;
  // Navigates this frame.
  virtual void LoadURL(const CefString& url) = 0;
  // Runs the code in the frame's page; the result and any exception are dropped. script_url and
  // start_line name the code in error messages.
  virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                 int start_line) = 0;
};

class CefBrowserHost : public virtual CefBaseRefCounted {
 public:
  // A fixed underlying type: hosts pass button codes other than these through unchanged, and
  // every int must be a value of the type (the engine sends no button for them).
  enum MouseButtonType : int { MBT_LEFT = 0, MBT_MIDDLE = 1, MBT_RIGHT = 2 };

  // UI thread. Creates a browser and navigates it to url (nothing when empty). Blocks, bounded
  // by a time-out, until the page target exists; the client's OnAfterCreated has run when it
  // returns. Null when the engine does not run, refuses, or does not answer in time (then no
  // callback of this browser comes).
  static CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& window_info,
                                                 CefRefPtr<CefClient> client,
                                                 const CefString& url,
                                                 const CefBrowserSettings& settings,
                                                 void* request_context);

  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  // UI thread; null once the browser has closed (the client is released after OnBeforeClose).
  virtual CefRefPtr<CefClient> GetClient() = 0;

  // Closes the browser: unless forced, the life-span handler's DoClose is asked first (its
  // answer is informational: the engine goes on closing). OnBeforeClose follows on the UI thread
  // once the engine has closed the page (or has gone away); a second call does nothing.
  virtual void CloseBrowser(bool force_close) = 0;

  // The view size changed: GetViewRect and GetScreenInfo are asked again and the page is
  // re-laid out; the next OnPaint has the new size.
  virtual void WasResized() = 0;
  // PET_VIEW: the last frame is painted again, whole. PET_POPUP: nothing (pickers are drawn in
  // the page).
  virtual void Invalidate(cef_paint_element_type_t type) = 0;
  virtual void SendFocusEvent(bool set_focus) = 0;
  virtual void SendKeyEvent(const CefKeyEvent& event) = 0;
  virtual void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type,
                                   bool mouse_up, int click_count) = 0;
  virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouse_leave) = 0;
  // Positive delta_y scrolls up (towards the top of the page), positive delta_x to the left.
  virtual void SendMouseWheelEvent(const CefMouseEvent& event, int delta_x, int delta_y) = 0;

  // Zoom level L scales the page by 1.2^L (0 is 100 %); kept across navigations.
  virtual double GetZoomLevel() = 0;
  virtual void SetZoomLevel(double level) = 0;

  // Extended operations.
  virtual void ClearCache() = 0;
  // Switches input-method handling on (the state of a new browser) or off. While it is off,
  // IMESetComposition and IMEConfirmComposition do nothing; switching it off ends a composition
  // in progress. Keys are not affected.
  virtual void IMEToggle(bool enabled) = 0;
  // Replaces the composition text with text, its caret/selection at [selection_start,
  // selection_end) in UTF-16 units. Underlines are drawn by the engine in its own style.
  virtual void IMESetComposition(const CefString& text,
                                 const std::vector<CefCompositionUnderline>& underlines,
                                 int selection_start, int selection_end) = 0;
  // Commits text (or, when text is empty, the current composition); the range and keep_selection
  // are accepted for the caller's record.
  virtual void IMEConfirmComposition(const CefString& text, const CefRange* replacement_range,
                                     bool keep_selection) = 0;
  virtual void IMECancelComposition() = 0;
  // Mute and volume (0..1) of the page's media elements and WebAudio output.
  virtual void SetAudioMuted(bool muted) = 0;
  virtual void SetAudioVolume(double volume) = 0;
};
