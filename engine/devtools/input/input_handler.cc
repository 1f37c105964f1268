#include "engine/devtools/input/input_handler.h"

#include <algorithm>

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
  const std::string expression =
      std::string("(function(){try{var k=window.__kovaEngine;if(k&&k.setFocus)k.setFocus(") +
      (set_focus ? "true" : "false") + ");}catch(e){}})();";
  session_->Send("Runtime.evaluate", JsonObject().Str("expression", expression).Done());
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

void InputHandler::SetComposition(const CefString& text, int selection_start, int selection_end) {
  std::string utf8 = text.ToString();
  {
    std::lock_guard lock(mutex_);
    composition_ = utf8;
  }
  const int length = static_cast<int>(text.length());
  selection_start = std::clamp(selection_start, 0, length);
  selection_end = std::clamp(selection_end, selection_start, length);
  session_->Send("Input.imeSetComposition", JsonObject()
                                                .Str("text", utf8)
                                                .Int("selectionStart", selection_start)
                                                .Int("selectionEnd", selection_end)
                                                .Done());
}

void InputHandler::ConfirmComposition(const CefString& text) {
  std::string utf8 = text.ToString();
  {
    std::lock_guard lock(mutex_);
    if (utf8.empty()) utf8 = composition_;
    composition_.clear();
  }
  if (utf8.empty()) return;
  session_->Send("Input.insertText", JsonObject().Str("text", utf8).Done());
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
