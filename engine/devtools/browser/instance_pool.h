// The engine's Chromium instances: each one a process tree with its own profile directory, its
// own DevTools connection (and so its own connection thread) and its own table of the target
// sessions it routes events to; and the rule that places a browser on one of them.
//
// Placement: windows of one site share an instance (and so localStorage, IndexedDB and the
// caches, which live in an instance's profile); popups stay with their opener (the instance
// that opened them is the one that made their target). A new site goes to a running instance
// with room for the window's frame demand, else to a newly started one while the limit allows,
// else to the least loaded. Slot 0, whose profile is the cache path itself, always runs; the
// others live in numbered directories below it and are stopped once idle.
//
// Threads: the life cycle (start, stop, placement bookkeeping) is the UI thread's; the session
// table is read on the connection thread under the instance's mutex. An instance started for
// a window of a new site starts in the background: the UI thread goes on serving the running
// instances' windows, and the window moves once the new instance has answered.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/cef_client.h"
#include "engine/devtools/browser/popup_gate.h"
#include "engine/devtools/session/chromium_process.h"
#include "engine/devtools/session/connection.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class BrowserImpl;
class Engine;

// ---- The placement rule (pure) --------------------------------------------------------------

// Frames per second at 1280×720 that one instance delivers in full (its display compositor
// thread is the limit: about 100-130 frames/s for all its windows together).
inline constexpr double kInstanceCapacity = 100;
// Cores one instance busy at its capacity takes (measured: about 1.6).
inline constexpr double kCoresPerInstance = 1.6;

// The site a page's address belongs to, as the placement groups windows: the host's last two
// labels (an IP address or a one-label host whole), no scheme or port. Coarser than the
// registrable domain (two sites under one public suffix group together, which only packs
// them closer; windows of one site are never split). Empty for addresses without a host
// (about:, data:, blob: of no origin, ...).
std::string PlacementSite(const std::string& url);
// A window's frame demand: its frame rate scaled by its area against 1280×720.
double WindowDemand(int width, int height, int frame_rate);
// How many instances the cores allow (at least 1).
int InstancesForCores(int cores);
// The cores this process may run on (its affinity mask, so taskset counts).
int UsableCores();

struct SlotLoad {
  bool running = false;
  bool holds_site = false;  // runs a window of the site being placed
  double demand = 0;        // of the windows placed there
};
// The slot for a window of `demand`: the one holding its site; else `preferred` (when it runs
// and has room); else the running one with the most room that fits it; else the lowest free
// slot when fewer than `most` run; else the least loaded running one.
size_t ChooseSlot(const std::vector<SlotLoad>& slots, int preferred, double demand, int most,
                  double capacity = kInstanceCapacity);

// ---- One instance ---------------------------------------------------------------------------

class EngineInstance : public SessionHost {
 public:
  EngineInstance(Engine& engine, int slot);
  ~EngineInstance() override;

  int slot() const { return slot_; }
  const std::string& profile_dir() const { return profile_dir_; }
  // UI thread: launches Chromium with launch (its profile directory replaced by profile_dir)
  // and waits (bounded) for its first answer.
  bool Start(LaunchOptions launch, const std::string& profile_dir, std::string* error);
  // UI thread: launches Chromium and returns at once; the instance is starting() until its
  // first answer (or its end, or the start's time-out) arrives on the UI thread, which then
  // runs what waits for it. False: it could not be launched at all.
  bool StartInBackground(LaunchOptions launch, const std::string& profile_dir, std::string* error);
  // UI thread: then(started) once the start in progress ends (at once when none is).
  void WhenStarted(std::function<void(bool started)> then);
  // UI thread: asks Chromium to close and leaves the rest (waiting, killing what stays, reaping)
  // to a thread of its own, so the UI thread never waits for it.
  void StopInBackground(int grace_ms);
  // UI thread, at shutdown: Browser.close and the bounded wait, here.
  void StopNow(int grace_ms);
  bool running() const { return process_ != nullptr && ready_; }
  bool starting() const { return process_ != nullptr && !ready_; }
  // UI thread: the instance ended by itself and its browsers closed; it is cleaned up.
  void Reap();
  uint64_t started_ns() const { return started_ns_; }

  // The live connection, or null (any thread).
  std::shared_ptr<DevToolsConnection> Connection();

  // SessionHost: the engine's threads, this instance's routing.
  bool Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms = 0) override;
  bool CurrentlyOn(cef_thread_id_t thread) const override;
  void AddSession(const std::shared_ptr<TargetSession>& session) override;
  void RemoveSession(const std::string& session_id) override;

  // UI thread: the browsers of this instance.
  void Register(const CefRefPtr<BrowserImpl>& browser);
  void Unregister(BrowserImpl* browser);
  void CloseAllBrowsers(bool send_close);
  size_t browser_count();

  // UI thread: placement bookkeeping (a browser counts once it is placed).
  void AddPlaced(const std::string& site, double demand);
  void RemovePlaced(const std::string& site, double demand);
  bool holds_site(const std::string& site) const { return !site.empty() && sites_.count(site) != 0; }
  double demand() const { return demand_; }
  // No browser placed or registered here, no popup waiting.
  bool idle();

  pid_t pid() const { return pid_.load(); }

 private:
  void OnEvent(const MessagePtr& message);         // connection thread
  // Connection thread: whether a browser-level event goes to the UI thread (popup_gate.h);
  // closes the surplus pages a page opens.
  bool PassBrowserEvent(const MessagePtr& message);
  // Connection thread: an event of a session that is no browser's; a page awaiting judgement
  // has its requests failed there and is judged by its first navigation's address.
  void OnReleasingEvent(const MessagePtr& message);
  void OnBrowserEvent(const MessagePtr& message);  // UI thread, browser-level events
  void ResolvePopup(const std::string& target, const std::string& url);  // UI thread
  void ReleaseHeldPage(const std::string& target);                       // UI thread
  // UI thread: a shared worker attached instance-wide (held before it runs) goes to its judge,
  // or is closed when no one client can be named.
  void AssignSharedWorker(const MessagePtr& attached);
  CefRefPtr<BrowserImpl> FindTarget(std::string_view target);
  void JoinStopper();
  // The launch shared by both starts: the process and its connection, not yet answered.
  bool Spawn(LaunchOptions launch, const std::string& profile_dir, std::string* error);
  // The first answer (or its failure): the instance runs, or is cleaned up.
  bool Complete(const CommandResult& first, std::string* error);
  void RunWaiters(bool started);
  // The connection, taken out of service (its events and closing news no longer count, the
  // cookie jar lets it go); null when there is none.
  std::shared_ptr<DevToolsConnection> TakeConnection();

  Engine& engine_;
  const int slot_;
  std::string profile_dir_;
  std::unique_ptr<ChromiumProcess> process_;  // UI thread
  std::atomic<pid_t> pid_{-1};  // the process group while process_ is set, else -1
  uint64_t started_ns_ = 0;                   // UI thread
  std::map<std::string, CefRefPtr<BrowserImpl>> pending_popups_;  // UI thread: target -> opener
  PopupGate popup_gate_;                      // connection thread (and UI: Judged, Reset)
  std::map<std::string, int> sites_;          // UI thread: site -> windows placed for it
  double demand_ = 0;                         // UI thread
  int placed_ = 0;                            // UI thread
  std::thread stopper_;                       // UI thread: the last background stop
  bool ready_ = false;                        // UI thread: the process answered
  std::vector<std::function<void(bool)>> waiters_;  // UI thread: what waits for the start

  std::mutex mutex_;
  std::shared_ptr<DevToolsConnection> connection_;                                 // guarded by mutex_
  std::map<std::string, std::shared_ptr<TargetSession>, std::less<>> by_session_;  // guarded by mutex_
  std::map<std::string, CefRefPtr<BrowserImpl>> by_target_;                        // guarded by mutex_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace kova::engine
