#include "engine/devtools/session/task_queue.h"

#include "base/clock.h"

namespace kova::engine {
namespace {
thread_local int g_thread_kind = -1;
thread_local TaskThread* g_task_thread = nullptr;
}

int CurrentThreadKind() { return g_thread_kind; }
void SetCurrentThreadKind(int kind) { g_thread_kind = kind; }

bool TaskQueue::Post(Task task, int64_t delay_ms) {
  if (delay_ms < 0) delay_ms = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push(Entry{static_cast<int64_t>(kova::GetMonotonicTimeNs()) + delay_ms * 1000000,
                      next_sequence_++, std::move(task)});
  }
  wake_.notify_one();
  return true;
}

int TaskQueue::RunDue() {
  std::vector<Task> due;
  {
    std::lock_guard lock(mutex_);
    const int64_t now = static_cast<int64_t>(kova::GetMonotonicTimeNs());
    while (!tasks_.empty() && tasks_.top().due_ns <= now) {
      due.push_back(std::move(const_cast<Entry&>(tasks_.top()).task));
      tasks_.pop();
    }
  }
  for (auto& task : due) task();
  return static_cast<int>(due.size());
}

void TaskQueue::WaitForWork(int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  const int64_t now = static_cast<int64_t>(kova::GetMonotonicTimeNs());
  int64_t wait_ns = timeout_ms * 1000000;
  if (!tasks_.empty()) wait_ns = std::min(wait_ns, tasks_.top().due_ns - now);
  if (wait_ns <= 0 || closed_) return;
  wake_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
}

void TaskQueue::Close() {
  std::priority_queue<Entry, std::vector<Entry>, Later> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  // The dropped tasks are destroyed here, outside the lock: their captures may post again.
}

void TaskQueue::Reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

bool TaskQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

TaskThread::TaskThread(int thread_kind) : kind_(thread_kind) { queue_.Close(); }

TaskThread::~TaskThread() { Stop(); }

void TaskThread::Start() {
  queue_.Reopen();
  finished_ = false;
  thread_ = std::thread([this] {
    SetCurrentThreadKind(kind_);
    g_task_thread = this;
    while (!queue_.closed()) {
      queue_.RunDue();
      queue_.WaitForWork(100);
    }
    g_task_thread = nullptr;
    finished_ = true;
  });
  id_ = thread_.get_id();
}

void TaskThread::Stop() {
  queue_.Close();
  if (!thread_.joinable()) return;
  if (IsCurrent()) {
    thread_.detach();  // the last task of its own thread let it go: it ends after the task
  } else {
    thread_.join();
  }
}

void TaskThread::Finish() {
  // Tasks run in posting order: what was posted before this one still runs.
  queue_.Post([this] { queue_.Close(); });
}

bool TaskThread::IsCurrent() const { return std::this_thread::get_id() == id_; }

TaskThread* TaskThread::Current() { return g_task_thread; }

}  // namespace kova::engine
