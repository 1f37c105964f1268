#pragma once

// The renderer-side store of the page bridge. It records the page contexts the bridge admits,
// keeps the data and function entries the host published, applies every entry to every
// recorded context (also to the ones recorded later), and runs calls of page functions in the
// recorded contexts of one browser. One executor exists per process (owned by the engine
// application, shared with the adapter and every browser client).
//
// Threads: contexts are recorded, released and touched on TID_RENDERER, each on its own
// browser's renderer thread. Registrations may come from any thread and are recorded at once
// (so a context delivered after them has them); a context is touched in the same call only when
// the caller runs on that context's thread, else by a task posted to its runner, so no caller
// ever waits on another browser's page. CallFunction likewise. The lists are guarded by one
// mutex, never held while a page is reached.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cef_base.h"
#include "engine/cef_browser.h"
#include "engine/cef_task.h"
#include "engine/cef_v8.h"
#include "engine/cef_values.h"

namespace kova::scene {

// The page object every admitted context gets, and the object name used when the host gives
// none.
inline constexpr char kPageObjectName[] = "scene";

class AsyncJavascriptExecutor : public virtual CefBaseRefCounted {
 public:
  struct ContextEntry {
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefTaskRunner> taskRunner;
    CefRefPtr<CefV8Context> context;
    bool isMainFrame = false;
    int32_t browserId = 0;
  };
  // A property set on the object at a dotted path; no value means an empty object.
  struct DataEntry {
    std::string objectName;
    std::string name;
    CefRefPtr<CefValue> value;
  };
  // A function set on the object at a dotted path; no handler means nothing is defined.
  struct FuncHandler {
    std::string objectName;
    std::string functionName;
    CefRefPtr<CefV8Handler> handler;
  };
  // One call of the page function at a dotted path from the global object.
  struct ExecuteEntry {
    std::string functionName;
    std::vector<CefRefPtr<CefValue>> arguments;
  };

  AsyncJavascriptExecutor() = default;

  // TID_RENDERER. Records a valid context, gives it the non-enumerable page object "scene" and
  // applies every data entry, then every function entry, in registration order. False (and
  // nothing recorded) for a missing browser or context or a context that is not valid.
  bool OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefV8Context> context);
  // TID_RENDERER. Forgets the recorded context that is `context`; the entries stay.
  void OnContextReleased(CefRefPtr<CefV8Context> context);

  // Any thread. Publishes a property (an empty object without a value) / a function in every
  // recorded context and every later one. An entry for the same property as an earlier one of
  // its kind (same object path and name, whatever the value or handler) replaces it at the end
  // of the list: the later one overwrites the earlier in every context anyway, so the result
  // is the same, and entries published again on every load or for every window do not pile
  // up. A function without a handler defines nothing and is not recorded.
  void RegisterData(const std::string& objectName, const std::string& name);
  void RegisterData(const std::string& objectName, const std::string& name,
                    CefRefPtr<CefValue> value);
  void RegisterFunction(const std::string& objectName, const std::string& functionName,
                        CefRefPtr<CefV8Handler> handler);

  // Any thread. Calls the page function `functionName` (a dotted path) with the arguments,
  // converted with ValueToV8, in every recorded context of `browser` (only main frames when
  // mainFrameOnly). False when no context is recorded at all, else true (also when none
  // matched). The calls run on the contexts' own thread, later when posted.
  bool CallFunction(CefRefPtr<CefBrowser> browser, const std::string& functionName,
                    const std::vector<CefRefPtr<CefValue>>& arguments, bool mainFrameOnly);
  bool CallFunctionWithValue(CefRefPtr<CefBrowser> browser, const std::string& functionName,
                             CefRefPtr<CefValue> value, bool mainFrameOnly);

  // Snapshots, for tests and diagnostics.
  size_t contextCount() const;
  std::vector<DataEntry> dataEntries() const;
  std::vector<FuncHandler> funcHandlers() const;

 private:
  enum class Kind { kData, kFunction, kCall };
  struct Step {
    Kind kind;
    DataEntry data;
    FuncHandler function;
    ExecuteEntry call;
  };

  void AddData(DataEntry entry);
  void AddFunction(FuncHandler entry);
  // Runs the step in the context now when it is valid on this thread, else on its runner.
  static void Dispatch(const ContextEntry& entry, std::shared_ptr<const Step> step);
  static void Apply(CefRefPtr<CefV8Context> context, const Step& step);
  std::vector<ContextEntry> ContextsSnapshot() const;

  mutable std::mutex mutex_;
  std::vector<ContextEntry> contexts_;     // guarded by mutex_
  std::vector<DataEntry> dataEntries_;     // guarded by mutex_
  std::vector<FuncHandler> funcHandlers_;  // guarded by mutex_

  IMPLEMENT_REFCOUNTING(AsyncJavascriptExecutor);
};

// Engine value to page value: invalid and binary give undefined; dictionaries become objects
// (keys in order), lists arrays. Containers need TID_RENDERER (host-side objects).
CefRefPtr<CefV8Value> ValueToV8(CefRefPtr<CefValue> value);
// JSON text (trailing commas allowed) to a page value; false and no value when it does not
// parse (or no text is given).
bool JsonToV8(const CefString& json, CefRefPtr<CefV8Value>& out);
bool JsonToV8(const char* json, CefRefPtr<CefV8Value>& out);

}  // namespace kova::scene
