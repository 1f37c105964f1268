#include "platform/input_metrics.h"

#include <array>

namespace kova::platform {
namespace {

// Set-1 make codes of a US 101/102-key layout, indexed by virtual-key code. Extended keys
// (arrows, Insert/Delete/Home/End/PageUp/PageDown, right-hand modifiers) share their scan code
// with the keypad key in this mapping direction, as the desktop map does.
constexpr std::array<uint8_t, 256> BuildScanTable() {
  std::array<uint8_t, 256> t{};
  t[0x08] = 0x0E;  // Backspace
  t[0x09] = 0x0F;  // Tab
  t[0x0D] = 0x1C;  // Enter
  t[0x10] = 0x2A;  // Shift
  t[0x11] = 0x1D;  // Control
  t[0x12] = 0x38;  // Alt
  t[0x13] = 0x45;  // Pause
  t[0x14] = 0x3A;  // Caps Lock
  t[0x1B] = 0x01;  // Escape
  t[0x20] = 0x39;  // Space
  t[0x21] = 0x49;  // Page Up
  t[0x22] = 0x51;  // Page Down
  t[0x23] = 0x4F;  // End
  t[0x24] = 0x47;  // Home
  t[0x25] = 0x4B;  // Left
  t[0x26] = 0x48;  // Up
  t[0x27] = 0x4D;  // Right
  t[0x28] = 0x50;  // Down
  t[0x2C] = 0x54;  // Print Screen
  t[0x2D] = 0x52;  // Insert
  t[0x2E] = 0x53;  // Delete
  // Digits 1-9 then 0 run 0x02..0x0B.
  t[0x30] = 0x0B;
  for (int d = 1; d <= 9; ++d) t[0x30 + d] = static_cast<uint8_t>(0x01 + d);
  // Letters by keyboard row.
  constexpr char kRows[] = "QWERTYUIOP\0ASDFGHJKL\0ZXCVBNM";
  constexpr uint8_t kRowStart[] = {0x10, 0x1E, 0x2C};
  int row = 0;
  uint8_t scan = kRowStart[0];
  for (char c : kRows) {
    if (c == '\0') {
      if (++row == 3) break;
      scan = kRowStart[row];
      continue;
    }
    t[static_cast<uint8_t>(c)] = scan++;
  }
  t[0x5B] = 0x5B;  // Left Windows/Command
  t[0x5C] = 0x5C;  // Right Windows/Command
  t[0x5D] = 0x5D;  // Menu
  // Numeric keypad.
  constexpr uint8_t kPad[] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  for (int d = 0; d <= 9; ++d) t[0x60 + d] = kPad[d];
  t[0x6A] = 0x37;  // Multiply
  t[0x6B] = 0x4E;  // Add
  t[0x6D] = 0x4A;  // Subtract
  t[0x6E] = 0x53;  // Decimal
  t[0x6F] = 0x35;  // Divide
  // F1-F10 run 0x3B..0x44, F11 and F12 are 0x57 and 0x58.
  for (int f = 0; f < 10; ++f) t[0x70 + f] = static_cast<uint8_t>(0x3B + f);
  t[0x7A] = 0x57;
  t[0x7B] = 0x58;
  t[0x90] = 0x45;  // Num Lock
  t[0x91] = 0x46;  // Scroll Lock
  t[0xA0] = 0x2A;  // Left Shift
  t[0xA1] = 0x36;  // Right Shift
  t[0xA2] = 0x1D;  // Left Control
  t[0xA3] = 0x1D;  // Right Control
  t[0xA4] = 0x38;  // Left Alt
  t[0xA5] = 0x38;  // Right Alt
  // US punctuation.
  t[0xBA] = 0x27;  // ;:
  t[0xBB] = 0x0D;  // =+
  t[0xBC] = 0x33;  // ,<
  t[0xBD] = 0x0C;  // -_
  t[0xBE] = 0x34;  // .>
  t[0xBF] = 0x35;  // /?
  t[0xC0] = 0x29;  // `~
  t[0xDB] = 0x1A;  // [{
  t[0xDC] = 0x2B;  // \|
  t[0xDD] = 0x1B;  // ]}
  t[0xDE] = 0x28;  // '"
  t[0xE2] = 0x56;  // the 102nd key
  return t;
}

constexpr std::array<uint8_t, 256> kScanCodes = BuildScanTable();

}  // namespace

uint32_t GetDoubleClickTime() { return 500; }

int32_t GetSystemMetrics(int32_t index) {
  switch (index) {
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
      return 4;
    default:
      return 0;
  }
}

uint32_t MapVirtualKeyW(uint32_t code, uint32_t mapType) {
  if (mapType != MAPVK_VK_TO_VSC || code > 0xFF) return 0;
  return kScanCodes[code];
}

}  // namespace kova::platform
