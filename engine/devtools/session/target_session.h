// One attached DevTools target (a page, an iframe in a process of its own, a worker) as the
// handlers of its concerns see it: the one narrow handle through which they reach everything
// outside their own state.
//
// - Send a command on the target's session, with an optional completion (connection thread).
// - Call a command and wait for its answer (bounded; never on the connection thread).
// - Post to one of the engine's named threads.
// - Reach the browser the target belongs to, and that browser's client.
// - The session's event table, which the handlers fill while the session is set up.
//
// A child target (auto-attached below a page or another child) has its own session and table;
// its browser and client are its page's. All members are thread-safe; the table is written only
// before the session is registered for its events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/flood_bounds.h"
#include "engine/cef_browser.h"
#include "engine/cef_logging.h"
#include "engine/cef_client.h"
#include "engine/cef_types.h"
#include "engine/devtools/session/connection.h"
#include "engine/devtools/session/event_table.h"
#include "engine/devtools/session/task_queue.h"

namespace kova::engine {

class TargetSession;

// The log line of a burst of `what` (page calls, page events) dropped for target `target_id`:
// its start when `dropped` is 0, saying what they outpace, else its end after dropping that many.
inline std::string DropBurstLine(const std::string& target_id, const char* what,
                                 const char* outpaced, uint64_t dropped) {
  if (dropped == 0) {
    return "target " + target_id + ": " + what + " come faster than " + outpaced +
           ": dropping the surplus";
  }
  return "target " + target_id + ": dropped " + std::to_string(dropped) + " " + what +
         " of a burst";
}

// How long a bounded wait for one of a session's commands lasts.
inline constexpr int64_t kCommandTimeoutMs = 10000;

// The events a page makes as often as its script likes (console lines, uncaught exceptions,
// calls of a binding) may wait for the UI thread at most this many, and this many bytes, per
// session; the surplus is dropped and counted. An ordinary page has a handful waiting at most; a
// page writing console lines in a loop meets the bound within milliseconds, and the UI queue then
// holds at most 16 MB of its events instead of growing with the page's speed.
inline constexpr int64_t kMaxPendingPageEvents = 256;
inline constexpr int64_t kMaxPendingPageEventBytes = 16 << 20;

// Whether the event is one a page's script makes at will (so it is bounded on its way).
inline bool IsPageMadeEvent(std::string_view method) {
  return method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown" ||
         method == "Runtime.bindingCalled";
}

// What the engine lends every session: its threads and its event routing.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual bool Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms = 0) = 0;
  virtual bool CurrentlyOn(cef_thread_id_t thread) const = 0;
  // Events with this session's id go to the session from now on (until RemoveSession).
  virtual void AddSession(const std::shared_ptr<TargetSession>& session) = 0;
  virtual void RemoveSession(const std::string& session_id) = 0;
};

enum class TargetKind { kPage, kFrame, kWorker, kSharedWorker, kServiceWorker, kOther };

// The kind of a target by its Target.TargetInfo type.
TargetKind TargetKindFromType(std::string_view type);

class TargetSession : public std::enable_shared_from_this<TargetSession> {
 public:
  TargetSession(SessionHost& host, std::weak_ptr<DevToolsConnection> connection,
                std::string session_id, std::string target_id, TargetKind kind,
                CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client)
      : host_(host),
        connection_(std::move(connection)),
        session_id_(std::move(session_id)),
        target_id_(std::move(target_id)),
        kind_(kind),
        browser_(std::move(browser)),
        client_(std::move(client)) {}

  const std::string& session_id() const { return session_id_; }
  const std::string& target_id() const { return target_id_; }
  TargetKind kind() const { return kind_; }
  bool is_page() const { return kind_ == TargetKind::kPage; }
  // A target with documents (a page or an iframe), not a worker.
  bool has_frames() const { return kind_ == TargetKind::kPage || kind_ == TargetKind::kFrame; }

  // Any thread. Once the session is closed the callback fails at once with "browser closed".
  void Send(std::string_view method, std::string_view params,
            DevToolsConnection::Callback callback = {}) const {
    auto connection = connection_.lock();
    if (!connection || closed_.load(std::memory_order_acquire)) {
      if (callback) callback(CommandResult{false, "browser closed", nullptr});
      return;
    }
    connection->Send(method, params, session_id_, std::move(callback));
  }
  // Not on the connection thread; waits at most timeout_ms. A closed session fails at once.
  CommandResult Call(std::string_view method, std::string_view params, int64_t timeout_ms) const {
    auto connection = connection_.lock();
    if (!connection || !connection->IsOpen()) return CommandResult{false, "connection closed", nullptr};
    if (closed()) return CommandResult{false, "browser closed", nullptr};
    return connection->SendSync(method, params, session_id_, timeout_ms);
  }
  // TID_RENDERER work goes to the browser's own renderer thread when it has one, so that a page
  // that never yields holds up only its own browser's callbacks.
  bool Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms = 0) const {
    if (thread == TID_RENDERER && renderer_) return renderer_->queue().Post(std::move(task), delay_ms);
    return host_.Post(thread, std::move(task), delay_ms);
  }
  bool CurrentlyOn(cef_thread_id_t thread) const { return host_.CurrentlyOn(thread); }
  // Whether the caller runs on this session's renderer thread (the browser's own, else the
  // engine's one).
  bool OnOwnRenderer() const {
    return renderer_ ? renderer_->IsCurrent() : host_.CurrentlyOn(TID_RENDERER);
  }
  // The browser's renderer thread (shared by its page and child sessions), or null. Set while
  // the session is set up, before anything is posted.
  const std::shared_ptr<TaskThread>& renderer() const { return renderer_; }
  void set_renderer(std::shared_ptr<TaskThread> renderer) { renderer_ = std::move(renderer); }
  SessionHost& host() const { return host_; }
  std::shared_ptr<DevToolsConnection> connection() const { return connection_.lock(); }

  // The browser and its client; null once the session is closed.
  CefRefPtr<CefBrowser> browser() const {
    std::lock_guard lock(mutex_);
    return browser_;
  }
  CefRefPtr<CefClient> client() const {
    std::lock_guard lock(mutex_);
    return client_;
  }

  EventTable& events() { return events_; }
  const EventTable& events() const { return events_; }

  // Connection thread: the event's connection-thread takers, then (when it is still wanted) its
  // UI-thread takers by way of the UI thread.
  // A page-made event (IsPageMadeEvent) past the session's pending bound is dropped here.
  void Dispatch(const MessagePtr& message) {
    if (!events_.DispatchFast(message)) return;
    std::shared_ptr<TargetSession> self = shared_from_this();
    if (!IsPageMadeEvent(message->Method())) {
      host_.Post(TID_UI, [self, message] {
        if (!self->closed()) self->events_.DispatchUi(message);
      });
      return;
    }
    const int64_t bytes = static_cast<int64_t>(message->bytes.size());
    const PendingBound::Admission admission = page_events_.TryAcquire(bytes);
    if (!admission.admitted) {
      if (admission.burst_started) LogPageEventBurst(0);
      return;
    }
    // The slot is given back when the task has run or, if it never runs (the queue closed),
    // when it is destroyed.
    std::shared_ptr<void> slot(nullptr, [self, bytes](void*) {
      if (const uint64_t dropped = self->page_events_.Release(bytes)) self->LogPageEventBurst(dropped);
    });
    host_.Post(TID_UI, [self, message, slot = std::move(slot)] {
      if (!self->closed()) self->events_.DispatchUi(message);
    });
  }
  // Page-made events dropped so far (any thread).
  uint64_t dropped_page_events() const { return page_events_.dropped_total(); }

  // Any thread: no more commands or events; browser and client are let go.
  void Close() {
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefClient> client;
    closed_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(mutex_);
      browser = std::move(browser_);
      client = std::move(client_);
      browser_ = nullptr;
      client_ = nullptr;
    }
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // dropped == 0: a burst of drops begins; else it ended after dropping that many.
  void LogPageEventBurst(uint64_t dropped) const {
    const std::string text =
        DropBurstLine(target_id_, "page events", "the UI thread takes them", dropped);
    cef_log(__FILE__, __LINE__, CEF_LOG_WARNING, text.c_str());
  }

  SessionHost& host_;
  const std::weak_ptr<DevToolsConnection> connection_;
  const std::string session_id_;
  const std::string target_id_;
  const TargetKind kind_;
  EventTable events_;
  std::shared_ptr<TaskThread> renderer_;  // fixed before the session is used
  PendingBound page_events_{kMaxPendingPageEvents, kMaxPendingPageEventBytes};

  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  CefRefPtr<CefBrowser> browser_;     // guarded by mutex_
  CefRefPtr<CefClient> client_;       // guarded by mutex_
};

inline TargetKind TargetKindFromType(std::string_view type) {
  if (type == "page") return TargetKind::kPage;
  if (type == "iframe") return TargetKind::kFrame;
  if (type == "worker") return TargetKind::kWorker;
  if (type == "shared_worker") return TargetKind::kSharedWorker;
  if (type == "service_worker") return TargetKind::kServiceWorker;
  return TargetKind::kOther;
}

}  // namespace kova::engine
