#pragma once

#include <cstdint>
#include <string>

namespace kova::engine {

// Event-flag bits of the framework's input records (mouse and key events).
enum InputEventFlag : uint32_t {
  kFlagCapsLockOn = 1,
  kFlagShiftDown = 2,
  kFlagControlDown = 4,
  kFlagAltDown = 8,
  kFlagLeftMouseButton = 16,
  kFlagMiddleMouseButton = 32,
  kFlagRightMouseButton = 64,
  kFlagCommandDown = 128,
  kFlagNumLockOn = 256,
  kFlagIsKeyPad = 512,
  kFlagIsLeft = 1024,
  kFlagIsRight = 2048,
};

// Kinds of KeyInput::type.
enum KeyInputType : int {
  kKeyRawKeyDown = 0,
  kKeyKeyDown = 1,
  kKeyKeyUp = 2,
  kKeyChar = 3,
};

// One key record as the framework hands it over: Windows virtual-key code, the platform's
// native code, event flags (InputEventFlag bits) and, for KEYDOWN and CHAR, the UTF-16 code
// unit the key produced (with and without modifiers).
struct KeyInput {
  int type = kKeyRawKeyDown;  // KeyInputType
  uint32_t modifiers = 0;     // InputEventFlag bits
  int32_t windowsKeyCode = 0;
  int32_t nativeKeyCode = 0;
  bool isSystemKey = false;
  char16_t character = 0;
  char16_t unmodifiedCharacter = 0;
};

// The parameters of one DevTools Input.dispatchKeyEvent command.
struct KeyDispatch {
  std::string type;   // "rawKeyDown", "keyDown", "keyUp", "char"
  int32_t modifiers;  // DevTools bits: Alt 1, Ctrl 2, Meta 4, Shift 8
  int32_t windowsVirtualKeyCode;
  int32_t nativeVirtualKeyCode;
  std::string key, code;            // DOM KeyboardEvent key and code; empty when unknown
  std::string text, unmodifiedText;  // UTF-8; empty when the event inserts nothing
  bool autoRepeat, isKeypad, isSystemKey;
  int32_t location;  // DOM location: 0 standard, 1 left, 2 right, 3 numpad
};

// Translates a key record:
// - key and code are the DOM values of the virtual key on a US layout (letters follow Shift
//   and Caps Lock, digits and punctuation follow Shift; keys off the table take the record's
//   character as key, or "Unidentified", and no code). Shift, Control, Alt and Meta take
//   their side from kFlagIsLeft/kFlagIsRight; navigation keys flagged kFlagIsKeyPad get the
//   Numpad code of their key.
// - CHAR records: type "char", key and text the character, unmodifiedText the unmodified
//   character, no code. KEYDOWN records carry the character as text too; RAWKEYDOWN and
//   KEYUP carry no text. A lone surrogate code unit cannot be encoded and becomes U+FFFD.
// - An unknown type counts as KEYUP (a spurious release is harmless, a press is not).
// Pure; any thread.
KeyDispatch MapKeyEvent(const KeyInput& input);

// DevTools modifier bits (Alt 1, Ctrl 2, Meta 4, Shift 8) of InputEventFlag bits.
int32_t DevToolsModifiers(uint32_t eventFlags);
// DevTools pressed-button bits (left 1, right 2, middle 4) of InputEventFlag bits.
int32_t DevToolsButtons(uint32_t eventFlags);
// The DevTools button name of the framework's mouse button type: 0 "left", 1 "middle",
// 2 "right", anything else "none".
const char* DevToolsButtonName(int mouseButtonType);

// The "params" object of Input.dispatchKeyEvent as JSON text. Empty key, code, text and
// unmodifiedText are left out (the protocol's defaults).
std::string JsonForKeyDispatch(const KeyDispatch& dispatch);

// The "params" object of Input.dispatchMouseEvent as JSON text: type ("mousePressed",
// "mouseReleased", "mouseMoved", "mouseWheel"; null counts as "mouseMoved"), view position,
// modifiers and buttons from the event flags, button name (null counts as "none"), click
// count, and for "mouseWheel" the deltas (a non-finite delta counts as 0).
std::string MouseEventParams(const char* type, int32_t x, int32_t y, uint32_t eventFlags,
                             const char* button, int32_t clickCount, double deltaX,
                             double deltaY);

}  // namespace kova::engine
