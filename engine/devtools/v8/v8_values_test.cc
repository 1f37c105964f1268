// Page values that need no page: plain values, host-side objects and arrays, and the checking of
// descriptors that come from pages (untrusted).
#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "engine/cef_v8.h"
#include "engine/devtools/v8/v8_kit.h"

namespace kova::engine {
namespace {

struct NumberCase {
  double value;
  bool is_int, is_uint;
  int32_t as_int;
  uint32_t as_uint;
};

class V8NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(V8NumberTest, KindsAndConversions) {
  const NumberCase& c = GetParam();
  CefRefPtr<CefV8Value> v = CefV8Value::CreateDouble(c.value);
  EXPECT_TRUE(v->IsDouble());
  EXPECT_EQ(v->IsInt(), c.is_int) << c.value;
  EXPECT_EQ(v->IsUInt(), c.is_uint) << c.value;
  EXPECT_EQ(v->GetIntValue(), c.as_int) << c.value;
  EXPECT_EQ(v->GetUIntValue(), c.as_uint) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, V8NumberTest,
    ::testing::Values(NumberCase{42, true, true, 42, 42}, NumberCase{-1, true, false, -1, 0},
                      NumberCase{2.5, false, false, 2, 2},
                      NumberCase{4294967295.0, false, true, 2147483647, 4294967295u},
                      NumberCase{-2147483648.0, true, false, INT32_MIN, 0},
                      NumberCase{1e300, false, false, 2147483647, 4294967295u},
                      NumberCase{std::numeric_limits<double>::quiet_NaN(), false, false, 0, 0}));

TEST(V8ValueTest, HostSideObjectKeepsAttributes) {
  CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
  ASSERT_TRUE(object->IsObject());
  EXPECT_FALSE(object->IsArray());
  EXPECT_TRUE(object->SetValue("a", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_TRUE(object->SetValue("hidden", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_DONTENUM));
  EXPECT_TRUE(object->SetValue("fixed", CefV8Value::CreateInt(3),
                               static_cast<cef_v8_propertyattribute_t>(V8_PROPERTY_ATTRIBUTE_READONLY |
                                                                       V8_PROPERTY_ATTRIBUTE_DONTDELETE)));
  EXPECT_FALSE(object->SetValue("fixed", CefV8Value::CreateInt(4), V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_FALSE(object->DeleteValue("fixed"));
  EXPECT_FALSE(object->SetValue("null", nullptr, V8_PROPERTY_ATTRIBUTE_NONE));
  EXPECT_EQ(object->GetValue("fixed")->GetIntValue(), 3);
  EXPECT_TRUE(object->GetValue("missing")->IsUndefined());
  std::vector<CefString> keys;
  ASSERT_TRUE(object->GetKeys(keys));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].ToString(), "a");
  EXPECT_EQ(keys[1].ToString(), "fixed");
  EXPECT_TRUE(object->HasValue("hidden"));
  EXPECT_TRUE(object->DeleteValue("hidden"));
  EXPECT_FALSE(object->HasValue("hidden"));
}

TEST(V8ValueTest, HostSideArrayGrowsWithinBounds) {
  CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(2);
  ASSERT_TRUE(array->IsArray());
  EXPECT_EQ(array->GetArrayLength(), 2);
  EXPECT_TRUE(array->GetValue(1)->IsUndefined());
  EXPECT_TRUE(array->SetValue(4, CefV8Value::CreateString("x")));
  EXPECT_EQ(array->GetArrayLength(), 5);
  EXPECT_EQ(array->GetValue("4")->GetStringValue().ToString(), "x");
  EXPECT_FALSE(array->SetValue(-1, CefV8Value::CreateNull()));
  EXPECT_FALSE(array->SetValue(1 << 30, CefV8Value::CreateNull()));  // no huge allocation
  EXPECT_EQ(array->GetArrayLength(), 5);
  EXPECT_EQ(CefV8Value::CreateArray(-3)->GetArrayLength(), 0);
}

TEST(V8ValueTest, NothingReachesAPageWithoutAContext) {
  EXPECT_FALSE(CefV8Context::GetCurrentContext());
  EXPECT_FALSE(CefV8Context::InContext());
  EXPECT_FALSE(CefV8Value::CreateFunction("f", nullptr));
  CefRefPtr<CefV8Value> text = CefV8Value::CreateString("t");
  EXPECT_FALSE(text->ExecuteFunction(nullptr, {}));
  EXPECT_FALSE(text->GetValue("length"));
  EXPECT_TRUE(text->IsSame(CefV8Value::CreateString("t")));
  EXPECT_FALSE(CefV8Value::CreateObject(nullptr)->IsSame(CefV8Value::CreateObject(nullptr)));
  EXPECT_FALSE(CefRegisterExtension("", "var x;", nullptr));
}

struct DescriptorCase {
  const char* json;
  V8Descriptor::Kind kind;
  const char* text;  // string value or function name
  int64_t key;
};

class V8DescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(V8DescriptorTest, ReadsOrFallsBackToUndefined) {
  const DescriptorCase& c = GetParam();
  rapidjson::Document document;
  document.Parse(c.json);
  ASSERT_FALSE(document.HasParseError()) << c.json;
  V8Descriptor d = ParseV8Descriptor(&document);
  EXPECT_EQ(d.kind, c.kind) << c.json;
  EXPECT_EQ(d.string, c.text) << c.json;
  EXPECT_EQ(d.key, c.key) << c.json;
}

using Kind = V8Descriptor::Kind;
INSTANTIATE_TEST_SUITE_P(
    Page, V8DescriptorTest,
    ::testing::Values(DescriptorCase{"{\"v\":\"s\"}", Kind::String, "s", 0},
                      DescriptorCase{"{\"v\":null}", Kind::Null, "", 0},
                      DescriptorCase{"{\"k\":5,\"t\":\"f\",\"s\":\"cb\"}", Kind::Object, "cb", 5},
                      DescriptorCase{"{\"k\":-5,\"t\":\"o\"}", Kind::Undefined, "", 0},
                      DescriptorCase{"{\"k\":\"5\"}", Kind::Undefined, "", 0},
                      DescriptorCase{"{\"k\":1.5}", Kind::Undefined, "", 0},
                      DescriptorCase{"{\"n\":\"1e9\"}", Kind::Undefined, "", 0},
                      DescriptorCase{"{\"v\":[1]}", Kind::Undefined, "", 0},
                      DescriptorCase{"[]", Kind::Undefined, "", 0},
                      DescriptorCase{"{\"u\":1}", Kind::Undefined, "", 0}));

TEST(V8DescriptorTest, SpecialNumbers) {
  for (const char* text : {"NaN", "Infinity", "-Infinity", "-0"}) {
    rapidjson::Document document;
    document.Parse((std::string("{\"n\":\"") + text + "\"}").c_str());
    V8Descriptor d = ParseV8Descriptor(&document);
    ASSERT_EQ(d.kind, Kind::Number) << text;
    const double back = std::strtod(text, nullptr);
    if (std::isnan(back)) {
      EXPECT_TRUE(std::isnan(d.number));
    } else {
      EXPECT_EQ(d.number, back);
      EXPECT_EQ(std::signbit(d.number), std::signbit(back)) << text;
    }
  }
  rapidjson::Document object_type;
  object_type.Parse("{\"k\":3,\"t\":\"zz\"}");
  EXPECT_EQ(ParseV8Descriptor(&object_type).object_type, 'o');
}

// A page's numbers reach the host as the very same doubles: 3e233 is one the parser's default
// mode reads one unit in the last place low.
TEST(V8DescriptorTest, PageNumbersAreReadExactly) {
  for (double number : {3e233, 0.1, 1.7976931348623157e308, 5e-324, 1767225600.123456}) {
    char text[64];
    snprintf(text, sizeof text, "{\"v\":%.17g}", number);
    rapidjson::Document document;
    ASSERT_TRUE(ParseV8Json(text, document)) << text;
    const V8Descriptor d = ParseV8Descriptor(&document);
    ASSERT_EQ(d.kind, Kind::Number) << text;
    EXPECT_EQ(d.number, number) << text;
  }
  // A zero with a large exponent stays zero.
  for (const char* text : {"{\"v\":0e100}", "{\"v\":0.0e300}"}) {
    rapidjson::Document document;
    ASSERT_TRUE(ParseV8Json(text, document)) << text;
    EXPECT_EQ(ParseV8Descriptor(&document).number, 0.0) << text;
  }
  rapidjson::Document document;
  EXPECT_FALSE(ParseV8Json("[1]", document));
  EXPECT_FALSE(ParseV8Json("{\"v\":", document));
}

}  // namespace
}  // namespace kova::engine
