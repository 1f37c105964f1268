/*
 * Turns key and mouse input into the JSON parameters of DevTools input commands. A key goes
 * through two steps: MapKeyEvent fills a KeyDispatch, with DescribeKey finding the DOM key, code
 * and location of a virtual key on a US layout, and JsonForKeyDispatch then writes it out. A mouse
 * event takes one step, MouseEventParams, which derives both modifiers and held buttons from the
 * same flag word. The functions keep no state between calls and read only constant tables, so they
 * need no lock and no order beyond mapping a key before writing it.
 */
#include "engine/devtools/input/input_mapping.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>

namespace kova::engine {
namespace {

// DOM location values.
constexpr int32_t kLocationStandard = 0;
constexpr int32_t kLocationLeft = 1;
constexpr int32_t kLocationRight = 2;
constexpr int32_t kLocationNumpad = 3;

// What a Windows virtual key means on a US layout. `shifted` is null where Shift does not
// change the key.
struct KeyMeaning {
  // key and code must not be null in any row: DescribeKey assigns them to std::string without a
  // test. Only shifted is tested.
  const char* key;
  const char* shifted;
  const char* code;
  int32_t location;
};

struct VirtualKey {
  int32_t vk;
  KeyMeaning meaning;
};

// Keys whose meaning does not depend on flags (letters, digits, the numpad digits and the
// sided modifier keys are handled in code).
constexpr VirtualKey kKeys[] = {
    {0x08, {"Backspace", nullptr, "Backspace", kLocationStandard}},
    {0x09, {"Tab", nullptr, "Tab", kLocationStandard}},
    {0x0C, {"Clear", nullptr, "NumpadClear", kLocationNumpad}},
    {0x0D, {"Enter", nullptr, "Enter", kLocationStandard}},
    {0x13, {"Pause", nullptr, "Pause", kLocationStandard}},
    {0x14, {"CapsLock", nullptr, "CapsLock", kLocationStandard}},
    {0x1B, {"Escape", nullptr, "Escape", kLocationStandard}},
    {0x20, {" ", nullptr, "Space", kLocationStandard}},
    {0x21, {"PageUp", nullptr, "PageUp", kLocationStandard}},
    {0x22, {"PageDown", nullptr, "PageDown", kLocationStandard}},
    {0x23, {"End", nullptr, "End", kLocationStandard}},
    {0x24, {"Home", nullptr, "Home", kLocationStandard}},
    {0x25, {"ArrowLeft", nullptr, "ArrowLeft", kLocationStandard}},
    {0x26, {"ArrowUp", nullptr, "ArrowUp", kLocationStandard}},
    {0x27, {"ArrowRight", nullptr, "ArrowRight", kLocationStandard}},
    {0x28, {"ArrowDown", nullptr, "ArrowDown", kLocationStandard}},
    {0x2C, {"PrintScreen", nullptr, "PrintScreen", kLocationStandard}},
    {0x2D, {"Insert", nullptr, "Insert", kLocationStandard}},
    {0x2E, {"Delete", nullptr, "Delete", kLocationStandard}},
    {0x5D, {"ContextMenu", nullptr, "ContextMenu", kLocationStandard}},
    {0x6A, {"*", nullptr, "NumpadMultiply", kLocationNumpad}},
    {0x6B, {"+", nullptr, "NumpadAdd", kLocationNumpad}},
    {0x6C, {",", nullptr, "NumpadComma", kLocationNumpad}},
    {0x6D, {"-", nullptr, "NumpadSubtract", kLocationNumpad}},
    {0x6E, {".", nullptr, "NumpadDecimal", kLocationNumpad}},
    {0x6F, {"/", nullptr, "NumpadDivide", kLocationNumpad}},
    {0x90, {"NumLock", nullptr, "NumLock", kLocationNumpad}},
    {0x91, {"ScrollLock", nullptr, "ScrollLock", kLocationStandard}},
    {0xBA, {";", ":", "Semicolon", kLocationStandard}},
    {0xBB, {"=", "+", "Equal", kLocationStandard}},
    {0xBC, {",", "<", "Comma", kLocationStandard}},
    {0xBD, {"-", "_", "Minus", kLocationStandard}},
    {0xBE, {".", ">", "Period", kLocationStandard}},
    {0xBF, {"/", "?", "Slash", kLocationStandard}},
    {0xC0, {"`", "~", "Backquote", kLocationStandard}},
    {0xDB, {"[", "{", "BracketLeft", kLocationStandard}},
    {0xDC, {"\\", "|", "Backslash", kLocationStandard}},
    {0xDD, {"]", "}", "BracketRight", kLocationStandard}},
    {0xDE, {"'", "\"", "Quote", kLocationStandard}},
    {0xE2, {"\\", "|", "IntlBackslash", kLocationStandard}},
};

// Indexed by the digit itself, so the order matters: Shift with '2' (0x32) reads index 2 and gives
// "@", and Shift with '0' reads index 0 and gives ")".
constexpr const char* kShiftedDigits[] = {")", "!", "@", "#", "$", "%", "^", "&", "*", "("};
constexpr const char* kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr const char* kNumpadCodes[] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                        "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
// Indexed by vk - 0x70. The 24 entries match the range 0x70 to 0x87 that DescribeKey lets through;
// widening one without the other would read past the end.
constexpr const char* kFunctionKeys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",
                                         "F7",  "F8",  "F9",  "F10", "F11", "F12",
                                         "F13", "F14", "F15", "F16", "F17", "F18",
                                         "F19", "F20", "F21", "F22", "F23", "F24"};

// With Num Lock off the numpad sends navigation keys; flagged as keypad keys they keep their
// navigation key but take the Numpad code of their place.
const char* NumpadCodeOfNavigationKey(int32_t vk) {
  // Null means that the key has no second place on the numpad, and the caller then keeps the code
  // from kKeys. Enter is listed because both Enter keys share 0x0D, so only the keypad flag tells
  // them apart.
  switch (vk) {
    case 0x2D: return "Numpad0";
    case 0x23: return "Numpad1";
    case 0x28: return "Numpad2";
    case 0x22: return "Numpad3";
    case 0x25: return "Numpad4";
    case 0x0C: return "Numpad5";
    case 0x27: return "Numpad6";
    case 0x24: return "Numpad7";
    case 0x26: return "Numpad8";
    case 0x21: return "Numpad9";
    case 0x2E: return "NumpadDecimal";
    case 0x0D: return "NumpadEnter";
    default: return nullptr;
  }
}

// Generic and sided modifier keys: 0x10-0x12 take their side from the flags.
bool ModifierKey(int32_t vk, uint32_t flags, std::string* key, std::string* code,
                 int32_t* location) {
  const char* name = nullptr;
  // The flag decides the side for the generic codes only; the sided codes overwrite it below, so
  // 0xA0 is a left Shift even when kFlagIsRight is set.
  bool right = (flags & kFlagIsRight) != 0;
  switch (vk) {
    case 0x10: name = "Shift"; break;
    case 0x11: name = "Control"; break;
    case 0x12: name = "Alt"; break;
    case 0x5B: name = "Meta"; right = false; break;
    case 0x5C: name = "Meta"; right = true; break;
    case 0xA0: case 0xA1: name = "Shift"; right = vk == 0xA1; break;
    case 0xA2: case 0xA3: name = "Control"; right = vk == 0xA3; break;
    case 0xA4: case 0xA5: name = "Alt"; right = vk == 0xA5; break;
    // The outputs are untouched here, so the caller can go on to its table.
    default: return false;
  }
  *key = name;
  *code = std::string(name) + (right ? "Right" : "Left");
  *location = right ? kLocationRight : kLocationLeft;
  return true;
}

// UTF-8 of one UTF-16 code unit; a surrogate (half of a pair) cannot stand alone.
std::string Utf8OfCodeUnit(char16_t unit) {
  uint32_t c = unit;
  // Encoding a surrogate as it stands would give invalid UTF-8, so the replacement character
  // U+FFFD is used. Three bytes are enough below, since one code unit ends at 0xFFFF.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // For the euro sign, 0x20AC, the three bytes come out as E2 82 AC.
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

// Any value other than the three named ones is sent as a release.
const char* DispatchType(int type) {
  switch (type) {
    case kKeyRawKeyDown: return "rawKeyDown";
    case kKeyKeyDown: return "keyDown";
    case kKeyChar: return "char";
    default: return "keyUp";
  }
}

// key, code and location of a virtual key under the given flags.
void DescribeKey(int32_t vk, uint32_t flags, char16_t character, KeyDispatch* out) {
  const bool shift = (flags & kFlagShiftDown) != 0;
  const bool keypadFlag = (flags & kFlagIsKeyPad) != 0;
  // The default for the branches that set no location of their own: letters, digits, function keys
  // and keys off the table.
  out->location = kLocationStandard;
  if (vk >= 'A' && vk <= 'Z') {
    // Shift and Caps Lock cancel each other: with both on, 'A' (0x41) gives the key "a". The code
    // stays "KeyA" in either case, as it names the place and not the letter.
    const bool upper = shift != ((flags & kFlagCapsLockOn) != 0);
    out->key = std::string(1, static_cast<char>(upper ? vk : vk - 'A' + 'a'));
    out->code = std::string("Key") + static_cast<char>(vk);
    return;
  }
  // Caps Lock plays no part here, unlike for letters: only Shift turns "5" into "%".
  if (vk >= '0' && vk <= '9') {
    out->key = shift ? kShiftedDigits[vk - '0'] : kDigits[vk - '0'];
    out->code = std::string("Digit") + static_cast<char>(vk);
    return;
  }
  if (vk >= 0x60 && vk <= 0x69) {  // numpad digits, sent only with Num Lock on
    out->key = kDigits[vk - 0x60];
    out->code = kNumpadCodes[vk - 0x60];
    out->location = kLocationNumpad;
    return;
  }
  if (vk >= 0x70 && vk <= 0x87) {
    out->key = out->code = kFunctionKeys[vk - 0x70];
    return;
  }
  // These codes have no row in kKeys; without this step they would fall to the end and be named by
  // their character or "Unidentified".
  if (ModifierKey(vk, flags, &out->key, &out->code, &out->location)) return;
  for (const VirtualKey& entry : kKeys) {
    if (entry.vk != vk) continue;
    const KeyMeaning& m = entry.meaning;
    out->key = shift && m.shifted ? m.shifted : m.key;
    out->code = m.code;
    out->location = m.location;
    // Only the place changes, not the meaning: 0x24 with the flag keeps the key "Home" but gets
    // the code "Numpad7" and the numpad location. Keys such as 0x6B, for which the lookup gives
    // null, keep the numpad code of their row.
    if (keypadFlag) {
      if (const char* numpad = NumpadCodeOfNavigationKey(vk)) {
        out->code = numpad;
        out->location = kLocationNumpad;
      }
    }
    return;
  }
  // Off the table (another layout's keys, media keys): the character names the key.
  out->key = character >= 0x20 && character != 0x7F ? Utf8OfCodeUnit(character) : "Unidentified";
  // JsonForKeyDispatch leaves an empty code out of the message.
  out->code.clear();
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along, so a zero character inside the value would not cut it short.
void PutString(JsonWriter& w, const char* name, const std::string& value) {
  w.Key(name);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

KeyDispatch MapKeyEvent(const KeyInput& input) {
  KeyDispatch out{};
  out.type = DispatchType(input.type);
  out.modifiers = DevToolsModifiers(input.modifiers);
  out.windowsVirtualKeyCode = input.windowsKeyCode;
  out.nativeVirtualKeyCode = input.nativeKeyCode;
  out.autoRepeat = false;
  out.isSystemKey = input.isSystemKey;
  if (input.type == kKeyChar) {
    // A char record's key code is the character itself, not a key: only the text counts.
    if (input.character != 0) out.key = out.text = Utf8OfCodeUnit(input.character);
    // A host may leave the unmodified character at zero; the typed one then stands in for it. If
    // both are zero, no text is set at all.
    const char16_t unmodified =
        input.unmodifiedCharacter != 0 ? input.unmodifiedCharacter : input.character;
    if (unmodified != 0) out.unmodifiedText = Utf8OfCodeUnit(unmodified);
    out.location = (input.modifiers & kFlagIsKeyPad) ? kLocationNumpad : kLocationStandard;
  } else {
    DescribeKey(input.windowsKeyCode, input.modifiers, input.character, &out);
    // Raw key downs and releases get no text even when they carry a character; for them it serves
    // only to name a key that the table lacks.
    if (input.type == kKeyKeyDown && input.character != 0) {
      out.text = Utf8OfCodeUnit(input.character);
      out.unmodifiedText = Utf8OfCodeUnit(
          input.unmodifiedCharacter != 0 ? input.unmodifiedCharacter : input.character);
    }
  }
  // Must follow both branches, since it reads the location they set. Either sign is enough: 0x65
  // counts as a keypad key without the flag, and a flagged '5' (0x35) counts although its location
  // stays standard.
  out.isKeypad = out.location == kLocationNumpad || (input.modifiers & kFlagIsKeyPad) != 0;
  return out;
}

// The protocol's modifier bits are Alt 1, Ctrl 2, Meta 4 and Shift 8, so Ctrl with Shift gives 10.
// Other flags, such as Caps Lock or the mouse buttons, are dropped.
int32_t DevToolsModifiers(uint32_t eventFlags) {
  int32_t m = 0;
  if (eventFlags & kFlagAltDown) m |= 1;
  if (eventFlags & kFlagControlDown) m |= 2;
  if (eventFlags & kFlagCommandDown) m |= 4;
  if (eventFlags & kFlagShiftDown) m |= 8;
  return m;
}

// The buttons held down, as a bit set: left and middle together give 5. Right comes before middle
// here, the reverse of the numbering in DevToolsButtonName.
int32_t DevToolsButtons(uint32_t eventFlags) {
  int32_t b = 0;
  if (eventFlags & kFlagLeftMouseButton) b |= 1;
  if (eventFlags & kFlagRightMouseButton) b |= 2;
  if (eventFlags & kFlagMiddleMouseButton) b |= 4;
  return b;
}

const char* DevToolsButtonName(int mouseButtonType) {
  switch (mouseButtonType) {
    case 0: return "left";
    case 1: return "middle";
    case 2: return "right";
    default: return "none";
  }
}

std::string JsonForKeyDispatch(const KeyDispatch& d) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  PutString(w, "type", d.type);
  w.Key("modifiers");
  w.Int(d.modifiers);
  w.Key("windowsVirtualKeyCode");
  w.Int(d.windowsVirtualKeyCode);
  w.Key("nativeVirtualKeyCode");
  w.Int(d.nativeVirtualKeyCode);
  // Empty strings are left out rather than sent as empty values; a char record, for example, never
  // has a code.
  if (!d.key.empty()) PutString(w, "key", d.key);
  if (!d.code.empty()) PutString(w, "code", d.code);
  if (!d.text.empty()) PutString(w, "text", d.text);
  if (!d.unmodifiedText.empty()) PutString(w, "unmodifiedText", d.unmodifiedText);
  w.Key("autoRepeat");
  w.Bool(d.autoRepeat);
  w.Key("isKeypad");
  w.Bool(d.isKeypad);
  w.Key("isSystemKey");
  w.Bool(d.isSystemKey);
  w.Key("location");
  w.Int(d.location);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string MouseEventParams(const char* type, int32_t x, int32_t y, uint32_t eventFlags,
                             const char* button, int32_t clickCount, double deltaX,
                             double deltaY) {
  // Both pointers are read as C strings below, where null would be undefined behaviour.
  if (type == nullptr) type = "mouseMoved";
  if (button == nullptr) button = "none";
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("type");
  w.String(type);
  w.Key("x");
  w.Int(x);
  w.Key("y");
  w.Int(y);
  w.Key("modifiers");
  w.Int(DevToolsModifiers(eventFlags));
  w.Key("buttons");
  w.Int(DevToolsButtons(eventFlags));
  w.Key("button");
  w.String(button);
  w.Key("clickCount");
  w.Int(clickCount);
  // Compares the text, not the pointer, so any copy of the name works. For the other types the
  // deltas are ignored and not written.
  if (std::strcmp(type, "mouseWheel") == 0) {
    // The writer refuses NaN and infinities and would leave the object half written.
    w.Key("deltaX");
    w.Double(std::isfinite(deltaX) ? deltaX : 0.0);
    w.Key("deltaY");
    w.Double(std::isfinite(deltaY) ? deltaY : 0.0);
  }
  w.EndObject();
  // Copied out because the buffer ends with this call.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace kova::engine
