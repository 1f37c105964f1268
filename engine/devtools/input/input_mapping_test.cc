#include "engine/devtools/input/input_mapping.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>
#include <string>

namespace kova::engine {
namespace {

struct KeyCase {
  const char* name;
  KeyInput input;
  const char* type;
  const char* key;
  const char* code;
  const char* text;
  int32_t modifiers;
  int32_t location;
  bool isKeypad;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kShift = kFlagShiftDown;

KeyInput Key(int type, int32_t vk, uint32_t flags = 0, char16_t ch = 0, char16_t unmod = 0) {
  KeyInput k;
  k.type = type;
  k.windowsKeyCode = vk;
  k.nativeKeyCode = vk + 1000;
  k.modifiers = flags;
  k.character = ch;
  k.unmodifiedCharacter = unmod;
  return k;
}

class MapKeyEventTest : public testing::TestWithParam<KeyCase> {};

TEST_P(MapKeyEventTest, DomKeyCodeTextAndFlags) {
  const KeyCase& c = GetParam();
  const KeyDispatch d = MapKeyEvent(c.input);
  EXPECT_EQ(d.type, c.type);
  EXPECT_EQ(d.key, c.key);
  EXPECT_EQ(d.code, c.code);
  EXPECT_EQ(d.text, c.text);
  EXPECT_EQ(d.modifiers, c.modifiers);
  EXPECT_EQ(d.location, c.location);
  EXPECT_EQ(d.isKeypad, c.isKeypad);
  EXPECT_EQ(d.windowsVirtualKeyCode, c.input.windowsKeyCode);
  EXPECT_EQ(d.nativeVirtualKeyCode, c.input.nativeKeyCode);
  EXPECT_FALSE(d.autoRepeat);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MapKeyEventTest,
    testing::Values(
        KeyCase{"letter", Key(kKeyRawKeyDown, 'A'), "rawKeyDown", "a", "KeyA", "", 0, 0, false},
        KeyCase{"letter_shift", Key(kKeyRawKeyDown, 'Q', kShift), "rawKeyDown", "Q", "KeyQ", "", 8, 0, false},
        KeyCase{"letter_caps", Key(kKeyKeyUp, 'Z', kFlagCapsLockOn), "keyUp", "Z", "KeyZ", "", 0, 0, false},
        KeyCase{"letter_caps_shift", Key(kKeyKeyUp, 'Z', kFlagCapsLockOn | kShift), "keyUp", "z", "KeyZ", "", 8, 0, false},
        KeyCase{"ctrl_letter", Key(kKeyRawKeyDown, 'C', kFlagControlDown), "rawKeyDown", "c", "KeyC", "", 2, 0, false},
        KeyCase{"digit", Key(kKeyRawKeyDown, '7'), "rawKeyDown", "7", "Digit7", "", 0, 0, false},
        KeyCase{"digit_shift", Key(kKeyRawKeyDown, '2', kShift), "rawKeyDown", "@", "Digit2", "", 8, 0, false},
        KeyCase{"digit_caps_unchanged", Key(kKeyRawKeyDown, '1', kFlagCapsLockOn), "rawKeyDown", "1", "Digit1", "", 0, 0, false},
        KeyCase{"enter", Key(kKeyRawKeyDown, 0x0D), "rawKeyDown", "Enter", "Enter", "", 0, 0, false},
        KeyCase{"numpad_enter", Key(kKeyRawKeyDown, 0x0D, kFlagIsKeyPad), "rawKeyDown", "Enter", "NumpadEnter", "", 0, 3, true},
        KeyCase{"backspace", Key(kKeyRawKeyDown, 0x08), "rawKeyDown", "Backspace", "Backspace", "", 0, 0, false},
        KeyCase{"tab_shift", Key(kKeyRawKeyDown, 0x09, kShift), "rawKeyDown", "Tab", "Tab", "", 8, 0, false},
        KeyCase{"escape", Key(kKeyKeyUp, 0x1B), "keyUp", "Escape", "Escape", "", 0, 0, false},
        KeyCase{"space", Key(kKeyRawKeyDown, 0x20), "rawKeyDown", " ", "Space", "", 0, 0, false},
        KeyCase{"arrow_left", Key(kKeyRawKeyDown, 0x25), "rawKeyDown", "ArrowLeft", "ArrowLeft", "", 0, 0, false},
        KeyCase{"arrow_up", Key(kKeyRawKeyDown, 0x26), "rawKeyDown", "ArrowUp", "ArrowUp", "", 0, 0, false},
        KeyCase{"arrow_right_shift", Key(kKeyRawKeyDown, 0x27, kShift), "rawKeyDown", "ArrowRight", "ArrowRight", "", 8, 0, false},
        KeyCase{"arrow_down", Key(kKeyRawKeyDown, 0x28), "rawKeyDown", "ArrowDown", "ArrowDown", "", 0, 0, false},
        KeyCase{"home", Key(kKeyRawKeyDown, 0x24), "rawKeyDown", "Home", "Home", "", 0, 0, false},
        KeyCase{"page_down", Key(kKeyRawKeyDown, 0x22), "rawKeyDown", "PageDown", "PageDown", "", 0, 0, false},
        KeyCase{"delete", Key(kKeyRawKeyDown, 0x2E), "rawKeyDown", "Delete", "Delete", "", 0, 0, false},
        KeyCase{"f1", Key(kKeyRawKeyDown, 0x70), "rawKeyDown", "F1", "F1", "", 0, 0, false},
        KeyCase{"f5", Key(kKeyRawKeyDown, 0x74), "rawKeyDown", "F5", "F5", "", 0, 0, false},
        KeyCase{"f12", Key(kKeyKeyUp, 0x7B), "keyUp", "F12", "F12", "", 0, 0, false},
        KeyCase{"numpad_digit", Key(kKeyRawKeyDown, 0x63, kFlagNumLockOn), "rawKeyDown", "3", "Numpad3", "", 0, 3, true},
        KeyCase{"numpad_add", Key(kKeyRawKeyDown, 0x6B), "rawKeyDown", "+", "NumpadAdd", "", 0, 3, true},
        KeyCase{"numpad_home_numlock_off", Key(kKeyRawKeyDown, 0x24, kFlagIsKeyPad), "rawKeyDown", "Home", "Numpad7", "", 0, 3, true},
        KeyCase{"shift_left", Key(kKeyRawKeyDown, 0x10, kShift | kFlagIsLeft), "rawKeyDown", "Shift", "ShiftLeft", "", 8, 1, false},
        KeyCase{"control_right", Key(kKeyRawKeyDown, 0x11, kFlagControlDown | kFlagIsRight), "rawKeyDown", "Control", "ControlRight", "", 2, 2, false},
        KeyCase{"alt", Key(kKeyKeyUp, 0x12, kFlagAltDown), "keyUp", "Alt", "AltLeft", "", 1, 1, false},
        KeyCase{"meta", Key(kKeyRawKeyDown, 0x5B, kFlagCommandDown), "rawKeyDown", "Meta", "MetaLeft", "", 4, 1, false},
        KeyCase{"semicolon_shift", Key(kKeyRawKeyDown, 0xBA, kShift), "rawKeyDown", ":", "Semicolon", "", 8, 0, false},
        KeyCase{"quote", Key(kKeyRawKeyDown, 0xDE), "rawKeyDown", "'", "Quote", "", 0, 0, false},
        KeyCase{"backslash_shift", Key(kKeyRawKeyDown, 0xDC, kShift), "rawKeyDown", "|", "Backslash", "", 8, 0, false},
        KeyCase{"unknown_vk_uses_character", Key(kKeyRawKeyDown, 0xE5, 0, u'\u00F6'), "rawKeyDown", "\xC3\xB6", "", "", 0, 0, false},
        KeyCase{"unknown_vk_no_character", Key(kKeyRawKeyDown, 0xFF), "rawKeyDown", "Unidentified", "", "", 0, 0, false},
        KeyCase{"keydown_carries_text", Key(kKeyKeyDown, 'B', kShift, u'B', u'b'), "keyDown", "B", "KeyB", "B", 8, 0, false},
        KeyCase{"char_ascii", Key(kKeyChar, 'a', 0, u'a'), "char", "a", "", "a", 0, 0, false},
        KeyCase{"char_non_ascii", Key(kKeyChar, 0xE9, 0, u'\u00E9'), "char", "\xC3\xA9", "", "\xC3\xA9", 0, 0, false},
        KeyCase{"char_cjk", Key(kKeyChar, 0x4E2D, 0, u'\u4E2D'), "char", "\xE4\xB8\xAD", "", "\xE4\xB8\xAD", 0, 0, false},
        KeyCase{"char_lone_surrogate", Key(kKeyChar, 0xD83D, 0, u'\xD83D'), "char", "\xEF\xBF\xBD", "", "\xEF\xBF\xBD", 0, 0, false},
        KeyCase{"char_shifted", Key(kKeyChar, '!', kShift, u'!', u'1'), "char", "!", "", "!", 8, 0, false},
        KeyCase{"unknown_type_is_keyup", Key(42, 'A'), "keyUp", "a", "KeyA", "", 0, 0, false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

rapidjson::Document Parse(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  EXPECT_FALSE(doc.HasParseError()) << json;
  EXPECT_TRUE(doc.IsObject()) << json;
  return doc;
}

TEST(InputMappingTest, ModifierAndButtonBits) {
  struct {
    uint32_t flags;
    int32_t modifiers, buttons;
  } const kCases[] = {
      {0, 0, 0},
      {kFlagAltDown, 1, 0},
      {kFlagControlDown, 2, 0},
      {kFlagCommandDown, 4, 0},
      {kFlagShiftDown, 8, 0},
      {kFlagShiftDown | kFlagControlDown | kFlagAltDown | kFlagCommandDown, 15, 0},
      {kFlagLeftMouseButton, 0, 1},
      {kFlagRightMouseButton, 0, 2},
      {kFlagMiddleMouseButton, 0, 4},
      {kFlagLeftMouseButton | kFlagRightMouseButton | kFlagMiddleMouseButton | kFlagShiftDown, 8, 7},
      // Lock and location bits are not modifiers.
      {kFlagCapsLockOn | kFlagNumLockOn | kFlagIsKeyPad | kFlagIsLeft | kFlagIsRight, 0, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DevToolsModifiers(c.flags), c.modifiers) << c.flags;
    EXPECT_EQ(DevToolsButtons(c.flags), c.buttons) << c.flags;
  }
  EXPECT_STREQ(DevToolsButtonName(0), "left");
  EXPECT_STREQ(DevToolsButtonName(1), "middle");
  EXPECT_STREQ(DevToolsButtonName(2), "right");
  EXPECT_STREQ(DevToolsButtonName(3), "none");
  EXPECT_STREQ(DevToolsButtonName(-1), "none");
}

TEST(InputMappingTest, KeyJsonIsEscapedAndComplete) {
  const KeyDispatch quote = MapKeyEvent(Key(kKeyKeyDown, 0xDE, kShift | kFlagAltDown, u'"', u'\''));
  const auto doc = Parse(JsonForKeyDispatch(quote));
  EXPECT_STREQ(doc["type"].GetString(), "keyDown");
  EXPECT_EQ(doc["modifiers"].GetInt(), 9);
  EXPECT_EQ(doc["windowsVirtualKeyCode"].GetInt(), 0xDE);
  EXPECT_EQ(doc["nativeVirtualKeyCode"].GetInt(), 0xDE + 1000);
  EXPECT_STREQ(doc["key"].GetString(), "\"");
  EXPECT_STREQ(doc["code"].GetString(), "Quote");
  EXPECT_STREQ(doc["text"].GetString(), "\"");
  EXPECT_STREQ(doc["unmodifiedText"].GetString(), "'");
  EXPECT_FALSE(doc["autoRepeat"].GetBool());
  EXPECT_FALSE(doc["isKeypad"].GetBool());
  EXPECT_FALSE(doc["isSystemKey"].GetBool());
  EXPECT_EQ(doc["location"].GetInt(), 0);

  KeyInput sys = Key(kKeyRawKeyDown, 0xDC);
  sys.isSystemKey = true;
  const auto backslash = Parse(JsonForKeyDispatch(MapKeyEvent(sys)));
  EXPECT_STREQ(backslash["key"].GetString(), "\\");
  EXPECT_TRUE(backslash["isSystemKey"].GetBool());
  // No text on a raw key-down: the protocol would otherwise insert it.
  EXPECT_FALSE(backslash.HasMember("text"));

  // A control character (Enter's char record) is escaped, and arrives as itself.
  const auto enter = Parse(JsonForKeyDispatch(MapKeyEvent(Key(kKeyChar, 0x0D, 0, u'\r'))));
  EXPECT_STREQ(enter["text"].GetString(), "\r");
  EXPECT_FALSE(enter.HasMember("code"));
}

TEST(InputMappingTest, MouseParams) {
  const auto press = Parse(MouseEventParams("mousePressed", 12, -3,
                                            kFlagLeftMouseButton | kFlagControlDown, "left", 2,
                                            5.0, 6.0));
  EXPECT_STREQ(press["type"].GetString(), "mousePressed");
  EXPECT_EQ(press["x"].GetInt(), 12);
  EXPECT_EQ(press["y"].GetInt(), -3);
  EXPECT_EQ(press["modifiers"].GetInt(), 2);
  EXPECT_EQ(press["buttons"].GetInt(), 1);
  EXPECT_STREQ(press["button"].GetString(), "left");
  EXPECT_EQ(press["clickCount"].GetInt(), 2);
  EXPECT_FALSE(press.HasMember("deltaX"));

  const auto wheel = Parse(MouseEventParams("mouseWheel", 1, 2, kFlagShiftDown, "none", 0,
                                            -120.5, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_DOUBLE_EQ(wheel["deltaX"].GetDouble(), -120.5);
  EXPECT_DOUBLE_EQ(wheel["deltaY"].GetDouble(), 0.0);
  EXPECT_EQ(wheel["modifiers"].GetInt(), 8);

  const auto defaults = Parse(MouseEventParams(nullptr, 0, 0, 0, nullptr, 0, 0, 0));
  EXPECT_STREQ(defaults["type"].GetString(), "mouseMoved");
  EXPECT_STREQ(defaults["button"].GetString(), "none");
  EXPECT_EQ(defaults["buttons"].GetInt(), 0);
}

}  // namespace
}  // namespace kova::engine
