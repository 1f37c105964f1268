// The input concern of a page session: keys, mouse and the input method, as DevTools input
// commands, and the input-method state the page script reports (focus moved to another kind of
// element: a composition still open is cancelled).
//
// Operations send commands only, so they are safe on any thread; the composition text is
// guarded by mutex_. Page signals arrive on the UI thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cef_browser.h"
#include "engine/devtools/page/display_state.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class InputHandler : public std::enable_shared_from_this<InputHandler> {
 public:
  // The host's focus and the selection after a commit reach the page script through display's
  // commands.
  InputHandler(std::shared_ptr<TargetSession> session, std::shared_ptr<DisplayState> display)
      : session_(std::move(session)), display_(std::move(display)) {}

  // UI thread, while the session is set up.
  void Register();
  // UI thread, while a frame target of the page is set up: the focus moving inside its documents
  // counts like the page's own.
  void Watch(const std::shared_ptr<TargetSession>& frame);

  void SendFocus(bool set_focus);
  void SendKey(const CefKeyEvent& event);
  void SendMouseClick(const CefMouseEvent& event, int button, bool mouse_up, int click_count);
  void SendMouseMove(const CefMouseEvent& event, bool mouse_leave);
  void SendMouseWheel(const CefMouseEvent& event, int delta_x, int delta_y);
  // Input-method handling on (the start) or off: while off, SetComposition and
  // ConfirmComposition send nothing; switching off ends a composition in progress.
  void SetImeEnabled(bool enabled);
  void SetComposition(const CefString& text, int selection_start, int selection_end);
  // Commits text (the open composition when empty). A non-empty replacement_range (UTF-16
  // indices of the focused field) names what the text replaces; keep_selection puts the
  // selection back where the composition had it inside the committed text.
  void ConfirmComposition(const CefString& text, const CefRange* replacement_range,
                          bool keep_selection);
  void CancelComposition();

 private:
  void OnBindingCalled(const MessagePtr& message);  // UI thread
  void DispatchMouse(const char* type, const CefMouseEvent& event, const char* button,
                     int click_count, double delta_x, double delta_y);

  const std::shared_ptr<TargetSession> session_;
  const std::shared_ptr<DisplayState> display_;
  std::atomic<int> last_press_count_{1};  // click count of the last press, for its release
  std::atomic<bool> focused_{true};       // the host's focus (SendFocus); keys only while set
  std::mutex mutex_;
  std::string composition_;  // guarded by mutex_ (the uncommitted text)
  // The selection inside composition_ (UTF-16 indices) its last SetComposition asked for.
  int composition_selection_start_ = 0, composition_selection_end_ = 0;  // guarded by mutex_
  bool imeEnabled_ = true;   // guarded by mutex_
};

}  // namespace kova::engine
