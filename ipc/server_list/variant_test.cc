/*
 * Runs one parameterised test over a table of setters. Each case applies its setter to a variant
 * that already holds a string, then compares every getter with a Reading whose defaults are the
 * zero values. A case therefore names only the one field its type fills, and any leak between
 * types shows up as a mismatch.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ipc/server_list/server_entry.h"

namespace kova::ipc {
namespace {

// What every getter answers for one value.
struct Reading {
  bool asBool = false;
  int64_t asInt64 = 0;
  uint64_t asUInt64 = 0;
  double asDouble = 0.0;
  std::string asString = {};
  std::string asBytes = {};
};

struct VariantCase {
  const char* label;
  // Takes the variant by reference and changes it in place, so a case can also call Reset.
  std::function<void(Variant&)> set;
  Variant::Type type;
  Reading reading;  // a getter of another type answers that type's zero value
};

class VariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VariantTest, GettersReadOnlyTheirOwnType) {
  const VariantCase& c = GetParam();
  Variant value;
  // Start from a value of another kind, so that a setter must replace it completely.
  value.SetString("previous payload");
  c.set(value);
  EXPECT_EQ(value.GetType(), c.type);
  EXPECT_EQ(value.GetBool(), c.reading.asBool);
  EXPECT_EQ(value.GetInt64(), c.reading.asInt64);
  EXPECT_EQ(value.GetUInt64(), c.reading.asUInt64);
  EXPECT_DOUBLE_EQ(value.GetDouble(), c.reading.asDouble);
  EXPECT_EQ(value.GetString(), c.reading.asString);
  EXPECT_EQ(value.GetBytes(), c.reading.asBytes);
  // The sentinel shows that the out-parameter form leaves its target alone when the type is not
  // String.
  std::string out = "untouched";
  EXPECT_EQ(value.GetString(&out), c.type == Variant::Type::String);
  EXPECT_EQ(out, c.type == Variant::Type::String ? c.reading.asString : "untouched");

  Variant copy = value;
  EXPECT_EQ(copy, value);
  // Resetting the source after copying reveals any storage shared with the copy.
  value.Reset();
  EXPECT_EQ(value.GetType(), Variant::Type::None);
  EXPECT_EQ(value.GetString(), "");
  EXPECT_EQ(copy.GetType(), c.type);  // deep copy
  EXPECT_EQ(copy.GetString(), c.reading.asString);
}

// "a\0b" is built with length 3 so that text after a zero byte counts. NullText expects type
// String with empty text, not None. BoolFalse has an all-default Reading, so only the type check
// tells it from None.
INSTANTIATE_TEST_SUITE_P(
    Values, VariantTest,
    ::testing::Values(
        VariantCase{"None", [](Variant& v) { v.Reset(); }, Variant::Type::None, {}},
        VariantCase{"BoolTrue", [](Variant& v) { v.SetBool(true); }, Variant::Type::Bool,
                    {.asBool = true}},
        VariantCase{"BoolFalse", [](Variant& v) { v.SetBool(false); }, Variant::Type::Bool, {}},
        VariantCase{"Int64", [](Variant& v) { v.SetInt64(-5); }, Variant::Type::Int64,
                    {.asInt64 = -5}},
        VariantCase{"UInt64", [](Variant& v) { v.SetUInt64(~0ull); }, Variant::Type::UInt64,
                    {.asUInt64 = ~0ull}},
        VariantCase{"Double", [](Variant& v) { v.SetDouble(1.5); }, Variant::Type::Double,
                    {.asDouble = 1.5}},
        VariantCase{"String", [](Variant& v) { v.SetString(std::string("a\0b", 3)); },
                    Variant::Type::String, {.asString = std::string("a\0b", 3)}},
        VariantCase{"Text", [](Variant& v) { v.SetString("text"); }, Variant::Type::String,
                    {.asString = "text"}},
        VariantCase{"NullText", [](Variant& v) { v.SetString(static_cast<const char*>(nullptr)); },
                    Variant::Type::String, {}},
        VariantCase{"Bytes", [](Variant& v) { v.SetBytes("\x01\x02"); }, Variant::Type::Bytes,
                    {.asBytes = "\x01\x02"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kova::ipc
