// Whether a page's renderer still answers.
//
// Every kPageProbeIntervalMs the watch asks the page for a trivial evaluation. One unanswered for
// kPageHangMs is judged against the browser process itself: a browser-level command sent then
// must come back first (Chromium writes in order, so its answer shows that nothing the page sent
// is stuck in the pipe behind a flood of events). If the page still has not answered, it is hung
// and the watch calls `hung` once on the UI thread. A page paused at a script start hold still
// answers evaluations, so the hold does not count.
//
// Threads: ticks run on TID_IO; answers arrive on the connection thread; Stop from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/devtools/session/target_session.h"

namespace kova::engine {

inline constexpr int64_t kPageProbeIntervalMs = 1000;
inline constexpr int64_t kPageHangMs = 10000;

class PageWatch : public std::enable_shared_from_this<PageWatch> {
 public:
  PageWatch(std::shared_ptr<TargetSession> session, std::function<void()> hung,
            int64_t hang_ms = kPageHangMs, int64_t interval_ms = kPageProbeIntervalMs)
      : session_(std::move(session)), hung_(std::move(hung)), hang_ms_(hang_ms), interval_ms_(interval_ms) {}

  void Start();
  void Stop() { stopped_ = true; }

 private:
  void Tick();                                 // TID_IO
  void Answered(uint64_t serial);              // connection thread
  void BrowserAnswered(uint64_t serial);       // connection thread
  void ScheduleTick();

  const std::shared_ptr<TargetSession> session_;
  const std::function<void()> hung_;
  const int64_t hang_ms_;
  const int64_t interval_ms_;
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;
  uint64_t serial_ = 0;          // guarded by mutex_: the probe in flight (or last answered)
  uint64_t sent_ns_ = 0;         // guarded by mutex_: when it went out; 0 once answered
  bool checking_ = false;        // guarded by mutex_: a browser-level check is in flight
};

}  // namespace kova::engine
