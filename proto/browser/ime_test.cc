/*
 * Checks the byte layout of the input-method messages against expectations written by hand.
 * ImeCases pairs a filled message with bytes from the independent Wire encoder, and
 * ExpectWireCases compares the two and checks that the bytes read back with no field left unknown.
 * The remaining tests take over where a table row cannot show the behaviour: field presence, an
 * enumeration value outside the schema, and the exact bytes of small messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/browser/ime.pb.h"
#include "proto/browser/ime_protocol.h"
#include "proto/wire_test_util.h"

namespace kova::scene {
namespace {

using wire_test::Case;
using wire_test::ExpectWireCases;
using wire_test::FromHex;
using wire_test::Hex;
using wire_test::Wire;
using wire_test::WireCase;

// Distinct negative values per rectangle, so a swapped anchor and focus or a swapped field shows.
void SetRect(IMESelectionBoundsChanged::Rect* rect, int32_t n) {
  // With n = 1 the fields are -11, -12, -13 and -14, with n = 2 they are -21 to -24. RectWire must
  // use the same formula, or the bounds case fails although the schema is right.
  rect->set_height(-10 * n - 1);
  rect->set_width(-10 * n - 2);
  rect->set_x(-10 * n - 3);
  rect->set_y(-10 * n - 4);
}
Wire RectWire(int32_t n) {
  return Wire()
      .Int32(1, -10 * n - 1)
      .Int32(2, -10 * n - 2)
      .Int32(3, -10 * n - 3)
      .Int32(4, -10 * n - 4);
}

// The large uint32 values end in their own field number, so a mismatch in the hex output points to
// the field that moved. They also lie above 2^31: read as int32 they would be negative and take
// ten bytes instead of five.
std::vector<WireCase> ImeCases() {
  return {
      Case<IMEToggle>(
          "IMEToggle",
          [](auto& m) {
            m.set_enabled(true);
            m.set_window_id(3000000002u);
          },
          Wire().Bool(1, true).UInt32(2, 3000000002u)),
      Case<IMESetComposition>(
          "IMESetComposition",
          [](auto& m) {
            m.set_text("tex1");
            m.set_underline_start(3000000002u);
            m.set_underline_end(3000000003u);
            m.set_selection_start(3000000004u);
            m.set_selection_end(3000000005u);
            m.set_underline_color(3000000006u);
            m.set_underline_thick(true);
            m.set_window_id(3000000008u);
          },
          Wire()
              .Bytes(1, "tex1")
              .UInt32(2, 3000000002u)
              .UInt32(3, 3000000003u)
              .UInt32(4, 3000000004u)
              .UInt32(5, 3000000005u)
              .UInt32(6, 3000000006u)
              .Bool(7, true)
              .UInt32(8, 3000000008u)),
      Case<IMEConfirmComposition>(
          "IMEConfirmComposition",
          [](auto& m) {
            m.set_text("tex1");
            m.set_range_start(3000000002u);
            m.set_range_end(3000000003u);
            m.set_keep_selection(true);
            m.set_window_id(3000000005u);
          },
          Wire()
              .Bytes(1, "tex1")
              .UInt32(2, 3000000002u)
              .UInt32(3, 3000000003u)
              .Bool(4, true)
              .UInt32(5, 3000000005u)),
      Case<IMECancelComposition>(
          "IMECancelComposition", [](auto& m) { m.set_window_id(3000000001u); },
          Wire().UInt32(1, 3000000001u)),
      Case<IMEInputMethodStateChanged>(
          "IMEInputMethodStateChanged",
          [](auto& m) {
            // 16 is the highest state the schema accepts. A higher one would be set aside as
            // unknown on reading, and the row would fail its read-back check.
            m.set_state(IMEInputMethodState16);
            m.set_window_id(3000000002u);
          },
          Wire().Varint(1, 16).UInt32(2, 3000000002u)),
      Case<IMETextSelectionChanged>(
          "IMETextSelectionChanged",
          [](auto& m) {
            m.set_text("tex1");
            m.set_offset(-3);
            m.set_range_start(3000000003u);
            m.set_range_end(3000000004u);
            m.set_window_id(3000000005u);
          },
          Wire()
              .Bytes(1, "tex1")
              .Int32(2, -3)
              .UInt32(3, 3000000003u)
              .UInt32(4, 3000000004u)
              .UInt32(5, 3000000005u)),
      Case<IMEInputMethodCancelComposition>(
          "IMEInputMethodCancelComposition", [](auto& m) { m.set_window_id(3000000001u); },
          Wire().UInt32(1, 3000000001u)),
      Case<IMESelectionBoundsChanged>(
          "IMESelectionBoundsChanged",
          [](auto& m) {
            // Each rectangle is 44 bytes long: four fields, each a one-byte tag and a ten-byte
            // negative number.
            SetRect(m.mutable_anchor(), 1);
            SetRect(m.mutable_focus(), 2);
            m.set_is_anchor_first(true);
            m.set_window_id(3000000004u);
          },
          Wire()
              .Message(1, RectWire(1))
              .Message(2, RectWire(2))
              .Bool(3, true)
              .UInt32(4, 3000000004u)),
      Case<IMESelectionBoundsChanged_Rect>(
          "IMESelectionBoundsChanged.Rect",
          [](auto& m) {
            m.set_height(-2);
            m.set_width(-3);
            m.set_x(-4);
            m.set_y(-5);
          },
          Wire().Int32(1, -2).Int32(2, -3).Int32(3, -4).Int32(4, -5)),
  };
}

TEST(ImeSchemaTest, EveryMessageWritesAndReadsItsFieldTable) { ExpectWireCases(ImeCases()); }

// An explicit false is written as 08 00 because the field tracks presence. Only clear_enabled
// takes it off the wire, so a receiver can tell "off" from "not said".
TEST(ImeSchemaTest, ToggleWritesExactlyTheFieldsThatWereSet) {
  IMEToggle toggle;
  toggle.set_enabled(false);
  toggle.set_window_id(7);
  EXPECT_EQ(Hex(toggle.SerializeAsString()), "08 00 10 07");
  toggle.clear_enabled();
  EXPECT_EQ(Hex(toggle.SerializeAsString()), "10 07");
}

TEST(ImeSchemaTest, StateOutsideZeroToSixteenReadsAsAbsent) {
  IMEInputMethodStateChanged changed;
  ASSERT_TRUE(changed.ParseFromString(FromHex("08 10 10 02")));
  EXPECT_TRUE(changed.has_state());
  EXPECT_EQ(changed.state(), 16);

  // 0x11 is 17, one past the last state. The same object is parsed again on purpose: parsing
  // clears it first, so the 16 read above does not survive, and state() falls back to 0.
  ASSERT_TRUE(changed.ParseFromString(FromHex("08 11 10 02")));
  EXPECT_FALSE(changed.has_state());
  EXPECT_EQ(changed.state(), 0);
  EXPECT_EQ(changed.window_id(), 2u);
  // Set aside, and written out again after the known fields.
  EXPECT_EQ(Hex(changed.SerializeAsString()), "10 02 08 11");
}

TEST(ImeSchemaTest, ByteVectors) {
  IMETextSelectionChanged selection;
  // The value is sign-extended to 64 bits: nine groups of seven bits make 63, and the last byte,
  // 01, holds the remaining bit.
  selection.set_offset(-1);
  EXPECT_EQ(Hex(selection.SerializeAsString()), "10 FF FF FF FF FF FF FF FF FF 01");

  // The selection rectangle is height, width, x, y: the anchor {top 10, left 20, bottom 30,
  // right 25} travels as 1 = 20, 2 = 5, 3 = 20, 4 = 10.
  IMESelectionBoundsChanged bounds;
  // The outer 0A 08 is field 1 with a length of eight: four fields of one tag byte and one value
  // byte each.
  IMESelectionBoundsChanged::Rect* anchor = bounds.mutable_anchor();
  anchor->set_height(30 - 10);
  anchor->set_width(25 - 20);
  anchor->set_x(20);
  anchor->set_y(10);
  EXPECT_EQ(Hex(bounds.SerializeAsString()), "0A 08 08 14 10 05 18 14 20 0A");

  // Write access to a rectangle creates it and marks it present.
  IMESelectionBoundsChanged focus_only;
  focus_only.mutable_focus();
  EXPECT_TRUE(focus_only.has_focus());
  EXPECT_FALSE(focus_only.has_anchor());
  EXPECT_EQ(Hex(focus_only.SerializeAsString()), "12 00");

  IMECancelComposition cancel;
  ASSERT_TRUE(cancel.ParseFromString(FromHex("08 2A")));
  EXPECT_EQ(cancel.window_id(), 42u);
  // An empty payload is a valid message with nothing set. It also wipes the 42 from the parse
  // before, so a reused object keeps no old window id.
  ASSERT_TRUE(cancel.ParseFromArray(nullptr, 0));
  EXPECT_FALSE(cancel.has_window_id());
}

}  // namespace
}  // namespace kova::scene
