#include "engine/devtools/v8/v8_bridge.h"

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
#include "engine/cef_logging.h"
#include "engine/cef_v8.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/v8/v8_kit.h"
#include "engine/devtools/v8/v8_internal.h"

namespace kova::engine {
namespace v8internal {

// ---- Extensions -------------------------------------------------------------------------------

struct Extension {
  std::string name;
  std::string code;
  CefRefPtr<CefV8Handler> handler;
};

std::mutex g_extensions_mutex;
std::vector<Extension> g_extensions;  // guarded by g_extensions_mutex

std::mutex g_functions_mutex;
std::map<uint64_t, FunctionRecord> g_functions;  // guarded by g_functions_mutex
std::atomic<uint64_t> g_next_function_id{1};

// ---- Session events ------------------------------------------------------------------------------------

void V8Session::Resume() { Send("Debugger.resume", "{}"); }

void DeliverCreated(CefRefPtr<V8ContextImpl> context) {
  const std::shared_ptr<V8Session>& session = context->session();
  CefRefPtr<CefBrowser> browser = session->browser();
  CefRefPtr<CefRenderProcessHandler> handler = session->handler();
  if (context->alive() && browser && handler) {
    context->set_delivered();
    ContextStack().push_back(context.get());
    handler->OnContextCreated(browser, context->GetFrame(), context.get());
    // The handler may have left contexts entered; the stack is ours again after the call.
    while (!ContextStack().empty()) {
      const bool ours = ContextStack().back().get() == context.get();
      ContextStack().pop_back();
      if (ours) break;
    }
  }
  session->ContextPrepared(context->id());
}

void DeliverReleased(CefRefPtr<V8ContextImpl> context) {
  {
    std::lock_guard lock(g_functions_mutex);
    for (auto it = g_functions.begin(); it != g_functions.end();) {
      it = it->second.context.get() == context.get() ? g_functions.erase(it) : std::next(it);
    }
  }
  if (!context->delivered()) return;
  const std::shared_ptr<V8Session>& session = context->session();
  CefRefPtr<CefBrowser> browser = session->browser();
  if (CefRefPtr<CefRenderProcessHandler> handler = session->handler()) {
    handler->OnContextReleased(browser, context->GetFrame(), context.get());
  }
}

void DeliverCall(CefRefPtr<V8ContextImpl> context, std::shared_ptr<const InboundMessage> message) {
  if (!context->alive()) return;
  std::string payload(JsonStr(message->Params(), "payload"));
  rapidjson::Document document;
  if (!ParseV8Json(payload, document)) return;
  const rapidjson::Value& call = document;
  auto f = call.FindMember("f");
  if (f == call.MemberEnd() || !f->value.IsUint64()) return;
  FunctionRecord record;
  {
    std::lock_guard lock(g_functions_mutex);
    auto it = g_functions.find(f->value.GetUint64());
    if (it == g_functions.end()) return;
    record = it->second;
  }
  // A function answers only to calls from the context it was made in.
  if (record.context.get() != context.get() || !record.handler) return;
  auto r = call.FindMember("r");
  CefRefPtr<CefV8Value> receiver =
      context->FromDescriptor(r == call.MemberEnd() ? nullptr : &r->value);
  CefV8ValueList arguments;
  if (auto a = call.FindMember("a"); a != call.MemberEnd() && a->value.IsArray()) {
    for (const auto& element : a->value.GetArray()) arguments.push_back(context->FromDescriptor(&element));
  }
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  ContextStack().push_back(context.get());
  const size_t depth = ContextStack().size();
  record.handler->Execute(record.name, receiver, arguments, retval, exception);
  ContextStack().resize(depth - 1);
}

void V8Session::Register() {
  EventTable& events = target_->events();
  auto self = shared_from_this();
  events.OnConnectionThread("Page.frameNavigated", self, &V8Session::OnFrameNavigated);
  events.OnConnectionThread("Page.navigatedWithinDocument", self, &V8Session::OnNavigatedWithinDocument);
  events.OnConnectionThread("Page.frameAttached", self, &V8Session::OnFrameAttached);
  events.OnConnectionThread("Page.frameDetached", self, &V8Session::OnFrameDetached);
  events.OnConnectionThread("Runtime.executionContextCreated", self, &V8Session::OnContextCreated);
  events.OnConnectionThread("Runtime.executionContextDestroyed", self, &V8Session::OnContextsGone);
  events.OnConnectionThread("Runtime.executionContextsCleared", self, &V8Session::OnContextsGone);
  events.OnConnectionThread("Runtime.bindingCalled", self, &V8Session::OnBindingCalled);
  events.OnConnectionThread("Debugger.paused", self, &V8Session::OnPaused);
  // The rest of the debugger's events are of no interest to anyone.
  for (const char* method : {"Debugger.scriptParsed", "Debugger.resumed", "Debugger.scriptFailedToParse",
                             "Debugger.breakpointResolved"}) {
    events.OnConnectionThread(method, self, &V8Session::Consume);
  }
}

bool V8Session::OnFrameNavigated(const MessagePtr& message) {
  const rapidjson::Value* frame = JsonObj(message->Params(), "frame");
  frames_->Navigated(std::string(JsonStr(frame, "id")), std::string(JsonStr(frame, "parentId")),
                     std::string(JsonStr(frame, "url")) + std::string(JsonStr(frame, "urlFragment")),
                     std::string(JsonStr(frame, "name")), target_);
  return false;
}

bool V8Session::OnNavigatedWithinDocument(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  frames_->UrlChanged(std::string(JsonStr(params, "frameId")), std::string(JsonStr(params, "url")));
  return false;
}

bool V8Session::OnFrameAttached(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  frames_->Attached(std::string(JsonStr(params, "frameId")), std::string(JsonStr(params, "parentFrameId")));
  return false;
}

bool V8Session::OnFrameDetached(const MessagePtr& message) {
  // A frame that moved to another process goes on there, under the same record.
  const rapidjson::Value* params = message->Params();
  frames_->Detached(std::string(JsonStr(params, "frameId")), JsonStr(params, "reason") == "swap");
  return false;
}

bool V8Session::OnContextCreated(const MessagePtr& message) {
  const rapidjson::Value* context = JsonObj(message->Params(), "context");
  const rapidjson::Value* aux = JsonObj(context, "auxData");
  auto is_default = aux ? aux->FindMember("isDefault") : rapidjson::Value::ConstMemberIterator();
  const bool default_world = aux && is_default != aux->MemberEnd() && is_default->value.IsBool() &&
                             is_default->value.GetBool();
  std::string frame_id(JsonStr(aux, "frameId"));
  const int id = static_cast<int>(JsonNum(context, "id"));
  if (!default_world || frame_id.empty() || id == 0) return false;
  CefRefPtr<V8ContextImpl> created;
  {
    std::lock_guard lock(mutex_);
    if (!browser_) return false;
    created = new V8ContextImpl(shared_from_this(), id, frame_id, frames_->IsMain(frame_id));
    contexts_[id] = created;
  }
  frames_->ContextCreated(frame_id, id);
  if (has_handler_ && created->main()) {
    // A main frame's context reaches the renderer thread by way of the UI thread: the
    // navigation's OnLoadStart, posted there before this event, then runs first, so what its
    // handler registers for the page is in place before the page's first script.
    auto target = target_;
    Post(TID_UI, [target, created] {
      target->Post(TID_RENDERER, [created] { DeliverCreated(created); });
    });
  } else if (has_handler_) {
    Post(TID_RENDERER, [created] { DeliverCreated(created); });
  } else {
    ContextPrepared(id);
  }
  return false;
}

bool V8Session::OnContextsGone(const MessagePtr& message) {
  const bool cleared = message->Method() == "Runtime.executionContextsCleared";
  std::vector<CefRefPtr<V8ContextImpl>> gone;
  {
    std::lock_guard lock(mutex_);
    if (cleared) {
      for (auto& [id, context] : contexts_) gone.push_back(context);
      contexts_.clear();
    } else {
      auto it = contexts_.find(static_cast<int>(JsonNum(message->Params(), "executionContextId")));
      if (it != contexts_.end()) {
        gone.push_back(it->second);
        contexts_.erase(it);
      }
    }
  }
  for (auto& context : gone) {
    context->Kill();
    frames_->ContextGone(context->frame_id(), context->id());
    Post(TID_RENDERER, [context] { DeliverReleased(context); });
  }
  return false;
}

// The page calls of a burst that come faster than they are delivered, as the log names them.
constexpr char kCalls[] = "page calls";
constexpr char kCallsOutpaced[] = "they are taken";

bool V8Session::OnBindingCalled(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  if (JsonStr(params, "name") != kV8CallBinding) return false;
  CefRefPtr<V8ContextImpl> context;
  {
    std::lock_guard lock(mutex_);
    auto it = contexts_.find(static_cast<int>(JsonNum(params, "executionContextId")));
    if (it != contexts_.end()) context = it->second;
  }
  if (!context) return true;
  const int64_t bytes = static_cast<int64_t>(message->bytes.size());
  const PendingBound::Admission admission = pending_calls_.TryAcquire(bytes);
  if (!admission.admitted) {
    if (admission.burst_started) {
      cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
              DropBurstLine(target_->target_id(), kCalls, kCallsOutpaced, 0).c_str());
    }
    return true;
  }
  // The slot is given back when the call has been delivered or its task dropped.
  std::shared_ptr<V8Session> self = shared_from_this();
  std::shared_ptr<void> slot(nullptr, [self, bytes](void*) {
    if (const uint64_t dropped = self->pending_calls_.Release(bytes)) {
      cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
              DropBurstLine(self->target_->target_id(), kCalls, kCallsOutpaced, dropped).c_str());
    }
  });
  Post(TID_RENDERER, [context, message, slot = std::move(slot)] { DeliverCall(context, message); });
  return true;
}

bool V8Session::OnPaused(const MessagePtr&) {
  // Every pause (a new document's hold, or a debugger statement of the page) ends once no
  // context of the session is unprepared. A pause that finds every context prepared still
  // waits for the round trip of ReleaseHoldWhenPrepared: a document can start inside it.
  uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    holding_ = true;
    serial = ++pause_serial_;
  }
  std::weak_ptr<V8Session> weak = shared_from_this();
  Post(TID_IO, [weak, serial] {
    if (auto session = weak.lock()) session->ReleaseHoldAfterLimit(serial);
  }, kV8HoldLimitMs);
  ReleaseHoldWhenPrepared(serial);
  return true;
}

void V8Session::ContextPrepared(int context_id) {
  bool holding;
  uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    auto it = contexts_.find(context_id);
    if (it != contexts_.end()) it->second->mark_prepared();
    holding = holding_;
    serial = pause_serial_;
  }
  if (holding) ReleaseHoldWhenPrepared(serial);
}

void V8Session::ReleaseHoldWhenPrepared(uint64_t pause_serial) {
  // A document can start while the page is paused for another one's hold; its own hold then
  // does not pause (pauses do not nest), and its first script would run as soon as the page
  // goes on. So the page goes on only once no context it has made is still unprepared, looked
  // at after a round trip to the page, which brings in the events of every context made
  // before it. Each context's preparation looks again.
  std::weak_ptr<V8Session> weak = shared_from_this();
  target_->Send("Runtime.evaluate", R"({"expression":"0","silent":true})",
                [weak, pause_serial](const CommandResult&) {
                  auto self = weak.lock();
                  if (!self) return;
                  {
                    std::lock_guard lock(self->mutex_);
                    if (!self->holding_ || self->pause_serial_ != pause_serial) return;
                    for (const auto& [id, context] : self->contexts_) {
                      if (!context->delivered_or_prepared()) return;
                    }
                    self->holding_ = false;
                  }
                  self->Resume();
                });
}

void V8Session::ReleaseHoldAfterLimit(uint64_t pause_serial) {
  {
    std::lock_guard lock(mutex_);
    if (!holding_ || pause_serial_ != pause_serial) return;
    holding_ = false;
  }
  Resume();
}

void V8Session::Close() {
  {
    // Functions of this browser's pages can no longer be called; their records go now, so they
    // do not keep the browser alive if the renderer thread is already stopping.
    std::lock_guard lock(g_functions_mutex);
    for (auto it = g_functions.begin(); it != g_functions.end();) {
      it = it->second.context->session().get() == this ? g_functions.erase(it) : std::next(it);
    }
  }
  std::vector<CefRefPtr<V8ContextImpl>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, context] : contexts_) gone.push_back(context);
    contexts_.clear();
  }
  for (auto& context : gone) {
    context->Kill();
    Post(TID_RENDERER, [context] { DeliverReleased(context); });
  }
  // The browser and the handler stay reachable from the released contexts' callbacks (queued
  // before), then go: when the renderer thread has run this, or has dropped it unrun.
  struct Release {
    explicit Release(std::shared_ptr<V8Session> closed) : session(std::move(closed)) {}
    ~Release() {
      CefRefPtr<CefBrowser> browser;
      CefRefPtr<CefRenderProcessHandler> handler;
      {
        std::lock_guard lock(session->mutex_);
        browser = std::move(session->browser_);
        handler = std::move(session->handler_);
      }
      // Both are let go here, outside the lock.
    }
    const std::shared_ptr<V8Session> session;
  };
  auto release = std::make_shared<Release>(shared_from_this());
  Post(TID_RENDERER, [release] {});
}

}  // namespace v8internal

using namespace v8internal;

// ---- Hooks ----------------------------------------------------------------------------------------------

std::shared_ptr<V8Session> V8AttachSession(const std::shared_ptr<TargetSession>& target,
                                           const std::shared_ptr<FrameTable>& frames,
                                           CefRefPtr<CefApp> app) {
  CefRefPtr<CefRenderProcessHandler> handler = app ? app->GetRenderProcessHandler() : nullptr;
  auto session = std::make_shared<V8Session>(target, frames, handler);
  session->Register();
  // Extensions are registered on the engine's renderer thread when it starts; tasks there run
  // in order, so once an empty task has run, the start-up callbacks have too.
  {
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    if (target->host().Post(TID_RENDERER, [state, done] {
          std::lock_guard lock(state->first);
          *done = true;
          state->second.notify_all();
        })) {
      std::unique_lock lock(state->first);
      state->second.wait_for(lock, std::chrono::milliseconds(kV8CallTimeoutMs), [&] { return *done; });
    }
  }
  target->Send("Runtime.addBinding", JsonObject().Str("name", kV8CallBinding).Done());
  {
    std::lock_guard lock(g_extensions_mutex);
    for (const Extension& extension : g_extensions) {
      std::string source = extension.code;
      if (extension.name.find_first_of("\r\n") == std::string::npos) {
        source += "\n//# sourceURL=" + extension.name;
      }
      target->Send("Page.addScriptToEvaluateOnNewDocument", JsonObject().Str("source", source).Done());
    }
  }
  return session;
}

void V8HoldNewDocuments(const std::shared_ptr<V8Session>& session) {
  if (!session || !session->handler()) return;
  // Every new document stops once, in a script of ours that runs before any script of the
  // page, until its context has been prepared. Chromium's own per-script pause (the
  // scriptFirstStatement instrumentation breakpoint) is not used: a page paused by it while a
  // frame's document is on its way can stay unfinished for good (a data: frame never loads; a
  // script after a frame of another site never runs), however short the pause. A pause when a
  // document starts does not meet that, and costs one pause a document instead of one a script.
  // A document that starts while the page is paused runs its hold without a pause; the pause
  // under way ends only once that document's context is prepared too (ReleaseHoldWhenPrepared).
  session->Send("Debugger.enable", "{}");
  session->Send("Page.addScriptToEvaluateOnNewDocument",
                JsonObject()
                    .Str("source", std::string("debugger;\n//# sourceURL=") + kHoldScriptName)
                    .Done());
}

void V8DetachSession(const std::shared_ptr<V8Session>& session) {
  if (session) session->Close();
}

}  // namespace kova::engine

using namespace kova::engine::v8internal;

CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  using namespace kova::engine;
  CefRefPtr<CefV8Context> current = CefV8Context::GetCurrentContext();
  auto* context = dynamic_cast<V8ContextImpl*>(current.get());
  if (!context || !context->IsValid()) return nullptr;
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
  g_functions[id] = FunctionRecord{handler, name, context};
  return function;
}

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
