/*
 * Pins down how JSON text becomes a CefValue tree and how the containers share, copy and convert
 * what they hold. The table of texts is parsed and, where parsing succeeds, written back, so
 * reader and writer are checked together. Number types, exact number values and nesting depth have
 * tests of their own, because the written text alone would not show them clearly.
 */
#include "engine/cef_values.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

struct JsonCase {
  const char* text;
  bool trailing_commas;
  const char* canonical;  // CefWriteJSON of the result; null when parsing must fail
};

class ParseJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ParseJsonTest, ParsesOrRefuses) {
  const JsonCase& c = GetParam();
  CefRefPtr<CefValue> value = CefParseJSON(
      std::string(c.text), c.trailing_commas ? JSON_PARSER_ALLOW_TRAILING_COMMAS : JSON_PARSER_RFC);
  if (!c.canonical) {
    EXPECT_FALSE(value) << c.text;
    return;
  }
  ASSERT_TRUE(value) << c.text;
  EXPECT_EQ(CefWriteJSON(value).ToString(), c.canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseJsonTest,
    ::testing::Values(
        JsonCase{"[1,2,]", true, "[1,2]"}, JsonCase{"[1,2,]", false, nullptr},
        JsonCase{"{\"a\":[1,],}", true, "{\"a\":[1]}"}, JsonCase{"{", true, nullptr},
        JsonCase{"", true, nullptr}, JsonCase{"[1] x", true, nullptr},
        JsonCase{"[,]", true, nullptr},
        // Insertion order is kept, a repeated key keeps its first place with the last value.
        JsonCase{"{\"b\":1,\"a\":2,\"b\":3}", false, "{\"b\":3,\"a\":2}"},
        JsonCase{"\"\\u00e9\\ud83d\\ude00\"", false, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        JsonCase{"[true,false,null,-0.5,2147483648]", false, "[true,false,null,-0.5,2147483648.0]"},
        JsonCase{"1e400", false, nullptr}));

TEST(ParseJsonTest, NumbersBecomeIntOrDouble) {
  // The numbers straddle the 32-bit limits: 2147483647 and -2147483648 still fit an int,
  // 2147483648 is one too many and becomes a double, and 1.5 has a fraction.
  CefRefPtr<CefValue> value = CefParseJSON("[2147483647,-2147483648,2147483648,1.5]", JSON_PARSER_RFC);
  ASSERT_TRUE(value);
  CefRefPtr<CefListValue> list = value->GetList();
  ASSERT_EQ(list->GetSize(), 4u);
  EXPECT_EQ(list->GetType(0), VTYPE_INT);
  EXPECT_EQ(list->GetInt(0), 2147483647);
  EXPECT_EQ(list->GetType(1), VTYPE_INT);
  EXPECT_EQ(list->GetType(2), VTYPE_DOUBLE);
  EXPECT_EQ(list->GetDouble(2), 2147483648.0);
  EXPECT_EQ(list->GetType(3), VTYPE_DOUBLE);
}

// Every number is read correctly rounded: the parser's full-precision mode made garbage of a
// zero with a large exponent, its default mode reads 3e233 one unit low.
TEST(ParseJsonTest, NumbersAreReadExactly) {
  CefRefPtr<CefValue> value =
      CefParseJSON("[0e100,-0.0e300,3e233,1e-400,0.1,1.7976931348623157e308]", JSON_PARSER_RFC);
  ASSERT_TRUE(value);
  CefRefPtr<CefListValue> list = value->GetList();
  ASSERT_EQ(list->GetSize(), 6u);
  EXPECT_EQ(list->GetDouble(0), 0.0);
  // 0.0 and -0.0 compare equal, so only the sign bit shows that the minus was kept or not
  // invented.
  EXPECT_FALSE(std::signbit(list->GetDouble(0)));
  EXPECT_EQ(list->GetDouble(1), 0.0);
  EXPECT_TRUE(std::signbit(list->GetDouble(1)));
  EXPECT_EQ(list->GetDouble(2), 3e233);
  // Too small for a double, so it rounds to zero; the opposite case, 1e400 in the table above, is
  // refused.
  EXPECT_EQ(list->GetDouble(3), 0.0);
  EXPECT_EQ(list->GetDouble(4), 0.1);
  EXPECT_EQ(list->GetDouble(5), 1.7976931348623157e308);
}

TEST(ParseJsonTest, DeepNestingIsRefusedWithoutCrashing) {
  // A parser that recurses without a limit would run out of stack here. 150 levels must still
  // pass, so the limit has to lie between the two.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(CefParseJSON(deep, JSON_PARSER_RFC));
  const std::string fine = std::string(150, '[') + std::string(150, ']');
  EXPECT_TRUE(CefParseJSON(fine, JSON_PARSER_RFC));
}

TEST(ValuesTest, ContainersShareElementsAndCopiesDoNot) {
  CefRefPtr<CefDictionaryValue> inner = CefDictionaryValue::Create();
  inner->SetString("k", "v");
  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetDictionary(2, inner);  // grows with nulls
  ASSERT_EQ(list->GetSize(), 3u);
  EXPECT_EQ(list->GetType(0), VTYPE_NULL);
  CefRefPtr<CefValue> root = CefValue::Create();
  root->SetList(list);
  // The copy is taken before the inner dictionary changes, so it must keep "v" while root, which
  // shares the dictionary, shows 7.
  CefRefPtr<CefValue> copy = root->Copy();
  EXPECT_TRUE(copy->IsEqual(root));

  list->GetDictionary(2)->SetInt("k", 7);  // the element itself, not a copy
  EXPECT_EQ(CefWriteJSON(root).ToString(), "[null,null,{\"k\":7}]");
  EXPECT_EQ(CefWriteJSON(copy).ToString(), "[null,null,{\"k\":\"v\"}]");
  EXPECT_FALSE(copy->IsEqual(root));
}

TEST(ValuesTest, GettersOfAnotherTypeAnswerZero) {
  CefRefPtr<CefValue> value = CefValue::Create();
  EXPECT_EQ(value->GetType(), VTYPE_INVALID);
  value->SetString("12");
  // The text "12" is not converted to a number; a getter of another type answers zero, null or
  // empty.
  EXPECT_EQ(value->GetInt(), 0);
  EXPECT_FALSE(value->GetList());
  value->SetInt(12);
  // The one widening allowed here: an int can be read as a double.
  EXPECT_EQ(value->GetDouble(), 12.0);
  EXPECT_TRUE(value->GetString().empty());
  // A refused null leaves the old value in place, so the type is still int afterwards.
  EXPECT_FALSE(value->SetList(nullptr));
  EXPECT_EQ(value->GetType(), VTYPE_INT);
  CefRefPtr<CefListValue> list = CefListValue::Create();
  EXPECT_FALSE(list->GetValue(0));
  EXPECT_FALSE(list->Remove(0));
  uint8_t bytes[] = {1, 2, 3};
  value->SetBinary(CefBinaryValue::Create(bytes, 3));
  // Binary data has no JSON form, so the writer answers an empty string.
  EXPECT_TRUE(CefWriteJSON(value).empty());
  uint8_t out[2] = {};
  // Room for two bytes, starting at offset 2 of three: one byte is left, so one is copied.
  EXPECT_EQ(value->GetBinary()->GetData(out, 2, 2), 1u);
  EXPECT_EQ(out[0], 3);
}

}  // namespace
