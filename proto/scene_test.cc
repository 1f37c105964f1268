/*
 * Pins the scene schema to its wire format, so that a changed field number, type or default shows
 * up as a failed test. SceneCases supplies rows of filled messages and hand-built expected bytes,
 * which ExpectWireCases compares in both directions. The other tests each cover one rule that
 * peers rely on: presence of zero values, the default of Focus, empty and malformed payloads, both
 * encodings of a repeated field, and unknown fields that survive an echo. Each test builds its own
 * messages, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/scene.pb.h"
#include "proto/scene_protocol.h"
#include "proto/wire_test_util.h"

namespace kova::scene {
namespace {

using wire_test::Case;
using wire_test::ExpectWireCases;
using wire_test::FromHex;
using wire_test::Hex;
using wire_test::Wire;
using wire_test::WireCase;

// Every message with every field set: field numbers, wire types and signedness. Negative values
// in int32 fields and values above 2^31 in uint32 fields make a wrong integer type visible.
std::vector<WireCase> SceneCases() {
  // Above 2^31 but within uint32: it takes five bytes as a varint. If a window id became int32,
  // the same bits would be negative and take ten bytes.
  constexpr uint32_t kId = 3000000000u;
  return {
      Case<Connected>("Connected",
                      [](Connected& m) {
                        m.set_step(-1);
                        m.set_extra("x");
                      },
                      Wire().Int32(1, -1).Bytes(2, "x")),
      Case<Disconnected>("Disconnected", [](Disconnected& m) { m.set_reason(-2); },
                         Wire().Int32(1, -2)),
      Case<SceneSetupRequest>("SceneSetupRequest",
                              [](SceneSetupRequest& m) {
                                // The sixteen fields are filled in the order of their numbers, and
                                // the expected bytes below must keep that order too, since the
                                // serialiser writes known fields by ascending number.
                                m.set_source_name("Scene CEF v0.1");
                                m.set_target_top(10);
                                m.set_target_left(-20);
                                m.set_target_bottom(30);
                                m.set_target_right(40);
                                m.set_window_top(1);
                                m.set_window_left(2);
                                m.set_window_bottom(3);
                                m.set_window_right(-4);
                                m.set_create_window(true);
                                // Two elements give two separate entries with tag 11. One element
                                // alone would not show whether the writer repeats the tag or packs
                                // the values into one run.
                                m.add_pixel_formats(1);
                                m.add_pixel_formats(-2);
                                m.set_buffer_modes(-3);
                                m.set_limit(4000000000u);
                                // 1.5 has an exact binary form, so the four bytes can be compared
                                // without rounding. The same holds for 2.25 in the
                                // TargetScreenInfoChanged row.
                                m.set_device_scale_factor(1.5f);
                                m.set_depth(-32);
                                // Field 16 is the first whose tag needs two bytes: 16 << 3 is 128,
                                // written as 80 01, while field 15 still fits into the single byte
                                // 78.
                                m.set_depth_per_component(-8);
                              },
                              Wire()
                                  .Bytes(1, "Scene CEF v0.1")
                                  .Int32(2, 10)
                                  .Int32(3, -20)
                                  .Int32(4, 30)
                                  .Int32(5, 40)
                                  .Int32(6, 1)
                                  .Int32(7, 2)
                                  .Int32(8, 3)
                                  .Int32(9, -4)
                                  .Bool(10, true)
                                  .Int32(11, 1)  // unpacked: one tag per element
                                  .Int32(11, -2)
                                  .Int32(12, -3)
                                  .UInt32(13, 4000000000u)
                                  .Float(14, 1.5f)
                                  .Int32(15, -32)
                                  .Int32(16, -8)),
      Case<SceneSetupReply>("SceneSetupReply",
                            [](SceneSetupReply& m) {
                              // The signs alternate and the magnitudes differ, so two swapped
                              // edges change the bytes. Four equal values would hide the swap.
                              m.set_top(1);
                              m.set_left(-2);
                              m.set_bottom(3);
                              m.set_right(-4);
                              m.set_flag(true);
                              m.set_pixel_format(-1);
                              m.set_buffer_mode(-2);
                              m.set_status(4000000000u);
                            },
                            Wire()
                                .Int32(1, 1)
                                .Int32(2, -2)
                                .Int32(3, 3)
                                .Int32(4, -4)
                                .Bool(5, true)
                                .Int32(6, -1)
                                .Int32(7, -2)
                                .UInt32(8, 4000000000u)),
      Case<SceneBufferCreated>("SceneBufferCreated",
                               [](SceneBufferCreated& m) {
                                 m.set_size(-12);
                                 m.set_window_id(kId);
                               },
                               Wire().Int32(1, -12).UInt32(2, kId)),
      Case<SceneWindowCreated>("SceneWindowCreated",
                               [](SceneWindowCreated& m) {
                                 m.set_top(-1);
                                 m.set_left(2);
                                 m.set_bottom(-3);
                                 m.set_right(4);
                                 m.set_window_id(kId);
                               },
                               Wire().Int32(1, -1).Int32(2, 2).Int32(3, -3).Int32(4, 4).UInt32(
                                   5, kId)),
      Case<SceneWindowDestroyed>("SceneWindowDestroyed",
                                 [](SceneWindowDestroyed& m) {
                                   m.set_status(-1);
                                   m.set_window_id(kId);
                                 },
                                 Wire().Int32(1, -1).UInt32(2, kId)),
      Case<SceneWindowUpdated>("SceneWindowUpdated",
                               [](SceneWindowUpdated& m) {
                                 m.set_top(1);
                                 m.set_left(-2);
                                 m.set_bottom(3);
                                 m.set_right(-4);
                                 m.set_window_id(kId);
                               },
                               Wire().Int32(1, 1).Int32(2, -2).Int32(3, 3).Int32(4, -4).UInt32(
                                   5, kId)),
      Case<TargetBufferUpdated>(
          "TargetBufferUpdated",
          [](TargetBufferUpdated& m) {
            m.set_status(-1);
            m.set_window_id(kId);
            // The message owns the rectangle and r only points into it, so r must not be deleted
            // or used after the message is gone.
            RectType* r = m.add_dirty_rects();
            // A top of 0 that was set is still written, as 08 00. The expected rectangle below
            // therefore lists field 1 with 0 instead of leaving it out.
            r->set_top(0);
            r->set_left(-1);
            r->set_bottom(2);
            r->set_right(3);
            // The second rectangle sets one edge only and travels as the two bytes 20 09. It shows
            // that unset edges are left out and that the rectangles keep the order in which they
            // were added.
            m.add_dirty_rects()->set_right(9);
          },
          Wire()
              .Int32(1, -1)
              .UInt32(2, kId)
              .Message(3, Wire().Int32(1, 0).Int32(2, -1).Int32(3, 2).Int32(4, 3))
              .Message(3, Wire().Int32(4, 9))),
      Case<TargetInputEvent>("TargetInputEvent",
                             [](TargetInputEvent& m) {
                               // type and code are plain int32 fields, so negative values are
                               // legal on the wire. A wheel event needs that, as its code is a
                               // vertical delta that can go either way.
                               m.set_type(-6);
                               m.set_extra(-7);
                               m.set_code(-120);
                               m.set_x(-1);
                               m.set_y(2);
                               m.set_window_id(kId);
                               m.set_modifiers(4000000000u);
                               m.set_character(3000000001u);
                             },
                             Wire()
                                 .Int32(1, -6)
                                 .Int32(2, -7)
                                 .Int32(3, -120)
                                 .Int32(4, -1)
                                 .Int32(5, 2)
                                 .UInt32(6, kId)
                                 .UInt32(7, 4000000000u)
                                 .UInt32(8, 3000000001u)),
      Case<CursorChanged>("CursorChanged",
                          [](CursorChanged& m) {
                            m.set_cursor(-3);
                            m.set_window_id(kId);
                          },
                          Wire().Int32(1, -3).UInt32(2, kId)),
      Case<TargetScreenInfoChanged>("TargetScreenInfoChanged",
                                    [](TargetScreenInfoChanged& m) {
                                      m.set_device_scale_factor(2.25f);
                                      m.set_depth(-24);
                                      m.set_depth_per_component(-8);
                                    },
                                    Wire().Float(1, 2.25f).Int32(2, -24).Int32(3, -8)),
      Case<Quit>("Quit", [](Quit&) {}, Wire()),
      Case<TargetCoordinateSystem>("TargetCoordinateSystem",
                                   [](TargetCoordinateSystem& m) {
                                     m.set_top(-1);
                                     m.set_left(2);
                                     m.set_bottom(-3);
                                     m.set_right(4);
                                   },
                                   Wire().Int32(1, -1).Int32(2, 2).Int32(3, -3).Int32(4, 4)),
      Case<Focus>("Focus",
                  [](Focus& m) {
                    // False is the value that has to be on the wire here: a Focus without the
                    // field reads as focused, so dropping it would turn a loss of focus into a
                    // gain.
                    m.set_focused(false);
                    m.set_window_id(kId);
                  },
                  Wire().Bool(1, false).UInt32(2, kId)),
      Case<RectType>("RectType",
                     [](RectType& m) {
                       // RectType has no message id and only travels inside TargetBufferUpdated.
                       // Its own row checks all four edges, two of them negative, without the
                       // enclosing length prefix.
                       m.set_top(-1);
                       m.set_left(2);
                       m.set_bottom(-3);
                       m.set_right(4);
                     },
                     Wire().Int32(1, -1).Int32(2, 2).Int32(3, -3).Int32(4, 4)),
  };
}

// A failure names its message, because ExpectWireCases puts the row's name into the trace. The
// remaining rows still run.
TEST(SceneSchemaTest, EveryMessageWritesAndReadsItsFieldTable) {
  ExpectWireCases(SceneCases());
}

TEST(SceneSchemaTest, ByteVectors) {
  // step -1 takes ten bytes; window_id 4294967295 takes five.
  Connected connected;
  connected.set_step(-1);
  EXPECT_EQ(Hex(connected.SerializeAsString()), "08 FF FF FF FF FF FF FF FF FF 01");
  SceneBufferCreated created;
  // All 32 bits are set: four bytes carry seven bits each, 28 in total, and the fifth carries the
  // last four as 0F.
  created.set_window_id(4294967295u);
  EXPECT_EQ(Hex(created.SerializeAsString()), "10 FF FF FF FF 0F");

  // A refused set-up still carries every field, at 0 or false, and the status.
  SceneSetupReply refused;
  // Setting a field to 0 is not the same as leaving it alone: each call marks its field present
  // and adds two bytes. Without these calls the payload would hold nothing but the status.
  refused.set_top(0);
  refused.set_left(0);
  refused.set_bottom(0);
  refused.set_right(0);
  refused.set_flag(false);
  refused.set_pixel_format(0);
  refused.set_buffer_mode(0);
  // 400 does not fit into seven bits. The low seven are 0x10, sent as 90 with the continuation
  // bit, and 400 >> 7 gives the 03 that follows. The tag 40 is field 8.
  refused.set_status(static_cast<uint32_t>(SceneSetupStatus::SourceNameMismatch));
  EXPECT_EQ(Hex(refused.SerializeAsString()), "08 00 10 00 18 00 20 00 28 00 30 00 38 00 40 90 03");
}

TEST(SceneSchemaTest, FocusDefaultsToFocused) {
  Focus focus;
  // The payload holds only field 2, the window id 5. The focused flag is thus absent, and its
  // accessor returns the schema default, which is true and not the usual false.
  ASSERT_TRUE(focus.ParseFromString(FromHex("10 05")));
  EXPECT_FALSE(focus.has_focused());
  EXPECT_TRUE(focus.focused());
  EXPECT_EQ(focus.window_id(), 5u);

  // The flag is set to false first so that the check proves something: Clear has to bring back the
  // default true, not merely zero the field.
  focus.set_focused(false);
  focus.Clear();
  EXPECT_TRUE(focus.focused());
}

TEST(SceneSchemaTest, EmptyPayloadsParseWithEveryFieldAbsent) {
  TargetBufferUpdated update;
  // No bytes at all is a valid message, as no field is required. A caller can therefore pass a
  // null pointer with length 0 for a frame without payload.
  ASSERT_TRUE(update.ParseFromArray(nullptr, 0));
  EXPECT_FALSE(update.has_status());
  EXPECT_FALSE(update.has_window_id());
  EXPECT_EQ(update.dirty_rects_size(), 0);

  // A paint that ended without rectangles is a valid update.
  update.set_status(1);
  update.set_window_id(7);
  TargetBufferUpdated back;
  // A repeated field has no presence of its own. An empty list writes nothing, so the reader
  // cannot tell "no rectangles" from "list not sent".
  ASSERT_TRUE(back.ParseFromString(update.SerializeAsString()));
  EXPECT_EQ(back.window_id(), 7u);
  EXPECT_EQ(back.dirty_rects_size(), 0);
}

// Both tags belong to field 11: 11 << 3 is 0x58 for a single varint, and with wire type 2 it
// becomes 0x5A for a packed run with a length byte. A reader has to accept either and append in
// the order of arrival.
TEST(SceneSchemaTest, PixelFormatsReadPackedUnpackedAndMixedInArrivalOrder) {
  const char* payloads[] = {
      "58 01 58 02 58 03",  // unpacked
      "5A 03 01 02 03",     // packed
      "58 01 5A 02 02 03",  // one unpacked, then a packed run
  };
  for (const char* hex : payloads) {
    SCOPED_TRACE(hex);
    SceneSetupRequest request;
    ASSERT_TRUE(request.ParseFromString(FromHex(hex)));
    // The size is asserted, not just expected, because the indexed reads below are only valid when
    // three elements are there.
    ASSERT_EQ(request.pixel_formats_size(), 3);
    EXPECT_EQ(request.pixel_formats(0), 1);
    EXPECT_EQ(request.pixel_formats(1), 2);
    EXPECT_EQ(request.pixel_formats(2), 3);
    // Whatever arrived, the writer emits the unpacked form.
    EXPECT_EQ(Hex(request.SerializeAsString()), "58 01 58 02 58 03");
  }
}

TEST(SceneSchemaTest, HandshakeEchoKeepsExtraAndUnknownFields) {
  // Field 99 (unknown) arrives first, then extra, then step. The answer carries step first,
  // then extra, then the unknown field unchanged; only step differs.
  Connected hello;
  // 98 06 is the tag of field 99 as a varint: 99 << 3 is 792, whose low seven bits give 98 and
  // whose rest is 6. Its value is 2A, or 42.
  ASSERT_TRUE(hello.ParseFromString(FromHex("98 06 2A 12 01 78 08 01")));
  EXPECT_EQ(hello.step(), static_cast<int32_t>(ConnectedStep::Hello));
  EXPECT_EQ(hello.extra(), "x");
  // Changing the received message in place is what keeps the rest. An answer built from a fresh
  // Connected would lose the unknown field and would need extra copied over.
  hello.set_step(static_cast<int32_t>(ConnectedStep::Welcome));
  EXPECT_EQ(Hex(hello.SerializeAsString()), "08 02 12 01 78 98 06 2A");
}

TEST(SceneSchemaTest, ValuesOutsideTheValueSetsAreCarried) {
  // No field is an enumeration: an input type 9 or a cursor 42 reads as it came.
  TargetInputEvent event;
  // 08 09 is field 1 with 9, and 30 03 is field 6 with window id 3. Were type an enumeration, 9
  // would be set aside as unknown and has_type() would be false.
  ASSERT_TRUE(event.ParseFromString(FromHex("08 09 30 03")));
  EXPECT_TRUE(event.has_type());
  EXPECT_EQ(event.type(), 9);
  EXPECT_EQ(event.window_id(), 3u);
  CursorChanged cursor;
  ASSERT_TRUE(cursor.ParseFromString(FromHex("08 2A")));
  EXPECT_EQ(cursor.cursor(), 42);
}

TEST(SceneSchemaTest, MalformedPayloadsFailToParse) {
  const char* payloads[] = {
      "08 80",           // varint cut short
      "0A 05 61",        // string longer than the payload
      "75 00 00",        // float field 14 cut short
      "98",              // tag cut short
      "5A 03 01 02",     // packed run longer than the payload
  };
  // Only the return value is checked. A failed parse may leave the fields read up to that point in
  // the message, so its contents must not be used.
  for (const char* hex : payloads) {
    SCOPED_TRACE(hex);
    SceneSetupRequest request;
    // The bytes are kept in a named string because the parser gets only a pointer and a length,
    // and the storage has to outlive that call.
    const std::string bytes = FromHex(hex);
    EXPECT_FALSE(request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
}

}  // namespace
}  // namespace kova::scene
