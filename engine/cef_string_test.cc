/*
 * Tests string conversion with a table of UTF-8 and UTF-16 pairs and with round trips, then the
 * lifetime of reference-counted objects and the parsing and editing of command lines. The table's
 * rows run as separate parameterized tests, while the other tests build their own objects and
 * share no state.
 */
#include "engine/cef_string.h"

#include <gtest/gtest.h>

#include "engine/cef_base.h"
#include "engine/cef_command_line.h"

namespace {

// The texts are string objects rather than pointers so that a row can hold a NUL. The name becomes
// part of the test's name, so it must be unique and made of letters, digits and underscores.
struct Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

class Utf8ToUtf16Test : public testing::TestWithParam<Case> {};

TEST_P(Utf8ToUtf16Test, Converts) {
  EXPECT_EQ(CefString(GetParam().utf8).ToString16(), GetParam().utf16);
}

// The malformed rows pin down how many replacements appear. ED A0 80 gives three, because A0 is
// not allowed after ED and each byte then fails alone; E2 82 at the end gives one, because both
// bytes begin a valid sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    testing::Values(Case{"ascii", "abc", u"abc"}, Case{"two_byte", "\xC3\xA9", u"\u00E9"},
                    Case{"three_byte", "\xE2\x82\xAC", u"\u20AC"},
                    Case{"astral", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                    Case{"lone_continuation", "a\x80z", u"a\uFFFDz"},
                    Case{"overlong_slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Case{"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Case{"above_max", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Case{"truncated_at_end", "ab\xE2\x82", u"ab\uFFFD"},
                    Case{"truncated_mid", "\xE2\x82z", u"\uFFFDz"},
                    Case{"embedded_nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CefStringTest, RoundTripsValidTextAndReplacesLoneSurrogates) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(CefString(text).ToString(), text);
  // The unit after the lone surrogate must survive, so "y" is still expected.
  EXPECT_EQ(CefString(std::u16string(u"x\xD800y")).ToString(), "x\xEF\xBF\xBDy");
  EXPECT_EQ(CefString(std::u16string(u"\xDE00")).ToString(), "\xEF\xBF\xBD");
  EXPECT_EQ(CefString(L"\U0001F600").ToString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(CefString("\xF0\x9F\x98\x80").ToWString(), L"\U0001F600");
}

// Counts destructions in an int owned by the test, which must outlive the object.
struct Counted : public virtual CefBaseRefCounted {
  explicit Counted(int* deleted) : deleted_(deleted) {}
  ~Counted() override { ++*deleted_; }
  int* deleted_;
  IMPLEMENT_REFCOUNTING(Counted);
};

TEST(CefRefPtrTest, DeletesOnLastRelease) {
  int deleted = 0;
  {
    CefRefPtr<Counted> a = new Counted(&deleted);
    CefRefPtr<Counted> b = a;
    EXPECT_FALSE(a->HasOneRef());
    b = nullptr;
    EXPECT_TRUE(a->HasOneRef());
    // Moving hands over the reference: a becomes empty and the object lives on in c, whose end of
    // scope is the last release.
    CefRefPtr<Counted> c = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(deleted, 0);
  }
  // Exactly one also rules out a second deletion.
  EXPECT_EQ(deleted, 1);
}

TEST(CefCommandLineTest, ReadsSwitchesAndArgumentsAndAppendsInPlace) {
  const char* argv[] = {"program", "first=arg", "--a=1", "-b", "--c=x=y", "plain", "--",
                        "--not-a-switch"};
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  // Reading starts at index 2, so "program" and "first=arg" show up in neither the switches nor
  // the arguments.
  line->InitFromArgv(8, argv, 2);
  EXPECT_EQ(line->GetSwitchValue("a").ToString(), "1");
  EXPECT_TRUE(line->HasSwitch("b"));
  EXPECT_EQ(line->GetSwitchValue("c").ToString(), "x=y");
  // A bare "--" ends the switches; what follows is an argument and keeps its dashes.
  EXPECT_FALSE(line->HasSwitch("not-a-switch"));
  EXPECT_EQ(line->GetArgumentList(), (std::vector<std::string>{"plain", "--not-a-switch"}));
  line->AppendSwitchWithValue("a", "2");  // keeps its place, takes the new value
  line->AppendSwitch("disable-gpu");
  auto switches = line->GetSwitchList();
  // Four are a, b, c and disable-gpu: setting a again replaced its value instead of adding an
  // entry.
  ASSERT_EQ(switches.size(), 4u);
  EXPECT_EQ(switches[0], (std::pair<std::string, std::string>{"a", "2"}));
  EXPECT_EQ(switches[3].first, "disable-gpu");
  line->RemoveSwitch("b");
  EXPECT_FALSE(line->HasSwitch("b"));
}

}  // namespace
