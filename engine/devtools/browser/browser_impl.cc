#include "engine/devtools/browser/browser_impl.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "base/check.h"
#include "engine/cef_task.h"
#include "engine/devtools/browser/engine.h"
#include "engine/devtools/input/input_mapping.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/network/net_error.h"
#include "engine/devtools/network/network_interceptor.h"
#include "engine/devtools/network/network_objects.h"
#include "engine/devtools/page/page_script.h"
#include "engine/devtools/v8/v8_bridge.h"

namespace kova::engine {
namespace {

std::string ColorJson(cef_color_t argb, bool transparent) {
  const unsigned a = transparent ? 0 : (argb >> 24) & 0xFF;
  JsonObject color;
  color.Int("r", (argb >> 16) & 0xFF).Int("g", (argb >> 8) & 0xFF).Int("b", argb & 0xFF);
  color.Num("a", a / 255.0);
  return JsonObject().Raw("color", color.Done()).Done();
}

// Text of one console argument as the page would print it.
std::string ConsoleArgText(const rapidjson::Value& arg) {
  auto value = arg.FindMember("value");
  if (value != arg.MemberEnd()) {
    if (value->value.IsString()) return value->value.GetString();
    if (value->value.IsBool()) return value->value.GetBool() ? "true" : "false";
    if (value->value.IsInt64()) return std::to_string(value->value.GetInt64());
    if (value->value.IsNumber()) {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", value->value.GetDouble());
      return text;
    }
    if (value->value.IsNull()) return "null";
  }
  std::string_view unserializable = JsonStr(&arg, "unserializableValue");
  if (!unserializable.empty()) return std::string(unserializable);
  std::string_view description = JsonStr(&arg, "description");
  if (!description.empty()) return std::string(description);
  std::string_view type = JsonStr(&arg, "type");
  return type == "undefined" ? "undefined" : std::string(type);
}

// The protocol has no title event: this script reports the top document's title through its
// own binding whenever it changes (the binding's global name is removed before page scripts
// run; a page may still call it first, so its payload is only ever taken as a title).
constexpr char kTitleBinding[] = "__kovaEngineTitle";
constexpr char kTitleScript[] =
    "(function(){try{var b=window.__kovaEngineTitle;if(typeof b!=='function')return;"
    "delete window.__kovaEngineTitle;if(window!==window.top)return;var last=null;"
    "var send=function(){try{var t=document.title;if(t!==last){last=t;b(t)}}catch(e){}};"
    "new MutationObserver(send).observe(document,{subtree:true,childList:true,"
    "characterData:true});document.addEventListener('DOMContentLoaded',send);}catch(e){}})();";
constexpr size_t kMaxTitleBytes = 4096;

// The engine composes at 60 frames per second; a lower rate takes every n-th frame.
int EveryNthFrame(int frame_rate) {
  if (frame_rate <= 0 || frame_rate >= 60) return 1;
  return std::clamp(static_cast<int>(std::lround(60.0 / frame_rate)), 1, 60);
}

// Features the browser settings switch off where the protocol has no switch: taken from the
// page's scripts before any of them runs, in every document of the browser.
std::string RestrictionScript(const CefBrowserSettings& settings) {
  std::string body;
  if (settings.local_storage == STATE_DISABLED) {
    body +=
        "Object.defineProperty(window,'localStorage',{configurable:false,get:function(){"
        "throw new DOMException('Access is denied for this document.','SecurityError')}});";
  }
  if (settings.webgl == STATE_DISABLED) {
    body +=
        "[window.HTMLCanvasElement,window.OffscreenCanvas].forEach(function(C){"
        "if(!C)return;var g=C.prototype.getContext;Object.defineProperty(C.prototype,"
        "'getContext',{value:function(t){if(/^(experimental-)?webgl2?$/.test(String(t)))"
        "return null;return g.apply(this,arguments)}})});";
  }
  return body.empty() ? body : "(function(){try{" + body + "}catch(e){}})();";
}

cef_cursor_type_t CursorType(PageCursor cursor) {
  switch (cursor) {
    case PageCursor::Pointer: return CT_POINTER;
    case PageCursor::Hand: return CT_HAND;
    case PageCursor::IBeam: return CT_IBEAM;
    case PageCursor::VerticalText: return CT_VERTICALTEXT;
    case PageCursor::None: return CT_NONE;
    case PageCursor::Crosshair: return CT_CROSS;
    case PageCursor::Wait: return CT_WAIT;
    case PageCursor::Help: return CT_HELP;
    case PageCursor::Move: return CT_MOVE;
    case PageCursor::Progress: return CT_PROGRESS;
    case PageCursor::NotAllowed: return CT_NOTALLOWED;
    case PageCursor::NoDrop: return CT_NODROP;
    case PageCursor::ContextMenu: return CT_CONTEXTMENU;
    case PageCursor::Cell: return CT_CELL;
    case PageCursor::Copy: return CT_COPY;
    case PageCursor::Alias: return CT_ALIAS;
    case PageCursor::AllScroll: return CT_MIDDLEPANNING;
    case PageCursor::ColumnResize: return CT_COLUMNRESIZE;
    case PageCursor::RowResize: return CT_ROWRESIZE;
    case PageCursor::NorthResize: return CT_NORTHRESIZE;
    case PageCursor::SouthResize: return CT_SOUTHRESIZE;
    case PageCursor::EastResize: return CT_EASTRESIZE;
    case PageCursor::WestResize: return CT_WESTRESIZE;
    case PageCursor::NorthEastResize: return CT_NORTHEASTRESIZE;
    case PageCursor::NorthWestResize: return CT_NORTHWESTRESIZE;
    case PageCursor::SouthEastResize: return CT_SOUTHEASTRESIZE;
    case PageCursor::SouthWestResize: return CT_SOUTHWESTRESIZE;
    case PageCursor::EastWestResize: return CT_EASTWESTRESIZE;
    case PageCursor::NorthSouthResize: return CT_NORTHSOUTHRESIZE;
    case PageCursor::NorthEastSouthWestResize: return CT_NORTHEASTSOUTHWESTRESIZE;
    case PageCursor::NorthWestSouthEastResize: return CT_NORTHWESTSOUTHEASTRESIZE;
    case PageCursor::Grab: return CT_GRAB;
    case PageCursor::Grabbing: return CT_GRABBING;
    case PageCursor::ZoomIn: return CT_ZOOMIN;
    case PageCursor::ZoomOut: return CT_ZOOMOUT;
    case PageCursor::Other: return CT_POINTER;
  }
  return CT_POINTER;
}

// Our input-method state numbers (documented with OnIMEInputMethodStateChanged).
int ImeState(PageImeKind kind) {
  switch (kind) {
    case PageImeKind::None: return 0;
    case PageImeKind::Text: return 1;
    case PageImeKind::Password: return 2;
    case PageImeKind::Editable: return 3;
  }
  return 0;
}

}  // namespace

// ---- FrameImpl -------------------------------------------------------------------------------

bool FrameImpl::IsValid() { return browser_->valid(); }
CefString FrameImpl::GetURL() { return CefString(browser_->url()); }
int64_t FrameImpl::GetIdentifier() { return browser_->GetIdentifier(); }
CefRefPtr<CefBrowser> FrameImpl::GetBrowser() { return browser_; }
void FrameImpl::LoadURL(const CefString& url) { browser_->Navigate(url.ToString()); }

void FrameImpl::ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                  int start_line) {
  (void)start_line;  // the protocol names a script by URL only
  std::string expression = code.ToString();
  std::string name = script_url.ToString();
  if (!name.empty() && name.find_first_of("\r\n") == std::string::npos) {
    expression += "\n//# sourceURL=" + name;
  }
  browser_->Evaluate(expression);
}

// ---- BrowserImpl -----------------------------------------------------------------------------

BrowserImpl::BrowserImpl(int id, bool popup, CefRefPtr<CefClient> client,
                         const CefWindowInfo& window_info, const CefBrowserSettings& settings)
    : id_(id),
      popup_(popup),
      window_info_(window_info),
      browser_settings_(settings),
      client_(std::move(client)) {}

BrowserImpl::~BrowserImpl() = default;

std::string BrowserImpl::url() {
  std::lock_guard lock(state_mutex_);
  return url_;
}
bool BrowserImpl::CanGoBack() {
  std::lock_guard lock(state_mutex_);
  return can_go_back_;
}
bool BrowserImpl::CanGoForward() {
  std::lock_guard lock(state_mutex_);
  return can_go_forward_;
}
bool BrowserImpl::IsLoading() {
  std::lock_guard lock(state_mutex_);
  return loading_;
}
bool BrowserImpl::HasDocument() {
  std::lock_guard lock(state_mutex_);
  return has_document_;
}
double BrowserImpl::GetZoomLevel() {
  std::lock_guard lock(state_mutex_);
  return zoom_level_;
}

CefRefPtr<CefClient> BrowserImpl::GetClient() {
  // client_ is only replaced on the UI thread after OnBeforeClose; other threads see the client
  // while the browser is valid.
  return closed_ ? nullptr : client_;
}

void BrowserImpl::Send(std::string_view method, std::string_view params,
                       DevToolsConnection::Callback callback) {
  auto connection = connection_.lock();
  if (!connection || !valid_) {
    if (callback) callback(CommandResult{false, "browser closed", nullptr});
    return;
  }
  connection->Send(method, params, session_id_, std::move(callback));
}

bool BrowserImpl::Attach(const std::shared_ptr<DevToolsConnection>& connection,
                         const std::string& target_id) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  connection_ = connection;
  target_id_ = target_id;
  CommandResult attached = connection->SendSync(
      "Target.attachToTarget", JsonObject().Str("targetId", target_id).Bool("flatten", true).Done(),
      {}, kCommandTimeoutMs);
  std::string session(JsonStr(attached.Result(), "sessionId"));
  if (!attached.ok || session.empty()) return false;
  return Prepare(connection, session);
}

bool BrowserImpl::Prepare(const std::shared_ptr<DevToolsConnection>& connection,
                          const std::string& session_id) {
  session_id_ = session_id;
  paint_ = std::make_shared<PaintChannel>([weak = CefRefPtr<BrowserImpl>(this)]() mutable {
    CefRefPtr<BrowserImpl> self = weak;
    Engine::Get().Post(TID_UI, [self] { self->DeliverPaint(); });
  });
  valid_ = true;
  network_ = RequestInterceptor::Attach(this, client_);
  Engine::Get().Register(this);
  V8AttachSession(this, connection, session_id_);

  // The session's domains, the page script and the paint path; the commands are pipelined and
  // the last one is awaited, so the browser is ready for input and navigation on return.
  Send("Page.enable", "");
  Send("Runtime.enable", "");
  Send("Network.enable", "");
  Send("Page.setLifecycleEventsEnabled", "{\"enabled\":true}");
  Send("Emulation.setFocusEmulationEnabled", "{\"enabled\":true}");
  const cef_color_t background =
      browser_settings_.background_color ? browser_settings_.background_color
                                         : Engine::Get().settings().background_color;
  if (window_info_.transparent_painting_enabled || background) {
    Send("Emulation.setDefaultBackgroundColorOverride",
         ColorJson(background ? background : 0xFFFFFFFF, window_info_.transparent_painting_enabled));
  }
  if (browser_settings_.javascript == STATE_DISABLED) {
    Send("Emulation.setScriptExecutionDisabled", "{\"value\":true}");
  }
  Send("Runtime.addBinding", JsonObject().Str("name", kPageSignalBinding).Done());
  Send("Page.addScriptToEvaluateOnNewDocument",
       JsonObject().Str("source", PageScriptSource()).Bool("runImmediately", true).Done());
  Send("Runtime.addBinding", JsonObject().Str("name", kTitleBinding).Done());
  Send("Page.addScriptToEvaluateOnNewDocument",
       JsonObject().Str("source", kTitleScript).Bool("runImmediately", true).Done());
  const std::string restrictions = RestrictionScript(browser_settings_);
  if (!restrictions.empty()) {
    Send("Page.addScriptToEvaluateOnNewDocument",
         JsonObject().Str("source", restrictions).Bool("runImmediately", true).Done());
  }
  ApplyViewSize(false);
  CommandResult ready = connection->SendSync("Runtime.runIfWaitingForDebugger", "", session_id_,
                                             kCommandTimeoutMs);
  return ready.ok;
}

void BrowserImpl::ApplyViewSize(bool restart_screencast) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  CefRect view(0, 0, 1024, 768);
  CefScreenInfo screen;
  CefRefPtr<CefRenderHandler> render = client_ ? client_->GetRenderHandler() : nullptr;
  if (render) {
    CefRect asked;
    if (render->GetViewRect(this, asked)) view = asked;
    CefScreenInfo info;
    if (render->GetScreenInfo(this, info)) screen = info;
  }
  view.width = std::max(1, view.width);
  view.height = std::max(1, view.height);
  float scale = screen.device_scale_factor >= 1.0f && screen.device_scale_factor <= 8.0f
                    ? screen.device_scale_factor
                    : 1.0f;
  if (restart_screencast && view.width == view_.width && view.height == view_.height &&
      scale == scale_) {
    return;
  }
  view_ = view;
  scale_ = scale;
  Send("Emulation.setDeviceMetricsOverride", JsonObject()
                                                 .Int("width", view.width)
                                                 .Int("height", view.height)
                                                 .Num("deviceScaleFactor", scale)
                                                 .Bool("mobile", false)
                                                 .Done());
  if (restart_screencast) Send("Page.stopScreencast", "");
  StartScreencast();
}

void BrowserImpl::StartScreencast() {
  Send("Page.startScreencast",
       JsonObject()
           .Str("format", "png")
           .Int("everyNthFrame", EveryNthFrame(browser_settings_.windowless_frame_rate))
           .Int("maxWidth", view_.width)
           .Int("maxHeight", view_.height)
           // The engine drops frames produced while one is unacknowledged and may deliver the
           // rest out of order: with one frame in flight and the last frame of every burst sent,
           // the final picture of an animation always arrives, after the older ones.
           .Int("maxFramesInFlight", 1)
           .Bool("sendLastFrame", true)
           .Done());
}

void BrowserImpl::RestartScreencast() {
  Send("Page.stopScreencast", "");
  StartScreencast();
}

namespace {

// Addresses whose documents no network request carries: the request stage never pauses them,
// so their navigation checks are made here.
bool IsLocalDocumentUrl(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "data" || scheme == "blob" || scheme == "filesystem" || scheme == "javascript";
}

}  // namespace

void BrowserImpl::Navigate(const std::string& url) {
  if (url.empty()) return;
  if (IsLocalDocumentUrl(url) && client_) {
    if (CefRefPtr<CefRequestHandler> handler = client_->GetRequestHandler()) {
      CefRefPtr<RequestImpl> request = new RequestImpl();
      request->Fill(url, "GET", {}, std::string(), RT_MAIN_FRAME, 0);
      request->set_read_only(true);
      if (handler->OnBeforeBrowse(this, MainFrame(), request.get(), false)) {
        if (auto load = client_->GetLoadHandler()) {
          load->OnLoadError(this, MainFrame(), ERR_BLOCKED_BY_CLIENT,
                            "net::ERR_BLOCKED_BY_CLIENT", url);
        }
        return;
      }
    }
  }
  std::string target = url;
  Send("Page.navigate", JsonObject().Str("url", url).Done(),
       [self = CefRefPtr<BrowserImpl>(this), target](const CommandResult& result) {
         // A navigation the engine refuses outright produces no network events: report it here.
         if (result.ok || result.error == "browser closed") return;
         Engine::Get().Post(TID_UI, [self, target] {
           if (self->closed_ || !self->client_) return;
           if (auto load = self->client_->GetLoadHandler()) {
             load->OnLoadError(self, self->MainFrame(), ERR_INVALID_URL, "net::ERR_INVALID_URL",
                               target);
           }
         });
       });
}

void BrowserImpl::Evaluate(const std::string& expression) {
  Send("Runtime.evaluate", JsonObject().Str("expression", expression).Done());
}

void BrowserImpl::GoToOffset(int offset) {
  Send("Page.getNavigationHistory", "",
       [self = CefRefPtr<BrowserImpl>(this), offset](const CommandResult& result) {
         const rapidjson::Value* entries = JsonArr(result.Result(), "entries");
         if (!result.ok || !entries) return;
         const int64_t index = static_cast<int64_t>(JsonNum(result.Result(), "currentIndex")) + offset;
         if (index < self->FirstHistoryIndex(*entries) ||
             index >= static_cast<int64_t>(entries->Size())) {
           return;
         }
         const rapidjson::Value& entry = (*entries)[static_cast<rapidjson::SizeType>(index)];
         const double entry_id = JsonNum(&entry, "id", -1);
         if (entry_id < 0) return;
         self->Send("Page.navigateToHistoryEntry",
                    JsonObject().Int("entryId", static_cast<int64_t>(entry_id)).Done());
       });
}

int64_t BrowserImpl::FirstHistoryIndex(const rapidjson::Value& entries) const {
  // The page target starts at about:blank before our first navigation; that entry is ours, not
  // the user's, so it is not a place to go back to.
  if (!popup_ && entries.Size() > 0 && JsonStr(&entries[0], "url") == "about:blank") return 1;
  return 0;
}

void BrowserImpl::UpdateHistory(bool notify_loading) {
  Send("Page.getNavigationHistory", "",
       [self = CefRefPtr<BrowserImpl>(this), notify_loading](const CommandResult& result) {
         const rapidjson::Value* entries = JsonArr(result.Result(), "entries");
         int64_t count = entries ? static_cast<int64_t>(entries->Size()) : 0;
         int64_t index = static_cast<int64_t>(JsonNum(result.Result(), "currentIndex", -1));
         bool back = result.ok && entries && index > self->FirstHistoryIndex(*entries);
         bool forward = result.ok && index >= 0 && index + 1 < count;
         Engine::Get().Post(TID_UI, [self, back, forward, notify_loading] {
           bool loading;
           {
             std::lock_guard lock(self->state_mutex_);
             self->can_go_back_ = back;
             self->can_go_forward_ = forward;
             loading = self->loading_;
           }
           if (!notify_loading || self->closed_ || !self->client_) return;
           if (auto load = self->client_->GetLoadHandler()) {
             load->OnLoadingStateChange(self, loading, back, forward);
           }
         });
       });
}

void BrowserImpl::HandleEvent(const MessagePtr& message) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (closed_ || !client_) return;
  const std::string_view method = message->Method();
  const rapidjson::Value* params = message->Params();
  const std::string& main_id = target_id_;  // a page target's main frame has its id
  CefRefPtr<CefFrame> main_frame = MainFrame();
  CefRefPtr<CefBrowser> self = this;

  if (method == "Page.frameNavigated") {
    const rapidjson::Value* frame = JsonObj(params, "frame");
    if (JsonHas(frame, "parentId") || JsonStr(frame, "id") != main_id) return;
    std::string url(JsonStr(frame, "url"));
    url += JsonStr(frame, "urlFragment");
    main_loader_id_ = std::string(JsonStr(frame, "loaderId"));
    // The engine's own error page follows a failed load; the failure was reported already.
    main_is_error_page_ = url.rfind("chrome-error:", 0) == 0;
    if (main_is_error_page_) return;
    {
      std::lock_guard lock(state_mutex_);
      url_ = url;
      has_document_ = true;
    }
    if (auto display = client_->GetDisplayHandler()) display->OnAddressChange(self, main_frame, url);
    if (auto load = client_->GetLoadHandler()) load->OnLoadStart(self, main_frame);
  } else if (method == "Page.navigatedWithinDocument") {
    if (JsonStr(params, "frameId") != main_id) return;
    std::string url(JsonStr(params, "url"));
    {
      std::lock_guard lock(state_mutex_);
      url_ = url;
    }
    if (auto display = client_->GetDisplayHandler()) display->OnAddressChange(self, main_frame, url);
    UpdateHistory(false);
  } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
    if (JsonStr(params, "frameId") != main_id) return;
    {
      std::lock_guard lock(state_mutex_);
      loading_ = method == "Page.frameStartedLoading";
    }
    UpdateHistory(true);
  } else if (method == "Page.lifecycleEvent") {
    if (JsonStr(params, "frameId") != main_id) return;
    const std::string_view name = JsonStr(params, "name");
    if (name == "DOMContentLoaded" || name == "load") RefreshTitle();
    std::string loader(JsonStr(params, "loaderId"));
    // The engine hands the screencast over to a new document's frame host on its own, but not
    // always: under load it now and then sends no frame again after the change, and a restart
    // asked for while the commit is under way (a resize as the document starts) is refused for
    // the page being left. Restarted once the new document is parsed, when it is the engine's
    // active page, it paints; an unchanged frame costs one decode and paints nothing.
    if (name == "DOMContentLoaded" && loader == main_loader_id_) RestartScreencast();
    if (name != "load") return;
    if (loader != main_loader_id_ || main_is_error_page_) return;
    auto it = status_by_loader_.find(loader);
    int status = it == status_by_loader_.end() ? 0 : it->second;
    status_by_loader_.clear();
    if (auto load = client_->GetLoadHandler()) load->OnLoadEnd(self, main_frame, status);
  } else if (method == "Network.requestWillBeSent") {
    if (JsonStr(params, "type") != "Document") return;
    const rapidjson::Value* request = JsonObj(params, "request");
    document_request_url_[std::string(JsonStr(params, "requestId"))] =
        std::string(JsonStr(request, "url"));
    document_request_frame_[std::string(JsonStr(params, "requestId"))] =
        std::string(JsonStr(params, "frameId"));
  } else if (method == "Network.responseReceived") {
    if (JsonStr(params, "type") != "Document" || JsonStr(params, "frameId") != main_id) return;
    const rapidjson::Value* response = JsonObj(params, "response");
    status_by_loader_[std::string(JsonStr(params, "loaderId"))] =
        static_cast<int>(JsonNum(response, "status"));
  } else if (method == "Network.loadingFinished") {
    document_request_url_.erase(std::string(JsonStr(params, "requestId")));
    document_request_frame_.erase(std::string(JsonStr(params, "requestId")));
  } else if (method == "Network.loadingFailed") {
    const std::string request_id(JsonStr(params, "requestId"));
    auto it = document_request_url_.find(request_id);
    if (JsonStr(params, "type") != "Document" || it == document_request_url_.end()) return;
    std::string failed_url = it->second;
    document_request_url_.erase(it);
    // The frame whose document failed: a sub-frame's error is its own, not the page's.
    CefRefPtr<CefFrame> failed_frame = main_frame;
    if (auto frame = document_request_frame_.find(request_id); frame != document_request_frame_.end()) {
      if (!frame->second.empty() && frame->second != main_id) {
        failed_frame = CreateSubFrame(this, frame->second, failed_url);
      }
      document_request_frame_.erase(frame);
    }
    std::string text(JsonStr(params, "errorText"));
    if (auto load = client_->GetLoadHandler()) {
      load->OnLoadError(self, failed_frame, static_cast<cef_errorcode_t>(NetErrorFromText(text)),
                        text, failed_url);
    }
  } else if (method == "Runtime.consoleAPICalled") {
    std::string text;
    if (const rapidjson::Value* args = JsonArr(params, "args")) {
      for (const auto& arg : args->GetArray()) {
        if (!text.empty()) text += ' ';
        text += ConsoleArgText(arg);
      }
    }
    std::string source;
    int line = 0;
    if (const rapidjson::Value* frames = JsonArr(JsonObj(params, "stackTrace"), "callFrames");
        frames && frames->Size() > 0) {
      source = std::string(JsonStr(&(*frames)[0], "url"));
      line = static_cast<int>(JsonNum(&(*frames)[0], "lineNumber")) + 1;
    }
    if (auto display = client_->GetDisplayHandler()) display->OnConsoleMessage(self, text, source, line);
  } else if (method == "Runtime.exceptionThrown") {
    const rapidjson::Value* details = JsonObj(params, "exceptionDetails");
    std::string text(JsonStr(JsonObj(details, "exception"), "description"));
    if (text.empty()) text = std::string(JsonStr(details, "text"));
    if (auto display = client_->GetDisplayHandler()) {
      display->OnConsoleMessage(self, "Uncaught " + text, std::string(JsonStr(details, "url")),
                                static_cast<int>(JsonNum(details, "lineNumber")) + 1);
    }
  } else if (method == "Runtime.executionContextCreated") {
    const rapidjson::Value* context = JsonObj(params, "context");
    const rapidjson::Value* aux = JsonObj(context, "auxData");
    auto is_default = aux ? aux->FindMember("isDefault") : rapidjson::Value::ConstMemberIterator();
    bool main = JsonStr(aux, "frameId") == main_id && aux && is_default != aux->MemberEnd() &&
                is_default->value.IsBool() && is_default->value.GetBool();
    main_world_contexts_[static_cast<int>(JsonNum(context, "id"))] = main;
  } else if (method == "Runtime.executionContextDestroyed") {
    main_world_contexts_.erase(static_cast<int>(JsonNum(params, "executionContextId")));
  } else if (method == "Runtime.executionContextsCleared") {
    main_world_contexts_.clear();
  } else if (method == "Runtime.bindingCalled") {
    if (JsonStr(params, "name") == kTitleBinding) {
      auto found = main_world_contexts_.find(static_cast<int>(JsonNum(params, "executionContextId")));
      if (found == main_world_contexts_.end() || !found->second) return;
      std::string title(JsonStr(params, "payload").substr(0, kMaxTitleBytes));
      OnTitle(CefString(title).ToString());  // re-encoded: a cut inside a character is replaced
      return;
    }
    if (JsonStr(params, "name") != kPageSignalBinding) return;
    HandlePageSignal(JsonStr(params, "payload"), static_cast<int>(JsonNum(params, "executionContextId")));
  } else if (method == "Page.javascriptDialogOpening") {
    auto dialogs = client_->GetJSDialogHandler();
    std::string_view type = JsonStr(params, "type");
    if (!dialogs || type == "beforeunload") return;
    struct Answered : public CefJSDialogCallback {
      void Continue(bool, const CefString&) override {}
      IMPLEMENT_REFCOUNTING(Answered);
    };
    bool suppress = false;
    dialogs->OnJSDialog(self, std::string(JsonStr(params, "url")), CefString(),
                        type == "confirm" ? JSDIALOGTYPE_CONFIRM
                        : type == "prompt" ? JSDIALOGTYPE_PROMPT
                                           : JSDIALOGTYPE_ALERT,
                        std::string(JsonStr(params, "message")),
                        std::string(JsonStr(params, "defaultPrompt")), new Answered(), suppress);
  } else if (method == "Inspector.targetCrashed") {
    CloseBrowser(true);
  }
}

void BrowserImpl::OpenPopup(const std::string& target, const std::string& url) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  auto connection = connection_.lock();
  if (!connection || closed_ || !client_) return;
  CefWindowInfo window_info = window_info_;
  CefRefPtr<CefClient> client = client_;
  CefBrowserSettings settings = browser_settings_;
  bool no_javascript_access = false;
  bool cancel = false;
  if (auto life = client_->GetLifeSpanHandler()) {
    cancel = life->OnBeforePopup(this, MainFrame(), url, CefString(), WOD_NEW_POPUP, true,
                                 CefPopupFeatures(), window_info, client, settings,
                                 &no_javascript_access);
  }
  if (cancel || !client) {
    connection->Send("Target.closeTarget", JsonObject().Str("targetId", target).Done());
    return;
  }
  CefRefPtr<BrowserImpl> popup =
      new BrowserImpl(Engine::Get().NextBrowserId(), true, client, window_info, settings);
  if (!popup->Attach(connection, target)) {
    connection->Send("Target.closeTarget", JsonObject().Str("targetId", target).Done());
    popup->Abandon();
    return;
  }
  if (auto life = client->GetLifeSpanHandler()) life->OnAfterCreated(popup.get());
}

void BrowserImpl::HandlePageSignal(std::string_view payload, int context_id) {
  std::optional<PageSignal> signal = ParsePageSignal(payload);
  if (!signal) return;
  auto found = main_world_contexts_.find(context_id);
  const bool from_main_frame = found != main_world_contexts_.end() && found->second;
  CefRefPtr<CefBrowser> self = this;
  CefRefPtr<CefRenderHandler> render = client_->GetRenderHandler();
  switch (signal->kind) {
    case PageSignalKind::Cursor:
      if (render) render->OnCursorChange(self, 0, CursorType(signal->cursor), CefCursorInfo());
      break;
    case PageSignalKind::Link:
      if (auto display = client_->GetDisplayHandler()) display->OnStatusMessage(self, signal->linkUrl);
      break;
    case PageSignalKind::Scroll:
      if (render && from_main_frame) render->OnScrollOffsetChanged(self, signal->scrollX, signal->scrollY);
      break;
    case PageSignalKind::Audio:
      if (auto audio = client_->GetAudioHandler()) audio->OnAudioStateChange(self, signal->audible);
      break;
    case PageSignalKind::Ime: {
      // The focus moved: a composition still open belonged to the old element and is gone.
      bool cancelled;
      {
        std::lock_guard lock(state_mutex_);
        cancelled = !composition_.empty();
        composition_.clear();
      }
      if (render && cancelled) render->OnIMEInputMethodCancelComposition(self);
      if (render) render->OnIMEInputMethodStateChanged(self, ImeState(signal->ime));
      break;
    }
    case PageSignalKind::Caret:
      if (render && from_main_frame) {
        const PageRect& a = signal->caretAnchor;
        const PageRect& f = signal->caretFocus;
        const bool anchor_first = a.y < f.y || (a.y == f.y && a.x <= f.x);
        render->OnIMESelectionBoundsChanged(self, CefRect(a.x, a.y, a.width, a.height),
                                            CefRect(f.x, f.y, f.width, f.height),
                                            anchor_first ? 1 : 0);
      }
      break;
  }
}

bool BrowserImpl::HandleEventOnConnectionThread(const MessagePtr& message) {
  if (network_ && network_->OnEvent(message)) return true;
  if (V8HandleSessionEvent(this, message)) return true;
  const std::string_view method = message->Method();
  if (method == "Page.screencastFrame") {
    const rapidjson::Value* params = message->Params();
    // Acknowledged at once: the engine sends the next frame only after the acknowledgement.
    Send("Page.screencastFrameAck",
         JsonObject().Int("sessionId", static_cast<int64_t>(JsonNum(params, "sessionId"))).Done());
    Engine::Get().paint().Submit(paint_, message);
    return true;
  }
  if (method == "Page.javascriptDialogOpening") {
    // Answered here so that no page ever waits for the UI thread: cancelled, except a
    // before-unload question, which lets the page go.
    const bool leave = JsonStr(message->Params(), "type") == "beforeunload";
    Send("Page.handleJavaScriptDialog", JsonObject().Bool("accept", leave).Done());
    return false;  // the UI thread tells the dialog handler
  }
  return false;
}

void BrowserImpl::DeliverPaint() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  PaintChannel::Delivery delivery = paint_->Take();
  if (!delivery.frame || closed_ || !client_) return;
  last_frame_ = delivery.frame;
  CefRefPtr<CefRenderHandler> render = client_->GetRenderHandler();
  if (!render) return;
  RectList rects;
  rects.reserve(delivery.rects.size());
  for (const PixelRect& r : delivery.rects) rects.emplace_back(r.x, r.y, r.width, r.height);
  const FrameImage& frame = *delivery.frame;
  render->OnPaint(this, PET_VIEW, rects, frame.bgra.data(), frame.width, frame.height);
}

void BrowserImpl::Invalidate(cef_paint_element_type_t type) {
  if (type != PET_VIEW) return;
  if (!Engine::Get().CurrentlyOn(TID_UI)) {
    CefRefPtr<BrowserImpl> self = this;
    Engine::Get().Post(TID_UI, [self] { self->Invalidate(PET_VIEW); });
    return;
  }
  if (!last_frame_ || closed_ || !client_) return;
  if (auto render = client_->GetRenderHandler()) {
    const FrameImage& frame = *last_frame_;
    render->OnPaint(this, PET_VIEW, RectList{CefRect(0, 0, frame.width, frame.height)},
                    frame.bgra.data(), frame.width, frame.height);
  }
}

void BrowserImpl::WasResized() {
  if (!Engine::Get().CurrentlyOn(TID_UI)) {
    CefRefPtr<BrowserImpl> self = this;
    Engine::Get().Post(TID_UI, [self] { self->WasResized(); });
    return;
  }
  if (!closed_ && valid_) ApplyViewSize(true);
}

void BrowserImpl::RefreshTitle() {
  // The protocol has no title event: the title is read when a document has been parsed and
  // loaded. A document without a title is named by its address, as the framework does.
  Send("Runtime.evaluate", "{\"expression\":\"document.title\",\"returnByValue\":true}",
       [self = CefRefPtr<BrowserImpl>(this)](const CommandResult& result) {
         const rapidjson::Value* value = JsonObj(result.Result(), "result");
         if (!result.ok || JsonStr(value, "type") != "string") return;
         std::string title(JsonStr(value, "value"));
         Engine::Get().Post(TID_UI, [self, title] { self->OnTitle(title); });
       });
}

void BrowserImpl::OnTitle(std::string title) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (title.empty()) title = url();
  if (closed_ || !client_ || title == title_) return;
  title_ = title;
  if (auto display = client_->GetDisplayHandler()) display->OnTitleChange(this, title);
}

void BrowserImpl::CloseBrowser(bool force_close) {
  CefRefPtr<BrowserImpl> self = this;
  if (!Engine::Get().CurrentlyOn(TID_UI)) {
    Engine::Get().Post(TID_UI, [self, force_close] { self->CloseBrowser(force_close); });
    return;
  }
  if (closing_ || closed_) return;
  closing_ = true;
  if (!force_close && client_) {
    if (auto life = client_->GetLifeSpanHandler()) life->DoClose(this);
  }
  auto connection = connection_.lock();
  if (!connection || !connection->IsOpen()) {
    FinishClose();
    return;
  }
  connection->Send("Target.closeTarget", JsonObject().Str("targetId", target_id_).Done(), {},
                   [self](const CommandResult&) {
                     Engine::Get().Post(TID_UI, [self] { self->FinishClose(); });
                   });
}

void BrowserImpl::FinishClose() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  valid_ = false;
  if (paint_) paint_->Stop();
  if (network_) network_->Detach();
  last_frame_.reset();
  Engine::Get().Unregister(this);
  V8DetachSession(this);
  CefRefPtr<CefClient> client = std::move(client_);
  client_ = nullptr;
  if (client) {
    if (auto life = client->GetLifeSpanHandler()) life->OnBeforeClose(this);
  }
}

void BrowserImpl::Abandon() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  closed_ = true;
  valid_ = false;
  if (paint_) paint_->Stop();
  if (network_) network_->Detach();
  Engine::Get().Unregister(this);
  V8DetachSession(this);
  client_ = nullptr;
}

void BrowserImpl::SendFocusEvent(bool set_focus) {
  // Focus emulation stays on (a window without focus emulation still behaves as focused): the
  // page script blurs and restores the focused element and answers document.hasFocus(), and
  // keys are not sent while the window has no focus.
  focused_ = set_focus;
  Evaluate(std::string("(function(){try{var k=window.__kovaEngine;if(k&&k.setFocus)k.setFocus(") +
           (set_focus ? "true" : "false") + ");}catch(e){}})();");
}

void BrowserImpl::SendKeyEvent(const CefKeyEvent& event) {
  if (!focused_) return;  // a window without focus takes no keys
  KeyInput input;
  input.type = event.type;
  input.modifiers = event.modifiers;
  input.windowsKeyCode = event.windows_key_code;
  input.nativeKeyCode = event.native_key_code;
  input.isSystemKey = event.is_system_key;
  input.character = event.character;
  input.unmodifiedCharacter = event.unmodified_character;
  Send("Input.dispatchKeyEvent", JsonForKeyDispatch(MapKeyEvent(input)));
}

void BrowserImpl::DispatchMouse(const char* type, const CefMouseEvent& event, const char* button,
                                int click_count, double delta_x, double delta_y) {
  Send("Input.dispatchMouseEvent", MouseEventParams(type, event.x, event.y, event.modifiers, button,
                                                    click_count, delta_x, delta_y));
}

void BrowserImpl::SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type,
                                      bool mouse_up, int click_count) {
  // A release carries the count of the press it ends, as pages expect for dblclick.
  int count = click_count;
  if (!mouse_up) {
    last_press_count_ = std::max(1, click_count);
  } else if (count <= 0) {
    count = last_press_count_;
  }
  DispatchMouse(mouse_up ? "mouseReleased" : "mousePressed", event, DevToolsButtonName(type),
                std::max(1, count), 0, 0);
}

void BrowserImpl::SendMouseMoveEvent(const CefMouseEvent& event, bool mouse_leave) {
  if (mouse_leave) {
    // Leaving the view: the pointer moves outside the page so hover state ends.
    CefMouseEvent outside = event;
    outside.x = -1;
    outside.y = -1;
    DispatchMouse("mouseMoved", outside, "none", 0, 0, 0);
    return;
  }
  DispatchMouse("mouseMoved", event, "none", 0, 0, 0);
}

void BrowserImpl::SendMouseWheelEvent(const CefMouseEvent& event, int delta_x, int delta_y) {
  // Our positive deltas scroll up / left; the engine's scroll down / right.
  DispatchMouse("mouseWheel", event, "none", 0, -static_cast<double>(delta_x),
                -static_cast<double>(delta_y));
}

void BrowserImpl::SetZoomLevel(double level) {
  if (!std::isfinite(level)) return;
  {
    std::lock_guard lock(state_mutex_);
    zoom_level_ = level;
  }
  CefRefPtr<BrowserImpl> self = this;
  if (!Engine::Get().CurrentlyOn(TID_UI)) {
    Engine::Get().Post(TID_UI, [self] { self->UpdateStateScript(); });
  } else {
    UpdateStateScript();
  }
}

void BrowserImpl::SetAudioMuted(bool muted) {
  {
    std::lock_guard lock(state_mutex_);
    muted_ = muted;
  }
  CefRefPtr<BrowserImpl> self = this;
  Engine::Get().Post(TID_UI, [self] { self->UpdateStateScript(); });
}

void BrowserImpl::SetAudioVolume(double volume) {
  if (!std::isfinite(volume)) return;
  {
    std::lock_guard lock(state_mutex_);
    volume_ = std::clamp(volume, 0.0, 1.0);
  }
  CefRefPtr<BrowserImpl> self = this;
  Engine::Get().Post(TID_UI, [self] { self->UpdateStateScript(); });
}

// Zoom and audio state apply to the current document now and to every later document through a
// script registered for new documents (replaced whenever the state changes).
void BrowserImpl::UpdateStateScript() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  double zoom, volume;
  bool muted;
  {
    std::lock_guard lock(state_mutex_);
    zoom = std::pow(1.2, zoom_level_);
    volume = volume_;
    muted = muted_;
  }
  char source[512];
  std::snprintf(source, sizeof source,
                "(function(){try{var z=%.6f;var r=function(){var e=document.documentElement;"
                "if(e)e.style.zoom=(z===1?'':String(z));};"
                "if(document.documentElement)r();"
                "else document.addEventListener('DOMContentLoaded',r,{once:true});"
                "var k=window.__kovaEngine;if(k&&k.setAudio)k.setAudio(%s,%.4f);}catch(e){}})();",
                zoom, muted ? "true" : "false", volume);
  if (!state_script_id_.empty()) {
    Send("Page.removeScriptToEvaluateOnNewDocument",
         JsonObject().Str("identifier", state_script_id_).Done());
    state_script_id_.clear();
  }
  CefRefPtr<BrowserImpl> self = this;
  Send("Page.addScriptToEvaluateOnNewDocument", JsonObject().Str("source", source).Done(),
       [self](const CommandResult& result) {
         std::string id(JsonStr(result.Result(), "identifier"));
         Engine::Get().Post(TID_UI, [self, id] { self->state_script_id_ = id; });
       });
  Evaluate(source);
}

void BrowserImpl::IMEToggle(bool enabled) {
  // Editable elements always accept the input method in this engine: nothing to switch.
  (void)enabled;
}

void BrowserImpl::IMESetComposition(const CefString& text,
                                    const std::vector<CefCompositionUnderline>& underlines,
                                    int selection_start, int selection_end) {
  (void)underlines;
  std::string utf8 = text.ToString();
  {
    std::lock_guard lock(state_mutex_);
    composition_ = utf8;
  }
  const int length = static_cast<int>(text.length());
  selection_start = std::clamp(selection_start, 0, length);
  selection_end = std::clamp(selection_end, selection_start, length);
  Send("Input.imeSetComposition", JsonObject()
                                      .Str("text", utf8)
                                      .Int("selectionStart", selection_start)
                                      .Int("selectionEnd", selection_end)
                                      .Done());
}

void BrowserImpl::IMEConfirmComposition(const CefString& text, const CefRange* replacement_range,
                                        bool keep_selection) {
  (void)replacement_range, (void)keep_selection;
  std::string utf8 = text.ToString();
  {
    std::lock_guard lock(state_mutex_);
    if (utf8.empty()) utf8 = composition_;
    composition_.clear();
  }
  if (utf8.empty()) return;
  Send("Input.insertText", JsonObject().Str("text", utf8).Done());
}

void BrowserImpl::IMECancelComposition() {
  {
    std::lock_guard lock(state_mutex_);
    composition_.clear();
  }
  Send("Input.imeSetComposition",
       JsonObject().Str("text", "").Int("selectionStart", 0).Int("selectionEnd", 0).Done());
}

}  // namespace kova::engine
