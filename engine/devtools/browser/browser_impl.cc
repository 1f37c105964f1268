#include "engine/devtools/browser/browser_impl.h"

#include <cstdio>

#include "base/check.h"
#include "engine/cef_logging.h"
#include "engine/cef_task.h"

#include "engine/devtools/browser/child_targets.h"
#include "engine/devtools/browser/engine.h"
#include "engine/devtools/input/input_handler.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/network/network_interceptor.h"
#include "engine/devtools/page/display_state.h"
#include "engine/devtools/page/console_bound.h"
#include "engine/devtools/page/popup_bound.h"
#include "engine/devtools/page/page_events.h"
#include "engine/devtools/page/page_watch.h"
#include "engine/devtools/page/page_script.h"
#include "engine/devtools/paint/paint_handler.h"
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

}  // namespace

// ---- BrowserImpl -----------------------------------------------------------------------------

BrowserImpl::BrowserImpl(Engine& engine, int id, bool popup, CefRefPtr<CefClient> client,
                         const CefWindowInfo& window_info, const CefBrowserSettings& settings)
    : engine_(engine),
      id_(id),
      popup_(popup),
      window_info_(window_info),
      browser_settings_(settings),
      client_(std::move(client)) {}

BrowserImpl::~BrowserImpl() = default;

std::string BrowserImpl::url() { return page_ ? page_->url() : std::string(); }

CefRefPtr<FrameImpl> BrowserImpl::MainFrame() {
  // Before the browser is attached (it is not handed out then) its frame is one of no browser.
  std::shared_ptr<FrameTable> frames = frames_;
  if (!frames) {
    frames = std::make_shared<FrameTable>(id_, target_id_);
    frames->Close();
  }
  return new FrameImpl(this, std::move(frames), target_id_);
}
bool BrowserImpl::CanGoBack() { return page_ && page_->can_go_back(); }
bool BrowserImpl::CanGoForward() { return page_ && page_->can_go_forward(); }
bool BrowserImpl::IsLoading() { return page_ && page_->loading(); }
bool BrowserImpl::HasDocument() { return page_ && page_->has_document(); }
double BrowserImpl::GetZoomLevel() { return display_ ? display_->zoom_level() : 0; }
void BrowserImpl::Reload() { Send("Page.reload", "{}"); }
void BrowserImpl::ReloadIgnoreCache() {
  Send("Page.reload", JsonObject().Bool("ignoreCache", true).Done());
}

CefRefPtr<CefClient> BrowserImpl::GetClient() {
  // client_ is only replaced on the UI thread after OnBeforeClose; other threads see the client
  // while the browser is valid.
  return closed_ ? nullptr : client_;
}

void BrowserImpl::Send(std::string_view method, std::string_view params,
                       DevToolsConnection::Callback callback) {
  if (!session_ || !valid_) {
    if (callback) callback(CommandResult{false, "browser closed", nullptr});
    return;
  }
  session_->Send(method, params, std::move(callback));
}

double BrowserImpl::ViewDemand() {
  CefRect view(0, 0, 1280, 720);
  if (client_) {
    if (auto render = client_->GetRenderHandler()) {
      CefRect asked;
      if (render->GetViewRect(this, asked) && asked.width > 0 && asked.height > 0) view = asked;
    }
  }
  return WindowDemand(view.width, view.height, browser_settings_.windowless_frame_rate);
}

EngineInstance* BrowserImpl::PlaceAt(const std::string& url) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  site_ = PlacementSite(url);
  demand_ = ViewDemand();
  EngineInstance* instance = engine_.Place(site_, demand_, nullptr, false);
  if (!instance || instance->starting()) {
    // Its site needs an instance that is not running yet: the window opens empty on a running
    // one and moves at its first navigation, once that instance has started.
    site_.clear();
    instance = engine_.Place(site_, demand_, nullptr, false);
  }
  if (instance) {
    instance->AddPlaced(site_, demand_);
    instance_ = instance;
    placed_at_ = instance;
    placed_ = true;
  }
  return instance;
}

void BrowserImpl::Unplace() {
  if (placed_ && placed_at_) placed_at_->RemovePlaced(site_, demand_);
  placed_ = false;
  placed_at_ = nullptr;
}

bool BrowserImpl::SettleSite(const std::string& url) {
  const std::string site = PlacementSite(url);
  if (site.empty() || !instance_ || !placed_) return false;
  Unplace();
  site_ = site;
  EngineInstance* to = engine_.Place(site_, demand_, instance_, true);
  if (to && to->starting()) {
    // Counted there at once, so that later windows of the site wait for the same instance;
    // the navigation waits with the window until the instance has answered.
    to->AddPlaced(site_, demand_);
    placed_at_ = to;
    placed_ = true;
    settling_ = true;
    pending_url_ = url;
    CefRefPtr<BrowserImpl> self = this;
    to->WhenStarted([self, to](bool started) { self->FinishSettle(to, started); });
    return true;
  }
  if (to && to != instance_) MoveTo(to);
  instance_->AddPlaced(site_, demand_);
  placed_at_ = instance_;
  placed_ = true;
  return false;
}

void BrowserImpl::FinishSettle(EngineInstance* to, bool started) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  settling_ = false;
  const std::string url = std::move(pending_url_);
  pending_url_.clear();
  if (closing_ || closed_) {
    engine_.CheckIdle(to);
    return;
  }
  if (!started || !MoveTo(to)) {
    // It stays on the instance it is on (or is gone, when even that failed).
    Unplace();
    if (closed_) {
      engine_.CheckIdle(to);
      return;
    }
    instance_->AddPlaced(site_, demand_);
    placed_at_ = instance_;
    placed_ = true;
    engine_.CheckIdle(to);
  }
  if (page_ && valid_) page_->Navigate(url);
}

bool BrowserImpl::MoveTo(EngineInstance* to) {
  auto connection = to->Connection();
  auto old_connection = connection_.lock();
  if (!connection || !old_connection || closing_ || closed_) return false;
  CommandResult created = connection->SendSync(
      "Target.createTarget",
      JsonObject().Str("url", "about:blank").Bool("newWindow", true).Done(), {}, kCommandTimeoutMs);
  const std::string target(JsonStr(created.Result(), "targetId"));
  if (!created.ok || target.empty()) return false;
  EngineInstance* from = instance_;
  const std::string old_target = target_id_;
  DropHandlers();
  if (!Attach(to, target)) {
    connection->CloseTarget(target);
    DropHandlers();
    // Back on the empty page it had; a browser that cannot have that either is gone.
    if (!Attach(from, old_target)) FinishClose();
    ApplyHostState();
    return false;
  }
  old_connection->CloseTarget(old_target);
  ApplyHostState();
  engine_.CheckIdle(from);
  return true;
}

void BrowserImpl::ApplyHostState() {
  std::optional<double> zoom, volume;
  std::optional<bool> muted, focused, ime;
  {
    std::lock_guard lock(host_mutex_);
    zoom = zoom_level_, volume = volume_, muted = muted_, focused = focused_, ime = ime_enabled_;
  }
  if (!valid_) return;
  if (zoom) display_->SetZoomLevel(*zoom);
  if (muted) display_->SetAudioMuted(*muted);
  if (volume) display_->SetAudioVolume(*volume);
  if (focused) input_->SendFocus(*focused);
  if (ime) input_->SetImeEnabled(*ime);
}

bool BrowserImpl::Attach(EngineInstance* instance, const std::string& target_id) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  instance_ = instance;
  std::shared_ptr<DevToolsConnection> connection = instance->Connection();
  if (!connection) return false;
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
  session_ = std::make_shared<TargetSession>(*instance_, connection, session_id_, target_id_,
                                             TargetKind::kPage, this, client_);
  // The browser's renderer-side work (contexts, page calls, script holds) runs on a thread of
  // its own: a page that never yields holds up only its own browser.
  session_->set_renderer(engine_.NewRendererThread());
  valid_ = true;
  frames_ = std::make_shared<FrameTable>(id_, target_id_);
  // Each concern registers the events it takes; the order is the order they see an event in.
  network_ = RequestInterceptor::Attach(session_, frames_);
  v8_ = V8AttachSession(session_, frames_, engine_.app());
  paint_ = std::make_shared<PaintHandler>(session_, engine_.paint(), browser_settings_.windowless_frame_rate);
  paint_->Register();
  page_ = std::make_shared<PageEvents>(session_, frames_, popup_);
  page_->Register();
  // The main frame navigates through the browser (which may first move to its site's
  // instance). A frame object holds its browser, so the browser outlives the call; the table
  // forgets the browser when it closes.
  frames_->SetPage(session_, [self = this](const std::string& url) { self->Navigate(url); });
  display_ = std::make_shared<DisplayState>(session_);
  display_->Register();
  input_ = std::make_shared<InputHandler>(session_, display_);
  input_->Register();
  FrameTargetSetup frame_targets;
  frame_targets.bindings = {kPageSignalBinding};
  frame_targets.scripts = {PageScriptSource(), ConsoleBoundScript(), PopupBoundScript()};
  const std::string restrictions = RestrictionScript(browser_settings_);
  if (!restrictions.empty()) frame_targets.scripts.push_back(restrictions);
  frame_targets.script_execution_disabled = browser_settings_.javascript == STATE_DISABLED;
  frame_targets.display = display_;
  frame_targets.input = input_;
  children_ = std::make_shared<ChildTargets>(frames_, engine_.app(), std::move(frame_targets));
  children_->Watch(session_);
  instance_->Register(this);

  // The session's domains, the page script and the paint path; the commands are pipelined and
  // the last one is awaited, so the browser is ready for input and navigation on return.
  Send("Page.enable", "");
  Send("Runtime.enable", "");
  Send("Network.enable", "");
  Send("Page.setLifecycleEventsEnabled", JsonObject().Bool("enabled", true).Done());
  Send("Emulation.setFocusEmulationEnabled", JsonObject().Bool("enabled", true).Done());
  const cef_color_t background =
      browser_settings_.background_color ? browser_settings_.background_color
                                         : engine_.settings().background_color;
  if (window_info_.transparent_painting_enabled || background) {
    Send("Emulation.setDefaultBackgroundColorOverride",
         ColorJson(background ? background : 0xFFFFFFFF, window_info_.transparent_painting_enabled));
  }
  if (browser_settings_.javascript == STATE_DISABLED) {
    Send("Emulation.setScriptExecutionDisabled", JsonObject().Bool("value", true).Done());
  }
  Send("Runtime.addBinding", JsonObject().Str("name", kPageSignalBinding).Done());
  Send("Page.addScriptToEvaluateOnNewDocument",
       JsonObject().Str("source", PageScriptSource()).Bool("runImmediately", true).Done());
  page_->AddTitleScript();
  Send("Page.addScriptToEvaluateOnNewDocument",
       JsonObject().Str("source", ConsoleBoundScript()).Bool("runImmediately", true).Done());
  Send("Page.addScriptToEvaluateOnNewDocument",
       JsonObject().Str("source", PopupBoundScript()).Bool("runImmediately", true).Done());
  if (!restrictions.empty()) {
    Send("Page.addScriptToEvaluateOnNewDocument",
         JsonObject().Str("source", restrictions).Bool("runImmediately", true).Done());
  }
  paint_->ApplyViewSize(false);
  V8HoldNewDocuments(v8_);  // after the scripts above: they run before the hold, as before
  ChildTargets::AutoAttach(session_);
  CommandResult ready = session_->Call("Runtime.runIfWaitingForDebugger", "", kCommandTimeoutMs);
  if (!ready.ok) return false;
  CefRefPtr<BrowserImpl> self = this;
  watch_ = std::make_shared<PageWatch>(session_, [self] { self->OnHung(); });
  watch_->Start();
  return true;
}

bool BrowserImpl::HasDocumentOf(std::string_view origin) {
  return valid_ && !closed_ && frames_ && frames_->HasDocumentOf(origin);
}

void BrowserImpl::AdoptSharedWorker(const MessagePtr& attached) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (children_) children_->AdoptSharedWorker(attached);
}

void BrowserImpl::ForgetChild(std::string_view session_id) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (children_) children_->Forget(session_id);
}

void BrowserImpl::Navigate(const std::string& url) {
  // A browser opened empty finds its instance at its first navigation to a site (a popup stays
  // with its opener: its target, and its opener's reach to it, are that instance's).
  if (engine_.CurrentlyOn(TID_UI)) {
    if (settling_) {
      pending_url_ = url;  // the newest address is the one it shows once it has moved
      return;
    }
    if (site_.empty() && !popup_ && SettleSite(url)) return;
  }
  if (page_ && valid_) page_->Navigate(url);
}

void BrowserImpl::GoToOffset(int offset) {
  if (page_ && valid_) page_->GoToOffset(offset);
}

void BrowserImpl::OpenPopup(const std::string& target, const std::string& url) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  auto connection = connection_.lock();
  if (!connection) return;
  // An opener that closed (or is closing) while the new page waited for its address takes it
  // along: nobody would ever close it otherwise.
  if (closing_ || closed_ || !client_) {
    connection->CloseTarget(target);
    return;
  }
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
    connection->CloseTarget(target);
    return;
  }
  CefRefPtr<BrowserImpl> popup =
      new BrowserImpl(engine_, engine_.NextBrowserId(), true, client, window_info, settings);
  // The popup's target is in its opener's instance, and so is the popup: it counts there as
  // a window of its opener's site.
  popup->site_ = site_;
  popup->demand_ = popup->ViewDemand();
  instance_->AddPlaced(popup->site_, popup->demand_);
  popup->placed_at_ = instance_;
  popup->placed_ = true;
  if (!popup->Attach(instance_, target)) {
    connection->CloseTarget(target);
    popup->Abandon();
    return;
  }
  if (auto life = client->GetLifeSpanHandler()) life->OnAfterCreated(popup.get());
  // Its first navigation was held back while it was judged: it goes on now.
  if (!url.empty()) popup->Navigate(url);
}

void BrowserImpl::Invalidate(cef_paint_element_type_t type) {
  if (type != PET_VIEW) return;
  if (!engine_.CurrentlyOn(TID_UI)) {
    CefRefPtr<BrowserImpl> self = this;
    engine_.Post(TID_UI, [self] { self->Invalidate(PET_VIEW); });
    return;
  }
  if (paint_ && !closed_) paint_->Invalidate();
}

void BrowserImpl::WasResized() {
  if (!engine_.CurrentlyOn(TID_UI)) {
    CefRefPtr<BrowserImpl> self = this;
    engine_.Post(TID_UI, [self] { self->WasResized(); });
    return;
  }
  if (!closed_ && valid_ && paint_) paint_->ApplyViewSize(true);
}

void BrowserImpl::CloseBrowser(bool force_close) {
  CefRefPtr<BrowserImpl> self = this;
  if (!engine_.CurrentlyOn(TID_UI)) {
    engine_.Post(TID_UI, [self, force_close] { self->CloseBrowser(force_close); });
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
  Engine& engine = engine_;
  connection->CloseTarget(target_id_, [self, &engine](const CommandResult&) {
    engine.Post(TID_UI, [self] { self->FinishClose(); });
  });
}

// The handlers stop, the session routes no more events and lets the browser and client go.
void BrowserImpl::DropHandlers() {
  valid_ = false;
  if (watch_) watch_->Stop();
  watch_ = nullptr;  // its hang report holds this browser
  if (frames_) frames_->Close();
  if (paint_) paint_->Stop();
  if (network_) network_->Detach();
  if (instance_) instance_->Unregister(this);
  if (children_) children_->Close();
  V8DetachSession(v8_);
  if (session_) {
    session_->Close();
    // What the sessions posted on their way out still runs; then the thread ends.
    if (session_->renderer()) session_->renderer()->Finish();
  }
}

void BrowserImpl::FinishClose() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  DropHandlers();
  Unplace();
  if (instance_) engine_.CheckIdle(instance_);
  CefRefPtr<CefClient> client = std::move(client_);
  client_ = nullptr;
  if (client) {
    if (auto life = client->GetLifeSpanHandler()) life->OnBeforeClose(this);
  }
}

void BrowserImpl::OnHung() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (closed_) return;
  const std::string text = "browser " + std::to_string(id_) + ": its page has not answered for " +
                           std::to_string(kPageHangMs / 1000) + " s; closing it";
  std::fprintf(stderr, "WARNING engine: %s\n", text.c_str());
  cef_log(__FILE__, __LINE__, CEF_LOG_WARNING, text.c_str());
  // Its renderer goes with the target; the host hears of it as of a page that died.
  if (auto connection = connection_.lock()) {
    connection->CloseTarget(target_id_);
  }
  FinishClose();
}

void BrowserImpl::Abandon() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  closed_ = true;
  DropHandlers();
  Unplace();
  if (instance_) engine_.CheckIdle(instance_);
  client_ = nullptr;
}

void BrowserImpl::SendFocusEvent(bool set_focus) {
  {
    std::lock_guard lock(host_mutex_);
    focused_ = set_focus;
  }
  if (input_ && valid_) input_->SendFocus(set_focus);
}

void BrowserImpl::SendKeyEvent(const CefKeyEvent& event) {
  if (input_ && valid_) input_->SendKey(event);
}

void BrowserImpl::SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type,
                                      bool mouse_up, int click_count) {
  if (input_ && valid_) input_->SendMouseClick(event, type, mouse_up, click_count);
}

void BrowserImpl::SendMouseMoveEvent(const CefMouseEvent& event, bool mouse_leave) {
  if (input_ && valid_) input_->SendMouseMove(event, mouse_leave);
}

void BrowserImpl::SendMouseWheelEvent(const CefMouseEvent& event, int delta_x, int delta_y) {
  if (input_ && valid_) input_->SendMouseWheel(event, delta_x, delta_y);
}

void BrowserImpl::SetZoomLevel(double level) {
  {
    std::lock_guard lock(host_mutex_);
    zoom_level_ = level;
  }
  if (display_) display_->SetZoomLevel(level);
}

void BrowserImpl::SetAudioMuted(bool muted) {
  {
    std::lock_guard lock(host_mutex_);
    muted_ = muted;
  }
  if (display_) display_->SetAudioMuted(muted);
}

void BrowserImpl::SetAudioVolume(double volume) {
  {
    std::lock_guard lock(host_mutex_);
    volume_ = volume;
  }
  if (display_) display_->SetAudioVolume(volume);
}

void BrowserImpl::IMEToggle(bool enabled) {
  {
    std::lock_guard lock(host_mutex_);
    ime_enabled_ = enabled;
  }
  if (input_ && valid_) input_->SetImeEnabled(enabled);
}

void BrowserImpl::IMESetComposition(const CefString& text,
                                    const std::vector<CefCompositionUnderline>& /*underlines*/,
                                    int selection_start, int selection_end) {
  if (input_ && valid_) input_->SetComposition(text, selection_start, selection_end);
}

void BrowserImpl::IMEConfirmComposition(const CefString& text, const CefRange* replacement_range,
                                        bool keep_selection) {
  if (input_ && valid_) input_->ConfirmComposition(text, replacement_range, keep_selection);
}

void BrowserImpl::IMECancelComposition() {
  if (input_ && valid_) input_->CancelComposition();
}

}  // namespace kova::engine
