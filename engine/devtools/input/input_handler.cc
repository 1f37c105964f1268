#include "engine/devtools/input/input_handler.h"

#include <algorithm>
#include <limits>

#include "engine/devtools/input/input_mapping.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/page/page_script.h"

namespace kova::engine {
namespace {

// Our input-method state numbers (documented with OnIMEInputMethodStateChanged).
int ImeState(PageImeKind kind) {
  switch (kind) {
    case PageImeKind::None: return 0;
    case PageImeKind::Text: return 1;
    case PageImeKind::Password: return 2;
    case PageImeKind::Editable: return 3;
  }
  return 0;
}

}  // namespace

void InputHandler::Register() {
  session_->events().OnUiThread("Runtime.bindingCalled", shared_from_this(),
                                &InputHandler::OnBindingCalled);
}

void InputHandler::Watch(const std::shared_ptr<TargetSession>& frame) {
  frame->events().OnUiThread("Runtime.bindingCalled", shared_from_this(), &InputHandler::OnBindingCalled);
}

void InputHandler::OnBindingCalled(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  if (JsonStr(params, "name") != kPageSignalBinding) return;
  std::optional<PageSignal> signal = ParsePageSignal(JsonStr(params, "payload"));
  if (!signal || signal->kind != PageSignalKind::Ime) return;
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> browser = session_->browser();
  if (!client || !browser) return;
  CefRefPtr<CefRenderHandler> render = client->GetRenderHandler();
  // The focus moved: a composition still open belonged to the old element and is gone.
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = !composition_.empty();
    composition_.clear();
  }
  if (render && cancelled) render->OnIMEInputMethodCancelComposition(browser);
  if (render) render->OnIMEInputMethodStateChanged(browser, ImeState(signal->ime));
}

void InputHandler::SendFocus(bool set_focus) {
  // Focus emulation stays on (a window without focus emulation still behaves as focused): the
  // page script blurs and restores the focused element and answers document.hasFocus(), and
  // keys are not sent while the window has no focus.
  focused_ = set_focus;
  display_->SetFocused(set_focus);
}

void InputHandler::SendKey(const CefKeyEvent& event) {
  if (!focused_) return;  // a window without focus takes no keys
  KeyInput input;
  input.type = event.type;
  input.modifiers = event.modifiers;
  input.windowsKeyCode = event.windows_key_code;
  input.nativeKeyCode = event.native_key_code;
  input.isSystemKey = event.is_system_key;
  input.character = event.character;
  input.unmodifiedCharacter = event.unmodified_character;
  session_->Send("Input.dispatchKeyEvent", JsonForKeyDispatch(MapKeyEvent(input)));
}

void InputHandler::DispatchMouse(const char* type, const CefMouseEvent& event, const char* button,
                                 int click_count, double delta_x, double delta_y) {
  session_->Send("Input.dispatchMouseEvent", MouseEventParams(type, event.x, event.y, event.modifiers,
                                                              button, click_count, delta_x, delta_y));
}

void InputHandler::SendMouseClick(const CefMouseEvent& event, int button, bool mouse_up,
                                  int click_count) {
  // A release carries the count of the press it ends, as pages expect for dblclick.
  int count = click_count;
  if (!mouse_up) {
    last_press_count_ = std::max(1, click_count);
  } else if (count <= 0) {
    count = last_press_count_;
  }
  DispatchMouse(mouse_up ? "mouseReleased" : "mousePressed", event, DevToolsButtonName(button),
                std::max(1, count), 0, 0);
}

void InputHandler::SendMouseMove(const CefMouseEvent& event, bool mouse_leave) {
  if (mouse_leave) {
    // Leaving the view: the pointer moves outside the page so hover state ends.
    CefMouseEvent outside = event;
    outside.x = -1;
    outside.y = -1;
    DispatchMouse("mouseMoved", outside, "none", 0, 0, 0);
    return;
  }
  DispatchMouse("mouseMoved", event, "none", 0, 0, 0);
}

void InputHandler::SendMouseWheel(const CefMouseEvent& event, int delta_x, int delta_y) {
  // Our positive deltas scroll up / left; the engine's scroll down / right.
  DispatchMouse("mouseWheel", event, "none", 0, -static_cast<double>(delta_x),
                -static_cast<double>(delta_y));
}

void InputHandler::SetImeEnabled(bool enabled) {
  bool composing = false;
  {
    std::lock_guard lock(mutex_);
    imeEnabled_ = enabled;
    composing = !enabled && !composition_.empty();
  }
  // A composition in progress ends with the input method, as it would on a desktop.
  if (composing) CancelComposition();
}

void InputHandler::SetComposition(const CefString& text, int selection_start, int selection_end) {
  std::string utf8 = text.ToString();
  const int length = static_cast<int>(text.length());
  selection_start = std::clamp(selection_start, 0, length);
  selection_end = std::clamp(selection_end, selection_start, length);
  {
    std::lock_guard lock(mutex_);
    if (!imeEnabled_) return;
    composition_ = utf8;
    composition_selection_start_ = selection_start;
    composition_selection_end_ = selection_end;
  }
  session_->Send("Input.imeSetComposition", JsonObject()
                                                .Str("text", utf8)
                                                .Int("selectionStart", selection_start)
                                                .Int("selectionEnd", selection_end)
                                                .Done());
}

void InputHandler::ConfirmComposition(const CefString& text, const CefRange* replacement_range,
                                      bool keep_selection) {
  std::string utf8 = text.ToString();
  int keep_start = 0, keep_end = 0;
  bool had_composition = false;
  {
    std::lock_guard lock(mutex_);
    if (!imeEnabled_) return;
    if (utf8.empty()) utf8 = composition_;
    had_composition = !composition_.empty();
    keep_start = composition_selection_start_;
    keep_end = composition_selection_end_;
    composition_.clear();
    composition_selection_start_ = composition_selection_end_ = 0;
  }
  if (utf8.empty()) return;
  // A non-empty range names the characters that the text replaces: a composition placed over
  // that range is then committed. An empty range, such as the zeros of a host that names none,
  // commits at the composition or caret as it stands.
  const bool replaces = replacement_range != nullptr &&
                        replacement_range->from < replacement_range->to &&
                        replacement_range->to <=
                            static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  const int length = static_cast<int>(CefString(utf8).length());
  if (replaces) {
    // An open composition would take the new text in its own place: it goes first.
    if (had_composition) {
      session_->Send("Input.imeSetComposition", JsonObject()
                                                    .Str("text", "")
                                                    .Int("selectionStart", 0)
                                                    .Int("selectionEnd", 0)
                                                    .Done());
    }
    session_->Send("Input.imeSetComposition", JsonObject()
                                                  .Str("text", utf8)
                                                  .Int("selectionStart", length)
                                                  .Int("selectionEnd", length)
                                                  .Int("replacementStart", replacement_range->from)
                                                  .Int("replacementEnd", replacement_range->to)
                                                  .Done());
  }
  // The commit leaves the caret after the text; keeping the selection puts it back where the
  // composition had it, counted back from there, once the commit is done.
  keep_start = std::min(keep_start, length);
  keep_end = std::clamp(keep_end, keep_start, length);
  if (!keep_selection || (keep_start == length && keep_end == length)) {
    session_->Send("Input.insertText", JsonObject().Str("text", utf8).Done());
    return;
  }
  const std::string command = "'s" + std::to_string(length - keep_start) + "," +
                              std::to_string(length - keep_end) + "'";
  session_->Send("Input.insertText", JsonObject().Str("text", utf8).Done(),
                 [display = display_, command](const CommandResult&) {
                   display->SendCommand(command);
                 });
}

void InputHandler::CancelComposition() {
  {
    std::lock_guard lock(mutex_);
    composition_.clear();
  }
  session_->Send("Input.imeSetComposition",
                 JsonObject().Str("text", "").Int("selectionStart", 0).Int("selectionEnd", 0).Done());
}

}  // namespace kova::engine
