/*
 * Checks the way from wire bytes to records with tables of cases. A row holds a payload built with
 * Wire; Fill parses it and runs the matching Make function, and Tie turns the result and the
 * expected record into tuples that can be compared. Payloads are written by field number, so the
 * rows also pin which number feeds which member. Some carry fields that the record has no member
 * for, to show that these leave the result alone.
 */
#include "scene/browser/request_records.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "proto/browser/browser.pb.h"
#include "proto/browser/ime.pb.h"
#include "proto/wire_test_util.h"

namespace kova::scene::browser {
namespace {

using wire_test::Wire;

// Records have no equality of their own; these list every member for whole-record comparisons.
auto Tie(const InitializeInfo& i) {
  // The tuple holds references, so it is valid only while its record lives. The temporary from
  // Fill lasts until the comparison inside EXPECT_EQ is done, but a tuple kept in a variable would
  // outlast it. A new member must be listed here too, or a wrong copy of it goes unnoticed.
  return std::tie(i.cachePath, i.logFile, i.locale, i.logLevel, i.flag, i.allowAllCertificates,
                  i.allowAllUrls, i.smoothScrolling, i.extraText, i.cookieStoragePath, i.extraValue,
                  i.backgroundColor, i.userAgentProduct, i.systemFlash);
}
auto Tie(const CreateWindowInfo& i) {
  return std::tie(i.reportScroll, i.transparent, i.localStorage, i.auxiliaryHeight, i.extra,
                  i.auxiliaryUrl);
}
auto Tie(const NavigateInfo& i) { return std::tie(i.action, i.url); }
auto Tie(const SetCookieInfo& i) {
  return std::tie(i.url, i.name, i.value, i.domain, i.path, i.expires, i.httpOnly, i.secure);
}
auto Tie(const AddWhitelistEntryInfo& i) { return std::tie(i.pattern, i.isRegex, i.permissions); }
auto Tie(const RegisterJavaScriptDataInfo& i) {
  return std::tie(i.name, i.value, i.flag, i.objectName);
}
auto Tie(const IMESetCompositionInfo& i) {
  return std::tie(i.text, i.underlineStart, i.underlineEnd, i.selectionStart, i.selectionEnd,
                  i.underlineColor, i.underlineThick);
}
auto Tie(const IMEConfirmCompositionInfo& i) {
  return std::tie(i.text, i.rangeStart, i.rangeEnd, i.keepSelection);
}

// Parses a request payload into its message and fills the record the way the dispatch does.
template <class Message, class Info>
Info Fill(const Wire& payload, Info (*make)(const Message&)) {
  // Both template types are deduced from the function pointer. A failed parse is reported but does
  // not stop the row, so the record is still built and compared.
  Message message;
  EXPECT_TRUE(message.ParseFromString(payload.str()));
  return make(message);
}

// The rows of a table share one EXPECT_EQ, so the name, printed through SCOPED_TRACE, tells which
// row failed.
template <class Info>
struct Row {
  const char* name;
  Wire payload;
  Info expected;
};

TEST(RequestRecordsTest, InitializeTakesPresentFieldsOverItsDefaults) {
  InitializeInfo defaults;
  InitializeInfo logging_off;
  logging_off.logLevel = 0;
  InitializeInfo level3;
  level3.logLevel = 3;
  InitializeInfo product_only;
  product_only.userAgentProduct = "Product/1";
  // Positional, so the values must follow the member order of InitializeInfo. logLevel is 0
  // because a present 0 has to replace the default 1, and 4000000000 lies above 2147483647, the
  // largest signed 32-bit value.
  const InitializeInfo all{"/cache", "/log", "de-DE",    0,           true,        true,    true,
                           true,     "text", "/cookies", 4000000000u, 0xFF102030u, "Agent", true};
  const Row<InitializeInfo> rows[] = {
      {"no fields", Wire(), defaults},
      {"log_level 0", Wire().UInt32(4, 0), logging_off},
      {"log_level 3", Wire().UInt32(4, 3), level3},
      {"user_agent_product only", Wire().Bytes(14, "Product/1"), product_only},
      {"field 6 is not a member", Wire().Bool(6, true), defaults},
      {"every field",
       Wire()
           .Bytes(1, "/cache")
           .Bytes(2, "/log")
           .Bytes(3, "de-DE")
           .UInt32(4, 0)
           .Bool(5, true)
           .Bool(7, true)
           .Bool(8, true)
           .Bool(9, true)
           .Bytes(10, "text")
           .Bytes(11, "/cookies")
           .UInt32(12, 4000000000u)
           .UInt32(13, 0xFF102030u)
           .Bytes(14, "Agent")
           .Bool(15, true),
       all},
  };
  // Pins the default itself. The rows take their expected values from the same struct, so if its
  // default became 0, the "no fields" row would still pass.
  EXPECT_EQ(defaults.logLevel, 1u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeInitializeInfo)), Tie(r.expected));
  }
}

TEST(RequestRecordsTest, CreateWindowNavigateSetCookieAndWhitelistCopyEveryField) {
  // The single-flag rows tell field 6 (transparent) from field 7 (reportScroll): the full row sets
  // both to true and would pass with the two swapped. Fields 1 and 5 of the full row have no
  // member in the record.
  const Row<CreateWindowInfo> windows[] = {
      {"no fields", Wire(), {}},
      {"report_scroll only", Wire().Bool(7, true), {true, false, false, 0, "", ""}},
      {"every field",
       Wire()
           .Int32(1, -1)
           .Message(5, Wire().UInt32(5, 640))
           .Bool(6, true)
           .Bool(7, true)
           .Bool(8, true)
           .UInt32(9, 3000000000u)
           .Bytes(10, "extra")
           .Bytes(11, "https://bar.example/"),
       {true, true, true, 3000000000u, "extra", "https://bar.example/"}},
      {"transparent only", Wire().Bool(6, true), {false, true, false, 0, "", ""}},
  };
  for (const auto& r : windows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeCreateWindowInfo)), Tie(r.expected));
  }

  // Action 5 reads as 0, yet the url after it is still taken. Field 3 in the reload row has no
  // member.
  const Row<NavigateInfo> navigations[] = {
      {"no fields", Wire(), {}},
      {"reload",
       Wire().Varint(1, 4).Bytes(2, "https://a.example/").UInt32(3, 9),
       {4, "https://a.example/"}},
      {"action out of range reads as Load", Wire().Varint(1, 5).Bytes(2, "u"), {0, "u"}},
  };
  for (const auto& r : navigations) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeNavigateInfo)), Tie(r.expected));
  }

  // As with the window flags, the "secure only" row is the one that would catch httpOnly and
  // secure being swapped.
  const Row<SetCookieInfo> cookies[] = {
      {"no expires", Wire().Bytes(2, "n"), {"", "n", "", "", "", 0, false, false}},
      {"every field",
       Wire()
           .Bytes(1, "https://c.example/")
           .Bytes(2, "name")
           .Bytes(3, "value")
           .Bytes(4, ".c.example")
           .Bytes(5, "/p")
           .Double(6, 1.5e9)
           .Bool(7, true)
           .Bool(8, true),
       {"https://c.example/", "name", "value", ".c.example", "/p", 1.5e9, true, true}},
      {"secure only", Wire().Bool(8, true), {"", "", "", "", "", 0, false, true}},
  };
  for (const auto& r : cookies) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeSetCookieInfo)), Tie(r.expected));
  }

  // 511 has its nine lowest bits set, and the record must receive them all unchanged.
  const Row<AddWhitelistEntryInfo> entries[] = {
      {"no fields", Wire(), {}},
      {"every field",
       Wire().Bytes(1, "^https://").Bool(2, true).UInt32(3, 511),
       {"^https://", true, 511}},
  };
  for (const auto& r : entries) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeAddWhitelistEntryInfo)), Tie(r.expected));
  }
}

TEST(RequestRecordsTest, RegisterJavaScriptDataFlagIsTrueWhenAbsent) {
  // The first row spells out its expected record, since an empty initializer would give flag false
  // where the parsed message gives true.
  const Row<RegisterJavaScriptDataInfo> rows[] = {
      {"no fields", Wire(), {"", "", true, ""}},
      {"flag false", Wire().Bool(3, false), {"", "", false, ""}},
      {"every field",
       Wire().Bytes(1, "data").Bytes(2, "{\"a\":1}").Bool(3, true).Bytes(4, "app.x").UInt32(5, 3),
       {"data", "{\"a\":1}", true, "app.x"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeRegisterJavaScriptDataInfo)), Tie(r.expected));
  }
  // A record the host builds itself starts from false, like every plain record.
  EXPECT_FALSE(RegisterJavaScriptDataInfo{}.flag);
}

TEST(RequestRecordsTest, InputMethodRecordsCopyEveryField) {
  // The four offsets are 1, 2, 3 and 4, all different, so a swapped pair would fail. Field 8 has
  // no member.
  const Row<IMESetCompositionInfo> compositions[] = {
      {"no fields", Wire(), {}},
      {"every field",
       Wire()
           .Bytes(1, "kana")
           .UInt32(2, 1)
           .UInt32(3, 2)
           .UInt32(4, 3)
           .UInt32(5, 4)
           .UInt32(6, 0xFF000000u)
           .Bool(7, true)
           .UInt32(8, 6),
       {"kana", 1, 2, 3, 4, 0xFF000000u, true}},
  };
  for (const auto& r : compositions) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeIMESetCompositionInfo)), Tie(r.expected));
  }

  // The empty initializer works as the expected record here because the message's defaults match
  // those of the record.
  const Row<IMEConfirmCompositionInfo> confirmations[] = {
      {"no fields", Wire(), {}},
      {"every field",
       Wire().Bytes(1, "text").UInt32(2, 5).UInt32(3, 9).Bool(4, true).UInt32(5, 1),
       {"text", 5, 9, true}},
  };
  for (const auto& r : confirmations) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Tie(Fill(r.payload, &MakeIMEConfirmCompositionInfo)), Tie(r.expected));
  }
}

}  // namespace
}  // namespace kova::scene::browser
