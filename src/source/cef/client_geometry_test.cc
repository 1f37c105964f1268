#include "src/source/cef/client_geometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kova::scene {
namespace {

TEST(ComputeViewRect, WindowBarAndMainView) {
  const SceneRect window{0, 0, 600, 800};
  EXPECT_EQ(ComputeViewRect(false, window, false, false, 0), CefRect(0, 0, 1024, 768));
  EXPECT_EQ(ComputeViewRect(true, window, false, false, 60), CefRect(0, 0, 800, 600));
  EXPECT_EQ(ComputeViewRect(true, window, true, true, 60), CefRect(0, 0, 800, 60));
  EXPECT_EQ(ComputeViewRect(true, window, true, false, 60), CefRect(0, 0, 800, 540));
  // A bar taller than the window takes the whole window; the main view keeps 1 x 1.
  EXPECT_EQ(ComputeViewRect(true, window, true, true, 900), CefRect(0, 0, 800, 600));
  EXPECT_EQ(ComputeViewRect(true, window, true, false, 900), CefRect(0, 0, 800, 1));
  // Bounds spanning more than 2^31 saturate instead of wrapping to a negative size.
  EXPECT_EQ(ComputeViewRect(true, SceneRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, false,
                            false, 0),
            CefRect(0, 0, INT32_MAX, INT32_MAX));
}

TEST(ViewDirtyBlit, MainViewUnderABarLandsOneBandLower) {
  const BlitRects blit = ViewDirtyBlit(CefRect(10, 0, 100, 20), 60);
  EXPECT_EQ(blit.dst, (SceneRect{60, 10, 80, 110}));
  EXPECT_EQ(blit.src, (SceneRect{0, 10, 20, 110}));
  EXPECT_EQ(ViewDirtyBlit(CefRect(10, 0, 100, 20), 0).dst, (SceneRect{0, 10, 20, 110}));
}

TEST(ClampPopupRect, MovesIntoTheWindowWithoutResizing) {
  struct Case {
    CefRect in;
    CefRect out;
  };
  const Case cases[] = {
      {{-5, 10, 100, 50}, {0, 10, 100, 50}},
      {{750, 10, 100, 50}, {700, 10, 100, 50}},     // right edge past 800
      {{10, 580, 100, 50}, {10, 550, 100, 50}},     // bottom past 600
      {{-3, -4, 900, 700}, {0, 0, 900, 700}},       // larger than the window: at 0
      {{100, 100, 10, 10}, {100, 100, 10, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampPopupRect(c.in, 800, 600), c.out);
}

TEST(ClipRect, InvertedOrApartGivesZero) {
  const SceneRect area{0, 0, 600, 800};
  EXPECT_EQ(ClipRect({-10, -10, 50, 900}, area), (SceneRect{0, 0, 50, 800}));
  EXPECT_EQ(ClipRect({700, 0, 800, 10}, area), SceneRect{});
  EXPECT_EQ(ClipRect({10, 10, 5, 20}, area), SceneRect{});
}

TEST(PopupBlit, ClipsToTheWindowAndMovesTheSourceIntoThePopupBuffer) {
  // A 100 x 200 popup at (750, 500) in an 800 x 600 window under a 60-row bar: the shifted
  // popup reaches past the right and the bottom edge.
  const BlitRects blit = PopupBlit(CefRect(750, 500, 100, 200), 60, 100, 200, 800, 600);
  EXPECT_EQ(blit.dst, (SceneRect{560, 750, 600, 800}));
  EXPECT_EQ(blit.src, (SceneRect{0, 0, 40, 50}));
  // Entirely inside: the source is the whole painted popup.
  const BlitRects inside = PopupBlit(CefRect(10, 20, 30, 40), 0, 30, 40, 800, 600);
  EXPECT_EQ(inside.dst, (SceneRect{20, 10, 60, 40}));
  EXPECT_EQ(inside.src, (SceneRect{0, 0, 40, 30}));
}

TEST(HostCursorFor, FourKnownTypesTheRestArrow) {
  EXPECT_EQ(HostCursorFor(CT_NONE), 0);
  EXPECT_EQ(HostCursorFor(CT_POINTER), 1);
  EXPECT_EQ(HostCursorFor(CT_IBEAM), 2);
  EXPECT_EQ(HostCursorFor(CT_HAND), 3);
  EXPECT_EQ(HostCursorFor(CT_WAIT), 1);
  EXPECT_EQ(HostCursorFor(CT_GRABBING), 1);
}

TEST(ImeBoundsToScene, ShiftedAndKeptAsSigned16Bit) {
  EXPECT_EQ(ImeBoundsToScene(CefRect(20, 10, 5, 20), 60), (SceneRect{70, 20, 90, 25}));
  // 40000 does not fit 16 bits: its low half read as signed.
  EXPECT_EQ(ImeBoundsToScene(CefRect(40000, 0, 1, 1), 0).left, static_cast<int16_t>(40000 - 65536));
}

TEST(ScrollOffsetToWire, TruncatesTowardZero) {
  EXPECT_EQ(ScrollOffsetToWire(12.7), 12u);
  EXPECT_EQ(ScrollOffsetToWire(-0.5), 0u);
  EXPECT_EQ(ScrollOffsetToWire(-3.7), 4294967293u);
  EXPECT_EQ(ScrollOffsetToWire(1e12), static_cast<uint32_t>(INT32_MAX));
  EXPECT_EQ(ScrollOffsetToWire(std::nan("")), 0u);
}

TEST(TranslateModifiers, EveryHostBitAndTheMouseOnlyButtons) {
  EXPECT_EQ(TranslateModifiers(0xFFF, true),
            uint32_t{EVENTFLAG_CAPS_LOCK_ON | EVENTFLAG_SHIFT_DOWN | EVENTFLAG_CONTROL_DOWN |
                     EVENTFLAG_ALT_DOWN | EVENTFLAG_COMMAND_DOWN | EVENTFLAG_NUM_LOCK_ON |
                     EVENTFLAG_IS_KEY_PAD | EVENTFLAG_IS_LEFT | EVENTFLAG_IS_RIGHT |
                     EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_MIDDLE_MOUSE_BUTTON |
                     EVENTFLAG_RIGHT_MOUSE_BUTTON});
  EXPECT_EQ(TranslateModifiers(0xE00, false), 0u);  // buttons not for keys
  EXPECT_EQ(TranslateModifiers(16, false), uint32_t{EVENTFLAG_COMMAND_DOWN});
  EXPECT_EQ(TranslateModifiers(1u << 12, true), 0u);  // unknown bits ignored
  EXPECT_EQ(TranslateButton(1), MBT_LEFT);
  EXPECT_EQ(TranslateButton(3), MBT_RIGHT);
  EXPECT_EQ(TranslateButton(7), 7);
}

TEST(MakeKeyEvent, NativeCodesCarryScanCodeRepeatAndTransitionBits) {
  SceneInputEvent event;
  event.code = 0x41;
  event.character = 0x10041;  // only the low 16 bits are the character
  event.modifiers = 2 | 512;  // shift, and a button bit that keys do not use
  CefKeyEvent key;
  event.type = 6;
  ASSERT_TRUE(MakeKeyEvent(event, &key));
  EXPECT_EQ(key.type, KEYEVENT_RAWKEYDOWN);
  EXPECT_EQ(static_cast<uint32_t>(key.native_key_code), 0x001E0001u);
  EXPECT_EQ(key.windows_key_code, 0x41);
  EXPECT_EQ(key.character, u'A');
  EXPECT_EQ(key.modifiers, uint32_t{EVENTFLAG_SHIFT_DOWN});
  event.type = 7;
  ASSERT_TRUE(MakeKeyEvent(event, &key));
  EXPECT_EQ(key.type, KEYEVENT_KEYUP);
  EXPECT_EQ(static_cast<uint32_t>(key.native_key_code), 0xC01E0001u);
  event.type = 8;
  ASSERT_TRUE(MakeKeyEvent(event, &key));
  EXPECT_EQ(key.type, KEYEVENT_CHAR);
  EXPECT_EQ(key.native_key_code, 0);
  event.type = 9;
  EXPECT_FALSE(MakeKeyEvent(event, &key));
}

TEST(HitTestWindow, BarChoiceAndConversionInOneFrame) {
  struct Case {
    int32_t x, y;
    SceneRect target, bounds;
    bool bar;
    HitResult expected;
  };
  const SceneRect origin{0, 0, 720, 1280};
  const SceneRect window{0, 0, 600, 800};
  const Case cases[] = {
      {5, 30, origin, window, true, {true, 5, 30}},
      {5, 59, origin, window, true, {true, 5, 59}},
      {5, 60, origin, window, true, {false, 5, 0}},  // row 60 is the main view's row 0
      {5, 61, origin, window, true, {false, 5, 1}},
      {150, 100, {20, 10, 720, 1280}, {50, 100, 650, 900}, false, {false, 40, 30}},
      // A placed window with a bar: the bar's rows are counted from the window's own top.
      {150, 100, {20, 10, 720, 1280}, {50, 100, 650, 900}, true, {true, 40, 30}},
      {150, 150, {20, 10, 720, 1280}, {50, 100, 650, 900}, true, {false, 40, 20}},
      {INT32_MIN, INT32_MAX, {0, 100, 10, 200}, {-100, 100, 0, 200}, false,
       {false, INT32_MIN, INT32_MAX}},  // saturated, never wrapped
  };
  for (const Case& c : cases) {
    const HitResult hit = HitTestWindow(c.x, c.y, c.target, c.bounds, c.bar, 60);
    EXPECT_EQ(hit.toAuxiliary, c.expected.toAuxiliary) << c.x << "," << c.y;
    EXPECT_EQ(hit.x, c.expected.x) << c.x << "," << c.y;
    EXPECT_EQ(hit.y, c.expected.y) << c.x << "," << c.y;
  }
}

TEST(ClickTracker, SeriesContinueOnlyForTheSameButtonTimeAndPlace) {
  ClickTracker clicks;
  const uint64_t t = 16'000'000'000'000'000ull;
  const uint64_t ms = 10'000;  // 100-ns units
  EXPECT_EQ(clicks.OnMouseDown(1, 10, 10, t), 1u);
  EXPECT_EQ(clicks.OnMouseDown(1, 10, 10, t + 10 * ms), 2u);
  EXPECT_EQ(clicks.OnMouseDown(1, 12, 8, t + 20 * ms), 3u);    // within 2 px each way
  EXPECT_EQ(clicks.OnMouseDown(3, 12, 8, t + 30 * ms), 1u);    // another button
  EXPECT_EQ(clicks.OnMouseDown(3, 12, 8, t + 530 * ms), 2u);   // exactly 500 ms later
  EXPECT_EQ(clicks.OnMouseDown(3, 12, 8, t + 1031 * ms), 1u);  // 501 ms later
  EXPECT_EQ(clicks.OnMouseDown(3, 15, 8, t + 1040 * ms), 1u);  // 3 px away
  EXPECT_EQ(clicks.OnMouseDown(3, 15, 8, t), 2u);              // clock set back
  EXPECT_EQ(clicks.OnMouseDown(0, 15, 8, t), 1u);              // code 0 never continues
  EXPECT_EQ(clicks.OnMouseDown(0, 15, 8, t), 1u);
}

}  // namespace
}  // namespace kova::scene
