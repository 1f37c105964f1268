#pragma once

#include <cstdint>

// Stand-ins for the desktop input settings the browser host reads: the double-click interval
// and rectangle, and the virtual-key to scan-code map of a US keyboard layout.
namespace kova::platform {

// The double-click interval in milliseconds.
uint32_t GetDoubleClickTime();

// System metrics the host asks for; other indices answer 0.
enum SystemMetric : int32_t {
  SM_CXDOUBLECLK = 36,  // width of the double-click rectangle in pixels
  SM_CYDOUBLECLK = 37,  // height of the double-click rectangle in pixels
};
int32_t GetSystemMetrics(int32_t index);

// Map type for MapVirtualKeyW: virtual-key code to set-1 scan code.
constexpr uint32_t MAPVK_VK_TO_VSC = 0;

// The set-1 scan code of a virtual-key code on a US layout (0x41 'A' -> 0x1E); 0 for keys
// without one and for map types other than MAPVK_VK_TO_VSC.
uint32_t MapVirtualKeyW(uint32_t code, uint32_t mapType);

}  // namespace kova::platform
