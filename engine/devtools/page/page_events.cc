/*
 * Turns the DevTools events of one page session into calls on the host's CEF client handlers:
 * address, title, load progress and errors, console, dialogs, cursor and selection. Events arrive
 * through the session's event table on the UI thread, except the dialog answer, which runs on the
 * connection thread. The state behind the public getters is written under state_mutex_, while the
 * maps keyed by loader, request and context carry no lock and belong to the UI thread. Command
 * replies do no client work where they arrive: they post it to the UI thread. Loads are pieced
 * together from several events, matched by loader id and request id.
 */
#include "engine/devtools/page/page_events.h"

#include <cctype>
#include <cstdio>

#include "engine/cef_string.h"
#include "engine/devtools/page/console_bound.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/net/net_error.h"
#include "engine/devtools/session/frame.h"
#include "engine/devtools/net/network_objects.h"
#include "engine/devtools/page/page_script.h"

namespace kova::engine {
namespace {

// Text of one console argument as the page would print it.
std::string ConsoleArgText(const rapidjson::Value& arg) {
  // The lookup goes from exact to vague: a JSON value, then the text of a value JSON cannot carry,
  // then the description, then the bare type name. An object or array value matches none of the
  // branches and falls through to its description. FindMember needs arg to be a JSON object.
  auto value = arg.FindMember("value");
  if (value != arg.MemberEnd()) {
    if (value->value.IsString()) return value->value.GetString();
    if (value->value.IsBool()) return value->value.GetBool() ? "true" : "false";
    // Integers are tried before general numbers, so 3 prints as "3" and 1.5 goes on to the
    // floating-point branch.
    if (value->value.IsInt64()) return std::to_string(value->value.GetInt64());
    if (value->value.IsNumber()) {
      // Seventeen significant digits identify every double, and the longest result, such as
      // -1.7976931348623157e+308, takes 24 characters, well inside the buffer.
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", value->value.GetDouble());
      return text;
    }
    if (value->value.IsNull()) return "null";
  }
  // Numbers such as NaN, Infinity and -0 have no JSON form, so the protocol sends them as text in
  // this member instead of in value.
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
// The binding is taken into b and its global deleted in sub-frames too, before the test for the
// top window. Where the global is already gone the script returns at once, so a second run in the
// same document adds no second observer. Since last starts as null, even an empty title is sent
// the first time; after that only a changed one is. The whole document is observed because the
// title element can be added or replaced at any time.
constexpr char kTitleScript[] =
    "(function(){try{var b=window.__kovaEngineTitle;if(typeof b!=='function')return;"
    "delete window.__kovaEngineTitle;if(window!==window.top)return;var last=null;"
    "var send=function(){try{var t=document.title;if(t!==last){last=t;b(t)}}catch(e){}};"
    "new MutationObserver(send).observe(document,{subtree:true,childList:true,"
    "characterData:true});document.addEventListener('DOMContentLoaded',send);}catch(e){}})();";
// Counted in bytes, not characters: in a title of three-byte characters the limit falls one byte
// into the 1366th, as 1365 of them take 4095 bytes.
constexpr size_t kMaxTitleBytes = 4096;
// The switch has no default, so a compiler that checks enum switches can point out a PageCursor
// value added without a case here. The return after it covers a value outside the enum.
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

}  // namespace

// Code in this file that sets these five fields runs on the UI thread and holds state_mutex_ while
// doing so; a new writer has to do the same.
std::string PageEvents::url() const { return Locked(url_); }
bool PageEvents::loading() const { return Locked(loading_); }
bool PageEvents::can_go_back() const { return Locked(can_go_back_); }
bool PageEvents::can_go_forward() const { return Locked(can_go_forward_); }
bool PageEvents::has_document() const { return Locked(has_document_); }

// The object must already be owned by a shared_ptr, or shared_from_this fails; for that reason
// this cannot be done in the constructor.
void PageEvents::Register() {
  EventTable& events = session_->events();
  auto self = shared_from_this();
  events.OnUiThread("Page.frameNavigated", self, &PageEvents::OnFrameNavigated);
  events.OnUiThread("Page.navigatedWithinDocument", self, &PageEvents::OnNavigatedWithinDocument);
  events.OnUiThread("Page.frameStartedLoading", self, &PageEvents::OnLoadingChanged);
  events.OnUiThread("Page.frameStoppedLoading", self, &PageEvents::OnLoadingChanged);
  events.OnUiThread("Page.lifecycleEvent", self, &PageEvents::OnLifecycleEvent);
  events.OnUiThread("Network.requestWillBeSent", self, &PageEvents::OnRequestWillBeSent);
  events.OnUiThread("Network.responseReceived", self, &PageEvents::OnResponseReceived);
  events.OnUiThread("Network.loadingFinished", self, &PageEvents::OnLoadingFinished);
  events.OnUiThread("Network.loadingFailed", self, &PageEvents::OnLoadingFailed);
  events.OnUiThread("Runtime.consoleAPICalled", self, &PageEvents::OnConsoleApiCalled);
  events.OnUiThread("Runtime.exceptionThrown", self, &PageEvents::OnExceptionThrown);
  events.OnUiThread("Runtime.executionContextCreated", self, &PageEvents::OnContextCreated);
  events.OnUiThread("Runtime.executionContextDestroyed", self, &PageEvents::OnContextDestroyed);
  events.OnUiThread("Runtime.executionContextsCleared", self, &PageEvents::OnContextsCleared);
  events.OnUiThread("Runtime.bindingCalled", self, &PageEvents::OnBindingCalled);
  // The dialog event has two handlers: the first answers the page on the connection thread, the
  // second tells the client later on the UI thread. AnswerDialog returns false so that the event
  // still reaches the second.
  events.OnConnectionThread("Page.javascriptDialogOpening", self, &PageEvents::AnswerDialog);
  events.OnUiThread("Page.javascriptDialogOpening", self, &PageEvents::OnDialogOpening);
  events.OnUiThread("Inspector.targetCrashed", self, &PageEvents::OnTargetCrashed);
}

// Builds the variant for a frame that has a session of its own. It listens to console, contexts,
// bindings and dialogs only, so navigation, network and crash events of such a frame change
// neither the browser's address nor its load state through this object.
std::shared_ptr<PageEvents> PageEvents::ForFrameTarget(std::shared_ptr<TargetSession> frame,
                                                       std::shared_ptr<FrameTable> frames) {
  auto events = std::make_shared<PageEvents>(std::move(frame), std::move(frames), false);
  // Set before any handler is registered, since OnContextCreated reads it. With it set no context
  // counts as the main frame's, so title, scroll and caret reports from this session are dropped.
  events->frame_target_ = true;
  EventTable& table = events->session_->events();
  table.OnUiThread("Runtime.consoleAPICalled", events, &PageEvents::OnConsoleApiCalled);
  table.OnUiThread("Runtime.exceptionThrown", events, &PageEvents::OnExceptionThrown);
  table.OnUiThread("Runtime.executionContextCreated", events, &PageEvents::OnContextCreated);
  table.OnUiThread("Runtime.executionContextDestroyed", events, &PageEvents::OnContextDestroyed);
  table.OnUiThread("Runtime.executionContextsCleared", events, &PageEvents::OnContextsCleared);
  table.OnUiThread("Runtime.bindingCalled", events, &PageEvents::OnBindingCalled);
  table.OnConnectionThread("Page.javascriptDialogOpening", events, &PageEvents::AnswerDialog);
  table.OnUiThread("Page.javascriptDialogOpening", events, &PageEvents::OnDialogOpening);
  return events;
}

// The binding has to be added first: the script looks it up once, when it runs, and leaves without
// observing anything if it is not there.
void PageEvents::AddTitleScript() {
  session_->Send("Runtime.addBinding", JsonObject().Str("name", kTitleBinding).Done());
  // runImmediately covers the document that already exists; without it the title would be observed
  // only from the next document on.
  session_->Send("Page.addScriptToEvaluateOnNewDocument",
                 JsonObject().Str("source", kTitleScript).Bool("runImmediately", true).Done());
}

namespace {

// Addresses whose documents no network request carries: the request stage never pauses them,
// so their navigation checks are made here.
bool IsLocalDocumentUrl(const std::string& url) {
  // Schemes are compared in lower case, as they are case-insensitive: "DATA:text/html,x" gives
  // "data" and counts as local, while "about:blank" does not. Text without a colon has no scheme
  // and is not local.
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "data" || scheme == "blob" || scheme == "filesystem" || scheme == "javascript";
}

}  // namespace

// For a local document the client's OnBeforeBrowse is asked here, on the calling thread, before
// anything is sent. For other addresses the command goes out directly. An empty address does
// nothing.
void PageEvents::Navigate(const std::string& url) {
  if (url.empty()) return;
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> browser = session_->browser();
  if (IsLocalDocumentUrl(url) && client && browser) {
    if (CefRefPtr<CefRequestHandler> handler = client->GetRequestHandler()) {
      CefRefPtr<RequestImpl> request = new RequestImpl();
      request->Fill(url, "GET", {}, std::string(), RT_MAIN_FRAME, 0);
      // The navigation below is sent with url itself, so changing this request could not redirect
      // it.
      request->set_read_only(true);
      // True means the client cancels. The load is then reported as blocked, and Page.navigate is
      // never sent.
      if (handler->OnBeforeBrowse(browser, browser->GetMainFrame(), request.get(), false)) {
        if (auto load = client->GetLoadHandler()) {
          load->OnLoadError(browser, browser->GetMainFrame(), ERR_BLOCKED_BY_CLIENT,
                            "net::ERR_BLOCKED_BY_CLIENT", url);
        }
        return;
      }
    }
  }
  // The reply may come after the caller has let go of this object, so the callback holds a
  // reference of its own.
  auto self = shared_from_this();
  session_->Send("Page.navigate", JsonObject().Str("url", url).Done(),
                 [self, url](const CommandResult& result) {
                   // A navigation the engine refuses outright produces no network events:
                   // report it here.
                   if (result.ok || result.error == "browser closed") return;
                   // Load handler calls belong on the UI thread. The client and browser are
                   // fetched inside the task because either may be gone by the time it runs.
                   self->session_->Post(TID_UI, [self, url] {
                     CefRefPtr<CefClient> client = self->session_->client();
                     CefRefPtr<CefBrowser> browser = self->session_->browser();
                     if (!client || !browser) return;
                     if (auto load = client->GetLoadHandler()) {
                       load->OnLoadError(browser, browser->GetMainFrame(), ERR_INVALID_URL,
                                         "net::ERR_INVALID_URL", url);
                     }
                   });
                 });
}

// Moves by offset from the current entry, -1 being back and 1 forward, once the history has
// arrived. A target outside the list is ignored, not clamped. With about:blank, A and B in a page
// that is not a popup and A current, -1 gives index 0, below the first allowed index 1, and
// nothing happens; 1 gives index 2 and loads B.
void PageEvents::GoToOffset(int offset) {
  auto self = shared_from_this();
  session_->Send("Page.getNavigationHistory", "", [self, offset](const CommandResult& result) {
    const rapidjson::Value* entries = JsonArr(result.Result(), "entries");
    if (!result.ok || !entries) return;
    const int64_t index = static_cast<int64_t>(JsonNum(result.Result(), "currentIndex")) + offset;
    if (index < self->FirstHistoryIndex(*entries) || index >= static_cast<int64_t>(entries->Size())) {
      return;
    }
    const rapidjson::Value& entry = (*entries)[static_cast<rapidjson::SizeType>(index)];
    // The protocol navigates by entry id, not by position in the list. The default -1 marks an
    // entry without an id, which is skipped.
    const double entry_id = JsonNum(&entry, "id", -1);
    if (entry_id < 0) return;
    self->session_->Send("Page.navigateToHistoryEntry",
                         JsonObject().Int("entryId", static_cast<int64_t>(entry_id)).Done());
  });
}

// Gives the lowest index the user may go back to. GoToOffset and UpdateHistory both use it, so
// can_go_back() agrees with what going back would do.
int64_t PageEvents::FirstHistoryIndex(const rapidjson::Value& entries) const {
  // The page target starts at about:blank before our first navigation; that entry is ours, not
  // the user's, so it is not a place to go back to.
  if (!popup_ && entries.Size() > 0 && JsonStr(&entries[0], "url") == "about:blank") return 1;
  return 0;
}

// Asks for the history and stores on the UI thread whether there is anywhere to go back or forward
// to. With notify_loading set, the client's loading state callback follows, so it always carries
// flags computed from a reply and not the earlier ones.
void PageEvents::UpdateHistory(bool notify_loading) {
  auto self = shared_from_this();
  session_->Send("Page.getNavigationHistory", "", [self, notify_loading](const CommandResult& result) {
    const rapidjson::Value* entries = JsonArr(result.Result(), "entries");
    int64_t count = entries ? static_cast<int64_t>(entries->Size()) : 0;
    int64_t index = static_cast<int64_t>(JsonNum(result.Result(), "currentIndex", -1));
    // With about:blank, A and B outside a popup: at index 2, back is 2 > 1, true, and forward is 3
    // < 3, false; at index 1, back is false and forward true. A failed command leaves both false.
    bool back = result.ok && entries && index > self->FirstHistoryIndex(*entries);
    bool forward = result.ok && index >= 0 && index + 1 < count;
    self->session_->Post(TID_UI, [self, back, forward, notify_loading] {
      bool loading;
      {
        // The loading flag is read when the task runs, not when the command was sent, so the
        // client hears the current state. The lock ends with this block so that it is not held
        // while client code runs.
        std::lock_guard lock(self->state_mutex_);
        self->can_go_back_ = back;
        self->can_go_forward_ = forward;
        loading = self->loading_;
      }
      CefRefPtr<CefClient> client = self->session_->client();
      CefRefPtr<CefBrowser> browser = self->session_->browser();
      // The flags above are stored even when there is no one to notify.
      if (!notify_loading || !client || !browser) return;
      if (auto load = client->GetLoadHandler()) load->OnLoadingStateChange(browser, loading, back, forward);
    });
  });
}

// Complements the title script: OnLifecycleEvent calls this at fixed points of a load, and both
// paths end in OnTitle, which drops repeats.
void PageEvents::RefreshTitle() {
  // The protocol has no title event: the title is read when a document has been parsed and
  // loaded. A document without a title is named by its address, as the framework does.
  auto self = shared_from_this();
  session_->Send("Runtime.evaluate",
                 JsonObject().Str("expression", "document.title").Bool("returnByValue", true).Done(),
                 [self](const CommandResult& result) {
                   const rapidjson::Value* value = JsonObj(result.Result(), "result");
                   // An empty string passes on purpose, since OnTitle replaces it with the
                   // address; a failed evaluation or a result that is not a string leaves the
                   // title as it is.
                   if (!result.ok || JsonStr(value, "type") != "string") return;
                   std::string title(JsonStr(value, "value"));
                   self->session_->Post(TID_UI, [self, title] { self->OnTitle(title); });
                 });
}

// UI thread only, as title_ has no lock. The repeat check comes after the address has replaced an
// empty title, so an untitled document reported by both the script and RefreshTitle reaches the
// client once.
void PageEvents::OnTitle(std::string title) {
  if (title.empty()) title = url();
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> browser = session_->browser();
  if (!client || !browser || title == title_) return;
  title_ = title;
  if (auto display = client->GetDisplayHandler()) display->OnTitleChange(browser, title);
}

// Handles the main frame only: a frame with a parent or with another id is left alone. The order
// matters, as the loader id, the error page flag and the frame table's address are updated for an
// error page too, before the early return.
void PageEvents::OnFrameNavigated(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const std::string& main_id = session_->target_id();  // a page's main frame has its id
  const rapidjson::Value* frame = JsonObj(params, "frame");
  if (JsonHas(frame, "parentId") || JsonStr(frame, "id") != main_id) return;
  std::string url(JsonStr(frame, "url"));
  // The protocol sends the fragment apart from the address, with its '#': an address ending in /a
  // with the fragment #b is announced as ending in /a#b.
  url += JsonStr(frame, "urlFragment");
  // OnLifecycleEvent compares this with the loader of a load event to tell whether the event
  // belongs to the document now shown.
  main_loader_id_ = std::string(JsonStr(frame, "loaderId"));
  // The engine's own error page follows a failed load; the failure was reported already.
  main_is_error_page_ = url.rfind("chrome-error:", 0) == 0;
  // The main frame is at the document it shows, the engine's own error page included (whose
  // contexts are then no trusted page's); the browser's address stays the last one announced.
  frames_->SetMainUrl(url);
  // For an error page url_ and has_document_ keep their values, and the client hears of no new
  // address or load start.
  if (main_is_error_page_) return;
  {
    std::lock_guard lock(state_mutex_);
    url_ = url;
    has_document_ = true;
  }
  CefRefPtr<CefFrame> main_frame = self->GetMainFrame();
  if (auto display = client->GetDisplayHandler()) display->OnAddressChange(self, main_frame, url);
  if (auto load = client->GetLoadHandler()) load->OnLoadStart(self, main_frame);
}

// The address changed but the document stayed, as with a fragment link or history.pushState. No
// load start is reported and the loader id remains valid.
void PageEvents::OnNavigatedWithinDocument(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const std::string& main_id = session_->target_id();  // a page's main frame has its id
  if (JsonStr(params, "frameId") != main_id) return;
  std::string url(JsonStr(params, "url"));
  {
    std::lock_guard lock(state_mutex_);
    url_ = url;
  }
  frames_->SetMainUrl(url);
  if (auto display = client->GetDisplayHandler()) display->OnAddressChange(self, self->GetMainFrame(), url);
  // Such a navigation can add a history entry, so the flags are refreshed, but loading has not
  // changed and the client is not told about it.
  UpdateHistory(false);
}

// Serves both the started and the stopped event; the method name tells them apart.
void PageEvents::OnLoadingChanged(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const std::string& main_id = session_->target_id();  // a page's main frame has its id
  if (JsonStr(params, "frameId") != main_id) return;
  {
    std::lock_guard lock(state_mutex_);
    loading_ = message->Method() == "Page.frameStartedLoading";
  }
  // Comes after loading_ is set, because the task it leads to reads that field for the client's
  // notification.
  UpdateHistory(true);
}

void PageEvents::OnLifecycleEvent(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const std::string& main_id = session_->target_id();  // a page's main frame has its id
  if (JsonStr(params, "frameId") != main_id) return;
  const std::string_view name = JsonStr(params, "name");
  // Read at both points, since scripts may change the title between parsing and the end of the
  // load.
  if (name == "DOMContentLoaded" || name == "load") RefreshTitle();
  if (name != "load") return;
  std::string loader(JsonStr(params, "loaderId"));
  // A load event from a document that has since been replaced, or from the error page, must not be
  // reported as the end of the current load.
  if (loader != main_loader_id_ || main_is_error_page_) return;
  auto it = status_by_loader_.find(loader);
  // Zero stands for no recorded response, as with a data: document, which no network request
  // carries.
  int status = it == status_by_loader_.end() ? 0 : it->second;
  // Clears every loader's status, not just this one, so that entries of navigations that never got
  // to their load event do not pile up.
  status_by_loader_.clear();
  if (auto load = client->GetLoadHandler()) load->OnLoadEnd(self, self->GetMainFrame(), status);
}

// Remembers the address and frame of each document request, sub-frames included, because a failure
// event names only the request id. A redirect reuses the id and overwrites the address: if A
// redirects to B and B fails, the error names B.
void PageEvents::OnRequestWillBeSent(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  if (JsonStr(params, "type") != "Document") return;
  const rapidjson::Value* request = JsonObj(params, "request");
  document_request_url_[std::string(JsonStr(params, "requestId"))] = std::string(JsonStr(request, "url"));
  document_request_frame_[std::string(JsonStr(params, "requestId"))] = std::string(JsonStr(params, "frameId"));
}

// Keeps the HTTP status of the main frame's document until its load event, where OnLifecycleEvent
// passes it to OnLoadEnd.
void PageEvents::OnResponseReceived(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const std::string& main_id = session_->target_id();  // a page's main frame has its id
  if (JsonStr(params, "type") != "Document" || JsonStr(params, "frameId") != main_id) return;
  const rapidjson::Value* response = JsonObj(params, "response");
  status_by_loader_[std::string(JsonStr(params, "loaderId"))] = static_cast<int>(JsonNum(response, "status"));
}

// The event covers requests of any type; erasing an id that was never recorded does nothing.
void PageEvents::OnLoadingFinished(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  document_request_url_.erase(std::string(JsonStr(params, "requestId")));
  document_request_frame_.erase(std::string(JsonStr(params, "requestId")));
}

// Reports failed document loads only: a failed image or script, or a request not recorded by
// OnRequestWillBeSent, is ignored.
void PageEvents::OnLoadingFailed(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const std::string request_id(JsonStr(params, "requestId"));
  auto it = document_request_url_.find(request_id);
  if (JsonStr(params, "type") != "Document" || it == document_request_url_.end()) return;
  // Copied first, because the erase that follows invalidates the iterator.
  std::string failed_url = it->second;
  document_request_url_.erase(it);
  // The frame whose document failed: a sub-frame's error is its own, not the page's.
  CefRefPtr<CefFrame> failed_frame = self->GetMainFrame();
  // The main frame stays the default when no frame id was recorded or it is empty. Only a known
  // other frame gets a FrameImpl of its own.
  if (auto frame = document_request_frame_.find(request_id); frame != document_request_frame_.end()) {
    if (!frame->second.empty() && !frames_->IsMain(frame->second)) {
      failed_frame = new FrameImpl(self, frames_, frame->second);
    }
    document_request_frame_.erase(frame);
  }
  std::string text(JsonStr(params, "errorText"));
  if (auto load = client->GetLoadHandler()) {
    load->OnLoadError(self, failed_frame, static_cast<cef_errorcode_t>(NetErrorFromText(text)), text,
                      failed_url);
  }
}

void PageEvents::OnConsoleApiCalled(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  std::string text;
  if (const rapidjson::Value* args = JsonArr(params, "args")) {
    for (const auto& arg : args->GetArray()) {
      if (!text.empty()) text += ' ';
      text += ConsoleArgText(arg);
    }
  }
  std::string source;
  int line = 0;
  if (const rapidjson::Value* frames = JsonArr(JsonObj(params, "stackTrace"), "callFrames")) {
    // The page's own call, past the frame of the console bound's wrapper.
    for (const auto& frame : frames->GetArray()) {
      if (JsonStr(&frame, "url") == kConsoleBoundSourceUrl) continue;
      source = std::string(JsonStr(&frame, "url"));
      line = static_cast<int>(JsonNum(&frame, "lineNumber")) + 1;
      break;
    }
  }
  if (auto display = client->GetDisplayHandler()) display->OnConsoleMessage(self, text, source, line);
}

// Uncaught exceptions reach the client through the same callback as console calls. The exception's
// own description is preferred, and the general text is used only when there is none.
void PageEvents::OnExceptionThrown(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const rapidjson::Value* details = JsonObj(params, "exceptionDetails");
  std::string text(JsonStr(JsonObj(details, "exception"), "description"));
  if (text.empty()) text = std::string(JsonStr(details, "text"));
  if (auto display = client->GetDisplayHandler()) {
    display->OnConsoleMessage(self, "Uncaught " + text, std::string(JsonStr(details, "url")),
                              static_cast<int>(JsonNum(details, "lineNumber")) + 1);
  }
}

// Records for each script context whether it is the main frame's own world. Isolated worlds of the
// same frame have isDefault false and are stored as false, as are the contexts of other frames.
void PageEvents::OnContextCreated(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  const std::string& main_id = session_->target_id();  // a page's main frame has its id
  const rapidjson::Value* context = JsonObj(params, "context");
  const rapidjson::Value* aux = JsonObj(context, "auxData");
  // Without auxData this iterator is a placeholder; the test of aux below comes before any use of
  // it and has to stay there.
  auto is_default = aux ? aux->FindMember("isDefault") : rapidjson::Value::ConstMemberIterator();
  // A frame target's own frame has the target's id too, but it is never the main frame.
  bool main = !frame_target_ && JsonStr(aux, "frameId") == main_id && aux && is_default != aux->MemberEnd() &&
              is_default->value.IsBool() && is_default->value.GetBool();
  main_world_contexts_[static_cast<int>(JsonNum(context, "id"))] = main;
}

// Once removed, the id counts as unknown, and later calls naming it are not taken as the main
// frame's.
void PageEvents::OnContextDestroyed(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  main_world_contexts_.erase(static_cast<int>(JsonNum(params, "executionContextId")));
}

void PageEvents::OnContextsCleared(const MessagePtr& /*message*/) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  main_world_contexts_.clear();
}

// A title is accepted only from a context recorded as the main frame's own world, so a sub-frame
// cannot rename the page. Page signals are passed on from any context, and HandlePageSignal
// decides which kinds need the main frame.
void PageEvents::OnBindingCalled(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  if (JsonStr(params, "name") == kTitleBinding) {
    auto found = main_world_contexts_.find(static_cast<int>(JsonNum(params, "executionContextId")));
    if (found == main_world_contexts_.end() || !found->second) return;
    // Cut before any conversion, so the length of the page's payload does not matter to the later
    // steps.
    std::string title(JsonStr(params, "payload").substr(0, kMaxTitleBytes));
    OnTitle(CefString(title).ToString());  // re-encoded: a cut inside a character is replaced
    return;
  }
  if (JsonStr(params, "name") != kPageSignalBinding) return;
  HandlePageSignal(JsonStr(params, "payload"), static_cast<int>(JsonNum(params, "executionContextId")));
}

// Runs on the connection thread and touches only the message and the session. Not accepting a
// dialog makes confirm return false and prompt return null in the page.
bool PageEvents::AnswerDialog(const MessagePtr& message) {
  // Answered here so that no page ever waits for the UI thread: cancelled, except a
  // before-unload question, which lets the page go.
  const bool leave = JsonStr(message->Params(), "type") == "beforeunload";
  session_->Send("Page.handleJavaScriptDialog", JsonObject().Bool("accept", leave).Done());
  return false;  // the UI thread tells the dialog handler
}

// Purely a notice: the page has already been answered, so neither the client's reply nor suppress
// has any effect.
void PageEvents::OnDialogOpening(const MessagePtr& message) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  const rapidjson::Value* params = message->Params();
  auto dialogs = client->GetJSDialogHandler();
  std::string_view type = JsonStr(params, "type");
  if (!dialogs || type == "beforeunload") return;
  // OnJSDialog is given a callback to answer with; this one discards the answer, as a second reply
  // to the same dialog would have nothing to close.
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
}

// The forced close skips the before-unload question, which a crashed page could not answer.
void PageEvents::OnTargetCrashed(const MessagePtr& /*message*/) {
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  self->GetHost()->CloseBrowser(true);
}

// Passes one parsed report of the page script to the matching client handler. A payload that does
// not parse is dropped. The client need not provide every handler, so each is tested before use.
void PageEvents::HandlePageSignal(std::string_view payload, int context_id) {
  std::optional<PageSignal> signal = ParsePageSignal(payload);
  if (!signal) return;
  CefRefPtr<CefClient> client = session_->client();
  CefRefPtr<CefBrowser> self = session_->browser();
  if (!client || !self) return;
  auto found = main_world_contexts_.find(context_id);
  // An unknown context counts as not the main frame. Only scroll and caret reports depend on this;
  // the other kinds are taken from sub-frames too.
  const bool from_main_frame = found != main_world_contexts_.end() && found->second;
  CefRefPtr<CefRenderHandler> render = client->GetRenderHandler();
  switch (signal->kind) {
    case PageSignalKind::Cursor:
      if (render) render->OnCursorChange(self, 0, CursorType(signal->cursor), CefCursorInfo());
      break;
    case PageSignalKind::Link:
      if (auto display = client->GetDisplayHandler()) display->OnStatusMessage(self, signal->linkUrl);
      break;
    case PageSignalKind::Scroll:
      if (render && from_main_frame) render->OnScrollOffsetChanged(self, signal->scrollX, signal->scrollY);
      break;
    case PageSignalKind::Audio:
      if (auto audio = client->GetAudioHandler()) audio->OnAudioStateChange(self, signal->audible);
      break;
    case PageSignalKind::Ime:
      break;  // the input handler's
    case PageSignalKind::TextSelection:
      if (render) {
        render->OnIMETextSelectionChanged(
            self, CefString(signal->selectionText), signal->selectionOffset,
            CefRange(signal->selectionStart, signal->selectionEnd));
      }
      break;
    case PageSignalKind::Caret:
      if (render && from_main_frame) {
        const PageRect& a = signal->caretAnchor;
        const PageRect& f = signal->caretFocus;
        // Tells whether the selection runs forward, comparing lines first and then columns. Anchor
        // (10, 20) with focus (4, 40) gives 1, as the anchor is higher; anchor (30, 20) with focus
        // (10, 20) gives 0. Equal positions, a plain caret, give 1.
        const bool anchor_first = a.y < f.y || (a.y == f.y && a.x <= f.x);
        render->OnIMESelectionBoundsChanged(self, CefRect(a.x, a.y, a.width, a.height),
                                            CefRect(f.x, f.y, f.width, f.height),
                                            anchor_first ? 1 : 0);
      }
      break;
  }
}

}  // namespace kova::engine
