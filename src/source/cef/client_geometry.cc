/*
 * Converts geometry, input and cursor values between the host window and the browser engine. The
 * optional auxiliary bar takes the top of the window and the main view lies below it, so painting
 * adds a vertical shift and hit testing subtracts the bar height. Sums are formed in 64 bits and
 * then saturated, or cut to 16 bits for the IME bounds. SceneRect lists top, left, bottom, right,
 * whereas CefRect holds a corner and a size. ClickTracker alone keeps state between calls.
 */
#include "src/source/cef/client_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/input_metrics.h"

namespace kova::scene {
namespace {

// Widened before subtracting: right 2147483647 minus left -1 does not fit in 32 bits.
int64_t Width(const SceneRect& r) { return int64_t{r.right} - r.left; }
int64_t Height(const SceneRect& r) { return int64_t{r.bottom} - r.top; }

SceneRect MakeRect(int64_t top, int64_t left, int64_t bottom, int64_t right) {
  return {SaturateToInt32(top), SaturateToInt32(left), SaturateToInt32(bottom),
          SaturateToInt32(right)};
}

// Wraps instead of saturating: 40000 becomes -25536.
int16_t Low16(int64_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF)); }

}  // namespace

int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

uint32_t EffectiveBarHeight(uint32_t auxiliaryHeight, int64_t windowHeight) {
  // Must come before the cast below, which would turn a negative height into a huge unsigned one.
  if (windowHeight <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(auxiliaryHeight, windowHeight));
}

// With a window 600 high and a bar of 40, the auxiliary browser gets 40 and the main one 560. The
// origin is always 0,0 because each browser works in its own view coordinates. Without a window a
// fixed size stands in.
CefRect ComputeViewRect(bool hasWindow, const SceneRect& windowBounds, bool hasAuxiliary,
                        bool isAuxiliaryBrowser, uint32_t auxiliaryHeight) {
  if (!hasWindow) return CefRect(0, 0, 1024, 768);
  const int64_t width = Width(windowBounds);
  int64_t height = Height(windowBounds);
  if (hasAuxiliary) {
    const uint32_t bar = EffectiveBarHeight(auxiliaryHeight, height);
    height = isAuxiliaryBrowser ? int64_t{bar} : height - bar;
  }
  // The engine needs a view that is not empty, yet a bar as tall as the window leaves the main
  // view 0 high; it then gets 1.
  return CefRect(0, 0, SaturateToInt32(std::max<int64_t>(width, 1)),
                 SaturateToInt32(std::max<int64_t>(height, 1)));
}

// The source stays in view coordinates and only the destination moves: y 10, height 20 and shift
// 40 copy rows 10..30 to 50..70.
BlitRects ViewDirtyBlit(const CefRect& r, int64_t shift) {
  const SceneRect src = MakeRect(r.y, r.x, int64_t{r.y} + r.height, int64_t{r.x} + r.width);
  const SceneRect dst = MakeRect(int64_t{r.y} + shift, r.x, int64_t{r.y} + r.height + shift,
                                 int64_t{r.x} + r.width);
  return {dst, src};
}

// Touching edges count as overlap: a right edge of 10 against a left edge of 10 gives a rectangle
// of zero width at 10, not the all-zero one. Inverted or separate rectangles give all zeros.
SceneRect ClipRect(const SceneRect& r, const SceneRect& a) {
  if (r.right >= r.left && r.bottom >= r.top && a.right >= a.left && a.bottom >= a.top &&
      r.bottom >= a.top && r.right >= a.left && a.bottom >= r.top && a.right >= r.left) {
    return {std::max(r.top, a.top), std::max(r.left, a.left), std::min(r.bottom, a.bottom),
            std::min(r.right, a.right)};
  }
  return {};
}

// Moves the popup but never resizes it. In a window 100 wide, x 90 with width 30 becomes 70. With
// width 150 the far-edge step gives -50, so the second max is needed to bring it back to 0 and
// keep the popup's start visible.
CefRect ClampPopupRect(const CefRect& rect, int64_t windowWidth, int64_t windowHeight) {
  int64_t x = std::max(rect.x, 0);
  int64_t y = std::max(rect.y, 0);
  if (x + rect.width > windowWidth) x = windowWidth - rect.width;
  if (y + rect.height > windowHeight) y = windowHeight - rect.height;
  x = std::max<int64_t>(x, 0);
  y = std::max<int64_t>(y, 0);
  return CefRect(SaturateToInt32(x), SaturateToInt32(y), rect.width, rect.height);
}

// Both rectangles are clipped in window coordinates, the destination with the popup's size and the
// source with the painted size, so they can differ when the two sizes do. A popup at y 90, 30 high
// and fully painted, in a window 100 high without shift, gives destination rows 90..100 and source
// rows 0..10.
BlitRects PopupBlit(const CefRect& popup, int64_t shift, int64_t paintedWidth,
                    int64_t paintedHeight, int64_t windowWidth, int64_t windowHeight) {
  const SceneRect area = MakeRect(0, 0, windowHeight, windowWidth);
  const int64_t top = popup.y + shift;
  const SceneRect dst =
      ClipRect(MakeRect(top, popup.x, top + popup.height, int64_t{popup.x} + popup.width), area);
  SceneRect src =
      ClipRect(MakeRect(top, popup.x, top + paintedHeight, int64_t{popup.x} + paintedWidth), area);
  // Moves the source back into the popup's own bitmap. An empty result is left alone, since the
  // subtraction would turn its zeros into meaningless offsets.
  if (!(src == SceneRect{})) {
    src = MakeRect(src.top - top, int64_t{src.left} - popup.x, src.bottom - top,
                   int64_t{src.right} - popup.x);
  }
  return {dst, src};
}

int32_t HostCursorFor(cef_cursor_type_t type) {
  switch (type) {
    case CT_NONE:
      return 0;
    case CT_IBEAM:
      return 2;
    case CT_HAND:
      return 3;
    default:
      return 1;
  }
}

// Each edge is computed in 64 bits and then wrapped to 16, so large coordinates change value
// rather than stop at a limit.
SceneRect ImeBoundsToScene(const CefRect& r, int64_t shift) {
  return {Low16(r.y + shift), Low16(r.x), Low16(int64_t{r.y} + r.height + shift),
          Low16(int64_t{r.x} + r.width)};
}

// Drops the fraction toward zero and limits the range before the cast, because converting an
// out-of-range double to an integer is undefined. Negative offsets travel as two's complement:
// -1.5 becomes 0xFFFFFFFF.
uint32_t ScrollOffsetToWire(double offset) {
  if (std::isnan(offset)) return 0;
  const double t = std::trunc(offset);
  int32_t v;
  if (t <= std::numeric_limits<int32_t>::min()) {
    v = std::numeric_limits<int32_t>::min();
  } else if (t >= std::numeric_limits<int32_t>::max()) {
    v = std::numeric_limits<int32_t>::max();
  } else {
    v = static_cast<int32_t>(t);
  }
  return static_cast<uint32_t>(v);
}

// Mouse-button bits count only for mouse events: host value 0x202 gives shift and left button
// there, but shift alone for a key. Host bits outside the table are dropped.
uint32_t TranslateModifiers(uint32_t host, bool mouseEvent) {
  struct Bit {
    uint32_t host;
    uint32_t flag;
    bool mouseOnly;
  };
  static constexpr Bit kBits[] = {
      {1u << 0, EVENTFLAG_CAPS_LOCK_ON, false},
      {1u << 1, EVENTFLAG_SHIFT_DOWN, false},
      {1u << 2, EVENTFLAG_CONTROL_DOWN, false},
      {1u << 3, EVENTFLAG_ALT_DOWN, false},
      {1u << 4, EVENTFLAG_COMMAND_DOWN, false},
      {1u << 5, EVENTFLAG_NUM_LOCK_ON, false},
      {1u << 6, EVENTFLAG_IS_KEY_PAD, false},
      {1u << 7, EVENTFLAG_IS_LEFT, false},
      {1u << 8, EVENTFLAG_IS_RIGHT, false},
      {1u << 9, EVENTFLAG_LEFT_MOUSE_BUTTON, true},
      {1u << 10, EVENTFLAG_MIDDLE_MOUSE_BUTTON, true},
      {1u << 11, EVENTFLAG_RIGHT_MOUSE_BUTTON, true},
  };
  uint32_t flags = 0;
  for (const Bit& bit : kBits) {
    if ((host & bit.host) != 0 && (mouseEvent || !bit.mouseOnly)) flags |= bit.flag;
  }
  return flags;
}

int32_t TranslateButton(int32_t code) {
  switch (code) {
    case 1:
      return MBT_LEFT;
    case 2:
      return MBT_MIDDLE;
    case 3:
      return MBT_RIGHT;
    default:
      return code;
  }
}

// Writes *out only on success; an event type other than 6, 7 or 8 leaves it untouched.
bool MakeKeyEvent(const SceneInputEvent& event, CefKeyEvent* out) {
  CefKeyEvent key;
  key.modifiers = TranslateModifiers(event.modifiers, false);
  key.windows_key_code = event.code;
  key.character = static_cast<char16_t>(event.character & 0xFFFF);
  key.unmodified_character = 0;
  key.is_system_key = false;
  key.focus_on_editable_field = false;
  // The native code carries the repeat count 1 in its low 16 bits and the scan code from bit
  // 16; a key-up also sets the previous-state and transition bits (30 and 31).
  const uint32_t scan =
      platform::MapVirtualKeyW(static_cast<uint32_t>(event.code), platform::MAPVK_VK_TO_VSC);
  switch (event.type) {
    case 6:
      key.type = KEYEVENT_RAWKEYDOWN;
      // Scan code 0x1E gives 0x001E0001 here and 0xC01E0001 for the key-up below.
      key.native_key_code = static_cast<int>((scan << 16) | 1u);
      break;
    case 7:
      key.type = KEYEVENT_KEYUP;
      key.native_key_code = static_cast<int>((scan << 16) | 0xC0000001u);
      break;
    case 8:
      key.type = KEYEVENT_CHAR;
      key.native_key_code = 0;
      break;
    default:
      return false;
  }
  *out = key;
  return true;
}

// The bounds are relative to the target, so both offsets come off. With target top 10, bounds top
// 20 and a bar of 40, y 75 is local 45 and reaches the main view as 5. Points above the window
// also go to the auxiliary browser when there is one.
HitResult HitTestWindow(int32_t x, int32_t y, const SceneRect& target, const SceneRect& bounds,
                        bool hasAuxiliary, uint32_t barHeight) {
  const int64_t localX = int64_t{x} - target.left - bounds.left;
  const int64_t localY = int64_t{y} - target.top - bounds.top;
  HitResult hit;
  hit.x = SaturateToInt32(localX);
  if (hasAuxiliary && localY < int64_t{barHeight}) {
    hit.toAuxiliary = true;
    hit.y = SaturateToInt32(localY);
  } else {
    hit.y = SaturateToInt32(hasAuxiliary ? localY - barHeight : localY);
  }
  return hit;
}

uint32_t ClickTracker::OnMouseDown(uint32_t button, int32_t x, int32_t y, uint64_t now) {
  // The system time is in milliseconds and `now` is compared in units of 100 ns: 500 ms become
  // 5000000.
  const int64_t interval = int64_t{platform::GetDoubleClickTime()} * 10000;
  // The metric is the full width of the double-click area, so half of it is allowed on either side
  // of the last press.
  const int64_t halfWidth = platform::GetSystemMetrics(platform::SM_CXDOUBLECLK) / 2;
  const int64_t halfHeight = platform::GetSystemMetrics(platform::SM_CYDOUBLECLK) / 2;
  // Signed: a clock set back counts as within the interval.
  const int64_t elapsed = static_cast<int64_t>(now - lastClickTime_);
  const int64_t dx = int64_t{x} - lastClickX_;
  const int64_t dy = int64_t{y} - lastClickY_;
  // Compares with the previous press, not the first of the series, so the count can go past 2
  // while the pointer drifts slowly. Button 0 never continues a series.
  if (button != 0 && button == lastClickButton_ && elapsed <= interval &&
      (dx < 0 ? -dx : dx) <= halfWidth && (dy < 0 ? -dy : dy) <= halfHeight) {
    ++clickCount_;
  } else {
    clickCount_ = 1;
  }
  // Stored after a reset too, so this press is what the next one is measured against.
  lastClickButton_ = button;
  lastClickTime_ = now;
  lastClickX_ = x;
  lastClickY_ = y;
  return clickCount_;
}

}  // namespace kova::scene
