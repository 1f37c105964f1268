#include "engine/cef_values.h"

#include <climits>
#include <cmath>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/devtools/json/json_read.h"

namespace {

// Bound on recursion for both FromJson and WriteJson. The root is depth 0, so a value at depth 200
// is still accepted and one at depth 201 makes the whole conversion fail. When writing, it also
// ends the walk if a container has been put inside itself.
constexpr int kMaxJsonDepth = 200;

// The bytes are set once by the constructor and no method changes them, so sharing one object
// between several values cannot alter its content.
class BinaryValueImpl : public CefBinaryValue {
 public:
  explicit BinaryValueImpl(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t GetSize() override { return bytes_.size(); }
  size_t GetData(void* buffer, size_t buffer_size, size_t data_offset) override {
    // This test must come before the subtraction below, which would wrap around for an offset past
    // the end.
    if (!buffer || data_offset >= bytes_.size()) return 0;
    // Clips the request to what is left: with 10 bytes, offset 8 and a 4-byte buffer, 2 bytes are
    // copied.
    const size_t count = std::min(buffer_size, bytes_.size() - data_offset);
    std::memcpy(buffer, bytes_.data() + data_offset, count);
    return count;
  }
  CefRefPtr<CefBinaryValue> Copy() override { return new BinaryValueImpl(bytes_); }
  // Lets ValueImpl::IsEqual compare the contents directly, without copying them out through
  // GetData.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  IMPLEMENT_REFCOUNTING(BinaryValueImpl);
};

// A tagged holder: type_ says which payload field counts, and the others stay at their zero or
// null state. Each setter goes through Reset, which keeps that true when the type changes.
class ValueImpl : public CefValue {
 public:
  bool IsValid() override { return true; }
  cef_value_type_t GetType() override { return type_; }
  bool IsEqual(CefRefPtr<CefValue> that) override;
  CefRefPtr<CefValue> Copy() override;

  bool GetBool() override { return type_ == VTYPE_BOOL && bool_; }
  int GetInt() override { return type_ == VTYPE_INT ? int_ : 0; }
  double GetDouble() override {
    // Only int to double converts. GetInt on a value holding the double 3.0 answers 0, because the
    // type tag differs.
    return type_ == VTYPE_DOUBLE ? double_ : type_ == VTYPE_INT ? int_ : 0.0;
  }
  CefString GetString() override { return type_ == VTYPE_STRING ? string_ : CefString(); }
  CefRefPtr<CefBinaryValue> GetBinary() override {
    return type_ == VTYPE_BINARY ? binary_ : nullptr;
  }
  // Hands out the held object itself, so edits made through the result show up in this value.
  CefRefPtr<CefDictionaryValue> GetDictionary() override {
    return type_ == VTYPE_DICTIONARY ? dictionary_ : nullptr;
  }
  CefRefPtr<CefListValue> GetList() override { return type_ == VTYPE_LIST ? list_ : nullptr; }

  bool SetNull() override { return Reset(VTYPE_NULL); }
  bool SetBool(bool value) override {
    Reset(VTYPE_BOOL);
    bool_ = value;
    return true;
  }
  bool SetInt(int value) override {
    Reset(VTYPE_INT);
    int_ = value;
    return true;
  }
  bool SetDouble(double value) override {
    Reset(VTYPE_DOUBLE);
    double_ = value;
    return true;
  }
  bool SetString(const CefString& value) override {
    Reset(VTYPE_STRING);
    string_ = value;
    return true;
  }
  bool SetBinary(CefRefPtr<CefBinaryValue> value) override {
    // Tested before Reset, so a refused null leaves the earlier type and content untouched.
    if (!value) return false;
    Reset(VTYPE_BINARY);
    binary_ = value;
    return true;
  }
  bool SetDictionary(CefRefPtr<CefDictionaryValue> value) override {
    if (!value) return false;
    Reset(VTYPE_DICTIONARY);
    // Shares the caller's dictionary instead of copying it. The by-value parameter keeps it alive
    // through Reset, even when it is the very object already held here.
    dictionary_ = value;
    return true;
  }
  bool SetList(CefRefPtr<CefListValue> value) override {
    if (!value) return false;
    Reset(VTYPE_LIST);
    list_ = value;
    return true;
  }

 private:
  // Clears every payload, not just the old one, so references to a previous container are dropped
  // as soon as the type changes. The constant true lets SetNull return it directly.
  bool Reset(cef_value_type_t type) {
    type_ = type;
    bool_ = false;
    int_ = 0;
    double_ = 0;
    string_.clear();
    binary_ = nullptr;
    dictionary_ = nullptr;
    list_ = nullptr;
    return true;
  }

  cef_value_type_t type_ = VTYPE_INVALID;
  bool bool_ = false;
  int int_ = 0;
  double double_ = 0;
  CefString string_;
  CefRefPtr<CefBinaryValue> binary_;
  CefRefPtr<CefDictionaryValue> dictionary_;
  CefRefPtr<CefListValue> list_;
  IMPLEMENT_REFCOUNTING(ValueImpl);
};

// CefValue::Create yields VTYPE_INVALID, which WriteJson refuses, so filler elements must be set
// to null explicitly.
CefRefPtr<CefValue> NullValue() {
  CefRefPtr<CefValue> value = CefValue::Create();
  value->SetNull();
  return value;
}

// Every slot of elements_ points to a value: SetValue refuses null pointers and SetSize fills new
// slots. Copy, GetType and ListsEqual depend on this.
class ListValueImpl : public CefListValue {
 public:
  bool IsValid() override { return true; }
  CefRefPtr<CefListValue> Copy() override {
    CefRefPtr<ListValueImpl> copy = new ListValueImpl();
    // Copying each element recursively makes nested containers independent as well; pushing the
    // pointer itself would leave both lists sharing elements.
    for (auto& element : elements_) copy->elements_.push_back(element->Copy());
    return copy.get();
  }
  bool SetSize(size_t size) override {
    // resize is used for shrinking only, since growing with it would add null pointers. The loop
    // below grows with real null values: SetSize(3) on a one-element list appends two.
    if (size < elements_.size()) elements_.resize(size);
    while (elements_.size() < size) elements_.push_back(NullValue());
    return true;
  }
  size_t GetSize() override { return elements_.size(); }
  bool Clear() override {
    elements_.clear();
    return true;
  }
  bool Remove(size_t index) override {
    if (index >= elements_.size()) return false;
    // Later elements move down by one, so indexes above the removed one are stale afterwards.
    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
  }
  cef_value_type_t GetType(size_t index) override {
    return index < elements_.size() ? elements_[index]->GetType() : VTYPE_INVALID;
  }
  CefRefPtr<CefValue> GetValue(size_t index) override {
    return index < elements_.size() ? elements_[index] : nullptr;
  }
  bool GetBool(size_t index) override { return At(index) && At(index)->GetBool(); }
  int GetInt(size_t index) override { return At(index) ? At(index)->GetInt() : 0; }
  double GetDouble(size_t index) override { return At(index) ? At(index)->GetDouble() : 0; }
  CefString GetString(size_t index) override {
    return At(index) ? At(index)->GetString() : CefString();
  }
  CefRefPtr<CefDictionaryValue> GetDictionary(size_t index) override {
    return At(index) ? At(index)->GetDictionary() : nullptr;
  }
  CefRefPtr<CefListValue> GetList(size_t index) override {
    return At(index) ? At(index)->GetList() : nullptr;
  }
  bool SetValue(size_t index, CefRefPtr<CefValue> value) override {
    if (!value) return false;
    // Writing index 4 of a two-element list first grows it to five, leaving nulls at 2 and 3, and
    // then replaces the null at 4.
    if (index >= elements_.size()) SetSize(index + 1);
    elements_[index] = value;
    return true;
  }
  bool SetNull(size_t index) override { return SetValue(index, NullValue()); }
  bool SetBool(size_t index, bool value) override { return Set(index, [&](CefValue* v) { v->SetBool(value); }); }
  bool SetInt(size_t index, int value) override { return Set(index, [&](CefValue* v) { v->SetInt(value); }); }
  bool SetDouble(size_t index, double value) override {
    return Set(index, [&](CefValue* v) { v->SetDouble(value); });
  }
  bool SetString(size_t index, const CefString& value) override {
    return Set(index, [&](CefValue* v) { v->SetString(value); });
  }
  bool SetDictionary(size_t index, CefRefPtr<CefDictionaryValue> value) override {
    // The null test has to happen here. Inside the lambda, a refused SetDictionary would go
    // unnoticed and an invalid value would be stored in the list.
    return value && Set(index, [&](CefValue* v) { v->SetDictionary(value); });
  }
  bool SetList(size_t index, CefRefPtr<CefListValue> value) override {
    return value && Set(index, [&](CefValue* v) { v->SetList(value); });
  }

 private:
  // A borrowed pointer, null past the end. It holds no reference, so it is good only while the
  // list keeps that element.
  CefValue* At(size_t index) { return index < elements_.size() ? elements_[index].get() : nullptr; }
  // Builds a new value and swaps it into the slot instead of changing the old one. A reference
  // obtained earlier from GetValue therefore keeps its former content and is no longer connected
  // to the list.
  template <class F>
  bool Set(size_t index, F fill) {
    CefRefPtr<CefValue> value = CefValue::Create();
    fill(value.get());
    return SetValue(index, value);
  }

  std::vector<CefRefPtr<CefValue>> elements_;
  IMPLEMENT_REFCOUNTING(ListValueImpl);
};

// Members sit in a vector, which preserves insertion order at the price of a linear search per
// lookup. Keys stay unique because SetValue looks for an existing member before appending.
class DictionaryValueImpl : public CefDictionaryValue {
 public:
  bool IsValid() override { return true; }
  CefRefPtr<CefDictionaryValue> Copy() override {
    CefRefPtr<DictionaryValueImpl> copy = new DictionaryValueImpl();
    for (auto& [key, value] : members_) copy->members_.emplace_back(key, value->Copy());
    return copy.get();
  }
  size_t GetSize() override { return members_.size(); }
  bool Clear() override {
    members_.clear();
    return true;
  }
  bool HasKey(const CefString& key) override { return Find(key) != nullptr; }
  bool GetKeys(KeyList& keys) override {
    keys.clear();
    for (auto& member : members_) keys.push_back(member.first);
    return true;
  }
  bool Remove(const CefString& key) override {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      if (it->first == key) {
        // Erasing invalidates the iterator, so the loop must end here; with unique keys there is
        // no second match to look for.
        members_.erase(it);
        return true;
      }
    }
    return false;
  }
  cef_value_type_t GetType(const CefString& key) override {
    CefValue* value = Find(key);
    return value ? value->GetType() : VTYPE_INVALID;
  }
  // Find returns a bare pointer; the conversion to CefRefPtr takes a reference, so the result
  // outlives a later Remove.
  CefRefPtr<CefValue> GetValue(const CefString& key) override { return Find(key); }
  bool GetBool(const CefString& key) override { return Find(key) && Find(key)->GetBool(); }
  int GetInt(const CefString& key) override { return Find(key) ? Find(key)->GetInt() : 0; }
  double GetDouble(const CefString& key) override { return Find(key) ? Find(key)->GetDouble() : 0; }
  CefString GetString(const CefString& key) override {
    return Find(key) ? Find(key)->GetString() : CefString();
  }
  CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) override {
    return Find(key) ? Find(key)->GetDictionary() : nullptr;
  }
  CefRefPtr<CefListValue> GetList(const CefString& key) override {
    return Find(key) ? Find(key)->GetList() : nullptr;
  }
  bool SetValue(const CefString& key, CefRefPtr<CefValue> value) override {
    if (!value) return false;
    for (auto& member : members_) {
      if (member.first == key) {
        // Only the value changes, so the key keeps its position: setting a, b and then a again
        // still lists a before b.
        member.second = value;
        return true;
      }
    }
    members_.emplace_back(key, value);
    return true;
  }
  bool SetNull(const CefString& key) override { return SetValue(key, NullValue()); }
  bool SetBool(const CefString& key, bool value) override { return Set(key, [&](CefValue* v) { v->SetBool(value); }); }
  bool SetInt(const CefString& key, int value) override { return Set(key, [&](CefValue* v) { v->SetInt(value); }); }
  bool SetDouble(const CefString& key, double value) override {
    return Set(key, [&](CefValue* v) { v->SetDouble(value); });
  }
  bool SetString(const CefString& key, const CefString& value) override {
    return Set(key, [&](CefValue* v) { v->SetString(value); });
  }
  bool SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value) override {
    return value && Set(key, [&](CefValue* v) { v->SetDictionary(value); });
  }
  bool SetList(const CefString& key, CefRefPtr<CefListValue> value) override {
    return value && Set(key, [&](CefValue* v) { v->SetList(value); });
  }

 private:
  // Null means that the key is absent. A member holding a JSON null still gives a non-null
  // pointer, so HasKey answers true for it.
  CefValue* Find(const CefString& key) {
    for (auto& member : members_) {
      if (member.first == key) return member.second.get();
    }
    return nullptr;
  }
  // As in the list, a new value replaces the member's old one, so references read earlier are not
  // modified.
  template <class F>
  bool Set(const CefString& key, F fill) {
    CefRefPtr<CefValue> value = CefValue::Create();
    fill(value.get());
    return SetValue(key, value);
  }

  std::vector<std::pair<CefString, CefRefPtr<CefValue>>> members_;
  IMPLEMENT_REFCOUNTING(DictionaryValueImpl);
};

// Order matters here. The size test comes first and guarantees that index i exists in both lists.
bool ListsEqual(CefListValue* a, CefListValue* b) {
  if (a->GetSize() != b->GetSize()) return false;
  for (size_t i = 0; i < a->GetSize(); ++i) {
    if (!a->GetValue(i)->IsEqual(b->GetValue(i))) return false;
  }
  return true;
}

// Order does not matter: {"a":1,"b":2} equals {"b":2,"a":1}. Equal sizes plus every key of a being
// found in b are enough, because neither side can hold a key twice.
bool DictionariesEqual(CefDictionaryValue* a, CefDictionaryValue* b) {
  if (a->GetSize() != b->GetSize()) return false;
  CefDictionaryValue::KeyList keys;
  a->GetKeys(keys);
  for (const CefString& key : keys) {
    CefRefPtr<CefValue> other = b->GetValue(key);
    if (!other || !a->GetValue(key)->IsEqual(other)) return false;
  }
  return true;
}

bool ValueImpl::IsEqual(CefRefPtr<CefValue> that) {
  // Types must match exactly, so int 1 and double 1.0 differ. Past this test, the getters called
  // on that return its real payload, and container pointers are non-null because the setters
  // refuse null.
  if (!that || that->GetType() != type_) return false;
  switch (type_) {
    case VTYPE_INVALID:
    case VTYPE_NULL: return true;
    case VTYPE_BOOL: return that->GetBool() == bool_;
    case VTYPE_INT: return that->GetInt() == int_;
    // Plain floating-point comparison, so a NaN is not equal even to itself.
    case VTYPE_DOUBLE: return that->GetDouble() == double_;
    case VTYPE_STRING: return that->GetString() == string_;
    case VTYPE_BINARY: {
      // The cast relies on BinaryValueImpl being what CefBinaryValue::Create and Copy produce.
      // Another implementation of CefBinaryValue would need a comparison through GetData instead.
      auto* other = static_cast<BinaryValueImpl*>(that->GetBinary().get());
      return static_cast<BinaryValueImpl*>(binary_.get())->bytes() == other->bytes();
    }
    case VTYPE_DICTIONARY: return DictionariesEqual(dictionary_.get(), that->GetDictionary().get());
    case VTYPE_LIST: return ListsEqual(list_.get(), that->GetList().get());
  }
  return false;
}

// Binary, dictionary and list payloads are copied through their own Copy, which comes back here
// for nested elements; the result shares no mutable content with the source.
CefRefPtr<CefValue> ValueImpl::Copy() {
  CefRefPtr<CefValue> copy = CefValue::Create();
  switch (type_) {
    case VTYPE_INVALID: break;
    case VTYPE_NULL: copy->SetNull(); break;
    case VTYPE_BOOL: copy->SetBool(bool_); break;
    case VTYPE_INT: copy->SetInt(int_); break;
    case VTYPE_DOUBLE: copy->SetDouble(double_); break;
    case VTYPE_STRING: copy->SetString(string_); break;
    case VTYPE_BINARY: copy->SetBinary(binary_->Copy()); break;
    case VTYPE_DICTIONARY: copy->SetDictionary(dictionary_->Copy()); break;
    case VTYPE_LIST: copy->SetList(list_->Copy()); break;
  }
  return copy;
}

// Converts one parsed node and its children. Null reports failure, and each level passes it up, so
// a partly built tree is released rather than returned.
CefRefPtr<CefValue> FromJson(const rapidjson::Value& json, int depth) {
  if (depth > kMaxJsonDepth) return nullptr;
  CefRefPtr<CefValue> value = CefValue::Create();
  switch (json.GetType()) {
    case rapidjson::kNullType: value->SetNull(); break;
    case rapidjson::kFalseType: value->SetBool(false); break;
    case rapidjson::kTrueType: value->SetBool(true); break;
    case rapidjson::kNumberType:
      // Whole numbers in int range stay ints, while 3000000000 exceeds it and becomes a double. A
      // number written as 1.0 also becomes a double.
      if (json.IsInt()) {
        value->SetInt(json.GetInt());
      } else {
        const double number = json.GetDouble();
        if (!std::isfinite(number)) return nullptr;
        value->SetDouble(number);
      }
      break;
    case rapidjson::kStringType:
      value->SetString(std::string(json.GetString(), json.GetStringLength()));
      break;
    case rapidjson::kArrayType: {
      CefRefPtr<CefListValue> list = CefListValue::Create();
      size_t index = 0;
      for (const auto& element : json.GetArray()) {
        CefRefPtr<CefValue> converted = FromJson(element, depth + 1);
        // One bad element fails the whole parse. SetValue would merely refuse the null pointer,
        // and the element would be lost without notice.
        if (!converted) return nullptr;
        list->SetValue(index++, converted);
      }
      value->SetList(list);
      break;
    }
    case rapidjson::kObjectType: {
      CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
      for (const auto& member : json.GetObject()) {
        CefRefPtr<CefValue> converted = FromJson(member.value, depth + 1);
        if (!converted) return nullptr;
        // For a repeated key the last value wins at the first position: {"a":1,"b":2,"a":3} gives
        // a=3, then b=2.
        dictionary->SetValue(std::string(member.name.GetString(), member.name.GetStringLength()),
                             converted);
      }
      value->SetDictionary(dictionary);
      break;
    }
  }
  return value;
}

// On false the writer may already hold unfinished text, such as an opened array, so the caller
// must discard the buffer.
bool WriteJson(CefValue* value, rapidjson::Writer<rapidjson::StringBuffer>& writer, int depth) {
  if (depth > kMaxJsonDepth) return false;
  switch (value->GetType()) {
    case VTYPE_INVALID:
    // JSON has no form for these two types; one of them anywhere in the tree makes the entire
    // write fail.
    case VTYPE_BINARY: return false;
    case VTYPE_NULL: return writer.Null();
    case VTYPE_BOOL: return writer.Bool(value->GetBool());
    case VTYPE_INT: return writer.Int(value->GetInt());
    case VTYPE_DOUBLE:
      return std::isfinite(value->GetDouble()) && writer.Double(value->GetDouble());
    case VTYPE_STRING: {
      const std::string text = value->GetString().ToString();
      return writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
    case VTYPE_LIST: {
      CefRefPtr<CefListValue> list = value->GetList();
      writer.StartArray();
      for (size_t i = 0; i < list->GetSize(); ++i) {
        if (!WriteJson(list->GetValue(i).get(), writer, depth + 1)) return false;
      }
      return writer.EndArray();
    }
    case VTYPE_DICTIONARY: {
      CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
      CefDictionaryValue::KeyList keys;
      dictionary->GetKeys(keys);
      writer.StartObject();
      for (const CefString& key : keys) {
        const std::string name = key.ToString();
        // The writer expects a key followed by its value, so this call and the recursive one below
        // must stay paired and in this order.
        writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        if (!WriteJson(dictionary->GetValue(key).get(), writer, depth + 1)) return false;
      }
      return writer.EndObject();
    }
  }
  return false;
}

}  // namespace

CefRefPtr<CefBinaryValue> CefBinaryValue::Create(const void* data, size_t size) {
  std::vector<uint8_t> bytes;
  // Copies the bytes, so the caller may release its buffer afterwards. The test avoids pointer
  // arithmetic on null.
  if (data && size) bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return new BinaryValueImpl(std::move(bytes));
}
CefRefPtr<CefValue> CefValue::Create() { return new ValueImpl(); }
CefRefPtr<CefListValue> CefListValue::Create() { return new ListValueImpl(); }
CefRefPtr<CefDictionaryValue> CefDictionaryValue::Create() { return new DictionaryValueImpl(); }

// The other overloads end up here. Parse flags are template arguments, fixed at compile time, so
// the runtime option has to choose between two instantiations; only the trailing-comma bit is
// looked at.
CefRefPtr<CefValue> CefParseJSON(const std::string& json_utf8, cef_json_parser_options_t options) {
  rapidjson::Document document;
  // Exact numbers, the whole text must be one value; the depth is bounded while converting
  // (the parser itself is iterative, so deep text cannot exhaust the stack).
  const bool parsed =
      (options & JSON_PARSER_ALLOW_TRAILING_COMMAS)
          ? kova::engine::ParseJsonExactly<rapidjson::kParseTrailingCommasFlag |
                                           rapidjson::kParseIterativeFlag>(
                document, json_utf8.data(), json_utf8.size())
          : kova::engine::ParseJsonExactly<rapidjson::kParseIterativeFlag>(
                document, json_utf8.data(), json_utf8.size());
  if (!parsed) return nullptr;
  return FromJson(document, 0);
}

CefRefPtr<CefValue> CefParseJSON(const CefString& json_string, cef_json_parser_options_t options) {
  return CefParseJSON(json_string.ToString(), options);
}

CefRefPtr<CefValue> CefParseJSON(const char* json_utf8, cef_json_parser_options_t options) {
  // Constructing a std::string from a null pointer is undefined behaviour, so null is answered
  // before the conversion.
  if (!json_utf8) return nullptr;
  return CefParseJSON(std::string(json_utf8), options);
}

// An empty result signals failure and cannot be confused with an empty string value, which is
// written as two quote characters.
CefString CefWriteJSON(CefRefPtr<CefValue> node) {
  if (!node) return CefString();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // Drops whatever was written before the failure, so callers never receive truncated JSON.
  if (!WriteJson(node.get(), writer, 0)) return CefString();
  return CefString(std::string(buffer.GetString(), buffer.GetSize()));
}
