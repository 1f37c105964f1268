/*
 * Checks what the pair parser answers and what it stores, as two separate things. The table rows
 * run through one parameterised test, which parses a text and then looks up one fixed name in the
 * map that results. A second test covers extra '=' characters and the reuse of a map.
 */
#include "src/source/cef/argument_map.h"

#include <gtest/gtest.h>

namespace kova::scene {
namespace {

struct ParseCase {
  const char* text;
  bool result;
  // Independent of `result`: a failed parse can still leave this name in the map if its pair came
  // before the fault.
  const char* syncMemName;  // null: absent
};

class ArgumentMapParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ArgumentMapParse, ReadsPairsUpToTheFirstFault) {
  const ParseCase& c = GetParam();
  ArgumentMap map;
  // Does not stop the test, so the lookup below is checked even when the answer is wrong.
  EXPECT_EQ(map.Parse(c.text), c.result) << c.text;
  std::string value;
  if (c.syncMemName == nullptr) {
    EXPECT_FALSE(map.Get("SyncMemName", &value));
  } else {
    ASSERT_TRUE(map.Get("SyncMemName", &value));
    EXPECT_EQ(value, c.syncMemName);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentMapParse,
    testing::Values(ParseCase{"SyncMemName=abc", true, "abc"},
                    ParseCase{"a=1 SyncMemName=abc", true, "abc"},
                    ParseCase{" \t SyncMemName=abc", true, "abc"},
                    ParseCase{"SyncMemName=abc ", false, "abc"},             // trailing blank
                    ParseCase{"SyncMemName=first SyncMemName=second", true, "first"},
                    ParseCase{"SyncMemName=abc broken", false, "abc"},       // pairs before count
                    ParseCase{"broken SyncMemName=abc", false, nullptr},
                    ParseCase{"SyncMemName= x=1", false, nullptr},           // empty value
                    ParseCase{"SyncMemName=", false, nullptr},
                    ParseCase{"=abc", false, nullptr},                       // '=' first, no other
                    ParseCase{"", true, nullptr},
                    ParseCase{"syncmemname=abc", true, nullptr}));           // byte for byte

TEST(ArgumentMap, DoubleEqualsGoesIntoTheValueAndLeadingEqualsIntoTheName) {
  ArgumentMap map;
  // A name ends at the first '=' after its first character. "a==b" therefore splits into "a" and
  // "=b", while "==c" takes its first '=' as the name and its second as the separator.
  EXPECT_TRUE(map.Parse("a==b ==c"));
  std::string value;
  ASSERT_TRUE(map.Get("a", &value));
  EXPECT_EQ(value, "=b");
  ASSERT_TRUE(map.Get("=", &value));
  EXPECT_EQ(value, "c");
  EXPECT_EQ(map.size(), 2u);
  // A new parse starts from an empty map.
  EXPECT_TRUE(map.Parse("x=1"));
  EXPECT_FALSE(map.Get("a", &value));
}

}  // namespace
}  // namespace kova::scene
