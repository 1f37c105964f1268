// JSON text that becomes page values, in both directions the layer has:
//  - a host's JSON answer turned into a page value (JsonToV8, as a page callback receives it):
//    it is accepted exactly when the JSON parser accepts it, the page value holds the parsed
//    value (kinds, numbers by their bits, strings, every key and element), and its descriptor
//    (what is sent to build it in the page) is valid JSON describing that same value;
//  - a descriptor read from a page (untrusted): a plain value read from it describes itself
//    again as a descriptor that reads back to the same value;
//  - a number alone: read correctly rounded, like the C library reads it.
#include <locale.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "engine/cef_v8.h"
#include "engine/cef_values.h"
#include "engine/devtools/v8/v8_internal.h"
#include "engine/devtools/v8/v8_kit.h"
#include "src/source/cef/javascript_executor.h"

namespace {

using kova::engine::ParseV8Descriptor;
using kova::engine::V8Descriptor;

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "fuzz invariant broken: %s\n", what);
  abort();
}

bool SameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// The page value holds exactly the parsed value.
void RequireSame(const CefRefPtr<CefValue>& value, const CefRefPtr<CefV8Value>& page) {
  Require(page != nullptr, "page value made");
  switch (value->GetType()) {
    case VTYPE_NULL:
      Require(page->IsNull(), "null");
      return;
    case VTYPE_BOOL:
      Require(page->IsBool() && page->GetBoolValue() == value->GetBool(), "bool");
      return;
    case VTYPE_INT:
      Require(page->IsInt() && page->GetIntValue() == value->GetInt(), "int");
      return;
    case VTYPE_DOUBLE:
      Require(page->IsDouble() && SameBits(page->GetDoubleValue(), value->GetDouble()), "double");
      return;
    case VTYPE_STRING:
      Require(page->IsString() && page->GetStringValue() == value->GetString(), "string");
      return;
    case VTYPE_LIST: {
      CefRefPtr<CefListValue> list = value->GetList();
      Require(page->IsArray() && page->GetArrayLength() == static_cast<int>(list->GetSize()),
              "array length");
      for (size_t i = 0; i < list->GetSize(); ++i) {
        RequireSame(list->GetValue(i), page->GetValue(static_cast<int>(i)));
      }
      return;
    }
    case VTYPE_DICTIONARY: {
      CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
      CefDictionaryValue::KeyList keys;
      dictionary->GetKeys(keys);
      std::vector<CefString> pageKeys;
      Require(page->IsObject() && !page->IsArray() && page->GetKeys(pageKeys), "object");
      Require(pageKeys.size() == keys.size(), "object key count");
      for (const CefString& key : keys) RequireSame(dictionary->GetValue(key), page->GetValue(key));
      return;
    }
    default:
      Require(false, "JSON gave a value of no JSON type");
  }
}

// The descriptor sent to the page describes the parsed value.
void RequireDescribes(const CefRefPtr<CefValue>& value, const rapidjson::Value& d) {
  Require(d.IsObject(), "descriptor is an object");
  switch (value->GetType()) {
    case VTYPE_LIST: {
      auto a = d.FindMember("a");
      CefRefPtr<CefListValue> list = value->GetList();
      Require(a != d.MemberEnd() && a->value.IsArray() && a->value.Size() == list->GetSize(),
              "array descriptor");
      for (rapidjson::SizeType i = 0; i < a->value.Size(); ++i) {
        RequireDescribes(list->GetValue(i), a->value[i]);
      }
      return;
    }
    case VTYPE_DICTIONARY: {
      auto o = d.FindMember("o");
      CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
      Require(o != d.MemberEnd() && o->value.IsArray() && o->value.Size() == dictionary->GetSize(),
              "object descriptor");
      for (const rapidjson::Value& property : o->value.GetArray()) {
        Require(property.IsArray() && property.Size() == 3 && property[0].IsString() &&
                    property[2].IsInt(),
                "property descriptor");
        const CefString key(std::string(property[0].GetString(), property[0].GetStringLength()));
        Require(dictionary->HasKey(key), "described key exists");
        RequireDescribes(dictionary->GetValue(key), property[1]);
      }
      return;
    }
    default: {
      // Leaves read back through the page descriptor reader.
      const V8Descriptor leaf = ParseV8Descriptor(&d);
      switch (value->GetType()) {
        case VTYPE_NULL:
          Require(leaf.kind == V8Descriptor::Kind::Null, "null descriptor");
          break;
        case VTYPE_BOOL:
          Require(leaf.kind == V8Descriptor::Kind::Bool && leaf.boolean == value->GetBool(),
                  "bool descriptor");
          break;
        case VTYPE_INT:
          Require(leaf.kind == V8Descriptor::Kind::Number && leaf.number == value->GetInt(),
                  "int descriptor");
          break;
        case VTYPE_DOUBLE:
          Require(leaf.kind == V8Descriptor::Kind::Number &&
                      SameBits(leaf.number, value->GetDouble()),
                  "double descriptor");
          break;
        case VTYPE_STRING:
          Require(leaf.kind == V8Descriptor::Kind::String &&
                      CefString(leaf.string) == value->GetString(),
                  "string descriptor");
          break;
        default:
          Require(false, "leaf type");
      }
    }
  }
}

void HostJsonToPage(const std::string& text) {
  CefRefPtr<CefV8Value> page;
  const bool accepted = kova::scene::JsonToV8(text.c_str(), page);
  CefRefPtr<CefValue> parsed = CefParseJSON(text.c_str(), JSON_PARSER_ALLOW_TRAILING_COMMAS);
  Require(accepted == (parsed != nullptr), "accepted exactly what parses");
  if (!accepted) return;
  RequireSame(parsed, page);
  bool ok = false;
  const std::string descriptor = kova::engine::v8internal::DescriptorText(page, nullptr, &ok);
  Require(ok, "a value from JSON can be described");
  // The page reads the descriptor with exact numbers.
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(descriptor.data(), descriptor.size());
  Require(!d.HasParseError(), "descriptor is JSON");
  RequireDescribes(parsed, d);
}

void PageDescriptor(const std::string& text) {
  // Read the way the host reads what a page sends.
  rapidjson::Document d;
  if (!kova::engine::ParseV8Json(text, d)) return;
  const V8Descriptor first = ParseV8Descriptor(&d);
  if (first.kind == V8Descriptor::Kind::Object) {
    Require(first.key > 0, "handle key positive");
    Require(strchr("oafd", first.object_type) != nullptr, "handle type");
    return;
  }
  CefRefPtr<CefV8Value> value = kova::engine::v8internal::FromDescriptorIn(nullptr, &d);
  bool ok = false;
  const std::string again = kova::engine::v8internal::DescriptorText(value, nullptr, &ok);
  Require(ok, "plain value describable");
  rapidjson::Document d2;
  Require(kova::engine::ParseV8Json(again, d2), "descriptor is a JSON object");
  const V8Descriptor second = ParseV8Descriptor(&d2);
  Require(second.kind == first.kind && second.boolean == first.boolean &&
              SameBits(second.number, first.number) && second.string == first.string,
          "plain descriptor round trip");
}

// A JSON number alone is read correctly rounded: the C library's reading of the same text is the
// reference (ints for integers in the int range, doubles otherwise).
void NumberText(const std::string& text) {
  if (text.empty() || text.size() > 64) return;
  for (char c : text) {
    if (!strchr("0123456789+-.eE", c)) return;
  }
  CefRefPtr<CefValue> value = CefParseJSON("[" + text + "]", JSON_PARSER_RFC);
  if (!value) return;
  CefRefPtr<CefValue> number = value->GetList()->GetValue(0);
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const double reference = strtod_l(text.c_str(), nullptr, cLocale);
  if (number->GetType() == VTYPE_INT) {
    Require(static_cast<double>(number->GetInt()) == reference, "integer read exactly");
  } else {
    Require(number->GetType() == VTYPE_DOUBLE, "a number reads as a number");
    // -0 written as an integer reads as 0, like the parser always did.
    Require(SameBits(number->GetDouble(), reference) ||
                (text.find_first_of(".eE") == std::string::npos && reference == 0),
            "number read exactly");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // JsonToV8 takes a C string: the text ends at the first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::min(text.size(), text.find('\0')));
  HostJsonToPage(text);
  PageDescriptor(text);
  NumberText(text);
  return 0;
}
