/*
 * Implements CEF's V8 contexts, values, functions and exceptions by sending DevTools protocol
 * commands to the page. V8AttachSession creates a V8Session per browser, and its OnEvent turns
 * Page, Runtime and Debugger events into frame records, contexts and tasks for TID_RENDERER. A
 * value is either host-side data or a numeric key for an object held by a helper object in the
 * page, which V8ContextImpl::Kit calls with JSON descriptors. With a render process handler, new
 * scripts pause at their first statement until OnContextCreated has run or a time limit passes.
 * Calls from the page to host functions go through g_functions to DeliverCall.
 */
#include "engine/devtools/v8_bridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/cef_app.h"
#include "engine/cef_v8.h"
#include "engine/devtools/browser_impl.h"
#include "engine/devtools/engine.h"
#include "engine/devtools/json_writer.h"
#include "engine/devtools/v8_kit.h"

namespace kova::engine {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
// Bounds the recursion in Describe. A host-side object can be set as a property of itself, and
// without this limit writing it out would never end.
constexpr int kMaxValueDepth = 200;

class V8ContextImpl;
class V8ValueImpl;

bool OnRenderer() { return Engine::Get().CurrentlyOn(TID_RENDERER); }

// The length is passed explicitly because a string_view need not end in a zero byte and may
// contain one.
void WriteString(Writer& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// ---- Extensions -------------------------------------------------------------------------------

struct Extension {
  std::string name;
  std::string code;
  CefRefPtr<CefV8Handler> handler;
};

std::mutex g_extensions_mutex;
// Names are unique, kept so by CefRegisterExtension. V8AttachSession reads the list once per
// browser, so an entry added later reaches only browsers attached after it.
std::vector<Extension> g_extensions;  // guarded by g_extensions_mutex

// ---- Sessions ---------------------------------------------------------------------------------

struct FrameRecord {
  std::string parent_id;
  std::string url;
  std::string name;
  // 0 means not numbered yet; OnEvent gives the number when it first sees the frame and keeps it
  // across navigations.
  int64_t identifier = 0;
};

// Holds what is known of one browser's page. Events arrive on the connection thread while handlers
// and API calls run on TID_RENDERER, so the maps and the hold state are shared under mutex_.
// Contexts, frames and posted tasks hold the session by shared_ptr, so it can outlive its entry in
// g_sessions.
class V8Session : public std::enable_shared_from_this<V8Session> {
 public:
  V8Session(CefRefPtr<BrowserImpl> browser, std::shared_ptr<DevToolsConnection> connection,
            std::string session_id, CefRefPtr<CefRenderProcessHandler> handler)
      : browser_(std::move(browser)),
        connection_(connection),
        session_id_(std::move(session_id)),
        handler_(std::move(handler)) {}

  // Any thread. Sends without waiting.
  void Send(std::string_view method, const std::string& params) {
    // The command is dropped silently once the connection is gone.
    if (auto connection = connection_.lock()) connection->Send(method, params, session_id_);
  }
  // Not on the connection thread. Bounded.
  CommandResult Call(std::string_view method, const std::string& params) {
    // The local shared_ptr keeps the connection alive for the whole wait, even if its owner lets
    // go meanwhile.
    auto connection = connection_.lock();
    if (!connection || !connection->IsOpen()) return CommandResult{false, "connection closed", nullptr};
    return connection->SendSync(method, params, session_id_, kV8CallTimeoutMs);
  }

  // True for this bridge's own binding calls and for the whole Debugger domain; Page events and
  // context events are recorded here but still answer false.
  bool OnEvent(const MessagePtr& message);  // connection thread
  void Close();                             // UI thread
  void ContextPrepared(int context_id);     // any thread
  void ReleaseHoldAfterLimit(int context_id, uint64_t pause_serial);
  FrameRecord Frame(const std::string& frame_id);
  int CurrentContextOfFrame(const std::string& frame_id);

  CefRefPtr<BrowserImpl> browser() {
    std::lock_guard lock(mutex_);
    return browser_;
  }
  const CefRefPtr<CefRenderProcessHandler>& handler() const { return handler_; }
  int browser_id() const { return browser_id_; }
  void set_browser_id(int id) { browser_id_ = id; }

 private:
  void ContextGone(int context_id);  // with mutex_ held
  void Resume();

  CefRefPtr<BrowserImpl> browser_;  // guarded by mutex_; null once closed
  // Weak, so that a session kept alive by an old context or value does not keep the connection
  // too.
  std::weak_ptr<DevToolsConnection> connection_;
  const std::string session_id_;
  const CefRefPtr<CefRenderProcessHandler> handler_;
  // Needs no lock because V8AttachSession sets it before it puts the session in g_sessions, and
  // nothing changes it later.
  int browser_id_ = 0;

  std::mutex mutex_;
  // Keyed by the protocol's frame id; entries go on Page.frameDetached and in Close.
  std::map<std::string, FrameRecord> frames_;                 // guarded by mutex_
  // Keyed by execution context id. An entry is removed before its context is killed, so a lookup
  // can still return a context that dies a moment later.
  std::map<int, CefRefPtr<V8ContextImpl>> contexts_;          // guarded by mutex_
  // Script id to context id, for scripts parsed while their context was unprepared.
  // Debugger.paused names a script, and this map tells which context it belongs to.
  std::map<std::string, int> script_contexts_;                // guarded by mutex_
  int held_context_ = 0;                                      // guarded by mutex_ (0: none)
  // Counts the holds, so that the timer of an earlier hold cannot end a later one.
  uint64_t pause_serial_ = 0;                                 // guarded by mutex_
  int64_t next_frame_number_ = 1;                             // guarded by mutex_
};

std::mutex g_sessions_mutex;
std::map<BrowserImpl*, std::shared_ptr<V8Session>> g_sessions;  // guarded by g_sessions_mutex

// Returns a shared_ptr so the session stays usable after the lock is released, even if
// V8DetachSession removes it at that moment.
std::shared_ptr<V8Session> FindSession(BrowserImpl* browser) {
  std::lock_guard lock(g_sessions_mutex);
  auto it = g_sessions.find(browser);
  return it == g_sessions.end() ? nullptr : it->second;
}

// ---- Functions made by the host -----------------------------------------------------------------

struct FunctionRecord {
  CefRefPtr<CefV8Handler> handler;
  CefString name;
  // Keeps the context, and through its session the browser, alive while the record exists.
  // DeliverReleased and Close therefore have to erase these records.
  CefRefPtr<V8ContextImpl> context;
};

std::mutex g_functions_mutex;
// Keyed by the number given to the page when the function is made; the page sends that number back
// with each call.
std::map<uint64_t, FunctionRecord> g_functions;  // guarded by g_functions_mutex
std::atomic<uint64_t> g_next_function_id{1};

// ---- The thread's current contexts ----------------------------------------------------------------

thread_local std::vector<CefRefPtr<CefV8Context>> t_context_stack;

// ---- Exceptions -----------------------------------------------------------------------------------

class V8ExceptionImpl : public CefV8Exception {
 public:
  V8ExceptionImpl(std::string message, std::string resource, int line, int column)
      : message_(std::move(message)), resource_(std::move(resource)), line_(line), column_(column) {}
  CefString GetMessage() override { return message_; }
  CefString GetSourceLine() override { return CefString(); }
  CefString GetScriptResourceName() override { return resource_; }
  int GetLineNumber() override { return line_; }
  int GetStartColumn() override { return column_; }
  // Only one position is known for an exception, so the end equals the start.
  int GetEndColumn() override { return column_; }

 private:
  std::string message_, resource_;
  int line_, column_;
  IMPLEMENT_REFCOUNTING(V8ExceptionImpl);
};

// Prefers the thrown object's description and falls back to the general text, which covers thrown
// values that carry no description. For "TypeError: x is not a function" followed by stack lines,
// the message is just that first line.
CefRefPtr<CefV8Exception> ExceptionFrom(const rapidjson::Value* details) {
  std::string message(JsonStr(JsonObj(details, "exception"), "description"));
  if (message.empty()) message = std::string(JsonStr(details, "text"));
  // The description of an error object carries its stack after the first line.
  if (auto newline = message.find('\n'); newline != std::string::npos) message.resize(newline);
  // The protocol counts lines from 0 and this API from 1, so a reported lineNumber of 0 becomes 1.
  // The column is passed on as it is.
  return new V8ExceptionImpl(message, std::string(JsonStr(details, "url")),
                             static_cast<int>(JsonNum(details, "lineNumber")) + 1,
                             static_cast<int>(JsonNum(details, "columnNumber")));
}

// ---- Frames -----------------------------------------------------------------------------------------

class V8FrameImpl : public CefFrame {
 public:
  // Stores just the session and the frame id. URL, name and parent are looked up at each call, so
  // an old frame object shows the state after later navigations, and empty values once its record
  // is gone.
  V8FrameImpl(std::shared_ptr<V8Session> session, std::string frame_id, bool main)
      : session_(std::move(session)), frame_id_(std::move(frame_id)), main_(main) {}

  // Depends on the browser alone: a detached subframe still counts as valid while its browser
  // does.
  bool IsValid() override {
    CefRefPtr<BrowserImpl> browser = session_->browser();
    return browser && browser->valid();
  }
  bool IsMain() override { return main_; }
  CefString GetURL() override { return session_->Frame(frame_id_).url; }
  CefString GetName() override { return session_->Frame(frame_id_).name; }
  int64_t GetIdentifier() override {
    // The main frame answers its browser's identifier, like the browser's own main frame.
    return main_ ? session_->browser_id() : session_->Frame(frame_id_).identifier;
  }
  CefRefPtr<CefBrowser> GetBrowser() override { return session_->browser().get(); }
  // Builds a new object at each call, so two results for the same parent are different pointers.
  // Null for the main frame and for a frame whose record is missing or names no parent.
  CefRefPtr<CefFrame> GetParent() override {
    if (main_) return nullptr;
    FrameRecord record = session_->Frame(frame_id_);
    if (record.parent_id.empty()) return nullptr;
    CefRefPtr<BrowserImpl> browser = session_->browser();
    // The main frame's id equals the browser's target id, which is how main frames are recognised
    // throughout.
    const bool parent_is_main = browser && record.parent_id == browser->target_id();
    return new V8FrameImpl(session_, record.parent_id, parent_is_main);
  }
  void LoadURL(const CefString& url) override {
    session_->Send("Page.navigate",
                   JsonObject().Str("url", url.ToString()).Str("frameId", frame_id_).Done());
  }
  // Fire and forget: neither a result nor an exception comes back, and nothing happens when the
  // frame has no live context. The context id is passed so that the script runs in this frame and
  // not in the page's main one.
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int) override {
    const int context = session_->CurrentContextOfFrame(frame_id_);
    if (!context) return;
    std::string expression = code.ToString();
    const std::string name = script_url.ToString();
    // A name with a line break would end the sourceURL comment early and the rest would run as
    // script, so such a name is left out. The break before the comment matters too: code ending in
    // a line comment would otherwise swallow it.
    if (!name.empty() && name.find_first_of("\r\n") == std::string::npos) {
      expression += "\n//# sourceURL=" + name;
    }
    session_->Send("Runtime.evaluate",
                   JsonObject().Str("expression", expression).Int("contextId", context).Done());
  }

 private:
  std::shared_ptr<V8Session> session_;
  const std::string frame_id_;
  const bool main_;
  IMPLEMENT_REFCOUNTING(V8FrameImpl);
};

// ---- Contexts -----------------------------------------------------------------------------------------

struct KitAnswer {
  // False with a null exception means that the call could not be made or got no usable answer;
  // false with an exception means that the script threw. When true, value is not null.
  bool ok = false;
  MessagePtr message;                      // keeps value alive
  const rapidjson::Value* value = nullptr;  // the answer's "value"
  CefRefPtr<CefV8Exception> exception;
};

class V8ContextImpl : public CefV8Context {
 public:
  V8ContextImpl(std::shared_ptr<V8Session> session, int id, std::string frame_id, bool main)
      : session_(std::move(session)), id_(id), frame_id_(std::move(frame_id)), main_(main) {}

  // CefV8Context.
  CefRefPtr<CefTaskRunner> GetTaskRunner() override {
    return CefTaskRunner::GetForThread(TID_RENDERER);
  }
  // False on every thread but TID_RENDERER, even while the page context still exists.
  bool IsValid() override { return alive_.load() && OnRenderer(); }
  CefRefPtr<CefBrowser> GetBrowser() override { return session_->browser().get(); }
  CefRefPtr<CefFrame> GetFrame() override { return new V8FrameImpl(session_, frame_id_, main_); }
  CefRefPtr<CefV8Value> GetGlobal() override;
  // The stack belongs to the calling thread and holds references, so an entered context stays
  // allocated until it leaves the stack.
  bool Enter() override {
    if (!IsValid()) return false;
    t_context_stack.push_back(this);
    return true;
  }
  // Only the innermost context can be left. After entering A and then B, A.Exit() answers false
  // and changes nothing until B has exited.
  bool Exit() override {
    if (t_context_stack.empty() || t_context_stack.back().get() != this) return false;
    t_context_stack.pop_back();
    return true;
  }
  // Context ids are unique only within a session, so both the session and the id must match.
  bool IsSame(CefRefPtr<CefV8Context> that) override {
    auto* other = dynamic_cast<V8ContextImpl*>(that.get());
    return other && other->session_ == session_ && other->id_ == id_;
  }
  bool Eval(const CefString& code, const CefString& script_url, int start_line,
            CefRefPtr<CefV8Value>& retval, CefRefPtr<CefV8Exception>& exception) override;

  // Layer operations (TID_RENDERER unless said otherwise).
  int id() const { return id_; }
  bool alive() const { return alive_.load(); }
  // Called when the context's end is reported, before its release task is posted. From then on the
  // page is no longer asked anything through this context.
  void Kill() { alive_ = false; }  // any thread
  const std::string& frame_id() const { return frame_id_; }
  bool main() const { return main_; }
  const std::shared_ptr<V8Session>& session() const { return session_; }
  // Read and written on TID_RENDERER alone, which is why it needs no lock, unlike prepared_.
  bool delivered() const { return delivered_; }
  void set_delivered() { delivered_ = true; }
  // Whether OnContextCreated has finished (or was not needed); guarded by the session's mutex.
  bool delivered_or_prepared() const { return prepared_; }
  void mark_prepared() { prepared_ = true; }
  // Runs op on the kit with the argument descriptors (each a complete JSON value).
  KitAnswer Kit(std::string_view op, const std::vector<std::string>& arguments);
  // Any thread: forget a key (no answer awaited).
  void Drop(int64_t key);
  CefRefPtr<CefV8Value> FromDescriptor(const rapidjson::Value* json);

 private:
  bool EnsureKit();

  const std::shared_ptr<V8Session> session_;
  const int id_;
  const std::string frame_id_;
  const bool main_;
  // Atomic because the connection or UI thread clears it while the renderer thread or a value's
  // destructor reads it.
  std::atomic<bool> alive_{true};
  std::mutex kit_mutex_;
  // The protocol object id of the helper object in the page; empty until EnsureKit has succeeded.
  std::string kit_;  // guarded by kit_mutex_ (written on TID_RENDERER, read by Drop anywhere)
  // Sticky: after one failed attempt, a timeout included, operations that need the kit fail at
  // once for this context instead of waiting again.
  bool kit_failed_ = false;  // TID_RENDERER
  bool delivered_ = false;   // TID_RENDERER: OnContextCreated ran
  bool prepared_ = false;    // guarded by the session's mutex
  IMPLEMENT_REFCOUNTING(V8ContextImpl);
};

// ---- Values -------------------------------------------------------------------------------------------

class V8ValueImpl : public CefV8Value {
 public:
  // Undefined to Array live on the host side and can be used without a page. Handle stands for an
  // object in one page context and needs that context for nearly everything.
  enum class Kind { Undefined, Null, Bool, Number, String, Object, Array, Handle };
  struct Property {
    CefString key;
    CefRefPtr<CefV8Value> value;
    int attributes;
  };

  explicit V8ValueImpl(Kind kind) : kind_(kind) {}
  static CefRefPtr<V8ValueImpl> Number(double value, char number_kind) {
    CefRefPtr<V8ValueImpl> v = new V8ValueImpl(Kind::Number);
    v->number_ = value;
    v->number_kind_ = number_kind;
    return v;
  }
  // Takes over one key of the context's kit: the destructor drops it, so a key must not be given
  // to two handles. kGlobalKey is the exception.
  static CefRefPtr<V8ValueImpl> Handle(CefRefPtr<V8ContextImpl> context, int64_t key, char type,
                                       std::string name) {
    CefRefPtr<V8ValueImpl> v = new V8ValueImpl(Kind::Handle);
    v->context_ = std::move(context);
    v->key_ = key;
    v->handle_type_ = type;
    v->function_name_ = std::move(name);
    return v;
  }
  ~V8ValueImpl() override {
    // The key tells the page to forget the object, which could otherwise never be collected. The
    // global object's key is fixed and shared by all handles from GetGlobal, so dropping it would
    // break the others.
    if (kind_ == Kind::Handle && context_ && key_ != kGlobalKey) context_->Drop(key_);
  }

  // Says nothing about the thread: a handle can be valid here and still have its operations
  // refused off TID_RENDERER by Usable.
  bool IsValid() override { return kind_ != Kind::Handle || context_->alive(); }
  bool IsUndefined() override { return kind_ == Kind::Undefined; }
  bool IsNull() override { return kind_ == Kind::Null; }
  bool IsBool() override { return kind_ == Kind::Bool; }
  // Decided by the number and not by how it was created, so CreateDouble(3) is an int and 3.5 is
  // not. NaN fails because it never equals itself, and the infinities fail the range test.
  bool IsInt() override {
    return kind_ == Kind::Number && std::nearbyint(number_) == number_ && number_ >= INT32_MIN &&
           number_ <= INT32_MAX;
  }
  // 3000000000 is a UInt but not an Int, while 7 is both.
  bool IsUInt() override {
    return kind_ == Kind::Number && std::nearbyint(number_) == number_ && number_ >= 0 &&
           number_ <= UINT32_MAX;
  }
  bool IsDouble() override { return kind_ == Kind::Number; }
  bool IsDate() override { return kind_ == Kind::Handle && handle_type_ == 'd'; }
  bool IsString() override { return kind_ == Kind::String; }
  bool IsObject() override {
    return kind_ == Kind::Object || kind_ == Kind::Array || kind_ == Kind::Handle;
  }
  bool IsArray() override {
    return kind_ == Kind::Array || (kind_ == Kind::Handle && handle_type_ == 'a');
  }
  bool IsFunction() override { return kind_ == Kind::Handle && handle_type_ == 'f'; }
  bool IsSame(CefRefPtr<CefV8Value> that) override;

  bool GetBoolValue() override { return kind_ == Kind::Bool && bool_; }
  // Clamps before the cast, since converting a double that is out of range is undefined in C++.
  // 3.9 gives 3, 5e9 gives 2147483647, and NaN or an infinity gives 0.
  int32_t GetIntValue() override {
    if (kind_ != Kind::Number || !std::isfinite(number_)) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(std::clamp(number_, -2147483648.0, 2147483647.0)));
  }
  // Negative numbers clamp to 0, so -1 gives 0 and not 4294967295.
  uint32_t GetUIntValue() override {
    if (kind_ != Kind::Number || !std::isfinite(number_)) return 0;
    return static_cast<uint32_t>(std::clamp(number_, 0.0, 4294967295.0));
  }
  double GetDoubleValue() override { return kind_ == Kind::Number ? number_ : 0.0; }
  CefString GetStringValue() override { return kind_ == Kind::String ? string_ : CefString(); }

  bool HasValue(const CefString& key) override;
  bool HasValue(int index) override { return index >= 0 && HasValue(CefString(std::to_string(index))); }
  bool DeleteValue(const CefString& key) override;
  bool DeleteValue(int index) override {
    return index >= 0 && DeleteValue(CefString(std::to_string(index)));
  }
  CefRefPtr<CefV8Value> GetValue(const CefString& key) override;
  CefRefPtr<CefV8Value> GetValue(int index) override;
  bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value,
                cef_v8_propertyattribute_t attribute) override;
  bool SetValue(int index, CefRefPtr<CefV8Value> value) override;
  bool GetKeys(std::vector<CefString>& keys) override;
  int GetArrayLength() override;
  CefString GetFunctionName() override { return IsFunction() ? CefString(function_name_) : CefString(); }
  // Set only on the very object CreateFunction returned. The same function read back from the page
  // comes as a new handle whose handler is null.
  CefRefPtr<CefV8Handler> GetFunctionHandler() override { return function_handler_; }
  CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object,
                                        const CefV8ValueList& arguments) override {
    return ExecuteFunctionWithContext(nullptr, object, arguments);
  }
  CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                   CefRefPtr<CefV8Value> object,
                                                   const CefV8ValueList& arguments) override;
  bool HasException() override { return exception_ != nullptr; }
  CefRefPtr<CefV8Exception> GetException() override { return exception_; }
  // An exception left by getting, setting or deleting stays until this is called, a later failure
  // replaces it, or the value is executed as a function.
  bool ClearException() override {
    exception_ = nullptr;
    return true;
  }

  // Layer operations.
  void set_bool(bool value) { bool_ = value; }
  void set_string(CefString value) { string_ = std::move(value); }
  void set_function_handler(CefRefPtr<CefV8Handler> handler) { function_handler_ = std::move(handler); }
  // New elements are null pointers, which read as undefined.
  void ResizeArray(size_t length) { elements_.resize(length); }
  // Writes this value's descriptor for use in context (false: it cannot go there).
  bool Describe(Writer& writer, V8ContextImpl* context, int depth);
  V8ContextImpl* context() const { return context_.get(); }
  int64_t key() const { return key_; }
  Kind kind() const { return kind_; }

 private:
  // A live handle usable on this thread.
  bool Usable() const { return kind_ == Kind::Handle && context_->alive() && OnRenderer(); }
  // Quotes and escapes the key as a JSON string, because Kit inserts its arguments as raw JSON.
  // Integer indexes are passed as bare numbers instead.
  static std::string KeyArgument(const CefString& key) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    WriteString(writer, key.ToString());
    return std::string(buffer.GetString(), buffer.GetSize());
  }
  Property* FindProperty(const CefString& key) {
    for (Property& p : properties_) {
      if (p.key == key) return &p;
    }
    return nullptr;
  }

  const Kind kind_;
  bool bool_ = false;
  double number_ = 0;
  char number_kind_ = 'd';
  CefString string_;
  // In order of insertion and searched from the front; SetValue replaces an existing key, so keys
  // do not repeat.
  std::vector<Property> properties_;              // Kind::Object
  std::vector<CefRefPtr<CefV8Value>> elements_;   // Kind::Array (null: undefined)
  CefRefPtr<V8ContextImpl> context_;              // Kind::Handle
  int64_t key_ = 0;
  char handle_type_ = 'o';
  std::string function_name_;
  CefRefPtr<CefV8Handler> function_handler_;
  CefRefPtr<CefV8Exception> exception_;
  IMPLEMENT_REFCOUNTING(V8ValueImpl);
};

V8ValueImpl* Impl(const CefRefPtr<CefV8Value>& value) {
  return dynamic_cast<V8ValueImpl*>(value.get());
}

// A value becomes a small object whose key tells its form: {"u":1} for undefined, "v" for a plain
// JSON value, "n" for a number JSON cannot carry, "o" for a list of [key, value, attributes], "a"
// for an array, "k" for a page object. Host-side objects are thus copied, and later changes to
// them do not reach the page. On false the writer holds unfinished JSON that must be thrown away.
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
      // JSON has no NaN, infinities or reliable negative zero, so these go as text under "n".
      if (std::isnan(number_)) {
        writer.Key("n"), writer.String("NaN");
      } else if (std::isinf(number_)) {
        writer.Key("n"), writer.String(number_ > 0 ? "Infinity" : "-Infinity");
      } else if (number_ == 0 && std::signbit(number_)) {
        // Has to come before the IsInt test, which also accepts -0 and would write it as plain 0.
        writer.Key("n"), writer.String("-0");
      } else if (IsInt()) {
        // Written as an integer, so 3 goes out as 3 and not 3.0.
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
        // One value that cannot be described makes the whole object fail; nothing is left out
        // quietly.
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
        // An element never set, or deleted, keeps its place in the array as undefined.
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

// A null pointer counts as undefined and succeeds. When *ok comes back false the returned text may
// be cut off in the middle, so callers check it before using the text.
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

// Turns a descriptor from the page into a value. Primitives become independent host-side values;
// anything else becomes a handle that owns d.key, so each descriptor should be converted just
// once.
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

CefRefPtr<CefV8Value> V8ContextImpl::FromDescriptor(const rapidjson::Value* json) {
  return FromDescriptorIn(this, json);
}

// Creates the helper object in the page at first use. Runs on TID_RENDERER, so two creations
// cannot overlap, and kit_mutex_ is there for Drop on other threads. The lock is not held during
// the Call, because Drop would then block for as long as the page takes to answer.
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
    // The helper gets the name of the binding as its argument; that binding is how the page's
    // function calls come back as Runtime.bindingCalled.
    writer.StartObject(), writer.Key("value"), writer.String(kV8CallBinding), writer.EndObject();
    writer.EndArray();
    // Silent calls neither report an exception to the console nor pause the debugger on it.
    writer.Key("silent"), writer.Bool(true);
    writer.EndObject();
    params.assign(buffer.GetString(), buffer.GetSize());
  }
  // Without returnByValue the answer carries an objectId, which is what later calls need to reach
  // the same helper.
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

// One blocking round trip to the page: runs the dispatch function on the helper object, with the
// operation's name first and the arguments after it. The page's answer is returned by value, so
// objects appear in it as descriptors with keys.
KitAnswer V8ContextImpl::Kit(std::string_view op, const std::vector<std::string>& arguments) {
  KitAnswer answer;
  if (!alive() || !OnRenderer() || !EnsureKit()) return answer;
  std::string kit;
  {
    // Copied under the lock, so that the lock is not held while waiting for the page.
    std::lock_guard lock(kit_mutex_);
    kit = kit_;
  }
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("objectId"), WriteString(writer, kit);
  writer.Key("functionDeclaration"), writer.String(V8KitDispatch());
  writer.Key("arguments"), writer.StartArray();
  writer.StartObject(), writer.Key("value"), WriteString(writer, op), writer.EndObject();
  for (const std::string& argument : arguments) {
    writer.StartObject(), writer.Key("value");
    // Inserted without escaping or checking, so each argument must already be complete JSON: 7,
    // "name" in quotes, or a descriptor such as {"v":1}. Unescaped text here would spoil the whole
    // command.
    writer.RawValue(argument.data(), argument.size(), rapidjson::kObjectType);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("returnByValue"), writer.Bool(true);
  writer.Key("silent"), writer.Bool(true);
  writer.EndObject();
  CommandResult result = session_->Call("Runtime.callFunctionOn",
                                        std::string(buffer.GetString(), buffer.GetSize()));
  if (!result.ok) return answer;
  // value points into this message's document, so the message has to travel with the answer.
  answer.message = result.message;
  if (const rapidjson::Value* details = JsonObj(result.Result(), "exceptionDetails")) {
    // Here ok stays false, so a caller that cares about exceptions looks at exception before ok.
    answer.exception = ExceptionFrom(details);
    return answer;
  }
  const rapidjson::Value* remote = JsonObj(result.Result(), "result");
  if (!remote) return answer;
  auto value = remote->FindMember("value");
  static const rapidjson::Value kNull;
  // An answer without a "value" member becomes JSON null, so callers may dereference value
  // whenever ok is true.
  answer.value = value == remote->MemberEnd() ? &kNull : &value->value;
  answer.ok = true;
  return answer;
}

// Built by hand instead of through Kit, which waits and works only on TID_RENDERER, while the last
// reference to a value can go on any thread. Does nothing for a dead context, whose page objects
// went with it.
void V8ContextImpl::Drop(int64_t key) {
  if (!alive()) return;
  std::string kit;
  {
    std::lock_guard lock(kit_mutex_);
    kit = kit_;
  }
  // Keys come from the kit, so without one there is nothing to forget.
  if (kit.empty()) return;
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("objectId"), WriteString(writer, kit);
  writer.Key("functionDeclaration"), writer.String(V8KitDispatch());
  writer.Key("arguments"), writer.StartArray();
  writer.StartObject(), writer.Key("value"), writer.String("drop"), writer.EndObject();
  writer.StartObject(), writer.Key("value"), writer.Int64(key), writer.EndObject();
  writer.EndArray();
  writer.Key("silent"), writer.Bool(true);
  writer.EndObject();
  session_->Send("Runtime.callFunctionOn", std::string(buffer.GetString(), buffer.GetSize()));
}

CefRefPtr<CefV8Value> V8ContextImpl::GetGlobal() {
  if (!IsValid() || !EnsureKit()) return nullptr;
  // No round trip is needed for the object itself, since the kit knows the global object under
  // this fixed key.
  return V8ValueImpl::Handle(this, kGlobalKey, 'o', "").get();
}

// Works in two steps: evaluate the code, then pass the result to the kit's "hold" operation to get
// a descriptor. False with an exception means the script threw; false without one means that the
// context, the connection or the kit failed.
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
  // Empty for primitives, which arrive directly as "value" or "unserializableValue".
  std::string object_id(JsonStr(remote, "objectId"));
  std::string kit;
  {
    std::lock_guard lock(kit_mutex_);
    kit = kit_;
  }
  // Kit cannot be used here because it wraps each argument in "value", while an object has to be
  // passed as an "objectId" member of the argument itself.
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("objectId"), WriteString(writer, kit);
  writer.Key("functionDeclaration"), writer.String(V8KitDispatch());
  writer.Key("arguments"), writer.StartArray();
  writer.StartObject(), writer.Key("value"), writer.String("hold"), writer.EndObject();
  // Stays an empty object when the result is undefined, and the protocol reads an argument without
  // members as undefined.
  writer.StartObject();
  if (!object_id.empty()) {
    writer.Key("objectId"), WriteString(writer, object_id);
  } else if (std::string_view u = JsonStr(remote, "unserializableValue"); !u.empty()) {
    writer.Key("unserializableValue"), WriteString(writer, u);
  } else if (remote && remote->HasMember("value")) {
    writer.Key("value");
    const rapidjson::Value& v = (*remote)["value"];
    v.Accept(writer);
  }
  writer.EndObject();
  writer.EndArray();
  writer.Key("returnByValue"), writer.Bool(true);
  writer.Key("silent"), writer.Bool(true);
  writer.EndObject();
  CommandResult held = session_->Call("Runtime.callFunctionOn",
                                      std::string(buffer.GetString(), buffer.GetSize()));
  // The kit now holds the object under its own key, so the protocol's reference is given back;
  // otherwise it would keep the object alive in the page. It must come after the hold call, which
  // still needs the id.
  if (!object_id.empty()) {
    session_->Send("Runtime.releaseObject", JsonObject().Str("objectId", object_id).Done());
  }
  const rapidjson::Value* held_remote = JsonObj(held.Result(), "result");
  if (!held.ok || !held_remote || !held_remote->HasMember("value")) return false;
  retval = FromDescriptor(&(*held_remote)["value"]);
  return true;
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
      // Equal keys settle it without a round trip. Different keys may still name one object,
      // because the page can hand out a new key each time, so the page is asked.
      if (key_ == other->key_) return true;
      if (!Usable()) return false;
      KitAnswer answer = context_->Kit(
          "same", {std::to_string(key_), std::to_string(other->key_)});
      return answer.ok && answer.value->IsBool() && answer.value->GetBool();
    }
  }
  return false;
}

// Answers false both for a missing key and when the page cannot be asked; the caller cannot tell
// the two apart.
bool V8ValueImpl::HasValue(const CefString& key) {
  if (kind_ == Kind::Object) return FindProperty(key) != nullptr;
  if (kind_ == Kind::Array) {
    const std::string text = key.ToString();
    char* end = nullptr;
    // The whole text has to be a number: "2" is index 2, while "2x" stops at the x and is refused.
    // "-1" wraps round to a huge value and fails the bounds test.
    unsigned long index = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && index < elements_.size();
  }
  if (!Usable()) return false;
  KitAnswer answer = context_->Kit("has", {std::to_string(key_), KeyArgument(key)});
  return answer.ok && answer.value->IsBool() && answer.value->GetBool();
}

// Deleting something that is not there succeeds, as in JavaScript; only a DONTDELETE property, a
// failure in the page or an unusable value gives false.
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
    // Empties the slot but keeps the array's length, so later elements do not move.
    if (!text.empty() && *end == '\0' && index < elements_.size()) elements_[index] = nullptr;
    return true;
  }
  if (!Usable()) return false;
  KitAnswer answer = context_->Kit("del", {std::to_string(key_), KeyArgument(key)});
  if (answer.exception) exception_ = answer.exception;
  return answer.ok && answer.value->IsBool() && answer.value->GetBool();
}

// Undefined means the property is missing or holds undefined; a null pointer means the read
// failed, with the exception kept if a getter threw.
CefRefPtr<CefV8Value> V8ValueImpl::GetValue(const CefString& key) {
  if (kind_ == Kind::Object) {
    Property* p = FindProperty(key);
    return p ? p->value : CefV8Value::CreateUndefined();
  }
  if (kind_ == Kind::Array) {
    const std::string text = key.ToString();
    char* end = nullptr;
    unsigned long index = std::strtoul(text.c_str(), &end, 10);
    // The cast cannot overflow: host-side arrays stay at or below 16777217 elements, by the limits
    // in CreateArray and SetValue.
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
  // An object looks the index up as text, so 5 finds the key "5". This cannot loop, because the
  // string form only comes back here for arrays.
  if (kind_ != Kind::Handle) return GetValue(CefString(std::to_string(index)));
  if (!Usable()) return nullptr;
  KitAnswer answer = context_->Kit("get", {std::to_string(key_), std::to_string(index)});
  if (answer.exception) exception_ = answer.exception;
  if (!answer.ok) return nullptr;
  return context_->FromDescriptor(answer.value);
}

// Values given to a page object are sent as descriptors, so a host-side object is copied, and a
// handle from another context makes the call fail before anything is sent.
bool V8ValueImpl::SetValue(const CefString& key, CefRefPtr<CefV8Value> value,
                           cef_v8_propertyattribute_t attribute) {
  if (!value || !Impl(value)) return false;
  if (kind_ == Kind::Object) {
    if (Property* p = FindProperty(key)) {
      // Once set, READONLY also stops its own removal through SetValue, though DeleteValue still
      // looks only at DONTDELETE.
      if (p->attributes & V8_PROPERTY_ATTRIBUTE_READONLY) return false;
      p->value = value;
      // Overwriting replaces the attributes as well as the value.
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
    // The bound is tested before the cast to int below, so a huge or wrapped number cannot turn
    // into a small or negative index.
    if (text.empty() || *end != '\0' || index > 1u << 24) return false;
    // Arrays have no attributes, so the given one is not used from here on.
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
    // Setting index 5 of an empty array makes it 6 long, with 0 to 4 null and read as undefined.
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

// The list is cleared first, so after a failure it is empty and holds nothing of the caller's
// earlier content.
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

// 0 also stands for a value that is no array and for a page that did not answer.
int V8ValueImpl::GetArrayLength() {
  if (kind_ == Kind::Array) return static_cast<int>(elements_.size());
  if (!IsArray() || !Usable()) return 0;
  KitAnswer answer = context_->Kit("len", {std::to_string(key_)});
  if (!answer.ok || !answer.value->IsNumber()) return 0;
  // JavaScript lengths go up to 4294967295, so larger ones are cut to the greatest int before the
  // cast.
  return static_cast<int>(std::clamp(answer.value->GetDouble(), 0.0, 2147483647.0));
}

// Runs a page function and waits for its result. Null with HasException() true means that it
// threw; null without an exception means that it could not be called, for instance off
// TID_RENDERER or with an argument from another context.
CefRefPtr<CefV8Value> V8ValueImpl::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                              CefRefPtr<CefV8Value> object,
                                                              const CefV8ValueList& arguments) {
  // Cleared before any check, so HasException afterwards speaks of this call alone.
  exception_ = nullptr;
  if (!IsFunction() || !Usable()) return nullptr;
  // A null context means the function's own, which is the only one accepted.
  if (context && !context->IsSame(context_.get())) return nullptr;
  bool ok = false;
  std::string receiver = object ? DescriptorText(object, context_.get(), &ok) : "{\"u\":1}";
  if (object && !ok) return nullptr;
  // All arguments go as one JSON array: the number 1 and a page object with key 7 give
  // [{"v":1},{"k":7}]. A null argument becomes undefined.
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

// ---- Session events ------------------------------------------------------------------------------------

FrameRecord V8Session::Frame(const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(frame_id);
  // An unknown or detached frame gives an empty record with identifier 0.
  return it == frames_.end() ? FrameRecord() : it->second;
}

// Takes the live context with the highest id, since a frame may briefly have an old and a new one
// around a navigation. 0 means none, which is safe as a marker because OnEvent refuses id 0.
int V8Session::CurrentContextOfFrame(const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    if (it->second->frame_id() == frame_id && it->second->alive()) return it->first;
  }
  return 0;
}

void V8Session::Resume() { Send("Debugger.resume", "{}"); }

// Runs on TID_RENDERER while the page's scripts wait at their first statement, so that what
// OnContextCreated adds to the page is there before they run.
void DeliverCreated(CefRefPtr<V8ContextImpl> context) {
  const std::shared_ptr<V8Session>& session = context->session();
  CefRefPtr<BrowserImpl> browser = session->browser();
  if (context->alive() && browser && session->handler()) {
    // Set before the callback and read by DeliverReleased, so that a handler told of a context is
    // also told of its release.
    context->set_delivered();
    // Makes the context current during the callback; without it CreateFunction would find no
    // context and return null.
    t_context_stack.push_back(context.get());
    session->handler()->OnContextCreated(browser.get(), context->GetFrame(), context.get());
    // The handler may have left contexts entered; the stack is ours again after the call.
    while (!t_context_stack.empty()) {
      const bool ours = t_context_stack.back().get() == context.get();
      t_context_stack.pop_back();
      if (ours) break;
    }
  }
  // Called even when delivery was skipped, as for a context that died meanwhile; otherwise a held
  // script would wait until the time limit.
  session->ContextPrepared(context->id());
}

// Posted after the context's creation task and on the same thread, so created always comes before
// released.
void DeliverReleased(CefRefPtr<V8ContextImpl> context) {
  {
    std::lock_guard lock(g_functions_mutex);
    for (auto it = g_functions.begin(); it != g_functions.end();) {
      it = it->second.context.get() == context.get() ? g_functions.erase(it) : std::next(it);
    }
  }
  // A context that died before its creation task ran was never announced, so its release is not
  // announced either.
  if (!context->delivered()) return;
  const std::shared_ptr<V8Session>& session = context->session();
  CefRefPtr<CefBrowser> browser = session->browser().get();
  if (session->handler()) session->handler()->OnContextReleased(browser, context->GetFrame(), context.get());
}

// Handles one call from the page. The payload is JSON in which "f" is the function's number, "r"
// the receiver and "a" the array of arguments, the last two as descriptors; a payload that does
// not fit is ignored.
void DeliverCall(CefRefPtr<V8ContextImpl> context, std::shared_ptr<const InboundMessage> message) {
  if (!context->alive()) return;
  std::string payload(JsonStr(message->Params(), "payload"));
  rapidjson::Document document;
  document.Parse(payload.data(), payload.size());
  if (document.HasParseError() || !document.IsObject()) return;
  const rapidjson::Value& call = document;
  auto f = call.FindMember("f");
  if (f == call.MemberEnd() || !f->value.IsUint64()) return;
  FunctionRecord record;
  {
    std::lock_guard lock(g_functions_mutex);
    auto it = g_functions.find(f->value.GetUint64());
    if (it == g_functions.end()) return;
    // The record is copied so that the handler runs without the lock. Execute may itself create
    // functions, which takes the same mutex.
    record = it->second;
  }
  // A function answers only to calls from the context it was made in.
  if (record.context.get() != context.get() || !record.handler) return;
  auto r = call.FindMember("r");
  CefRefPtr<CefV8Value> receiver =
      context->FromDescriptor(r == call.MemberEnd() ? nullptr : &r->value);
  CefV8ValueList arguments;
  if (auto a = call.FindMember("a"); a != call.MemberEnd() && a->value.IsArray()) {
    // Each conversion gives the handle ownership of its key, so page objects passed as arguments
    // are dropped when the handler lets go of them.
    for (const auto& element : a->value.GetArray()) arguments.push_back(context->FromDescriptor(&element));
  }
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  t_context_stack.push_back(context.get());
  const size_t depth = t_context_stack.size();
  record.handler->Execute(record.name, receiver, arguments, retval, exception);
  // Cuts the stack back to its height before the call, also removing contexts the handler entered
  // and did not leave: 2 entries before, 3 with ours, perhaps 4 afterwards, then 2 again.
  t_context_stack.resize(depth - 1);
}

// Runs on the connection thread, so it only records state and posts tasks. Handlers may make
// blocking calls to the page, which must not happen on this thread.
bool V8Session::OnEvent(const MessagePtr& message) {
  const std::string_view method = message->Method();
  const rapidjson::Value* params = message->Params();
  if (method == "Page.frameNavigated") {
    const rapidjson::Value* frame = JsonObj(params, "frame");
    std::string id(JsonStr(frame, "id"));
    std::lock_guard lock(mutex_);
    FrameRecord& record = frames_[id];
    // The browser id fills the upper 32 bits and a counter the lower ones, which keeps numbers
    // apart between browsers. For browser 2 the first frame gets 2 * 4294967296 + 1 = 8589934593.
    if (!record.identifier) record.identifier = (static_cast<int64_t>(browser_id_) << 32) | next_frame_number_++;
    record.parent_id = std::string(JsonStr(frame, "parentId"));
    // The protocol sends the fragment separately from the url, so the two are joined to give the
    // full address.
    record.url = std::string(JsonStr(frame, "url")) + std::string(JsonStr(frame, "urlFragment"));
    record.name = std::string(JsonStr(frame, "name"));
    return false;
  }
  if (method == "Page.navigatedWithinDocument") {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(std::string(JsonStr(params, "frameId")));
    // Only a known frame is updated; find is used so that a late event does not bring back a
    // detached one.
    if (it != frames_.end()) it->second.url = std::string(JsonStr(params, "url"));
    return false;
  }
  if (method == "Page.frameAttached") {
    std::lock_guard lock(mutex_);
    FrameRecord& record = frames_[std::string(JsonStr(params, "frameId"))];
    // Attaching usually comes before the first navigation, and whichever is seen first gives the
    // number.
    if (!record.identifier) record.identifier = (static_cast<int64_t>(browser_id_) << 32) | next_frame_number_++;
    record.parent_id = std::string(JsonStr(params, "parentFrameId"));
    return false;
  }
  if (method == "Page.frameDetached") {
    // A frame that moved to another process is detached here too; its record goes either way.
    std::lock_guard lock(mutex_);
    frames_.erase(std::string(JsonStr(params, "frameId")));
    return false;
  }
  if (method == "Runtime.executionContextCreated") {
    const rapidjson::Value* context = JsonObj(params, "context");
    const rapidjson::Value* aux = JsonObj(context, "auxData");
    auto is_default = aux ? aux->FindMember("isDefault") : rapidjson::Value::ConstMemberIterator();
    // Frames also have isolated worlds, for example for extensions; only the page's own world is
    // to be shown as a context.
    const bool default_world = aux && is_default != aux->MemberEnd() && is_default->value.IsBool() &&
                               is_default->value.GetBool();
    std::string frame_id(JsonStr(aux, "frameId"));
    const int id = static_cast<int>(JsonNum(context, "id"));
    // Id 0 is refused because held_context_ and CurrentContextOfFrame use it for none.
    if (!default_world || frame_id.empty() || id == 0) return false;
    CefRefPtr<V8ContextImpl> created;
    {
      std::lock_guard lock(mutex_);
      if (!browser_) return false;
      created = new V8ContextImpl(shared_from_this(), id, frame_id, frame_id == browser_->target_id());
      // Entered in the map before the task is posted, since ContextPrepared looks the context up
      // there.
      contexts_[id] = created;
    }
    if (handler_) {
      Engine::Get().Post(TID_RENDERER, [created] { DeliverCreated(created); });
    } else {
      // Without a handler nothing has to run first, so the context counts as prepared at once.
      ContextPrepared(id);
    }
    return false;
  }
  if (method == "Runtime.executionContextDestroyed" || method == "Runtime.executionContextsCleared") {
    // Collected under the lock and killed after it, so mutex_ is not held while tasks are posted.
    std::vector<CefRefPtr<V8ContextImpl>> gone;
    {
      std::lock_guard lock(mutex_);
      if (method == "Runtime.executionContextsCleared") {
        for (auto& [id, context] : contexts_) gone.push_back(context);
        contexts_.clear();
        script_contexts_.clear();
      } else {
        auto it = contexts_.find(static_cast<int>(JsonNum(params, "executionContextId")));
        if (it != contexts_.end()) {
          gone.push_back(it->second);
          contexts_.erase(it);
        }
      }
    }
    for (auto& context : gone) {
      // Killed at once on this thread, so work already running on TID_RENDERER stops asking the
      // page before the release task gets its turn.
      context->Kill();
      Engine::Get().Post(TID_RENDERER, [context] { DeliverReleased(context); });
    }
    return false;
  }
  if (method == "Runtime.bindingCalled") {
    if (JsonStr(params, "name") != kV8CallBinding) return false;
    CefRefPtr<V8ContextImpl> context;
    {
      std::lock_guard lock(mutex_);
      auto it = contexts_.find(static_cast<int>(JsonNum(params, "executionContextId")));
      if (it != contexts_.end()) context = it->second;
    }
    // The lambda keeps the message alive until the task runs, because DeliverCall reads the
    // payload from it.
    if (context) Engine::Get().Post(TID_RENDERER, [context, message] { DeliverCall(context, message); });
    return true;
  }
  if (method == "Debugger.scriptParsed") {
    const int context = static_cast<int>(JsonNum(params, "executionContextId"));
    std::lock_guard lock(mutex_);
    auto it = contexts_.find(context);
    // Only scripts of contexts still waiting for their preparation are of interest.
    if (it != contexts_.end() && !it->second->delivered_or_prepared()) {
      script_contexts_[std::string(JsonStr(params, "scriptId"))] = context;
    }
    return true;
  }
  if (method == "Debugger.paused") {
    std::string script;
    if (const rapidjson::Value* frames = JsonArr(params, "callFrames"); frames && frames->Size() > 0) {
      // The top call frame names the script that stopped; without frames it stays empty and the
      // pause is not held.
      script = std::string(JsonStr(JsonObj(&(*frames)[0], "location"), "scriptId"));
    }
    // A script whose first statement is a debugger statement pauses once for both reasons
    // ("ambiguous", the reasons listed in the data).
    auto names_first_statement = [](const rapidjson::Value* data) {
      return JsonStr(data, "eventName").find("scriptFirstStatement") != std::string_view::npos;
    };
    const rapidjson::Value* data = JsonObj(params, "data");
    bool first_statement = names_first_statement(data);
    if (const rapidjson::Value* reasons = JsonArr(data, "reasons")) {
      for (const auto& reason : reasons->GetArray()) {
        first_statement = first_statement || names_first_statement(JsonObj(&reason, "auxData"));
      }
    }
    int hold = 0;
    uint64_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = script_contexts_.find(script);
      if (it != script_contexts_.end()) {
        auto context = contexts_.find(it->second);
        // Checked under the same lock in which ContextPrepared sets the mark and reads
        // held_context_. Either this sees a prepared context and resumes, or the hold is recorded
        // first and ContextPrepared ends it; no pause is forgotten.
        if (first_statement && context != contexts_.end() && !context->second->delivered_or_prepared()) {
          hold = it->second;
          held_context_ = hold;
          serial = ++pause_serial_;
        }
        // A script reaches its first statement once, so its record has served after this pause.
        script_contexts_.erase(it);
      }
    }
    if (!hold) {
      // Any other pause (a debugger statement, a script of a prepared context) goes on at once.
      Resume();
      return true;
    }
    // Weak, so that a pending timer does not keep a closed session alive.
    std::weak_ptr<V8Session> weak = shared_from_this();
    // The limit matters when OnContextCreated itself waits for something the paused page would
    // have to do: without it the two could wait for each other.
    Engine::Get().Post(TID_IO, [weak, hold, serial] {
      if (auto session = weak.lock()) session->ReleaseHoldAfterLimit(hold, serial);
    }, kV8HoldLimitMs);
    return true;
  }
  // Remaining Debugger events are the result of this bridge's own use of that domain and are taken
  // here as well.
  return method.substr(0, 9) == "Debugger.";
}

// Marks the context and ends its hold in one locked step. The hold is checked apart from the
// lookup, so a page held for a context that has since been destroyed still goes on.
void V8Session::ContextPrepared(int context_id) {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    auto it = contexts_.find(context_id);
    if (it != contexts_.end()) it->second->mark_prepared();
    // Scripts of a prepared context are no longer held; their records are not needed.
    std::erase_if(script_contexts_, [context_id](const auto& entry) { return entry.second == context_id; });
    if (held_context_ == context_id) {
      held_context_ = 0;
      resume = true;
    }
  }
  // Sent after the lock is released; the decision was already made under it, so resuming happens
  // once per hold.
  if (resume) Resume();
}

// Acts only if the very hold it was started for is still in force. If hold 1 of context 3 ended
// and hold 2 of the same context began, the first timer finds serial 2 instead of 1 and leaves it
// alone. The context stays unprepared, so its next script can be held again.
void V8Session::ReleaseHoldAfterLimit(int context_id, uint64_t pause_serial) {
  {
    std::lock_guard lock(mutex_);
    if (held_context_ != context_id || pause_serial_ != pause_serial) return;
    held_context_ = 0;
  }
  Resume();
}

void V8Session::Close() {
  {
    // Functions of this browser's pages can no longer be called; their records go now, so they
    // do not keep the browser alive if the renderer thread is already stopping.
    std::lock_guard lock(g_functions_mutex);
    for (auto it = g_functions.begin(); it != g_functions.end();) {
      // Comparing sessions finds the functions of all contexts of this browser, including ones
      // already removed from contexts_.
      it = it->second.context->session().get() == this ? g_functions.erase(it) : std::next(it);
    }
  }
  std::vector<CefRefPtr<V8ContextImpl>> gone;
  {
    std::lock_guard lock(mutex_);
    // Copied out first, so that each context can be killed and posted without the lock.
    for (auto& [id, context] : contexts_) gone.push_back(context);
    contexts_.clear();
    script_contexts_.clear();
    frames_.clear();
  }
  for (auto& context : gone) {
    context->Kill();
    // The browser stays reachable from the released contexts' callbacks, then goes.
    Engine::Get().Post(TID_RENDERER, [context] { DeliverReleased(context); });
  }
  auto self = shared_from_this();
  // Posted last: tasks on that thread run in order, so the release callbacks above still get a
  // browser before it is cleared here.
  if (!Engine::Get().Post(TID_RENDERER, [self] {
        std::lock_guard lock(self->mutex_);
        self->browser_ = nullptr;
      })) {
    // The thread takes no more tasks, so the browser is let go here; otherwise the session would
    // hold it for as long as any context or value holds the session.
    std::lock_guard lock(mutex_);
    browser_ = nullptr;
  }
}

}  // namespace

// ---- Hooks ----------------------------------------------------------------------------------------------

void V8AttachSession(BrowserImpl* browser, const std::shared_ptr<DevToolsConnection>& connection,
                     const std::string& session_id) {
  CefRefPtr<CefApp> app = Engine::Get().app();
  CefRefPtr<CefRenderProcessHandler> handler = app ? app->GetRenderProcessHandler() : nullptr;
  auto session = std::make_shared<V8Session>(browser, connection, session_id, handler);
  session->set_browser_id(browser->GetIdentifier());
  {
    std::lock_guard lock(g_sessions_mutex);
    // Registered before any command is sent, so that the events those commands cause find the
    // session.
    g_sessions[browser] = session;
  }
  // Extensions are registered on the renderer thread when it starts; tasks there run in order,
  // so once an empty task has run, the start-up callbacks have too.
  {
    // Shared with the task, because the wait can time out and this function return before the task
    // runs. Calling this on TID_RENDERER would block the very thread the task needs and always use
    // up the whole timeout.
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    if (Engine::Get().Post(TID_RENDERER, [state, done] {
          std::lock_guard lock(state->first);
          *done = true;
          state->second.notify_all();
        })) {
      std::unique_lock lock(state->first);
      // The flag covers both a task that finished before the wait began and a wake-up without
      // cause.
      state->second.wait_for(lock, std::chrono::milliseconds(kV8CallTimeoutMs), [&] { return *done; });
    }
  }
  // Sent before any extension script, as the kit's functions need the binding to reach the host.
  connection->Send("Runtime.addBinding", JsonObject().Str("name", kV8CallBinding).Done(), session_id);
  {
    std::lock_guard lock(g_extensions_mutex);
    for (const Extension& extension : g_extensions) {
      std::string source = extension.code;
      // As with evaluated code, a name containing a line break would spill out of the comment into
      // the script, so it is not used.
      if (extension.name.find_first_of("\r\n") == std::string::npos) {
        source += "\n//# sourceURL=" + extension.name;
      }
      connection->Send("Page.addScriptToEvaluateOnNewDocument",
                       JsonObject().Str("source", source).Done(), session_id);
    }
  }
  if (handler) {
    // Every new script stops at its first statement until its context has been prepared.
    connection->Send("Debugger.enable", "{}", session_id);
    connection->Send("EventBreakpoints.setInstrumentationBreakpoint",
                     JsonObject().Str("eventName", "scriptFirstStatement").Done(), session_id);
  }
}

// The prefix test comes first, so that events of other domains do not take the sessions lock.
bool V8HandleSessionEvent(BrowserImpl* browser, const MessagePtr& message) {
  const std::string_view method = message->Method();
  if (method.substr(0, 8) != "Runtime." && method.substr(0, 5) != "Page." &&
      method.substr(0, 9) != "Debugger.") {
    return false;
  }
  std::shared_ptr<V8Session> session = FindSession(browser);
  return session && session->OnEvent(message);
}

// Does nothing for a browser without a session, so a second call is harmless. The entry is removed
// first, so new events no longer find the session while it closes.
void V8DetachSession(BrowserImpl* browser) {
  std::shared_ptr<V8Session> session;
  {
    std::lock_guard lock(g_sessions_mutex);
    auto it = g_sessions.find(browser);
    if (it == g_sessions.end()) return;
    session = it->second;
    g_sessions.erase(it);
  }
  // Called without g_sessions_mutex, because Close takes other locks and posts tasks.
  session->Close();
}

}  // namespace kova::engine

// ---- The global API ---------------------------------------------------------------------------------------

using kova::engine::V8ValueImpl;

// Null on a thread that has entered no context, since each thread has its own stack.
CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() {
  using kova::engine::t_context_stack;
  return t_context_stack.empty() ? nullptr : t_context_stack.back();
}
CefRefPtr<CefV8Context> CefV8Context::GetEnteredContext() { return GetCurrentContext(); }
bool CefV8Context::InContext() { return !kova::engine::t_context_stack.empty(); }

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return new V8ValueImpl(V8ValueImpl::Kind::Undefined); }
CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return new V8ValueImpl(V8ValueImpl::Kind::Null); }
CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
  CefRefPtr<V8ValueImpl> v = new V8ValueImpl(V8ValueImpl::Kind::Bool);
  v->set_bool(value);
  return v.get();
}
CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) { return V8ValueImpl::Number(value, 'i').get(); }
CefRefPtr<CefV8Value> CefV8Value::CreateUInt(uint32_t value) { return V8ValueImpl::Number(value, 'u').get(); }
// Also used for every number coming from the page, which is why integers are recognised by value
// and not by creator.
CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) { return V8ValueImpl::Number(value, 'd').get(); }
CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
  CefRefPtr<V8ValueImpl> v = new V8ValueImpl(V8ValueImpl::Kind::String);
  v->set_string(value);
  return v.get();
}
CefRefPtr<CefV8Value> CefV8Value::CreateObject(void*) { return new V8ValueImpl(V8ValueImpl::Kind::Object); }
CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length) {
  CefRefPtr<V8ValueImpl> v = new V8ValueImpl(V8ValueImpl::Kind::Array);
  // A negative length gives an empty array, and 16777216 is the most that can be asked for here.
  v->ResizeArray(static_cast<size_t>(std::clamp(length, 0, 1 << 24)));
  return v.get();
}

// Needs a current, live context on TID_RENDERER, so it works inside OnContextCreated, Execute or
// after Enter, and gives null elsewhere. The page makes the function under a new number, and the
// handler is stored here under the same number.
CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  using namespace kova::engine;
  CefRefPtr<CefV8Context> current = CefV8Context::GetCurrentContext();
  auto* context = dynamic_cast<V8ContextImpl*>(current.get());
  if (!context || !context->IsValid()) return nullptr;
  // Numbers are not reused, even after a failure below, so a late call from an old page cannot
  // reach a newer function.
  const uint64_t id = g_next_function_id.fetch_add(1);
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  WriteString(writer, name.ToString());
  KitAnswer answer = context->Kit("make", {std::to_string(id), std::string(buffer.GetString(), buffer.GetSize())});
  if (!answer.ok) return nullptr;
  CefRefPtr<CefV8Value> function = context->FromDescriptor(answer.value);
  auto* impl = dynamic_cast<V8ValueImpl*>(function.get());
  if (!impl || !impl->IsFunction()) return nullptr;
  impl->set_function_handler(handler);
  std::lock_guard lock(g_functions_mutex);
  // Stored after the page has made the function, yet in time for its calls: these arrive as tasks
  // on this same thread and so run later.
  g_functions[id] = FunctionRecord{handler, name, context};
  return function;
}

// False for an empty name or empty code, and for a name already registered; the first registration
// stays as it was.
bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler) {
  using namespace kova::engine;
  if (extension_name.empty() || javascript_code.empty()) return false;
  std::lock_guard lock(g_extensions_mutex);
  for (const Extension& extension : g_extensions) {
    if (extension.name == extension_name.ToString()) return false;
  }
  g_extensions.push_back({extension_name.ToString(), javascript_code.ToString(), handler});
  return true;
}
