// The page bridge between the host and the pages: the engine application's render-process side
// (page contexts, pending page callbacks, the host's registrations) and the browser client's
// side (page calls, the calls into the bar's page, the built-in page functions).

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/cef_logging.h"
#include "engine/cef_task.h"
#include "src/source/cef/app_handler_impl.h"
#include "src/source/cef/built_in_pages.h"
#include "src/source/cef/client_handler_impl.h"
#include "src/source/cef/page_extensions.h"
#include "src/source/cef/scene_source.h"

namespace kova::scene {
namespace {

// Used on the renderer thread only; atomic so that tests on other threads stay well defined.
std::atomic<uint32_t> g_callbackId{0};

std::string FrameUrl(const CefRefPtr<CefFrame>& frame) {
  return frame ? frame->GetURL().ToString() : std::string();
}

CefRefPtr<CefValue> StringValue(const std::string& text) {
  CefRefPtr<CefValue> value = CefValue::Create();
  value->SetString(CefString(text));
  return value;
}

CefRefPtr<CefValue> IntValue(int number) {
  CefRefPtr<CefValue> value = CefValue::Create();
  value->SetInt(number);
  return value;
}

}  // namespace

// ---- The engine application's side ------------------------------------------------------------

void AppHandlerImpl::OnWebKitInitialized() { RegisterPageExtensions(); }

void AppHandlerImpl::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                      CefRefPtr<CefV8Context> context) {
  // This host test decides which pages the bridge reaches at all: a context refused here is not
  // recorded, so no published entry is applied to it and no CallFunction finds it.
  if (!urlWhitelist_ || !urlWhitelist_->IsHostAllowed(FrameUrl(frame))) return;
  executor_->OnContextCreated(browser, context);
}

void AppHandlerImpl::OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                       CefRefPtr<CefV8Context> context) {
  // The frame's URL may already be the next document's: the recorded context goes whatever the
  // URL says now.
  executor_->OnContextReleased(context);
  std::lock_guard lock(jsCallbacksMutex_);
  for (auto it = jsCallbacks_.begin(); it != jsCallbacks_.end();) {
    if (it->second.context && it->second.context->IsSame(context)) {
      auto owner = callbacksByOwner_.find(it->second.owner);
      if (owner != callbacksByOwner_.end()) {
        owner->second.stored.erase({it->second.sequence, it->first});
        if (owner->second.stored.empty()) {
          if (owner->second.evicted != 0) {
            cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
                    ("let " + std::to_string(owner->second.evicted) +
                     " page callbacks of a window go for newer ones")
                        .c_str());
          }
          callbacksByOwner_.erase(owner);
        }
      }
      it = jsCallbacks_.erase(it);
    } else {
      ++it;
    }
  }
}

// The increment comes first, so the first id handed out is 1.
uint32_t AppHandlerImpl::NextCallbackId() { return ++g_callbackId; }

void AppHandlerImpl::StoreJsCallback(uint32_t id, CefRefPtr<CefV8Value> callback,
                                     const void* owner) {
  std::lock_guard lock(jsCallbacksMutex_);
  OwnerCallbacks& mine = callbacksByOwner_[owner];
  if (auto same = jsCallbacks_.find(id); same != jsCallbacks_.end()) {
    // The id counter wrapped onto a callback still kept: the new call takes the id.
    auto previous = callbacksByOwner_.find(same->second.owner);
    if (previous != callbacksByOwner_.end()) {
      previous->second.stored.erase({same->second.sequence, id});
    }
    jsCallbacks_.erase(same);
  }
  while (mine.stored.size() >= kMaxCallbacksPerWindow) {
    const auto oldest = mine.stored.begin();
    jsCallbacks_.erase(oldest->second);
    mine.stored.erase(oldest);
    if (mine.evicted++ == 0) {
      cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
              "a window's page callbacks reached their bound: the oldest go for newer ones");
    }
  }
  const uint64_t sequence = nextCallbackSequence_++;
  jsCallbacks_[id] = ContextCallback{CefV8Context::GetCurrentContext(), callback, owner, sequence};
  mine.stored.emplace(sequence, id);
}

// Delivers the host's answer to the page callback stored under the id. The entry is copied and
// stays in the map, so an id can be answered more than once until OnContextReleased removes it.
// Unknown ids are ignored, which covers page calls that came without a callback.
void AppHandlerImpl::ResolveJsCallback(uint32_t id, const std::string& result, uint32_t,
                                       bool isJson) {
  ContextCallback entry;
  {
    // The lock covers only the lookup. The callback runs page code, which may call straight back
    // into Execute and StoreJsCallback; holding this non-recursive mutex then would deadlock.
    std::lock_guard lock(jsCallbacksMutex_);
    auto it = jsCallbacks_.find(id);
    if (it == jsCallbacks_.end()) return;
    entry = it->second;
  }
  if (!entry.context || !entry.callback) return;
  // IsValid is also false on a thread that may not touch the context. In that case the answer goes
  // to the context's own task runner, and if the context is gone by then, Enter fails in
  // InvokeJsCallback.
  if (entry.context->IsValid()) {
    InvokeJsCallback(entry.context, entry, result, isJson);
    return;
  }
  CefRefPtr<CefTaskRunner> runner = entry.context->GetTaskRunner();
  if (!runner) return;
  CefRefPtr<CefV8Context> context = entry.context;
  runner->PostTask(CefCreateClosureTask(
      [context, entry, result, isJson] { InvokeJsCallback(context, entry, result, isJson); }));
}

void AppHandlerImpl::InvokeJsCallback(CefRefPtr<CefV8Context> context,
                                      const ContextCallback& entry, const std::string& result,
                                      bool isJson) {
  // The context has to be entered before page values are made, since objects and arrays can only
  // be created inside one. Every path after a successful Enter reaches the Exit below.
  if (!context || !context->Enter()) return;
  CefRefPtr<CefV8Value> value;
  // With isJson, "[1,2]" reaches the callback as an array; without it, as the five-character
  // string. Text that does not parse is passed on as a plain string, so the callback still gets an
  // answer.
  if (!isJson || !JsonToV8(result.c_str(), value) || !value) {
    value = CefV8Value::CreateString(CefString(result));
  }
  if (entry.callback && entry.callback->IsFunction()) {
    entry.callback->ExecuteFunctionWithContext(context, nullptr, {value});
  }
  context->Exit();
}

void AppHandlerImpl::RegisterJavaScriptData(const std::string& name, const std::string& value,
                                            uint32_t, bool, const std::string& objectName) {
  if (name.empty()) return;
  const std::string object = objectName.empty() ? kPageObjectName : objectName;
  // An empty value does not publish an empty string: the two-argument form makes the property an
  // empty object, which can then serve as the objectName of further registrations.
  if (value.empty()) {
    executor_->RegisterData(object, name);
  } else {
    executor_->RegisterData(object, name, StringValue(value));
  }
}

void AppHandlerImpl::RegisterJavaScriptFunction(const std::string& name, uint32_t windowId, bool,
                                                const std::string& objectName) {
  if (name.empty()) return;
  ClientHandlerImpl* client = SceneSource::Instance()->FindHandler(windowId);
  if (client) client->NotePublished(name);
  CefRefPtr<CefV8Handler> handler(client);
  executor_->RegisterFunction(objectName.empty() ? kPageObjectName : objectName, name, handler);
}

size_t AppHandlerImpl::pendingCallbackCount() const {
  std::lock_guard lock(jsCallbacksMutex_);
  return jsCallbacks_.size();
}

// ---- The browser client's side ----------------------------------------------------------------

namespace {
// Both live as long as the process: a client released during static destruction still looks.
std::mutex& OwnersLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Browser identifier to the client of the window it belongs to; entries go when their browser
// closes (or, at the latest, with their client).
std::map<int, ClientHandlerImpl*>& Owners() {
  static auto* owners = new std::map<int, ClientHandlerImpl*>;
  return *owners;
}
}  // namespace

void ClientHandlerImpl::SetOwner(int browserId, ClientHandlerImpl* client) {
  std::lock_guard lock(OwnersLock());
  if (client) {
    Owners()[browserId] = client;
  } else {
    Owners().erase(browserId);
  }
}

void ClientHandlerImpl::ForgetOwner(const ClientHandlerImpl* client) {
  std::lock_guard lock(OwnersLock());
  std::erase_if(Owners(), [client](const auto& entry) { return entry.second == client; });
}

CefRefPtr<ClientHandlerImpl> ClientHandlerImpl::OwnerOf(const CefRefPtr<CefBrowser>& browser) {
  if (!browser) return nullptr;
  std::lock_guard lock(OwnersLock());
  const auto it = Owners().find(browser->GetIdentifier());
  return it == Owners().end() ? nullptr : CefRefPtr<ClientHandlerImpl>(it->second);
}

void ClientHandlerImpl::NotePublished(const std::string& name) {
  std::lock_guard lock(publishedLock_);
  published_.insert(name);
}

bool ClientHandlerImpl::HasPublished(const std::string& name) const {
  std::lock_guard lock(publishedLock_);
  return published_.count(name) != 0;
}

bool ClientHandlerImpl::Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                                const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                CefString& exception) {
  // Every window's pages see one function per name, whichever window published it last: the
  // call belongs to the window whose page made it. A window the page opened speaks for nobody:
  // its calls reach neither the host nor the main browser.
  {
    CefRefPtr<CefV8Context> caller = CefV8Context::GetCurrentContext();
    CefRefPtr<CefBrowser> browser = caller ? caller->GetBrowser() : nullptr;
    if (!IsOwnBrowser(browser)) {
      CefRefPtr<ClientHandlerImpl> owner = OwnerOf(browser);
      if (!owner || owner.get() == this) return true;
      return owner->Execute(name, object, arguments, retval, exception);
    }
  }
  const uint32_t id = AppHandlerImpl::NextCallbackId();
  const std::string function = name.ToString();
  if (function == "launchTestHarness") return true;
  // A name this window never published is another window's: it speaks for neither.
  if (!HasPublished(function)) return true;
  uint64_t callBytes = function.size();
  for (const CefRefPtr<CefV8Value>& argument : arguments) {
    if (argument && argument->IsString()) callBytes += argument->GetStringValue().ToString().size();
  }
  if (!AdmitPageCall(callBytes)) return true;

  CefRefPtr<ClientHandlerImpl> self(this);
  // A bar that has closed takes no size: the call then goes to the host like any other.
  if (function == "ContentSizeUpdate" && hasAuxiliary_ && auxiliaryOpen_ &&
      arguments.size() >= 2) {
    const int width = arguments[0]->GetIntValue();
    const int height = arguments[1]->GetIntValue();
    CefPostTask(TID_UI, CefCreateClosureTask([self, width, height] {
                  if (!self->auxiliaryBrowser_ || !self->javascriptExecutor_) return;
                  self->javascriptExecutor_->CallFunction(
                      self->auxiliaryBrowser_, "contentSize",
                      {IntValue(width), IntValue(height)}, true);
                }));
    return true;
  }

  CefRefPtr<CefV8Value> callback;
  CefRefPtr<CefV8Value> value;
  if (arguments.size() == 1 || arguments.size() == 2) {
    if (arguments[0]->IsFunction()) {
      callback = arguments[0];
      if (arguments.size() == 2) value = arguments[1];
    } else if (arguments.size() == 2 && arguments[1]->IsFunction()) {
      callback = arguments[1];
      value = arguments[0];
    } else {
      value = arguments[0];
    }
  }
  const std::string argument =
      value && value->IsString() ? value->GetStringValue().ToString() : "";
  const int64_t bytes = static_cast<int64_t>(function.size() + argument.size());

  // A frame of another origin inside a trusted page must not speak for it: the calling frame
  // itself has to pass the full URL test too (the main page is checked on the UI thread).
  CefRefPtr<CefV8Context> current = CefV8Context::GetCurrentContext();
  const bool callerTrusted = current && urlWhitelist_ &&
                             urlWhitelist_->IsUrlAllowed(FrameUrl(current->GetFrame()));
  if (callerTrusted) {
    const PendingBound::Admission admission = pendingPageCalls_.TryAcquire(bytes);
    if (!admission.admitted) {
      if (admission.burst_started) {
        cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
                "page calls wait for the main thread past their bound: dropping the surplus");
      }
    } else {
      if (callback) AppHandlerImpl::Instance()->StoreJsCallback(id, callback, this);
      // The slot is given back once the call has been sent, or its task dropped.
      std::shared_ptr<void> slot(nullptr, [self, bytes](void*) {
        if (const uint64_t dropped = self->pendingPageCalls_.Release(bytes)) {
          cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
                  ("dropped " + std::to_string(dropped) + " page calls of a burst").c_str());
        }
      });
      CefPostTask(TID_UI, CefCreateClosureTask([self, id, function, argument, slot] {
                    self->CallJsFunctionInUiThread(id, function, argument);
                  }));
    }
  }

  if (function == "reload" || function == "forward" || function == "back") {
    CefPostTask(TID_UI, CefCreateClosureTask([self, function] {
                  CefRefPtr<CefBrowser> main = self->mainBrowser_;
                  if (!main) return;  // the window closed meanwhile
                  if (function == "reload") {
                    main->Reload();
                  } else if (function == "forward") {
                    if (main->CanGoForward()) main->GoForward();
                  } else if (main->CanGoBack()) {
                    main->GoBack();
                  }
                }));
  }
  return true;
}

bool ClientHandlerImpl::AdmitPageCall(uint64_t bytes) {
  const RateBound::Verdict verdict = pageCallRate_.Admit(kova::GetMonotonicTimeNs(), bytes);
  if (verdict.burst_started) {
    cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
            "more page calls than a second may have: dropping the surplus");
  }
  if (verdict.burst_ended != 0) {
    cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
            ("dropped " + std::to_string(verdict.burst_ended) + " page calls of a burst").c_str());
  }
  return verdict.admitted;
}

void ClientHandlerImpl::CallJsFunctionInUiThread(uint32_t callbackId, const std::string& name,
                                                 const std::string& argument) {
  if (!CefCurrentlyOn(TID_UI)) {
    CefRefPtr<ClientHandlerImpl> self(this);
    CefPostTask(TID_UI, CefCreateClosureTask([self, callbackId, name, argument] {
                  self->CallJsFunctionInUiThread(callbackId, name, argument);
                }));
    return;
  }
  if (cef_get_min_log_level() < CEF_LOG_WARNING) {
    cef_log(__FILE__, __LINE__, CEF_LOG_INFO,
            ("[CallJsFunctionInUiThread] calling ui thread  callback_id=" +
             std::to_string(callbackId) + " name=" + name)
                .c_str());
  }
  // A client whose browsers closed keeps living while its functions are published: drop.
  if (!window_ || !mainBrowser_ || !urlWhitelist_) return;
  if (!urlWhitelist_->IsUrlAllowed(FrameUrl(mainBrowser_->GetMainFrame()))) return;
  window_->SendCallJavaScriptFunction(callbackId, name, argument);
}

bool ClientHandlerImpl::IsTrustedMainFrame(CefRefPtr<CefFrame> frame) const {
  if (!frame || !frame->IsMain() || !mainBrowser_ || !urlWhitelist_) return false;
  CefRefPtr<CefBrowser> browser = frame->GetBrowser();
  // Main frames of other browsers, such as the auxiliary one, fail here. IsSame compares the
  // browsers themselves, since two references to one browser need not be the same pointer.
  if (!browser || !browser->IsSame(mainBrowser_)) return false;
  return urlWhitelist_->IsHostAllowed(FrameUrl(frame));
}

void ClientHandlerImpl::RegisterContentSizeUpdate() {
  if (!javascriptExecutor_) return;
  NotePublished("ContentSizeUpdate");
  javascriptExecutor_->RegisterFunction(kPageObjectName, "ContentSizeUpdate", this);
}

void ClientHandlerImpl::OnBridgeLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame) {
  if (!frame || !frame->IsMain()) return;
  if (IsTrustedMainFrame(frame)) {
    ActivateCustomScrollbars(frame);
    ActivateDisableTextSelect(frame);
    RegisterContentSizeUpdate();
  }
  if (javascriptExecutor_ && urlWhitelist_ && urlWhitelist_->IsHostAllowed(FrameUrl(frame))) {
    for (const char* name : {"reload", "forward", "back"}) {
      NotePublished(name);
      javascriptExecutor_->RegisterFunction(kPageObjectName, name, this);
    }
  }
}

void ClientHandlerImpl::WriteAddressToBar(const std::string& url) {
  if (!hasAuxiliary_ || !auxiliaryBrowser_ || !javascriptExecutor_) return;
  // Calls are not kept for later: if the bar's page has no recorded context at this moment, both
  // are lost. The result is ignored because true does not mean that a function ran.
  javascriptExecutor_->CallFunctionWithValue(auxiliaryBrowser_, "writeUrl", StringValue(url), true);
  javascriptExecutor_->CallFunctionWithValue(auxiliaryBrowser_, "writeCertHolder",
                                             StringValue("clear"), true);
}

void ClientHandlerImpl::WriteCertHolder() {
  if (!auxiliaryBrowser_ || !certHolderShown_ || !shownCertHolder_ || !javascriptExecutor_) return;
  javascriptExecutor_->CallFunctionWithValue(auxiliaryBrowser_, "writeCertHolder",
                                             StringValue(*shownCertHolder_), true);
}

CefRefPtr<CefResourceHandler> ClientHandlerImpl::GetResourceHandler(CefRefPtr<CefBrowser>,
                                                                    CefRefPtr<CefFrame>,
                                                                    CefRefPtr<CefRequest> request) {
  if (!request) return nullptr;
  const std::string key = NormalizeUrl(request->GetURL().ToString());
  // Leaving here keeps an empty key from matching a built-in page URL that is itself empty.
  // Returning null lets the engine load the request in its usual way.
  if (key.empty()) return nullptr;
  if (key == loadingPageUrl_) return new StringStreamResourceHandler(LoadingPageText());
  if (key == navbarPageUrl_) return new StringStreamResourceHandler(NavbarPageText());
  if (key == errorPageUrl_) return new StringStreamResourceHandler(ErrorPageText());
  if (key == inventoryLoadingPageUrl_) {
    return new StringStreamResourceHandler(InventoryLoadingPageText());
  }
  return nullptr;
}

}  // namespace kova::scene
