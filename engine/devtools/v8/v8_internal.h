// Inner classes of the page-context layer (v8_bridge.cc, v8_context.cc, v8_value.cc): a browser
// session's page-context state, contexts, frames, values and exceptions. Not part of the
// engine API; see engine/cef_v8.h for the contracts and v8_kit.h for the page side.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/cef_app.h"
#include "engine/cef_v8.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/session/frame.h"
#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/session/target_session.h"
#include "base/flood_bounds.h"
#include "engine/devtools/session/task_queue.h"
#include "engine/devtools/session/task_runner.h"
#include "engine/devtools/v8/v8_bridge.h"
#include "engine/devtools/v8/v8_kit.h"

namespace kova::engine::v8internal {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
constexpr int kMaxValueDepth = 200;

class V8ContextImpl;
class V8ValueImpl;

inline bool OnRenderer() { return CurrentThreadKind() == TID_RENDERER; }

inline void WriteString(Writer& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// The contexts entered on the calling thread (innermost last), and the calling page's context
// while a host-made function runs.
std::vector<CefRefPtr<CefV8Context>>& ContextStack();


// The page-context state of one browser session: its frames, the live default-world contexts,
// and whether the page is paused (by a new document's hold, see V8HoldNewDocuments, or by the page).
// Events arrive on the connection thread, contexts are reported on TID_RENDERER; the tables are
// guarded by mutex_. Lives while its browser's session does (and while contexts refer to it).
class V8Session : public std::enable_shared_from_this<V8Session> {
 public:
  // frames: the browser's frame table, shared by all its sessions.
  V8Session(std::shared_ptr<TargetSession> target, std::shared_ptr<FrameTable> frames,
            CefRefPtr<CefRenderProcessHandler> handler)
      : target_(std::move(target)),
        browser_(target_->browser()),
        frames_(std::move(frames)),
        has_handler_(handler != nullptr),
        handler_(std::move(handler)) {}

  // Any thread. Sends without waiting.
  void Send(std::string_view method, const std::string& params) { target_->Send(method, params); }
  // Not on the connection thread. Bounded.
  CommandResult Call(std::string_view method, const std::string& params) {
    return target_->Call(method, params, kV8CallTimeoutMs);
  }
  bool Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms = 0) {
    return target_->Post(thread, std::move(task), delay_ms);
  }
  SessionHost& host() const { return target_->host(); }

  // While the session is set up: the events it takes.
  void Register();
  void Close();                             // UI thread
  void ContextPrepared(int context_id);     // any thread
  void ReleaseHoldAfterLimit(uint64_t pause_serial);
  // A new object for one of the browser's frames.
  CefRefPtr<CefFrame> Frame(const std::string& frame_id) {
    return new FrameImpl(browser(), frames_, frame_id);
  }

  CefRefPtr<CefBrowser> browser() {
    std::lock_guard lock(mutex_);
    return browser_;
  }
  // The application's handler; null once the session is closed.
  CefRefPtr<CefRenderProcessHandler> handler() {
    std::lock_guard lock(mutex_);
    return handler_;
  }

 private:
  void Resume();
  // Connection thread or TID_RENDERER: ends the hold of pause_serial once every context is prepared.
  void ReleaseHoldWhenPrepared(uint64_t pause_serial);
  bool OnFrameNavigated(const MessagePtr& message);
  bool OnNavigatedWithinDocument(const MessagePtr& message);
  bool OnFrameAttached(const MessagePtr& message);
  bool OnFrameDetached(const MessagePtr& message);
  bool OnContextCreated(const MessagePtr& message);
  bool OnContextsGone(const MessagePtr& message);
  bool OnBindingCalled(const MessagePtr& message);
  bool OnPaused(const MessagePtr& message);
  bool Consume(const MessagePtr&) { return true; }

  const std::shared_ptr<TargetSession> target_;
  CefRefPtr<CefBrowser> browser_;  // guarded by mutex_; null once closed
  const std::shared_ptr<FrameTable> frames_;
  const bool has_handler_;  // whether contexts are reported (and scripts held for them)

  // Page calls on their way to the renderer thread: a page calling in a loop is held to this
  // many (and bytes) waiting at once; the surplus is dropped and counted.
  static constexpr int64_t kMaxPendingCalls = 256;
  static constexpr int64_t kMaxPendingCallBytes = 4 << 20;
  PendingBound pending_calls_{kMaxPendingCalls, kMaxPendingCallBytes};

  std::mutex mutex_;
  // Contexts the application keeps refer to their session: what the session refers to (the
  // browser, the application's handler) goes when it closes, so no cycle outlives the browser.
  CefRefPtr<CefRenderProcessHandler> handler_;                // guarded by mutex_; null once closed
  std::map<int, CefRefPtr<V8ContextImpl>> contexts_;          // guarded by mutex_
  bool holding_ = false;                                      // guarded by mutex_: paused by a hold
  uint64_t pause_serial_ = 0;                                 // guarded by mutex_: the hold's number
};

// A function made with CefV8Value::CreateFunction: its handler, name and the context it lives in.
struct FunctionRecord {
  CefRefPtr<CefV8Handler> handler;
  CefString name;
  CefRefPtr<V8ContextImpl> context;
};

class V8ExceptionImpl : public CefV8Exception {
 public:
  V8ExceptionImpl(std::string message, std::string resource, int line, int column)
      : message_(std::move(message)), resource_(std::move(resource)), line_(line), column_(column) {}
  CefString GetMessage() override { return message_; }
  CefString GetSourceLine() override { return CefString(); }
  CefString GetScriptResourceName() override { return resource_; }
  int GetLineNumber() override { return line_; }
  int GetStartColumn() override { return column_; }
  int GetEndColumn() override { return column_; }

 private:
  std::string message_, resource_;
  int line_, column_;
  IMPLEMENT_REFCOUNTING(V8ExceptionImpl);
};

// The exception of a protocol answer's exceptionDetails.
CefRefPtr<CefV8Exception> ExceptionFrom(const rapidjson::Value* details);

// ---- Contexts -----------------------------------------------------------------------------------------

struct KitAnswer {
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
    return MakeTaskRunner(session_->host(), TID_RENDERER);
  }
  bool IsValid() override { return alive_.load() && OnRenderer(); }
  CefRefPtr<CefBrowser> GetBrowser() override { return session_->browser(); }
  CefRefPtr<CefFrame> GetFrame() override { return session_->Frame(frame_id_); }
  CefRefPtr<CefV8Value> GetGlobal() override;
  bool Enter() override {
    if (!IsValid()) return false;
    ContextStack().push_back(this);
    return true;
  }
  bool Exit() override {
    if (ContextStack().empty() || ContextStack().back().get() != this) return false;
    ContextStack().pop_back();
    return true;
  }
  bool IsSame(CefRefPtr<CefV8Context> that) override {
    auto* other = dynamic_cast<V8ContextImpl*>(that.get());
    return other && other->session_ == session_ && other->id_ == id_;
  }
  bool Eval(const CefString& code, const CefString& script_url, int start_line,
            CefRefPtr<CefV8Value>& retval, CefRefPtr<CefV8Exception>& exception) override;

  // Layer operations (TID_RENDERER unless said otherwise).
  int id() const { return id_; }
  bool alive() const { return alive_.load(); }
  void Kill() { alive_ = false; }  // any thread
  const std::string& frame_id() const { return frame_id_; }
  bool main() const { return main_; }
  const std::shared_ptr<V8Session>& session() const { return session_; }
  bool delivered() const { return delivered_; }
  void set_delivered() { delivered_ = true; }
  // Whether OnContextCreated has finished (or was not needed); guarded by the session's mutex.
  bool delivered_or_prepared() const { return prepared_; }
  void mark_prepared() { prepared_ = true; }
  // Runs op on the kit with the argument descriptors (each a complete JSON value).
  KitAnswer Kit(std::string_view op, const std::vector<std::string>& arguments);
  // Any thread: forget a key (no answer awaited).
  void Drop(int64_t key);
  // The kit's object id (empty until EnsureKit made it) and a dispatcher call's parameters.
  std::string KitId();
  static std::string KitCallParams(const std::string& kit, std::string_view op,
                                   const std::function<void(Writer&)>& write_arguments,
                                   bool by_value);
  CefRefPtr<CefV8Value> FromDescriptor(const rapidjson::Value* json);

 private:
  bool EnsureKit();

  const std::shared_ptr<V8Session> session_;
  const int id_;
  const std::string frame_id_;
  const bool main_;
  std::atomic<bool> alive_{true};
  std::mutex kit_mutex_;
  std::string kit_;  // guarded by kit_mutex_ (written on TID_RENDERER, read by Drop anywhere)
  bool kit_failed_ = false;  // TID_RENDERER
  bool delivered_ = false;   // TID_RENDERER: OnContextCreated ran
  bool prepared_ = false;    // guarded by the session's mutex
  IMPLEMENT_REFCOUNTING(V8ContextImpl);
};

// ---- Values -------------------------------------------------------------------------------------------

class V8ValueImpl : public CefV8Value {
 public:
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
    if (kind_ == Kind::Handle && context_ && key_ != kGlobalKey) context_->Drop(key_);
  }

  bool IsValid() override { return kind_ != Kind::Handle || context_->alive(); }
  bool IsUndefined() override { return kind_ == Kind::Undefined; }
  bool IsNull() override { return kind_ == Kind::Null; }
  bool IsBool() override { return kind_ == Kind::Bool; }
  bool IsInt() override {
    return kind_ == Kind::Number && std::nearbyint(number_) == number_ && number_ >= INT32_MIN &&
           number_ <= INT32_MAX;
  }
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
  int32_t GetIntValue() override {
    if (kind_ != Kind::Number || !std::isfinite(number_)) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(std::clamp(number_, -2147483648.0, 2147483647.0)));
  }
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
  bool ClearException() override {
    exception_ = nullptr;
    return true;
  }

  // Layer operations.
  void set_bool(bool value) { bool_ = value; }
  void set_string(CefString value) { string_ = std::move(value); }
  void set_function_handler(CefRefPtr<CefV8Handler> handler) { function_handler_ = std::move(handler); }
  void ResizeArray(size_t length) { elements_.resize(length); }
  // Writes this value's descriptor for use in context (false: it cannot go there).
  bool Describe(Writer& writer, V8ContextImpl* context, int depth);
  V8ContextImpl* context() const { return context_.get(); }
  int64_t key() const { return key_; }
  Kind kind() const { return kind_; }

 private:
  // A live handle usable on this thread.
  bool Usable() const { return kind_ == Kind::Handle && context_->alive() && OnRenderer(); }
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

V8ValueImpl* Impl(const CefRefPtr<CefV8Value>& value);
// The descriptor text of value for use in context; *ok false when it cannot go there.
std::string DescriptorText(const CefRefPtr<CefV8Value>& value, V8ContextImpl* context, bool* ok);
CefRefPtr<CefV8Value> FromDescriptorIn(CefRefPtr<V8ContextImpl> context, const rapidjson::Value* json);

}  // namespace kova::engine::v8internal
