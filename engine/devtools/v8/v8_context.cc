// Page contexts and their frames: operations run through the kit of each context (v8_kit.h),
// one protocol round trip each, from TID_RENDERER.
#include <cstdlib>
#include <functional>

#include "engine/devtools/session/page_keys.h"
#include "engine/devtools/v8/v8_internal.h"

namespace kova::engine::v8internal {

std::vector<CefRefPtr<CefV8Context>>& ContextStack() {
  thread_local std::vector<CefRefPtr<CefV8Context>> stack;
  return stack;
}

CefRefPtr<CefV8Exception> ExceptionFrom(const rapidjson::Value* details) {
  std::string message(JsonStr(JsonObj(details, "exception"), "description"));
  if (message.empty()) message = std::string(JsonStr(details, "text"));
  // The description of an error object carries its stack after the first line.
  if (auto newline = message.find('\n'); newline != std::string::npos) message.resize(newline);
  return new V8ExceptionImpl(message, std::string(JsonStr(details, "url")),
                             static_cast<int>(JsonNum(details, "lineNumber")) + 1,
                             static_cast<int>(JsonNum(details, "columnNumber")));
}

CefRefPtr<CefV8Value> V8ContextImpl::FromDescriptor(const rapidjson::Value* json) {
  return FromDescriptorIn(this, json);
}

std::string V8ContextImpl::KitId() {
  std::lock_guard lock(kit_mutex_);
  return kit_;
}

// The parameters of Runtime.callFunctionOn for the kit's dispatcher: `op` first, then what
// `write_arguments` adds to the argument array.
std::string V8ContextImpl::KitCallParams(const std::string& kit, std::string_view op,
                                         const std::function<void(Writer&)>& write_arguments,
                                         bool by_value) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("objectId"), WriteString(writer, kit);
  writer.Key("functionDeclaration"), writer.String(V8KitDispatch());
  writer.Key("arguments"), writer.StartArray();
  writer.StartObject(), writer.Key("value"), WriteString(writer, op), writer.EndObject();
  write_arguments(writer);
  writer.EndArray();
  if (by_value) writer.Key("returnByValue"), writer.Bool(true);
  writer.Key("silent"), writer.Bool(true);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool V8ContextImpl::EnsureKit() {
  {
    std::lock_guard lock(kit_mutex_);
    if (!kit_.empty()) return true;
  }
  if (kit_failed_) return false;
  std::string params;
  {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("functionDeclaration"), writer.String(V8KitSource());
    writer.Key("executionContextId"), writer.Int(id_);
    writer.Key("arguments"), writer.StartArray();
    writer.StartObject(), writer.Key("value"), writer.String(kV8CallBinding), writer.EndObject();
    writer.StartObject(), writer.Key("value"), WriteString(writer, PageCallHandoffKey());
    writer.EndObject();
    writer.EndArray();
    writer.Key("silent"), writer.Bool(true);
    writer.EndObject();
    params.assign(buffer.GetString(), buffer.GetSize());
  }
  CommandResult made = session_->Call("Runtime.callFunctionOn", params);
  std::string object_id(JsonStr(JsonObj(made.Result(), "result"), "objectId"));
  if (!made.ok || object_id.empty() || JsonHas(made.Result(), "exceptionDetails")) {
    // A context that is gone answers an error; one that refuses us would refuse again.
    kit_failed_ = true;
    return false;
  }
  std::lock_guard lock(kit_mutex_);
  kit_ = object_id;
  return true;
}

KitAnswer V8ContextImpl::Kit(std::string_view op, const std::vector<std::string>& arguments) {
  KitAnswer answer;
  if (!alive() || !OnRenderer() || !EnsureKit()) return answer;
  const std::string params = KitCallParams(KitId(), op, [&](Writer& writer) {
    for (const std::string& argument : arguments) {
      writer.StartObject(), writer.Key("value");
      writer.RawValue(argument.data(), argument.size(), rapidjson::kObjectType);
      writer.EndObject();
    }
  }, true);
  CommandResult result = session_->Call("Runtime.callFunctionOn", params);
  if (!result.ok) return answer;
  answer.message = result.message;
  if (const rapidjson::Value* details = JsonObj(result.Result(), "exceptionDetails")) {
    answer.exception = ExceptionFrom(details);
    return answer;
  }
  const rapidjson::Value* remote = JsonObj(result.Result(), "result");
  if (!remote) return answer;
  auto value = remote->FindMember("value");
  static const rapidjson::Value kNull;
  answer.value = value == remote->MemberEnd() ? &kNull : &value->value;
  answer.ok = true;
  return answer;
}

void V8ContextImpl::Drop(int64_t key) {
  if (!alive()) return;
  const std::string kit = KitId();
  if (kit.empty()) return;
  session_->Send("Runtime.callFunctionOn", KitCallParams(kit, "drop", [key](Writer& writer) {
    writer.StartObject(), writer.Key("value"), writer.Int64(key), writer.EndObject();
  }, false));
}

CefRefPtr<CefV8Value> V8ContextImpl::GetGlobal() {
  if (!IsValid() || !EnsureKit()) return nullptr;
  return V8ValueImpl::Handle(this, kGlobalKey, 'o', "").get();
}

bool V8ContextImpl::Eval(const CefString& code, const CefString& script_url, int,
                         CefRefPtr<CefV8Value>& retval, CefRefPtr<CefV8Exception>& exception) {
  retval = nullptr;
  exception = nullptr;
  if (!IsValid() || !EnsureKit()) return false;
  std::string expression = code.ToString();
  const std::string name = script_url.ToString();
  if (!name.empty() && name.find_first_of("\r\n") == std::string::npos) {
    expression += "\n//# sourceURL=" + name;
  }
  CommandResult result = session_->Call(
      "Runtime.evaluate",
      JsonObject().Str("expression", expression).Int("contextId", id_).Bool("silent", true).Done());
  if (!result.ok) return false;
  if (const rapidjson::Value* details = JsonObj(result.Result(), "exceptionDetails")) {
    exception = ExceptionFrom(details);
    return false;
  }
  // The result (a protocol object) is handed to the kit to get a descriptor of it.
  const rapidjson::Value* remote = JsonObj(result.Result(), "result");
  std::string object_id(JsonStr(remote, "objectId"));
  const std::string params = KitCallParams(KitId(), "hold", [&](Writer& writer) {
    writer.StartObject();
    if (!object_id.empty()) {
      writer.Key("objectId"), WriteString(writer, object_id);
    } else if (std::string_view u = JsonStr(remote, "unserializableValue"); !u.empty()) {
      writer.Key("unserializableValue"), WriteString(writer, u);
    } else if (remote && remote->HasMember("value")) {
      writer.Key("value");
      (*remote)["value"].Accept(writer);
    }
    writer.EndObject();
  }, true);
  CommandResult held = session_->Call("Runtime.callFunctionOn", params);
  if (!object_id.empty()) {
    session_->Send("Runtime.releaseObject", JsonObject().Str("objectId", object_id).Done());
  }
  const rapidjson::Value* held_remote = JsonObj(held.Result(), "result");
  if (!held.ok || !held_remote || !held_remote->HasMember("value")) return false;
  retval = FromDescriptor(&(*held_remote)["value"]);
  return true;
}

}  // namespace kova::engine::v8internal

using kova::engine::v8internal::ContextStack;

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() {
  return ContextStack().empty() ? nullptr : ContextStack().back();
}
CefRefPtr<CefV8Context> CefV8Context::GetEnteredContext() { return GetCurrentContext(); }
bool CefV8Context::InContext() { return !ContextStack().empty(); }
