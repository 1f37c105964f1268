// One browser: a page target of the engine, its session, its main frame and its paint channel.
//
// State read by the getters (address, loading, history flags, zoom) is written on the UI thread
// while it handles the engine's events, under state_mutex_, just before the matching callback.
// Operations that act post nothing: they send one command (or a few) on the session, which the
// connection serialises, so they are safe on any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/cef_browser.h"
#include "engine/cef_client.h"
#include "engine/devtools/session/connection.h"
#include "engine/devtools/paint/paint_pipeline.h"

namespace kova::engine {

class BrowserImpl;
class RequestInterceptor;

class FrameImpl : public CefFrame {
 public:
  FrameImpl(BrowserImpl* browser, std::string frame_id) : browser_(browser), id_(std::move(frame_id)) {}
  bool IsValid() override;
  bool IsMain() override { return true; }
  CefString GetURL() override;
  CefString GetName() override { return CefString(); }
  int64_t GetIdentifier() override;
  CefRefPtr<CefBrowser> GetBrowser() override;
  CefRefPtr<CefFrame> GetParent() override { return nullptr; }
  void LoadURL(const CefString& url) override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;

  const std::string& frame_id() const { return id_; }

 private:
  // A frame keeps its browser alive; the browser hands out a new frame object each time (they
  // compare equal by identifier), so there is no cycle.
  CefRefPtr<BrowserImpl> browser_;
  std::string id_;
  IMPLEMENT_REFCOUNTING(FrameImpl);
};

class BrowserImpl : public CefBrowser, public CefBrowserHost {
 public:
  BrowserImpl(int id, bool popup, CefRefPtr<CefClient> client, const CefWindowInfo& window_info,
              const CefBrowserSettings& settings);
  ~BrowserImpl() override;

  // UI thread: attaches to the created target and prepares the session (bounded waits).
  bool Attach(const std::shared_ptr<DevToolsConnection>& connection, const std::string& target_id);
  // UI thread: an event of this browser's session.
  void HandleEvent(const MessagePtr& message);
  // Connection thread: events that must be answered at once (frames, dialogs). True if taken.
  bool HandleEventOnConnectionThread(const MessagePtr& message);
  // UI thread: the document's title, read after it was parsed and loaded.
  void RefreshTitle();
  void OnTitle(std::string title);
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
  void Evaluate(const std::string& expression);

  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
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
  void Reload() override { Send("Page.reload", "{}"); }
  void ReloadIgnoreCache() override { Send("Page.reload", "{\"ignoreCache\":true}"); }
  void StopLoad() override { Send("Page.stopLoading", ""); }
  bool HasDocument() override;
  CefRefPtr<CefFrame> GetMainFrame() override { return MainFrame(); }
  CefRefPtr<FrameImpl> MainFrame() { return new FrameImpl(this, target_id_); }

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
  void ApplyViewSize(bool restart_screencast);  // UI thread
  void StartScreencast();                        // UI thread, at the size in view_
  void RestartScreencast();                      // UI thread
  void DeliverPaint();                           // UI thread
  void UpdateHistory(bool notify_loading);       // UI thread
  void UpdateStateScript();                      // UI thread
  int64_t FirstHistoryIndex(const rapidjson::Value& entries) const;
  void HandlePageSignal(std::string_view payload, int context_id);
  void DispatchMouse(const char* type, const CefMouseEvent& event, const char* button,
                     int click_count, double delta_x, double delta_y);

  const int id_;
  const bool popup_;
  const CefWindowInfo window_info_;
  const CefBrowserSettings browser_settings_;
  CefRefPtr<CefClient> client_;  // UI thread; released after OnBeforeClose
  std::string target_id_, session_id_;  // fixed once attached
  std::weak_ptr<DevToolsConnection> connection_;
  std::shared_ptr<PaintChannel> paint_;
  std::shared_ptr<RequestInterceptor> network_;  // set before the session is registered
  std::atomic<bool> valid_{false};
  std::atomic<int> last_press_count_{1};  // click count of the last press, for its release

  mutable std::mutex state_mutex_;
  std::string url_;               // guarded by state_mutex_
  bool loading_ = false;          // guarded by state_mutex_
  bool can_go_back_ = false;      // guarded by state_mutex_
  bool can_go_forward_ = false;   // guarded by state_mutex_
  bool has_document_ = false;     // guarded by state_mutex_
  double zoom_level_ = 0;         // guarded by state_mutex_
  bool muted_ = false;            // guarded by state_mutex_
  double volume_ = 1;             // guarded by state_mutex_
  std::string composition_;       // guarded by state_mutex_ (the uncommitted IME text)

  // UI thread only.
  bool closing_ = false;
  bool closed_ = false;
  std::string title_;
  CefRect view_{0, 0, 0, 0};
  float scale_ = 1.0f;
  std::shared_ptr<const FrameImage> last_frame_;
  std::string state_script_id_;
  std::string main_loader_id_;
  bool main_is_error_page_ = false;
  std::map<std::string, int> status_by_loader_;
  std::map<std::string, std::string> document_request_url_;  // requestId -> URL
  std::map<std::string, std::string> document_request_frame_;  // requestId -> frameId
  std::atomic<bool> focused_{true};  // the host's focus (SendFocusEvent); keys only while set
  std::map<int, bool> main_world_contexts_;                   // context id -> of the main frame
  IMPLEMENT_REFCOUNTING(BrowserImpl);
};

}  // namespace kova::engine
