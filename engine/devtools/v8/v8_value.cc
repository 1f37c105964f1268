// Page values: plain values, host-side objects and arrays (kept here until handed to a page)
// and handles of page objects (kit keys of one context).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "engine/devtools/v8/v8_internal.h"

namespace kova::engine::v8internal {

V8ValueImpl* Impl(const CefRefPtr<CefV8Value>& value) {
  return dynamic_cast<V8ValueImpl*>(value.get());
}

bool V8ValueImpl::Describe(Writer& writer, V8ContextImpl* context, int depth) {
  if (depth > kMaxValueDepth) return false;
  switch (kind_) {
    case Kind::Undefined:
      writer.StartObject(), writer.Key("u"), writer.Int(1), writer.EndObject();
      return true;
    case Kind::Null:
      writer.StartObject(), writer.Key("v"), writer.Null(), writer.EndObject();
      return true;
    case Kind::Bool:
      writer.StartObject(), writer.Key("v"), writer.Bool(bool_), writer.EndObject();
      return true;
    case Kind::Number:
      writer.StartObject();
      if (std::isnan(number_)) {
        writer.Key("n"), writer.String("NaN");
      } else if (std::isinf(number_)) {
        writer.Key("n"), writer.String(number_ > 0 ? "Infinity" : "-Infinity");
      } else if (number_ == 0 && std::signbit(number_)) {
        writer.Key("n"), writer.String("-0");
      } else if (IsInt()) {
        writer.Key("v"), writer.Int64(static_cast<int64_t>(number_));
      } else {
        writer.Key("v"), writer.Double(number_);
      }
      writer.EndObject();
      return true;
    case Kind::String:
      writer.StartObject(), writer.Key("v"), WriteString(writer, string_.ToString()), writer.EndObject();
      return true;
    case Kind::Object:
      writer.StartObject();
      writer.Key("o");
      writer.StartArray();
      for (Property& p : properties_) {
        writer.StartArray();
        WriteString(writer, p.key.ToString());
        V8ValueImpl* value = Impl(p.value);
        if (!value || !value->Describe(writer, context, depth + 1)) return false;
        writer.Int(p.attributes);
        writer.EndArray();
      }
      writer.EndArray();
      writer.EndObject();
      return true;
    case Kind::Array:
      writer.StartObject();
      writer.Key("a");
      writer.StartArray();
      for (auto& element : elements_) {
        if (!element) {
          writer.StartObject(), writer.Key("u"), writer.Int(1), writer.EndObject();
          continue;
        }
        V8ValueImpl* value = Impl(element);
        if (!value || !value->Describe(writer, context, depth + 1)) return false;
      }
      writer.EndArray();
      writer.EndObject();
      return true;
    case Kind::Handle:
      // A page object can only be used in its own context.
      if (!context || !context->IsSame(context_.get()) || !context_->alive()) return false;
      writer.StartObject(), writer.Key("k"), writer.Int64(key_), writer.EndObject();
      return true;
  }
  return false;
}

std::string DescriptorText(const CefRefPtr<CefV8Value>& value, V8ContextImpl* context, bool* ok) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  V8ValueImpl* impl = Impl(value);
  if (!impl) {
    *ok = true;
    return "{\"u\":1}";
  }
  *ok = impl->Describe(writer, context, 0);
  return std::string(buffer.GetString(), buffer.GetSize());
}

CefRefPtr<CefV8Value> FromDescriptorIn(CefRefPtr<V8ContextImpl> context, const rapidjson::Value* json) {
  V8Descriptor d = ParseV8Descriptor(json);
  switch (d.kind) {
    case V8Descriptor::Kind::Undefined: return CefV8Value::CreateUndefined();
    case V8Descriptor::Kind::Null: return CefV8Value::CreateNull();
    case V8Descriptor::Kind::Bool: return CefV8Value::CreateBool(d.boolean);
    case V8Descriptor::Kind::Number: return CefV8Value::CreateDouble(d.number);
    case V8Descriptor::Kind::String: return CefV8Value::CreateString(d.string);
    case V8Descriptor::Kind::Object:
      return V8ValueImpl::Handle(std::move(context), d.key, d.object_type, d.string).get();
  }
  return CefV8Value::CreateUndefined();
}

// ---- Value operations -------------------------------------------------------------------------------

bool V8ValueImpl::IsSame(CefRefPtr<CefV8Value> that) {
  V8ValueImpl* other = Impl(that);
  if (!other) return false;
  if (other == this) return true;
  if (kind_ != other->kind_) return false;
  switch (kind_) {
    case Kind::Undefined:
    case Kind::Null: return true;
    case Kind::Bool: return bool_ == other->bool_;
    case Kind::Number: return number_ == other->number_;
    case Kind::String: return string_ == other->string_;
    case Kind::Object:
    case Kind::Array: return false;  // distinct host-side objects
    case Kind::Handle: {
      if (!context_->IsSame(other->context_.get())) return false;
      if (key_ == other->key_) return true;
      if (!Usable()) return false;
      KitAnswer answer = context_->Kit(
          "same", {std::to_string(key_), std::to_string(other->key_)});
      return answer.ok && answer.value->IsBool() && answer.value->GetBool();
    }
  }
  return false;
}

bool V8ValueImpl::HasValue(const CefString& key) {
  if (kind_ == Kind::Object) return FindProperty(key) != nullptr;
  if (kind_ == Kind::Array) {
    const std::string text = key.ToString();
    char* end = nullptr;
    unsigned long index = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && index < elements_.size();
  }
  if (!Usable()) return false;
  KitAnswer answer = context_->Kit("has", {std::to_string(key_), KeyArgument(key)});
  return answer.ok && answer.value->IsBool() && answer.value->GetBool();
}

bool V8ValueImpl::DeleteValue(const CefString& key) {
  if (kind_ == Kind::Object) {
    for (auto it = properties_.begin(); it != properties_.end(); ++it) {
      if (it->key == key) {
        if (it->attributes & V8_PROPERTY_ATTRIBUTE_DONTDELETE) return false;
        properties_.erase(it);
        return true;
      }
    }
    return true;
  }
  if (kind_ == Kind::Array) {
    const std::string text = key.ToString();
    char* end = nullptr;
    unsigned long index = std::strtoul(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && index < elements_.size()) elements_[index] = nullptr;
    return true;
  }
  if (!Usable()) return false;
  KitAnswer answer = context_->Kit("del", {std::to_string(key_), KeyArgument(key)});
  if (answer.exception) exception_ = answer.exception;
  return answer.ok && answer.value->IsBool() && answer.value->GetBool();
}

CefRefPtr<CefV8Value> V8ValueImpl::GetValue(const CefString& key) {
  if (kind_ == Kind::Object) {
    Property* p = FindProperty(key);
    return p ? p->value : CefV8Value::CreateUndefined();
  }
  if (kind_ == Kind::Array) {
    const std::string text = key.ToString();
    char* end = nullptr;
    unsigned long index = std::strtoul(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && index < elements_.size()) return GetValue(static_cast<int>(index));
    return CefV8Value::CreateUndefined();
  }
  if (!Usable()) return nullptr;
  KitAnswer answer = context_->Kit("get", {std::to_string(key_), KeyArgument(key)});
  if (answer.exception) exception_ = answer.exception;
  if (!answer.ok) return nullptr;
  return context_->FromDescriptor(answer.value);
}

CefRefPtr<CefV8Value> V8ValueImpl::GetValue(int index) {
  if (index < 0) return nullptr;
  if (kind_ == Kind::Array) {
    if (static_cast<size_t>(index) >= elements_.size() || !elements_[index]) {
      return CefV8Value::CreateUndefined();
    }
    return elements_[index];
  }
  if (kind_ != Kind::Handle) return GetValue(CefString(std::to_string(index)));
  if (!Usable()) return nullptr;
  KitAnswer answer = context_->Kit("get", {std::to_string(key_), std::to_string(index)});
  if (answer.exception) exception_ = answer.exception;
  if (!answer.ok) return nullptr;
  return context_->FromDescriptor(answer.value);
}

bool V8ValueImpl::SetValue(const CefString& key, CefRefPtr<CefV8Value> value,
                           cef_v8_propertyattribute_t attribute) {
  if (!value || !Impl(value)) return false;
  if (kind_ == Kind::Object) {
    if (Property* p = FindProperty(key)) {
      if (p->attributes & V8_PROPERTY_ATTRIBUTE_READONLY) return false;
      p->value = value;
      p->attributes = attribute;
    } else {
      properties_.push_back({key, value, attribute});
    }
    return true;
  }
  if (kind_ == Kind::Array) {
    const std::string text = key.ToString();
    char* end = nullptr;
    unsigned long index = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || index > 1u << 24) return false;
    return SetValue(static_cast<int>(index), value);
  }
  if (!Usable()) return false;
  bool ok = false;
  std::string descriptor = DescriptorText(value, context_.get(), &ok);
  if (!ok) return false;
  KitAnswer answer = context_->Kit(
      "set", {std::to_string(key_), KeyArgument(key), descriptor, std::to_string(attribute)});
  if (answer.exception) exception_ = answer.exception;
  return answer.ok;
}

bool V8ValueImpl::SetValue(int index, CefRefPtr<CefV8Value> value) {
  if (index < 0 || !value || !Impl(value)) return false;
  if (kind_ == Kind::Array) {
    // A host-side array is bounded so that a stray index cannot exhaust memory.
    if (index > (1 << 24)) return false;
    if (static_cast<size_t>(index) >= elements_.size()) elements_.resize(index + 1);
    elements_[index] = value;
    return true;
  }
  if (kind_ != Kind::Handle) {
    return SetValue(CefString(std::to_string(index)), value, V8_PROPERTY_ATTRIBUTE_NONE);
  }
  if (!Usable()) return false;
  bool ok = false;
  std::string descriptor = DescriptorText(value, context_.get(), &ok);
  if (!ok) return false;
  KitAnswer answer =
      context_->Kit("set", {std::to_string(key_), std::to_string(index), descriptor, "0"});
  if (answer.exception) exception_ = answer.exception;
  return answer.ok;
}

bool V8ValueImpl::GetKeys(std::vector<CefString>& keys) {
  keys.clear();
  if (kind_ == Kind::Object) {
    for (Property& p : properties_) {
      if (!(p.attributes & V8_PROPERTY_ATTRIBUTE_DONTENUM)) keys.push_back(p.key);
    }
    return true;
  }
  if (kind_ == Kind::Array) {
    for (size_t i = 0; i < elements_.size(); ++i) keys.push_back(CefString(std::to_string(i)));
    return true;
  }
  if (!Usable()) return false;
  KitAnswer answer = context_->Kit("keys", {std::to_string(key_)});
  if (!answer.ok || !answer.value->IsArray()) return false;
  for (const auto& key : answer.value->GetArray()) {
    if (key.IsString()) keys.push_back(CefString(std::string(key.GetString(), key.GetStringLength())));
  }
  return true;
}

int V8ValueImpl::GetArrayLength() {
  if (kind_ == Kind::Array) return static_cast<int>(elements_.size());
  if (!IsArray() || !Usable()) return 0;
  KitAnswer answer = context_->Kit("len", {std::to_string(key_)});
  if (!answer.ok || !answer.value->IsNumber()) return 0;
  return static_cast<int>(std::clamp(answer.value->GetDouble(), 0.0, 2147483647.0));
}

CefRefPtr<CefV8Value> V8ValueImpl::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                              CefRefPtr<CefV8Value> object,
                                                              const CefV8ValueList& arguments) {
  exception_ = nullptr;
  if (!IsFunction() || !Usable()) return nullptr;
  if (context && !context->IsSame(context_.get())) return nullptr;
  bool ok = false;
  std::string receiver = object ? DescriptorText(object, context_.get(), &ok) : "{\"u\":1}";
  if (object && !ok) return nullptr;
  std::string list = "[";
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string descriptor = DescriptorText(arguments[i], context_.get(), &ok);
    if (!ok) return nullptr;
    if (i) list += ',';
    list += descriptor;
  }
  list += ']';
  KitAnswer answer = context_->Kit("call", {std::to_string(key_), receiver, list});
  if (answer.exception) {
    exception_ = answer.exception;
    return nullptr;
  }
  if (!answer.ok) return nullptr;
  return context_->FromDescriptor(answer.value);
}

}  // namespace kova::engine::v8internal

using kova::engine::v8internal::V8ValueImpl;

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return new V8ValueImpl(V8ValueImpl::Kind::Undefined); }
CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return new V8ValueImpl(V8ValueImpl::Kind::Null); }
CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
  CefRefPtr<V8ValueImpl> v = new V8ValueImpl(V8ValueImpl::Kind::Bool);
  v->set_bool(value);
  return v.get();
}
CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) { return V8ValueImpl::Number(value, 'i').get(); }
CefRefPtr<CefV8Value> CefV8Value::CreateUInt(uint32_t value) { return V8ValueImpl::Number(value, 'u').get(); }
CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) { return V8ValueImpl::Number(value, 'd').get(); }
CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
  CefRefPtr<V8ValueImpl> v = new V8ValueImpl(V8ValueImpl::Kind::String);
  v->set_string(value);
  return v.get();
}
CefRefPtr<CefV8Value> CefV8Value::CreateObject(void*) { return new V8ValueImpl(V8ValueImpl::Kind::Object); }
CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length) {
  CefRefPtr<V8ValueImpl> v = new V8ValueImpl(V8ValueImpl::Kind::Array);
  v->ResizeArray(static_cast<size_t>(std::clamp(length, 0, 1 << 24)));
  return v.get();
}
