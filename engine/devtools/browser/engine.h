// The engine: one Chromium process tree, its control connection and the engine's threads.
//
// Process-wide; lives from CefInitialize to CefShutdown and may be started again. The UI thread
// (the one that called CefInitialize) owns the browser table's life cycle; the connection thread
// routes events to browsers through the session table under mutex_.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/cef_app.h"
#include "engine/cef_client.h"
#include "engine/devtools/session/chromium_process.h"
#include "engine/devtools/session/connection.h"
#include "engine/devtools/paint/paint_pipeline.h"
#include "engine/devtools/session/target_session.h"
#include "engine/devtools/session/task_queue.h"

namespace kova::engine {

class BrowserImpl;

// Time-outs of the waits the engine does on the UI thread (kCommandTimeoutMs: a session's).
inline constexpr int64_t kStartTimeoutMs = 15000;
// How long a closing engine may take to end by itself before its process tree is killed.
inline constexpr int kExitGraceMs = 10000;
// An engine that ends on its own is started again with the same launch: at most this many tries
// (the first at once, then after 250 ms, 500 ms, ...), counted afresh once a start has run for
// kStableRunMs.
inline constexpr int kRestartTries = 3;
inline constexpr int64_t kRestartBackoffMs = 250;
inline constexpr int64_t kStableRunMs = 30000;
// How long a page opened by a page may take to show its address before it counts as empty.
inline constexpr int64_t kPopupAddressWaitMs = 300;

class Engine : public SessionHost {
 public:
  static Engine& Get();

  bool Initialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> app);
  void Shutdown();
  void DoMessageLoopWork();

  bool Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms = 0) override;
  bool CurrentlyOn(cef_thread_id_t thread) const override;
  // Event routing of target sessions (any thread).
  void AddSession(const std::shared_ptr<TargetSession>& session) override;
  void RemoveSession(const std::string& session_id) override;

  // The live connection, or null when the engine does not run (any thread).
  std::shared_ptr<DevToolsConnection> Connection();
  PaintPipeline& paint() { return paint_; }
  const CefSettings& settings() const { return settings_; }
  // The application given to CefInitialize (read on the UI thread).
  CefRefPtr<CefApp> app() const { return app_; }
  bool running_as_root() const { return running_as_root_; }

  // UI thread: browser creation and removal.
  CefRefPtr<CefBrowser> CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                      const std::string& url, const CefBrowserSettings& settings);
  void Register(const CefRefPtr<BrowserImpl>& browser);
  void Unregister(BrowserImpl* browser);
  int NextBrowserId() { return next_browser_id_.fetch_add(1); }

  // Engine statistics for the benchmarks (any thread).
  uint64_t screencast_frames() const { return screencast_frames_.load(); }

 private:
  Engine() { ui_queue_.Close(); }  // nothing is posted to TID_UI before CefInitialize
  void OnEvent(const MessagePtr& message);         // connection thread
  void OnBrowserEvent(const MessagePtr& message);  // UI thread, browser-level events
  void OnConnectionClosed();                        // UI thread
  // UI thread: launches Chromium with launch_ and waits (bounded) for its first answer.
  bool StartChromium(std::string* error);
  // UI thread, after the engine ended on its own: bounded tries to start it again; when none
  // succeeds the engine shuts down and the application hears OnEngineLost.
  void StartAgain();
  void ResolvePopup(const std::string& target, const std::string& url);  // UI thread
  void ReleaseHeldPage(const std::string& target);                       // UI thread
  // UI thread: a shared worker attached browser-wide (held before it runs) goes to its judge,
  // or is closed when no one client can be named.
  void AssignSharedWorker(const MessagePtr& attached);
  void CloseAllBrowsers(bool send_close);
  bool PrepareUserDataDir(std::string* error);
  void RemoveOwnedUserDataDir();

  std::thread::id ui_thread_;
  std::atomic<bool> running_{false};  // written on the UI thread, read anywhere
  CefSettings settings_;          // UI thread (read-only while running)
  CefRefPtr<CefApp> app_;
  bool running_as_root_ = false;
  std::string user_data_dir_;
  bool owns_user_data_dir_ = false;
  std::unique_ptr<ChromiumProcess> process_;
  LaunchOptions launch_;          // UI thread: the last Initialize's, used by every start
  uint64_t started_ns_ = 0;       // UI thread: when the engine last answered its first command
  int restart_attempts_ = 0;      // UI thread: tries used since the engine last ran stably
  std::map<std::string, CefRefPtr<BrowserImpl>> pending_popups_;  // UI thread: target -> opener

  TaskQueue ui_queue_;
  TaskThread io_thread_{TID_IO};
  TaskThread renderer_thread_{TID_RENDERER};
  PaintPipeline paint_;

  std::mutex mutex_;
  std::shared_ptr<DevToolsConnection> connection_;                 // guarded by mutex_
  std::map<std::string, std::shared_ptr<TargetSession>, std::less<>> by_session_;  // guarded by mutex_
  std::map<std::string, CefRefPtr<BrowserImpl>> by_target_;        // guarded by mutex_
  std::atomic<int> next_browser_id_{1};
  std::atomic<uint64_t> screencast_frames_{0};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace kova::engine
