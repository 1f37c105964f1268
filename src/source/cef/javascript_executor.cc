#include "src/source/cef/javascript_executor.h"

#include <utility>
#include <vector>

namespace kova::scene {
namespace {

// Reads a dotted path from the context's global object; empty segments are skipped. Null when a
// read yields nothing.
CefRefPtr<CefV8Value> ResolvePath(CefRefPtr<CefV8Context> context, const std::string& path) {
  CefRefPtr<CefV8Value> current = context->GetGlobal();
  size_t start = 0;
  // For "scene.bar" the first round reads "scene" and sets start to 6, and the second reads "bar"
  // and stops. "scene..bar" gives the same result, and an empty path gives the global object
  // itself. The <= lets a path ending in a dot finish normally, with start equal to its size.
  while (current && start <= path.size()) {
    const size_t dot = path.find('.', start);
    const size_t end = dot == std::string::npos ? path.size() : dot;
    if (end > start) {
      // Something that is not an object has no properties to follow, so a path leading through a
      // number or string resolves to null.
      if (!current->IsObject()) return nullptr;
      current = current->GetValue(CefString(path.substr(start, end - start)));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

}  // namespace

bool AsyncJavascriptExecutor::OnContextCreated(CefRefPtr<CefBrowser> browser,
                                               CefRefPtr<CefV8Context> context) {
  if (!browser || !context || !context->IsValid()) return false;
  ContextEntry entry;
  entry.browser = browser;
  entry.taskRunner = context->GetTaskRunner();
  entry.context = context;
  CefRefPtr<CefFrame> frame = context->GetFrame();
  entry.isMainFrame = frame && frame->IsMain();
  entry.browserId = browser->GetIdentifier();

  std::vector<DataEntry> data;
  std::vector<FuncHandler> functions;
  {
    // Recording the context and copying the entries happen under one lock, as do storing an entry
    // and copying the contexts in AddData and AddFunction. Whichever comes second sees the first,
    // so no pairing of entry and context is missed.
    std::lock_guard lock(mutex_);
    contexts_.push_back(entry);
    data = dataEntries_;
    functions = funcHandlers_;
  }

  // Enter only when no context is current, and remember it, so that Exit is called just when this
  // method entered.
  const bool entered = !CefV8Context::InContext() && context->Enter();
  // The page object must exist before the entries are applied, because Apply silently skips an
  // entry whose object path leads nowhere.
  if (CefRefPtr<CefV8Value> global = context->GetGlobal()) {
    global->SetValue(CefString(kPageObjectName), CefV8Value::CreateObject(),
                     V8_PROPERTY_ATTRIBUTE_DONTENUM);
  }
  // Data goes before functions so that a published object can carry functions: data "bar" on
  // "scene" creates the object that a function registered on "scene.bar" needs.
  for (DataEntry& d : data) Apply(context, Step{Kind::kData, std::move(d), {}, {}});
  for (FuncHandler& f : functions) Apply(context, Step{Kind::kFunction, {}, std::move(f), {}});
  if (entered) context->Exit();
  return true;
}

void AsyncJavascriptExecutor::OnContextReleased(CefRefPtr<CefV8Context> context) {
  if (!context) return;
  std::lock_guard lock(mutex_);
  for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
    // IsSame is needed because the engine may hand over a different wrapper for the same context,
    // which a pointer comparison would miss.
    if (it->context->IsSame(context)) {
      contexts_.erase(it);
      return;
    }
  }
}

void AsyncJavascriptExecutor::RegisterData(const std::string& objectName,
                                           const std::string& name) {
  RegisterData(objectName, name, nullptr);
}

void AsyncJavascriptExecutor::RegisterData(const std::string& objectName, const std::string& name,
                                           CefRefPtr<CefValue> value) {
  AddData(DataEntry{objectName, name, value});
}

void AsyncJavascriptExecutor::RegisterFunction(const std::string& objectName,
                                               const std::string& functionName,
                                               CefRefPtr<CefV8Handler> handler) {
  AddFunction(FuncHandler{objectName, functionName, handler});
}

void AsyncJavascriptExecutor::AddData(DataEntry entry) {
  std::vector<ContextEntry> contexts;
  {
    std::lock_guard lock(mutex_);
    // An earlier entry for the same property is overwritten by this one in every context, so
    // it goes: values that change on every load (a bar's page address) must not pile up.
    std::erase_if(dataEntries_, [&](const DataEntry& e) {
      return e.objectName == entry.objectName && e.name == entry.name;
    });
    dataEntries_.push_back(entry);
    contexts = contexts_;
  }
  // One read-only step is shared by all contexts. Shared ownership matters because a posted task
  // can run after this method has returned.
  auto step = std::make_shared<const Step>(Step{Kind::kData, std::move(entry), {}, {}});
  for (const ContextEntry& c : contexts) Dispatch(c, step);
}

void AsyncJavascriptExecutor::AddFunction(FuncHandler entry) {
  std::vector<ContextEntry> contexts;
  {
    std::lock_guard lock(mutex_);
    // Without a handler nothing is defined, in any context. With one, an earlier function of
    // the same name is overwritten everywhere: it goes, and with it the hold on a client whose
    // window may be long closed (every window publishes the same names again).
    if (!entry.handler) return;
    std::erase_if(funcHandlers_, [&](const FuncHandler& f) {
      return f.objectName == entry.objectName && f.functionName == entry.functionName;
    });
    funcHandlers_.push_back(entry);
    contexts = contexts_;
  }
  auto step = std::make_shared<const Step>(Step{Kind::kFunction, {}, std::move(entry), {}});
  for (const ContextEntry& c : contexts) Dispatch(c, step);
}

bool AsyncJavascriptExecutor::CallFunction(CefRefPtr<CefBrowser> browser,
                                           const std::string& functionName,
                                           const std::vector<CefRefPtr<CefValue>>& arguments,
                                           bool mainFrameOnly) {
  std::vector<ContextEntry> matching;
  {
    std::lock_guard lock(mutex_);
    if (contexts_.empty()) return false;
    if (!browser) return true;
    const int32_t id = browser->GetIdentifier();
    for (const ContextEntry& c : contexts_) {
      // With a main frame and a subframe recorded for browser 1 and a main frame for browser 2, a
      // call for browser 1 picks two contexts, or one when mainFrameOnly is set.
      if (c.browserId == id && (!mainFrameOnly || c.isMainFrame)) matching.push_back(c);
    }
  }
  if (matching.empty()) return true;
  auto step = std::make_shared<const Step>(Step{Kind::kCall, {}, {}, {functionName, arguments}});
  for (const ContextEntry& c : matching) Dispatch(c, step);
  return true;
}

bool AsyncJavascriptExecutor::CallFunctionWithValue(CefRefPtr<CefBrowser> browser,
                                                    const std::string& functionName,
                                                    CefRefPtr<CefValue> value,
                                                    bool mainFrameOnly) {
  return CallFunction(browser, functionName, {value}, mainFrameOnly);
}

void AsyncJavascriptExecutor::Dispatch(const ContextEntry& entry,
                                       std::shared_ptr<const Step> step) {
  // False here means either that this is the wrong thread or that the context is gone. Both cases
  // go to the task runner, where the second test in Apply drops a context that is really gone.
  if (entry.context->IsValid()) {
    Apply(entry.context, *step);
    return;
  }
  if (!entry.taskRunner) return;
  CefRefPtr<CefV8Context> context = entry.context;
  entry.taskRunner->PostTask(CefCreateClosureTask([context, step] { Apply(context, *step); }));
}

// Carries out one step inside a context. A target that is missing or of the wrong type is skipped
// without a report, so callers cannot learn from here whether the page was changed.
void AsyncJavascriptExecutor::Apply(CefRefPtr<CefV8Context> context, const Step& step) {
  if (!context || !context->IsValid()) return;
  const bool entered = !CefV8Context::InContext() && context->Enter();
  switch (step.kind) {
    case Kind::kData: {
      CefRefPtr<CefV8Value> target = ResolvePath(context, step.data.objectName);
      if (target && target->IsObject()) {
        // The empty object is created here, once for each context, since a page object belongs to
        // the context it was made in and cannot be prepared when the entry is registered.
        CefRefPtr<CefV8Value> value =
            step.data.value ? ValueToV8(step.data.value) : CefV8Value::CreateObject();
        target->SetValue(CefString(step.data.name), value, V8_PROPERTY_ATTRIBUTE_DONTENUM);
      }
      break;
    }
    case Kind::kFunction: {
      if (!step.function.handler) break;
      CefRefPtr<CefV8Value> target = ResolvePath(context, step.function.objectName);
      if (target && target->IsObject()) {
        // The name given here is the one the handler's Execute receives. That lets one handler
        // serve several functions, as ClientHandlerImpl does by comparing names.
        CefRefPtr<CefV8Value> function =
            CefV8Value::CreateFunction(CefString(step.function.functionName),
                                       step.function.handler);
        if (function) {
          target->SetValue(CefString(step.function.functionName), function,
                           V8_PROPERTY_ATTRIBUTE_DONTENUM);
        }
      }
      break;
    }
    case Kind::kCall: {
      CefRefPtr<CefV8Value> function = ResolvePath(context, step.call.functionName);
      // A function the page has not defined yet is not retried; the call is simply lost.
      if (function && function->IsFunction()) {
        CefV8ValueList arguments;
        arguments.reserve(step.call.arguments.size());
        // Converted inside the entered context, which dictionaries and lists need, and separately
        // for each context the call reaches.
        for (const CefRefPtr<CefValue>& a : step.call.arguments) arguments.push_back(ValueToV8(a));
        // A null object makes the context's global object the function's "this".
        function->ExecuteFunctionWithContext(context, nullptr, arguments);
      }
      break;
    }
  }
  if (entered) context->Exit();
}

size_t AsyncJavascriptExecutor::contextCount() const {
  std::lock_guard lock(mutex_);
  return contexts_.size();
}

std::vector<AsyncJavascriptExecutor::DataEntry> AsyncJavascriptExecutor::dataEntries() const {
  // The caller gets its own list, but the values in it are still shared references. The lock
  // protects the list, not what the entries point to.
  std::lock_guard lock(mutex_);
  return dataEntries_;
}

std::vector<AsyncJavascriptExecutor::FuncHandler> AsyncJavascriptExecutor::funcHandlers() const {
  std::lock_guard lock(mutex_);
  return funcHandlers_;
}

// Converts recursively, one call level for each level of nesting. The JSON text
// {"a":[1,2.5],"b":null} becomes an object whose "a" is an array of the int 1 and the double 2.5,
// and whose "b" is null.
CefRefPtr<CefV8Value> ValueToV8(CefRefPtr<CefValue> value) {
  if (!value) return CefV8Value::CreateUndefined();
  switch (value->GetType()) {
    case VTYPE_NULL:
      return CefV8Value::CreateNull();
    case VTYPE_BOOL:
      return CefV8Value::CreateBool(value->GetBool());
    case VTYPE_INT:
      return CefV8Value::CreateInt(value->GetInt());
    case VTYPE_DOUBLE:
      return CefV8Value::CreateDouble(value->GetDouble());
    case VTYPE_STRING:
      return CefV8Value::CreateString(value->GetString());
    case VTYPE_DICTIONARY: {
      CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
      CefRefPtr<CefV8Value> object = CefV8Value::CreateObject();
      if (!object || !dictionary) return object;
      CefDictionaryValue::KeyList keys;
      dictionary->GetKeys(keys);
      for (const CefString& key : keys) {
        object->SetValue(key, ValueToV8(dictionary->GetValue(key)), V8_PROPERTY_ATTRIBUTE_NONE);
      }
      return object;
    }
    case VTYPE_LIST: {
      CefRefPtr<CefListValue> list = value->GetList();
      // A missing list counts as size 0 and gives an empty array rather than undefined.
      const size_t size = list ? list->GetSize() : 0;
      CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(size));
      if (!array) return array;
      for (size_t i = 0; i < size; ++i) {
        array->SetValue(static_cast<int>(i), ValueToV8(list->GetValue(i)));
      }
      return array;
    }
    case VTYPE_INVALID:
    case VTYPE_BINARY:
      break;
  }
  return CefV8Value::CreateUndefined();
}

bool JsonToV8(const CefString& json, CefRefPtr<CefV8Value>& out) {
  CefRefPtr<CefValue> value = CefParseJSON(json, JSON_PARSER_ALLOW_TRAILING_COMMAS);
  // On failure out is left as it was. InvokeJsCallback relies on the result to fall back to a
  // plain string.
  if (!value) return false;
  out = ValueToV8(value);
  return true;
}

bool JsonToV8(const char* json, CefRefPtr<CefV8Value>& out) {
  // Tested first, so that a null pointer is never turned into a string for the parser. Apart from
  // this the overload behaves like the one above; "[1,2,]" is accepted by both.
  if (json == nullptr) return false;
  CefRefPtr<CefValue> value = CefParseJSON(json, JSON_PARSER_ALLOW_TRAILING_COMMAS);
  if (!value) return false;
  out = ValueToV8(value);
  return true;
}

}  // namespace kova::scene
