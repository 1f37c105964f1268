// The engine: its Chromium instances (instance_pool.h), each a process tree with its control
// connection, and the engine's threads.
//
// Process-wide; lives from CefInitialize to CefShutdown and may be started again. The UI thread
// (the one that called CefInitialize) owns the instances' life cycle and places browsers on
// them; each instance's connection thread routes its events to its browsers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cef_app.h"
#include "engine/cef_client.h"
#include "engine/devtools/browser/instance_pool.h"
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
// How long an instance other than the first may stay without browsers before it is stopped.
inline constexpr int64_t kIdleStopMs = 3000;
// The browser process's switch for the most instances (absent or "1": one Chromium for every
// window; "auto" or "0": as many as the cores allow; N: at most N). It is the engine's, never
// Chromium's.
inline constexpr char kInstancesSwitch[] = "engine-instances";

class Engine {
 public:
  static Engine& Get();

  bool Initialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> app);
  void Shutdown();
  void DoMessageLoopWork();

  bool Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms = 0);
  bool CurrentlyOn(cef_thread_id_t thread) const;
  // The engine's threads as a session host that routes no events (for task runners).
  SessionHost& threads() { return threads_; }

  // The first instance's live connection, or null when the engine does not run (any thread).
  std::shared_ptr<DevToolsConnection> Connection();
  // Every running instance's connection, the first instance's first (any thread).
  std::vector<std::shared_ptr<DevToolsConnection>> Connections();
  // The most instances this run may use, and how many run now (any thread).
  int most_instances() const { return most_instances_.load(); }
  int running_instances();
  // The process group of each running instance, by slot (-1: not running; any thread).
  std::vector<pid_t> instance_pids();
  PaintPipeline& paint() { return paint_; }
  const CefSettings& settings() const { return settings_; }
  // The application given to CefInitialize (read on the UI thread).
  CefRefPtr<CefApp> app() const { return app_; }
  bool running_as_root() const { return running_as_root_; }

  // UI thread: browser creation and removal.
  CefRefPtr<CefBrowser> CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                      const std::string& url, const CefBrowserSettings& settings);
  // UI thread: a started renderer thread of its own for one browser (its page and child
  // sessions); the browser lets it Finish when it closes. Threads that have ended are joined
  // here, the rest at shutdown.
  std::shared_ptr<TaskThread> NewRendererThread();
  // The browser renderer thread the caller runs on, or null (any thread).
  std::shared_ptr<TaskThread> CurrentRendererThread();
  int NextBrowserId() { return next_browser_id_.fetch_add(1); }
  // UI thread: the instance a window of `site` (empty: not known yet) and `demand` goes to;
  // `current` is where the window is now (null: nowhere). An instance that is needed and not
  // running is started in the background when may_start (the result is then starting(): see
  // EngineInstance::WhenStarted); without may_start the answer is null then. Null also when no
  // instance runs.
  EngineInstance* Place(const std::string& site, double demand, EngineInstance* current,
                        bool may_start);
  // UI thread: an instance that may have become idle (its last browser went).
  void CheckIdle(EngineInstance* instance);
  // UI thread: an instance ended by itself (its connection closed).
  void OnInstanceEnded(EngineInstance* instance);

  // Engine statistics for the benchmarks (any thread).
  // Screencast frames of every page, as their paint handlers hand them to the decoder.
  uint64_t screencast_frames() const { return paint_.frames_submitted(); }

 private:
  Engine() { ui_queue_.Close(); }  // nothing is posted to TID_UI before CefInitialize
  // UI thread, after the first instance ended on its own: bounded tries to start it again;
  // when none succeeds the engine shuts down and the application hears OnEngineLost.
  void StartAgain(EngineInstance* instance);
  bool StartInstance(EngineInstance* instance, std::string* error);
  bool StartInstanceInBackground(EngineInstance* instance, std::string* error);
  std::string ProfileDirFor(int slot) const;
  bool PrepareUserDataDir(std::string* error);
  void RemoveOwnedUserDataDir();

  std::thread::id ui_thread_;
  std::atomic<bool> running_{false};  // written on the UI thread, read anywhere
  CefSettings settings_;          // UI thread (read-only while running)
  CefRefPtr<CefApp> app_;
  bool running_as_root_ = false;
  std::string user_data_dir_;
  bool owns_user_data_dir_ = false;
  LaunchOptions launch_;          // UI thread: the last Initialize's, used by every start
  int restart_attempts_ = 0;      // UI thread: tries used since the first instance last ran stably
  std::atomic<int> most_instances_{1};

  class Threads : public SessionHost {
   public:
    explicit Threads(Engine& engine) : engine_(engine) {}
    bool Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms) override {
      return engine_.Post(thread, std::move(task), delay_ms);
    }
    bool CurrentlyOn(cef_thread_id_t thread) const override { return engine_.CurrentlyOn(thread); }
    void AddSession(const std::shared_ptr<TargetSession>&) override {}
    void RemoveSession(const std::string&) override {}

   private:
    Engine& engine_;
  };
  Threads threads_{*this};
  TaskQueue ui_queue_;
  TaskThread io_thread_{TID_IO};
  TaskThread renderer_thread_{TID_RENDERER};
  PaintPipeline paint_;

  // The slots; entries are made once and never destroyed (late tasks may name them), only
  // added to (under instances_mutex_, which readers off the UI thread take).
  std::mutex instances_mutex_;
  std::vector<std::unique_ptr<EngineInstance>> instances_;
  std::mutex renderers_mutex_;
  std::vector<std::shared_ptr<TaskThread>> browser_renderers_;  // guarded by renderers_mutex_
  std::atomic<int> next_browser_id_{1};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace kova::engine
