#pragma once

// The arithmetic of a browser client: where each of a window's two browsers sits in the
// window's one image buffer, how dirty rectangles and the engine's popup widget land there, and
// how host input becomes engine input. Pure functions and one small value type, so every rule is
// testable without an engine.
//
// Frames: a window has bounds {top, left, bottom, right} inside the host's target area. A bar
// (auxiliary browser) takes the top `barHeight` rows of the window; the main browser's view
// starts at window row `barHeight`. View rectangles are CefRect {x, y, width, height}; buffer and
// window rectangles are SceneRect with exclusive bottom and right. Every width, height and
// coordinate difference is worked out in 64 bits; what leaves for the engine or the host is
// saturated to int32.

#include <cstdint>

#include "base/scene_rect.h"
#include "engine/cef_types.h"
#include "scene/source.h"

namespace kova::scene {

int32_t SaturateToInt32(int64_t value);

// The bar's height in rows, clamped to the window's height (0 for a window of no height).
uint32_t EffectiveBarHeight(uint32_t auxiliaryHeight, int64_t windowHeight);

// The view size GetViewRect answers. Without a window 1024 x 768. With one: the window's width,
// and its height, or with a bar the bar's rows for the bar browser and the rest for the main
// browser. Never below 1 x 1; x and y are 0.
CefRect ComputeViewRect(bool hasWindow, const SceneRect& windowBounds, bool hasAuxiliary,
                        bool isAuxiliaryBrowser, uint32_t auxiliaryHeight);

// A Blit's destination and source.
struct BlitRects {
  SceneRect dst;
  SceneRect src;
  friend bool operator==(const BlitRects&, const BlitRects&) = default;
};

// A dirty view rectangle of a browser whose view starts `shift` rows down the buffer.
BlitRects ViewDirtyBlit(const CefRect& dirty, int64_t shift);

// R clipped to A; {0, 0, 0, 0} when either is inverted or they do not touch.
SceneRect ClipRect(const SceneRect& r, const SceneRect& a);

// Moves the popup into the window without resizing it; a popup larger than the window sits at
// 0 and reaches past the edge.
CefRect ClampPopupRect(const CefRect& rect, int64_t windowWidth, int64_t windowHeight);

// The copy of a popup paint of paintedWidth x paintedHeight pixels shown at popupRect, `shift`
// rows down, inside a window of windowWidth x windowHeight.
BlitRects PopupBlit(const CefRect& popupRect, int64_t shift, int64_t paintedWidth,
                    int64_t paintedHeight, int64_t windowWidth, int64_t windowHeight);

// HostCursor codes: None 0, Arrow 1, IBeam 2, Hand 3.
int32_t HostCursorFor(cef_cursor_type_t type);

// An input-method caret rectangle as the host gets it: shifted `shift` rows down, each of the
// four values kept as a signed 16-bit quantity.
SceneRect ImeBoundsToScene(const CefRect& rect, int64_t shift);

// A scroll offset as the wire carries it: truncated toward zero to int32 (saturated; NaN is 0),
// then as its unsigned 32-bit pattern.
uint32_t ScrollOffsetToWire(double offset);

// Host InputModifier bits to engine event flags. Button bits only for mouse events.
uint32_t TranslateModifiers(uint32_t hostModifiers, bool mouseEvent);

// Host button codes 1, 2, 3 to MBT_LEFT, MBT_MIDDLE, MBT_RIGHT; other codes pass unchanged.
int32_t TranslateButton(int32_t code);

// The engine key event of a host KeyDown (6), KeyUp (7) or Char (8) event. False for other
// types.
bool MakeKeyEvent(const SceneInputEvent& event, CefKeyEvent* out);

// Which browser of a window takes a mouse point, and where in its view. Host point (x, y),
// the host's target area and the window's bounds. One frame for the choice and the conversion:
// local = point − target origin − window origin; with a bar the bar takes local y below
// barHeight, the main browser local y − barHeight.
struct HitResult {
  bool toAuxiliary = false;
  int32_t x = 0;
  int32_t y = 0;
};
HitResult HitTestWindow(int32_t x, int32_t y, const SceneRect& target, const SceneRect& bounds,
                        bool hasAuxiliary, uint32_t barHeight);

// The click count of a series of mouse-downs: the same non-zero button again within the
// double-click time and rectangle continues the series. Times are wall-clock 100-ns units.
class ClickTracker {
 public:
  uint32_t OnMouseDown(uint32_t button, int32_t x, int32_t y, uint64_t now);

 private:
  uint64_t lastClickTime_ = 0;
  int32_t lastClickX_ = 0;
  int32_t lastClickY_ = 0;
  uint32_t lastClickButton_ = 0;
  uint32_t clickCount_ = 0;
};

}  // namespace kova::scene
