// One browser: a page target of the engine, its target session and the handlers of the
// session's concerns (page events, paint, input, zoom and audio, request control, contexts).
//
// The browser owns the handlers; each owns its state and takes the session's events it
// registered for. The getters read the handlers' state (each guarded by its own lock).
// Operations that act post nothing: they send one command (or a few) on the session, which the
// connection serialises, so they are safe on any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/cef_browser.h"
#include "engine/cef_client.h"
#include "engine/devtools/session/frame.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class BrowserImpl;
class ChildTargets;
class DisplayState;
class Engine;
class EngineInstance;
class InputHandler;
class PageEvents;
class PageWatch;
class PaintHandler;
class RequestInterceptor;
namespace v8internal {
class V8Session;
}

class BrowserImpl : public CefBrowser, public CefBrowserHost {
 public:
  BrowserImpl(Engine& engine, int id, bool popup, CefRefPtr<CefClient> client,
              const CefWindowInfo& window_info, const CefBrowserSettings& settings);
  ~BrowserImpl() override;

  // UI thread: the instance a new browser opened on url (may be empty) goes to, which counts
  // it from now on; null when none runs.
  EngineInstance* PlaceAt(const std::string& url);
  // UI thread: attaches to the created target of instance and prepares the session (bounded
  // waits).
  bool Attach(EngineInstance* instance, const std::string& target_id);
  // UI thread: the page target is gone (closed, crashed, or the engine went away): the browser
  // reports OnBeforeClose once and becomes invalid.
  void FinishClose();
  // UI thread: a page target this browser's page opened (url empty when it has none): the
  // client's OnBeforePopup decides whether it becomes a popup browser or is closed.
  void OpenPopup(const std::string& target, const std::string& url);
  // UI thread: a browser whose creation failed is dropped without any callback.
  void Abandon();
  // UI thread: navigate the main frame.
  void Navigate(const std::string& url);

  // UI thread: whether one of the browser's frames shows a document of origin (UrlOrigin's form).
  bool HasDocumentOf(std::string_view origin);
  // UI thread: a shared worker attached browser-wide whose requests this browser's client
  // judges (the engine's choice); and the end of a browser-wide session, if it is one of ours.
  void AdoptSharedWorker(const MessagePtr& attached);
  void ForgetChild(std::string_view session_id);

  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  // The page's session (null before Attach).
  const std::shared_ptr<TargetSession>& session() const { return session_; }
  bool valid() const { return valid_.load(); }
  std::string url();

  // CefBrowser.
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  int GetIdentifier() override { return id_; }
  bool IsSame(CefRefPtr<CefBrowser> that) override {
    return that && that->GetIdentifier() == id_;
  }
  bool IsPopup() override { return popup_; }
  bool CanGoBack() override;
  void GoBack() override { GoToOffset(-1); }
  bool CanGoForward() override;
  void GoForward() override { GoToOffset(1); }
  bool IsLoading() override;
  void Reload() override;
  void ReloadIgnoreCache() override;
  void StopLoad() override { Send("Page.stopLoading", ""); }
  bool HasDocument() override;
  CefRefPtr<CefFrame> GetMainFrame() override { return MainFrame(); }
  CefRefPtr<FrameImpl> MainFrame();

  // CefBrowserHost.
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  // UI thread (null once the browser has closed).
  CefRefPtr<CefClient> GetClient() override;
  void CloseBrowser(bool force_close) override;
  void WasResized() override;
  void Invalidate(cef_paint_element_type_t type) override;
  void SendFocusEvent(bool set_focus) override;
  void SendKeyEvent(const CefKeyEvent& event) override;
  void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouse_up,
                           int click_count) override;
  void SendMouseMoveEvent(const CefMouseEvent& event, bool mouse_leave) override;
  void SendMouseWheelEvent(const CefMouseEvent& event, int delta_x, int delta_y) override;
  double GetZoomLevel() override;
  void SetZoomLevel(double level) override;
  void ClearCache() override { Send("Network.clearBrowserCache", ""); }
  void IMEToggle(bool enabled) override;
  void IMESetComposition(const CefString& text,
                         const std::vector<CefCompositionUnderline>& underlines,
                         int selection_start, int selection_end) override;
  void IMEConfirmComposition(const CefString& text, const CefRange* replacement_range,
                             bool keep_selection) override;
  void IMECancelComposition() override;
  void SetAudioMuted(bool muted) override;
  void SetAudioVolume(double volume) override;

 private:
  // Sets up an attached session (domains, page script, paint) and lets a waiting page run.
  bool Prepare(const std::shared_ptr<DevToolsConnection>& connection, const std::string& session_id);
  void Send(std::string_view method, std::string_view params,
            DevToolsConnection::Callback callback = {});
  void GoToOffset(int offset);
  void DropHandlers();
  // UI thread: the page's renderer stopped answering; the browser closes as a crashed one does.
  void OnHung();
  // UI thread, at the first navigation to a site of a browser opened empty: the instance for
  // the site, to which the browser moves (a new target there, the empty one closed) when it is
  // not the one it is on. What the host set on the empty page (zoom, audio, focus, input
  // method) is set again on the new one.
  // True when the instance is still starting: the navigation then waits for FinishSettle.
  bool SettleSite(const std::string& url);
  void FinishSettle(EngineInstance* to, bool started);
  bool MoveTo(EngineInstance* to);
  void ApplyHostState();
  double ViewDemand();
  void Unplace();

  Engine& engine_;
  EngineInstance* instance_ = nullptr;  // UI thread: set before the session exists
  std::string site_;                    // UI thread: the placement site (empty: not yet)
  double demand_ = 0;                   // UI thread
  bool placed_ = false;                 // UI thread: counted by placed_at_
  EngineInstance* placed_at_ = nullptr;  // UI thread: instance_, or the one it waits to move to
  bool settling_ = false;               // UI thread: waiting for placed_at_ to start
  std::string pending_url_;             // UI thread: where it goes once it has moved
  // What the host set that a move to another instance must carry (guarded by host_mutex_).
  std::mutex host_mutex_;
  std::optional<double> zoom_level_, volume_;
  std::optional<bool> muted_, focused_, ime_enabled_;
  const int id_;
  const bool popup_;
  const CefWindowInfo window_info_;
  const CefBrowserSettings browser_settings_;
  CefRefPtr<CefClient> client_;  // UI thread; released after OnBeforeClose
  std::string target_id_, session_id_;  // fixed once attached
  std::weak_ptr<DevToolsConnection> connection_;
  std::atomic<bool> valid_{false};

  // Set while the session is prepared, before its events are routed; fixed after.
  std::shared_ptr<TargetSession> session_;
  std::shared_ptr<FrameTable> frames_;
  std::shared_ptr<ChildTargets> children_;
  std::shared_ptr<PageEvents> page_;
  std::shared_ptr<PaintHandler> paint_;
  std::shared_ptr<InputHandler> input_;
  std::shared_ptr<DisplayState> display_;
  std::shared_ptr<RequestInterceptor> network_;  // null when the client controls no requests
  std::shared_ptr<v8internal::V8Session> v8_;
  std::shared_ptr<PageWatch> watch_;

  // UI thread only.
  bool closing_ = false;
  bool closed_ = false;
  IMPLEMENT_REFCOUNTING(BrowserImpl);
};

}  // namespace kova::engine
