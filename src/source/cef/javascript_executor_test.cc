#include "src/source/cef/javascript_executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::scene {
namespace {

class NullHandler : public CefV8Handler {
 public:
  bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList&,
               CefRefPtr<CefV8Value>&, CefString&) override {
    return false;
  }
  IMPLEMENT_REFCOUNTING(NullHandler);
};

CefRefPtr<CefValue> Text(const std::string& text) {
  CefRefPtr<CefValue> value = CefValue::Create();
  value->SetString(CefString(text));
  return value;
}

std::string Describe(const std::vector<AsyncJavascriptExecutor::DataEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.objectName + "." + e.name + "=" + (e.value ? e.value->GetString().ToString() : "{}") +
           ";";
  }
  return out;
}

// Entries published again on every page load, or with a new value on every load, must not
// pile up, and the last registration of a property must stay the last one applied.
TEST(AsyncJavascriptExecutorTest, AnEntryForTheSamePropertyMovesToTheEndInsteadOfBeingAdded) {
  CefRefPtr<AsyncJavascriptExecutor> executor = new AsyncJavascriptExecutor();
  executor->RegisterData("scene", "a", Text("1"));
  executor->RegisterData("scene", "b");
  executor->RegisterData("scene", "a", Text("2"));  // another value: replaces the first
  executor->RegisterData("scene", "a", Text("1"));
  executor->RegisterData("scene", "b");
  executor->RegisterData("other", "b");
  EXPECT_EQ(Describe(executor->dataEntries()), "scene.a=1;scene.b={};other.b={};");
  // A bar's page address is published on every navigation: one entry stays.
  for (int load = 0; load < 100; ++load) {
    executor->RegisterData("scene", "URL", Text("http://host/" + std::to_string(load)));
  }
  EXPECT_EQ(Describe(executor->dataEntries()),
            "scene.a=1;scene.b={};other.b={};scene.URL=http://host/99;");

  CefRefPtr<CefV8Handler> first = new NullHandler();
  CefRefPtr<CefV8Handler> second = new NullHandler();
  for (int load = 0; load < 3; ++load) {
    for (const char* name : {"reload", "forward", "back"}) {
      executor->RegisterFunction("scene", name, first);
    }
  }
  // Another window's client publishing the same name takes the place of the first (and the
  // first client is no longer held); a function without a handler changes nothing.
  executor->RegisterFunction("scene", "reload", second);
  executor->RegisterFunction("scene", "reload", nullptr);
  std::string functions;
  for (const auto& f : executor->funcHandlers()) {
    functions += f.functionName + (f.handler == first ? "/1" : f.handler == second ? "/2" : "/-") +
                 ";";
  }
  EXPECT_EQ(functions, "forward/1;back/1;reload/2;");
}

TEST(AsyncJavascriptExecutorTest, CallsWithoutRecordedContexts) {
  CefRefPtr<AsyncJavascriptExecutor> executor = new AsyncJavascriptExecutor();
  EXPECT_FALSE(executor->CallFunction(nullptr, "writeUrl", {Text("x")}, true));
  EXPECT_FALSE(executor->CallFunctionWithValue(nullptr, "writeUrl", Text("x"), true));
  EXPECT_FALSE(executor->OnContextCreated(nullptr, nullptr));
  EXPECT_EQ(executor->contextCount(), 0u);
}

TEST(AsyncJavascriptExecutorTest, JsonThatDoesNotParseGivesNoValue) {
  for (const char* text : {"", "{", "[1,2", "nope", "[1] 2"}) {
    CefRefPtr<CefV8Value> out;
    EXPECT_FALSE(JsonToV8(text, out)) << text;
    EXPECT_FALSE(out) << text;
  }
  CefRefPtr<CefV8Value> out;
  EXPECT_FALSE(JsonToV8(static_cast<const char*>(nullptr), out));
  ASSERT_TRUE(JsonToV8("\"text\"", out));
  EXPECT_EQ(out->GetStringValue().ToString(), "text");
  ASSERT_TRUE(JsonToV8(CefString("7"), out));
  EXPECT_EQ(out->GetIntValue(), 7);
}

}  // namespace
}  // namespace kova::scene
