// The off-screen view of a browser. Every callback runs on TID_UI.
#pragma once

#include "engine/cef_base.h"
#include "engine/cef_string.h"
#include "engine/cef_types.h"

class CefBrowser;

class CefRenderHandler : public virtual CefBaseRefCounted {
 public:
  virtual bool GetRootScreenRect(CefRefPtr<CefBrowser> /*browser*/, CefRect& /*rect*/) {
    return false;
  }
  // Asked at creation and after WasResized: the view's size in pixels (x and y are ignored).
  // A size below 1 x 1 is taken as 1 x 1.
  virtual bool GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) = 0;
  virtual bool GetScreenPoint(CefRefPtr<CefBrowser> /*browser*/, int /*view_x*/, int /*view_y*/,
                              int& /*screen_x*/, int& /*screen_y*/) {
    return false;
  }
  // Asked with GetViewRect: the device scale factor (1 to 8) becomes the page's
  // devicePixelRatio (high-resolution images and layout as on such a screen); frames are still
  // delivered at the view size, since the engine's screencast captures in view pixels.
  virtual bool GetScreenInfo(CefRefPtr<CefBrowser> /*browser*/, CefScreenInfo& /*info*/) {
    return false;
  }
  // Not called for pickers: they are drawn inside the page.
  virtual void OnPopupShow(CefRefPtr<CefBrowser> /*browser*/, bool /*show*/) {}
  virtual void OnPopupSize(CefRefPtr<CefBrowser> /*browser*/, const CefRect& /*rect*/) {}
  // A new frame: buffer holds width x height pixels, 32-bit BGRA with premultiplied alpha, rows
  // from the top left, stride width * 4 without gaps. dirty_rects (view pixels, inside the
  // frame) cover every pixel that differs from the previous OnPaint of this browser; a size
  // change or Invalidate gives one rectangle of the whole frame. The buffer is valid during the
  // call only.
  virtual void OnPaint(CefRefPtr<CefBrowser> browser, cef_paint_element_type_t type,
                       const RectList& dirty_rects, const void* buffer, int width,
                       int height) = 0;
  // The cursor under the pointer changed (only on change). The handle is always 0.
  virtual void OnCursorChange(CefRefPtr<CefBrowser> /*browser*/, CefCursorHandle /*cursor*/,
                              cef_cursor_type_t /*type*/,
                              const CefCursorInfo& /*custom_cursor_info*/) {}
  virtual bool StartDragging(CefRefPtr<CefBrowser> /*browser*/, void* /*drag_data*/,
                             cef_drag_operations_mask_t /*allowed_ops*/, int /*x*/, int /*y*/) {
    return false;
  }
  virtual void UpdateDragCursor(CefRefPtr<CefBrowser> /*browser*/,
                                cef_drag_operations_mask_t /*op*/) {}
  // The main document's scroll offsets in CSS pixels (only on change).
  virtual void OnScrollOffsetChanged(CefRefPtr<CefBrowser> /*browser*/, double /*x*/,
                                     double /*y*/) {}

  // Extended callbacks. Input-method states (our numbering): 0 none (no editable element has
  // the focus), 1 text, 2 password, 3 another editable element (content-editable, number, ...).
  virtual void OnIMEInputMethodStateChanged(CefRefPtr<CefBrowser> /*browser*/, int /*state*/) {}
  // The focused editable element's text around its selection (not for password fields), that
  // text's offset in the element and the selection as a range in the same UTF-16 units.
  virtual void OnIMETextSelectionChanged(CefRefPtr<CefBrowser> /*browser*/,
                                         const CefString& /*text*/, int /*offset*/,
                                         const CefRange& /*range*/) {}
  // A composition begun with IMESetComposition ended without a commit because the focus moved.
  virtual void OnIMEInputMethodCancelComposition(CefRefPtr<CefBrowser> /*browser*/) {}
  // Caret (anchor and focus) rectangles of the focused editable element, view pixels; flag 1 when
  // the anchor precedes the focus.
  virtual void OnIMESelectionBoundsChanged(CefRefPtr<CefBrowser> /*browser*/,
                                           const CefRect& /*anchor*/, const CefRect& /*focus*/,
                                           int /*flag*/) {}
};
