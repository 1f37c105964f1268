/*
 * Pins the byte format of the browser messages against hand-written expectations. A table of cases
 * pairs a setter for each message with the fields it should produce, and one test hands the whole
 * table to the shared wire checker. The remaining tests use literal hex payloads to fix what the
 * table can't show: enumeration values outside their set, defaults of absent fields, unknown
 * fields kept on rewriting, and optional fields left out. Expected bytes list known fields in
 * ascending number, followed by whatever the parser set aside.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/browser/browser.pb.h"
#include "proto/browser/browser_protocol.h"
#include "proto/wire_test_util.h"

namespace kova::scene::browser {
namespace {

using wire_test::Case;
using wire_test::ExpectWireCases;
using wire_test::FromHex;
using wire_test::Hex;
using wire_test::Wire;
using wire_test::WireCase;

// The pitch is above 2147483647, the largest int32, so treating the field as signed would show.
void SetBuffer(BufferDimensions* buffer) {
  buffer->set_width(1920);
  buffer->set_height(1080);
  buffer->set_pitch(4000000000u);
}
// The bytes SetBuffer should produce; change the two together. CreateWindow nests them at field 5
// and MoveWindow at field 6.
const Wire kBuffer = Wire().UInt32(5, 1920).UInt32(6, 1080).UInt32(7, 4000000000u);

// Every message with every field set, each field at a value its default cannot hide: negative
// int32 (ten-byte varints), uint32 above 2^31, `flag` false, enumerations at a non-first value.
std::vector<WireCase> BrowserCases() {
  // Most values carry their field number, so two swapped fields of one type show up: "log2" and
  // 3000000004u belong to fields 2 and 4, 6.25 to field 6, and a negative int32 is one further
  // from zero than its number, as -3 for field 2. Booleans can't do this and rely on the expected
  // bytes alone.
  return {
      Case<AddSSLCertificate>(
          "AddSSLCertificate", [](auto& m) { m.set_subject_pattern("sub1"); },
          Wire().Bytes(1, "sub1")),
      Case<AddSSLIssuer>(
          "AddSSLIssuer", [](auto& m) { m.set_issuer_name("iss1"); }, Wire().Bytes(1, "iss1")),
      Case<Initialize>(
          "Initialize",
          [](auto& m) {
            m.set_cache_path("cac1");
            m.set_log_file("log2");
            m.set_locale("loc3");
            m.set_log_level(3000000004u);
            // In this message an absent flag reads false as well, so only the written bytes 28 00
            // show that it was set.
            m.set_flag(false);
            // Field 7, since the schema has no field 6; the expected bytes skip that number too.
            m.set_allow_all_certificates(true);
            m.set_allow_all_urls(true);
            m.set_smooth_scrolling(true);
            m.set_extra_text("ext10");
            m.set_cookie_storage_path("coo11");
            m.set_extra_value(3000000012u);
            m.set_background_color(3000000013u);
            m.set_user_agent_product("use14");
            m.set_system_flash(true);
          },
          Wire()
              .Bytes(1, "cac1")
              .Bytes(2, "log2")
              .Bytes(3, "loc3")
              .UInt32(4, 3000000004u)
              .Bool(5, false)
              .Bool(7, true)
              .Bool(8, true)
              .Bool(9, true)
              .Bytes(10, "ext10")
              .Bytes(11, "coo11")
              .UInt32(12, 3000000012u)
              .UInt32(13, 3000000013u)
              .Bytes(14, "use14")
              .Bool(15, true)),
      Case<Navigate>(
          "Navigate",
          [](auto& m) {
            // Reload is 4 on the wire, the highest value the probes further down accept for this
            // field; 5 is already outside the set.
            m.set_action(Reload);
            m.set_url("url2");
            m.set_window_id(3000000003u);
          },
          Wire().Varint(1, 4).Bytes(2, "url2").UInt32(3, 3000000003u)),
      Case<GetZoom>(
          "GetZoom",
          [](auto& m) {
            // A double takes eight fixed bytes, and 1.25 has an exact binary form, so the
            // comparison involves no rounding.
            m.set_zoom_level(1.25);
            m.set_window_id(3000000002u);
          },
          Wire().Double(1, 1.25).UInt32(2, 3000000002u)),
      Case<SetZoom>(
          "SetZoom",
          [](auto& m) {
            m.set_zoom_level(1.25);
            m.set_window_id(3000000002u);
          },
          Wire().Double(1, 1.25).UInt32(2, 3000000002u)),
      Case<ClearCookies>(
          "ClearCookies",
          [](auto& m) {
            m.set_delete_session_cookies(true);
            m.set_window_id(3000000002u);
          },
          Wire().Bool(1, true).UInt32(2, 3000000002u)),
      Case<NavigationStateChanged>(
          "NavigationStateChanged",
          [](auto& m) {
            m.set_is_loading(true);
            m.set_can_go_back(true);
            m.set_can_go_forward(true);
            m.set_window_id(3000000004u);
          },
          Wire().Bool(1, true).Bool(2, true).Bool(3, true).UInt32(4, 3000000004u)),
      Case<LoadingStatus>(
          "LoadingStatus",
          [](auto& m) {
            m.set_status(Failed);
            // A negative int32 is widened to 64 bits before encoding, so -3 becomes FD, eight
            // times FF, then 01: ten bytes after the tag.
            m.set_http_status_code(-3);
            m.set_error_code(-4);
            m.set_url("url4");
            m.set_window_id(3000000005u);
          },
          Wire().Varint(1, 2).Int32(2, -3).Int32(3, -4).Bytes(4, "url4").UInt32(5, 3000000005u)),
      Case<AddressChange>(
          "AddressChange",
          [](auto& m) {
            m.set_url("url1");
            m.set_window_id(3000000002u);
          },
          Wire().Bytes(1, "url1").UInt32(2, 3000000002u)),
      Case<TitleChange>(
          "TitleChange",
          [](auto& m) {
            m.set_title("tit1");
            m.set_window_id(3000000002u);
          },
          Wire().Bytes(1, "tit1").UInt32(2, 3000000002u)),
      Case<ReceivedMessage>(
          "ReceivedMessage",
          [](auto& m) {
            m.set_kind(Console);
            m.set_text("tex2");
            m.set_window_id(3000000003u);
          },
          Wire().Varint(1, 1).Bytes(2, "tex2").UInt32(3, 3000000003u)),
      Case<ExternalLink>(
          "ExternalLink",
          [](auto& m) {
            // Far above both ExternalLinkKind codes, which a plain uint32 field must carry
            // unchanged.
            m.set_kind(3000000001u);
            m.set_url("url2");
            m.set_window_id(3000000003u);
          },
          Wire().UInt32(1, 3000000001u).Bytes(2, "url2").UInt32(3, 3000000003u)),
      Case<ClearCache>(
          "ClearCache", [](auto& m) { m.set_window_id(3000000001u); },
          Wire().UInt32(1, 3000000001u)),
      Case<AddWhitelistEntry>(
          "AddWhitelistEntry",
          [](auto& m) {
            m.set_pattern("pat1");
            m.set_is_regex(true);
            m.set_permissions(3000000003u);
          },
          Wire().Bytes(1, "pat1").Bool(2, true).UInt32(3, 3000000003u)),
      Case<RegisterJavaScriptFunction>(
          "RegisterJavaScriptFunction",
          [](auto& m) {
            m.set_name("nam1");
            // An absent flag reads true here, so false has to be written out, as 10 00, for the
            // reader to see it.
            m.set_flag(false);
            m.set_object_name("obj3");
            m.set_window_id(3000000004u);
          },
          Wire().Bytes(1, "nam1").Bool(2, false).Bytes(3, "obj3").UInt32(4, 3000000004u)),
      Case<CallJavaScriptFunction>(
          "CallJavaScriptFunction",
          [](auto& m) {
            // The callback id is field 1 here and in JavaScriptFunctionResult, whereas the window
            // id sits at field 4 here and at field 3 there.
            m.set_callback_id(3000000001u);
            m.set_name("nam2");
            m.set_argument("arg3");
            m.set_window_id(3000000004u);
          },
          Wire().UInt32(1, 3000000001u).Bytes(2, "nam2").Bytes(3, "arg3").UInt32(4, 3000000004u)),
      Case<JavaScriptFunctionResult>(
          "JavaScriptFunctionResult",
          [](auto& m) {
            m.set_callback_id(3000000001u);
            m.set_result("res2");
            m.set_window_id(3000000003u);
            // Set after window_id, yet numbered after it as well; the output follows field
            // numbers, not the order of the setter calls.
            m.set_is_json(true);
          },
          Wire().UInt32(1, 3000000001u).Bytes(2, "res2").UInt32(3, 3000000003u).Bool(4, true)),
      Case<RegisterJavaScriptData>(
          "RegisterJavaScriptData",
          [](auto& m) {
            m.set_name("nam1");
            m.set_value("val2");
            // The same true-when-absent flag as in RegisterJavaScriptFunction, but at field 3,
            // because the value takes field 2.
            m.set_flag(false);
            m.set_object_name("obj4");
            m.set_window_id(3000000005u);
          },
          Wire().Bytes(1, "nam1").Bytes(2, "val2").Bool(3, false).Bytes(4, "obj4").UInt32(
              5, 3000000005u)),
      Case<BufferDimensions>(
          "BufferDimensions",
          [](auto& m) {
            // Numbering starts at 5 in this message. It has no message id, yet gets a case of its
            // own besides being nested in two others.
            m.set_width(3000000005u);
            m.set_height(3000000006u);
            m.set_pitch(3000000007u);
          },
          Wire().UInt32(5, 3000000005u).UInt32(6, 3000000006u).UInt32(7, 3000000007u)),
      Case<CreateWindow>(
          "CreateWindow",
          [](auto& m) {
            // The rectangle runs top, left, bottom, right in fields 1 to 4. Negative values check
            // that the edges are signed.
            m.set_top(-2);
            m.set_left(-3);
            m.set_bottom(-4);
            m.set_right(-5);
            // A nested message is written as tag, length and content. The three fields take 3 + 3
            // + 6 = 12 bytes, so this one begins 2A 0C.
            SetBuffer(m.mutable_buffer());
            m.set_transparent(true);
            m.set_report_scroll(true);
            m.set_local_storage(true);
            m.set_auxiliary_height(3000000009u);
            m.set_extra("ext10");
            m.set_auxiliary_url("aux11");
          },
          Wire()
              .Int32(1, -2)
              .Int32(2, -3)
              .Int32(3, -4)
              .Int32(4, -5)
              .Message(5, kBuffer)
              .Bool(6, true)
              .Bool(7, true)
              .Bool(8, true)
              .UInt32(9, 3000000009u)
              .Bytes(10, "ext10")
              .Bytes(11, "aux11")),
      Case<DestroyWindow>(
          "DestroyWindow", [](auto& m) { m.set_window_id(3000000001u); },
          Wire().UInt32(1, 3000000001u)),
      Case<GetCookie>(
          "GetCookie",
          [](auto& m) {
            m.set_name("nam1");
            m.set_url("url2");
            m.set_secure_only(true);
            // The same message serves as request and answer, so the value is filled in here
            // although a request has no need of it.
            m.set_value("val4");
          },
          Wire().Bytes(1, "nam1").Bytes(2, "url2").Bool(3, true).Bytes(4, "val4")),
      Case<SetCookie>(
          "SetCookie",
          [](auto& m) {
            m.set_url("url1");
            m.set_name("nam2");
            m.set_value("val3");
            m.set_domain("dom4");
            m.set_path("pat5");
            m.set_expires(6.25);
            m.set_http_only(true);
            m.set_secure(true);
          },
          Wire()
              .Bytes(1, "url1")
              .Bytes(2, "nam2")
              .Bytes(3, "val3")
              .Bytes(4, "dom4")
              .Bytes(5, "pat5")
              .Double(6, 6.25)
              .Bool(7, true)
              .Bool(8, true)),
      Case<MoveWindow>(
          "MoveWindow",
          [](auto& m) {
            // The window id comes first here, which moves the rectangle to fields 2 to 5 and the
            // buffer to field 6, one further than in CreateWindow.
            m.set_window_id(3000000001u);
            m.set_top(-3);
            m.set_left(-4);
            m.set_bottom(-5);
            m.set_right(-6);
            SetBuffer(m.mutable_buffer());
          },
          Wire()
              .UInt32(1, 3000000001u)
              .Int32(2, -3)
              .Int32(3, -4)
              .Int32(4, -5)
              .Int32(5, -6)
              .Message(6, kBuffer)),
      Case<AddHeader>(
          "AddHeader",
          [](auto& m) {
            m.set_name("nam1");
            m.set_value("val2");
            m.set_window_id(3000000003u);
          },
          Wire().Bytes(1, "nam1").Bytes(2, "val2").UInt32(3, 3000000003u)),
      Case<RemoveHeader>(
          "RemoveHeader",
          [](auto& m) {
            m.set_name("nam1");
            m.set_window_id(3000000002u);
          },
          Wire().Bytes(1, "nam1").UInt32(2, 3000000002u)),
      Case<SetScrollPosition>(
          "SetScrollPosition",
          [](auto& m) {
            m.set_scroll_top(-2);
            m.set_scroll_left(-3);
            m.set_window_id(3000000003u);
          },
          Wire().Int32(1, -2).Int32(2, -3).UInt32(3, 3000000003u)),
      Case<ScrollPositionChange>(
          "ScrollPositionChange",
          [](auto& m) {
            m.set_window_id(3000000001u);
            // Unsigned, unlike the signed offsets of SetScrollPosition, so the value is above the
            // int32 range instead of below zero.
            m.set_scroll_x(3000000002u);
            m.set_scroll_y(3000000003u);
          },
          Wire().UInt32(1, 3000000001u).UInt32(2, 3000000002u).UInt32(3, 3000000003u)),
      Case<PageSizeChange>(
          "PageSizeChange",
          [](auto& m) {
            m.set_window_id(3000000001u);
            // Width and height are signed in this message but unsigned in BufferDimensions.
            m.set_width(-3);
            m.set_height(-4);
          },
          Wire().UInt32(1, 3000000001u).Int32(2, -3).Int32(3, -4)),
      Case<SetAudioMuted>(
          "SetAudioMuted",
          [](auto& m) {
            m.set_window_id(3000000001u);
            m.set_muted(true);
          },
          Wire().UInt32(1, 3000000001u).Bool(2, true)),
      Case<SetAudioVolume>(
          "SetAudioVolume",
          [](auto& m) {
            m.set_window_id(3000000001u);
            m.set_volume(2.25);
          },
          Wire().UInt32(1, 3000000001u).Double(2, 2.25)),
      Case<AudioStateChange>(
          "AudioStateChange",
          [](auto& m) {
            m.set_window_id(3000000001u);
            m.set_audible(true);
          },
          Wire().UInt32(1, 3000000001u).Bool(2, true)),
  };
}

TEST(BrowserSchemaTest, EveryMessageWritesAndReadsItsFieldTable) {
  const std::vector<WireCase> cases = BrowserCases();
  // The 32 message ids, 101 to 132, plus BufferDimensions, which has none. A message added to the
  // schema needs a case above and a new count here.
  EXPECT_EQ(cases.size(), 33u);
  ExpectWireCases(cases);
}

TEST(BrowserSchemaTest, ByteVectors) {
  CreateWindow create;
  create.set_top(-1);
  // 08 is field 1 as a varint. -1 widened to 64 bits is all ones: nine bytes of seven bits cover
  // 63 of them, and the final 01 holds the last.
  EXPECT_EQ(Hex(create.SerializeAsString()), "08 FF FF FF FF FF FF FF FF FF 01");
  CreateWindow back;
  ASSERT_TRUE(back.ParseFromString(create.SerializeAsString()));
  EXPECT_EQ(back.top(), -1);

  ClearCache clear;
  clear.set_window_id(5);
  EXPECT_EQ(Hex(clear.SerializeAsString()), "08 05");

  GetZoom zoom;
  zoom.set_zoom_level(1.0);
  zoom.set_window_id(2);
  // 09 is field 1 with eight fixed bytes. 1.0 is 3FF0000000000000 in IEEE 754, stored low byte
  // first, so F0 3F comes last; 10 02 is field 2 with value 2.
  EXPECT_EQ(Hex(zoom.SerializeAsString()), "09 00 00 00 00 00 00 F0 3F 10 02");
}

// Parses a payload and reports one enumerated field: present, value, and the bytes written back.
using EnumReader =
    std::function<bool(const std::string&, bool* has, int* value, std::string* rewritten)>;
// The message and enumeration types are deduced from the two member pointers and hidden behind
// EnumReader, which lets a single probe table mix three message types.
template <class M, class E>
EnumReader ReadEnum(bool (M::*has)() const, E (M::*get)() const) {
  return [has, get](const std::string& bytes, bool* present, int* value, std::string* rewritten) {
    M message;
    // The outputs stay untouched when parsing fails, so the caller has to check the result before
    // reading them.
    if (!message.ParseFromString(bytes)) return false;
    *present = (message.*has)();
    *value = (message.*get)();
    *rewritten = message.SerializeAsString();
    return true;
  };
}

// The three enumerations are closed: a value outside the set is set aside, the field reads as
// absent with the set's first value, and the value is written out again after the known fields.
TEST(BrowserSchemaTest, EnumerationValuesOutsideTheSetReadAsAbsent) {
  // One payload with the presence, value and rewritten bytes expected from it.
  struct Probe {
    const char* payload;
    EnumReader read;
    bool has;
    int value;
    const char* rewritten;
  };
  const EnumReader navigate = ReadEnum(&Navigate::has_action, &Navigate::action);
  const EnumReader loading = ReadEnum(&LoadingStatus::has_status, &LoadingStatus::status);
  const EnumReader received = ReadEnum(&ReceivedMessage::has_kind, &ReceivedMessage::kind);
  // In the first row 08 05 is action 5, outside the set, and 18 01 is window id 1. The action
  // reads as absent, and the rewrite puts the window id first with 08 05 behind it. The second row
  // holds the valid value 4 and comes back in its original order. A lone unknown value, as in the
  // third row, returns byte for byte.
  const Probe probes[] = {
      {"08 05 18 01", navigate, false, Load, "18 01 08 05"},
      {"08 04 18 01", navigate, true, Reload, "08 04 18 01"},
      {"08 FF FF FF FF FF FF FF FF FF 01", navigate, false, Load,
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"08 07 28 02", loading, false, Started, "28 02 08 07"},
      {"08 02 28 02", loading, true, Failed, "08 02 28 02"},
      {"08 02 18 03", received, false, Status, "18 03 08 02"},
      {"08 01 18 03", received, true, Console, "08 01 18 03"},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.payload);
    // Starts at the opposite of the expected answer, and value at -1, so a reader that fails to
    // fill them in can't pass by luck.
    bool has = !p.has;
    int value = -1;
    std::string rewritten;
    ASSERT_TRUE(p.read(FromHex(p.payload), &has, &value, &rewritten));
    EXPECT_EQ(has, p.has);
    EXPECT_EQ(value, p.value);
    EXPECT_EQ(Hex(rewritten), p.rewritten);
  }

  // The external-link kind is a plain number: any value is kept.
  ExternalLink link;
  ASSERT_TRUE(link.ParseFromString(FromHex("08 07")));
  EXPECT_TRUE(link.has_kind());
  EXPECT_EQ(link.kind(), 7u);
}

TEST(BrowserSchemaTest, FlagsDefaultToTrueAndEverythingElseToZero) {
  RegisterJavaScriptFunction function;
  // 0A 01 66 is the name "f" and 20 09 is window id 9; field 2, the flag, is missing.
  ASSERT_TRUE(function.ParseFromString(FromHex("0A 01 66 20 09")));
  EXPECT_FALSE(function.has_flag());
  EXPECT_TRUE(function.flag());
  EXPECT_EQ(function.window_id(), 9u);
  function.set_flag(false);
  // Clear has to bring back the declared default of true, not a zeroed field.
  function.Clear();
  EXPECT_TRUE(function.flag());

  RegisterJavaScriptData data;
  // Zero bytes form a valid message with no field present, so no buffer is needed behind the
  // pointer.
  ASSERT_TRUE(data.ParseFromArray(nullptr, 0));
  EXPECT_FALSE(data.has_flag());
  EXPECT_TRUE(data.flag());
  data.set_flag(false);
  data.Clear();
  EXPECT_TRUE(data.flag());

  // An absent sub-message reads as all zero.
  CreateWindow create;
  ASSERT_TRUE(create.ParseFromArray(nullptr, 0));
  EXPECT_FALSE(create.has_buffer());
  // Reading an absent sub-message yields a shared default instance and does not create one in the
  // parent.
  EXPECT_EQ(create.buffer().width(), 0u);
  EXPECT_EQ(create.buffer().height(), 0u);
  EXPECT_EQ(create.buffer().pitch(), 0u);
}

TEST(BrowserSchemaTest, FieldsOutsideTheSchemaAreSkippedAndKept) {
  // Initialize has no field 6: it is set aside, and the fields around it are read.
  Initialize init;
  // 20 03 is field 4 with value 3, 30 01 is the unknown field 6, and 38 01 is field 7 set to true.
  ASSERT_TRUE(init.ParseFromString(FromHex("20 03 30 01 38 01")));
  EXPECT_EQ(init.log_level(), 3u);
  EXPECT_TRUE(init.allow_all_certificates());
  // Shows that the value of field 6 did not land in its neighbour, field 5.
  EXPECT_FALSE(init.flag());
  // Field 6 moves behind field 7 because set-aside fields are written after the known ones.
  EXPECT_EQ(Hex(init.SerializeAsString()), "20 03 38 01 30 01");

  // BufferDimensions starts at field 5: fields 1 to 4 do not fill width, height or pitch.
  BufferDimensions buffer;
  // The tags 08, 10, 18 and 20 are fields 1 to 4, while 28, 30 and 38 are fields 5 to 7 with the
  // values 10, 11 and 12.
  ASSERT_TRUE(buffer.ParseFromString(FromHex("08 01 10 02 18 03 20 04 28 0A 30 0B 38 0C")));
  EXPECT_EQ(buffer.width(), 10u);
  EXPECT_EQ(buffer.height(), 11u);
  EXPECT_EQ(buffer.pitch(), 12u);
  EXPECT_EQ(Hex(buffer.SerializeAsString()), "28 0A 30 0B 38 0C 08 01 10 02 18 03 20 04");

  // A wire type the schema does not use for a known number is set aside too.
  ClearCache clear;
  // 0D is field 1 with the four-byte fixed wire type, so the parser must step over 01 02 03 04
  // before it reaches 08 05, the same field as a varint.
  ASSERT_TRUE(clear.ParseFromString(FromHex("0D 01 02 03 04 08 05")));
  EXPECT_EQ(clear.window_id(), 5u);
}

// A writer emits exactly the fields that were set, also at their defaults.
TEST(BrowserSchemaTest, LoadingStatusCarriesTheFieldsOfItsState) {
  // The two booleans choose which optional code is set, and expected lists the fields that should
  // result.
  struct Row {
    LoadingState state;
    bool http_status;
    bool error;
    Wire expected;
  };
  // Started has the value 0 and the URL is empty, yet both are written because they were set: the
  // first row is 08 00 22 00 28 03. The status code appears only for Finished and the error code
  // only for Failed.
  const Row rows[] = {
      {Started, false, false, Wire().Varint(1, 0).Bytes(4, "").UInt32(5, 3)},
      {Finished, true, false, Wire().Varint(1, 1).Int32(2, 200).Bytes(4, "").UInt32(5, 3)},
      {Failed, false, true, Wire().Varint(1, 2).Int32(3, -105).Bytes(4, "").UInt32(5, 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    LoadingStatus status;
    status.set_status(r.state);
    // The setter is skipped, not called with 0, since setting a zero would still put the field on
    // the wire.
    if (r.http_status) status.set_http_status_code(200);
    if (r.error) status.set_error_code(-105);
    status.set_url("");
    status.set_window_id(3);
    EXPECT_EQ(Hex(status.SerializeAsString()), Hex(r.expected.str()));
  }
}

TEST(BrowserSchemaTest, CallJavaScriptFunctionWithoutArgument) {
  CallJavaScriptFunction call;
  call.set_callback_id(7);
  call.set_name("f");
  call.set_window_id(4);
  // Field 3 was not set and leaves no trace: 20 04, the window id, follows directly after 12 01
  // 66, the name "f".
  EXPECT_EQ(Hex(call.SerializeAsString()), "08 07 12 01 66 20 04");
  call.set_argument("x");
  // Although set last, the argument appears as 1A 01 78 between the name and the window id, in
  // field-number order.
  EXPECT_EQ(Hex(call.SerializeAsString()), "08 07 12 01 66 1A 01 78 20 04");
}

}  // namespace
}  // namespace kova::scene::browser
