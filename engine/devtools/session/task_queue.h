// Task queues of the engine's named threads.
//
// TaskQueue holds closures with a due time; TaskThread runs one queue on a thread of its own.
// The UI queue has no thread: CefDoMessageLoopWork drains what is due. All members are
// thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace kova::engine {

class TaskQueue {
 public:
  using Task = std::function<void()>;

  // False once the queue has been closed (the task is dropped).
  bool Post(Task task, int64_t delay_ms = 0);
  // Runs the tasks due now, in order, and returns how many ran. Tasks posted while it runs
  // wait for the next call, so a task that posts itself cannot keep the caller here.
  int RunDue();
  // Waits until a task is due, the queue is closed or timeout_ms passed.
  void WaitForWork(int64_t timeout_ms);
  // Drops every task and refuses new ones (until Reopen).
  void Close();
  void Reopen();
  bool closed() const;

 private:
  struct Entry {
    int64_t due_ns;
    uint64_t sequence;
    Task task;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.sequence > b.sequence;
    }
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, Later> tasks_;  // guarded by mutex_
  uint64_t next_sequence_ = 0;                                   // guarded by mutex_
  bool closed_ = false;                                          // guarded by mutex_
};

// A named engine thread running one TaskQueue until Stop. Several threads may share a kind:
// each browser's renderer-side work runs on a thread of its own, all of kind TID_RENDERER.
class TaskThread {
 public:
  explicit TaskThread(int thread_kind);
  ~TaskThread();
  void Start();
  // Drops pending tasks, lets a running task finish, and joins the thread (or, called on the
  // thread itself, lets it end by itself). Idempotent.
  void Stop();
  // Any thread: the tasks posted so far still run (delayed ones that are not yet due do not),
  // later posts are refused, then the thread ends by itself; finished() tells when it has.
  void Finish();
  bool finished() const { return finished_.load(); }
  TaskQueue& queue() { return queue_; }
  bool IsCurrent() const;
  int kind() const { return kind_; }
  // The TaskThread the caller runs on, or null.
  static TaskThread* Current();

 private:
  int kind_;
  TaskQueue queue_;
  std::thread thread_;
  std::thread::id id_;
  std::atomic<bool> finished_{false};
};

// The thread kind (cef_thread_id_t value) of the calling thread, or -1.
int CurrentThreadKind();
void SetCurrentThreadKind(int kind);

}  // namespace kova::engine
