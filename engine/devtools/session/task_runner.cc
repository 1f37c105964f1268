#include "engine/devtools/session/task_runner.h"

#include <functional>
#include <utility>

namespace kova::engine {
namespace {

// Posts each task as a closure through Post; the two runners differ in where that goes.
class ClosureRunner : public CefTaskRunner {
 public:
  bool PostTask(CefRefPtr<CefTask> task) override { return PostDelayedTask(task, 0); }
  bool PostDelayedTask(CefRefPtr<CefTask> task, int64_t delay_ms) override {
    if (!task) return false;
    return Post([task] { task->Execute(); }, delay_ms);
  }

 protected:
  virtual bool Post(std::function<void()> closure, int64_t delay_ms) = 0;
};

class TaskRunnerImpl : public ClosureRunner {
 public:
  TaskRunnerImpl(SessionHost& host, cef_thread_id_t thread) : host_(host), thread_(thread) {}
  bool IsSame(CefRefPtr<CefTaskRunner> that) override {
    return that && that->BelongsToThread(thread_);
  }
  bool BelongsToCurrentThread() override { return host_.CurrentlyOn(thread_); }
  bool BelongsToThread(cef_thread_id_t thread) override { return thread == thread_; }

 private:
  bool Post(std::function<void()> closure, int64_t delay_ms) override {
    return host_.Post(thread_, std::move(closure), delay_ms);
  }

  SessionHost& host_;
  const cef_thread_id_t thread_;
  IMPLEMENT_REFCOUNTING(TaskRunnerImpl);
};

class SequenceRunner : public ClosureRunner {
 public:
  explicit SequenceRunner(std::shared_ptr<TaskThread> thread) : thread_(std::move(thread)) {}
  bool IsSame(CefRefPtr<CefTaskRunner> that) override {
    auto* other = dynamic_cast<SequenceRunner*>(that.get());
    return other && other->thread_ == thread_;
  }
  bool BelongsToCurrentThread() override { return thread_->IsCurrent(); }
  bool BelongsToThread(cef_thread_id_t thread) override { return thread == thread_->kind(); }

 private:
  bool Post(std::function<void()> closure, int64_t delay_ms) override {
    return thread_->queue().Post(std::move(closure), delay_ms);
  }

  const std::shared_ptr<TaskThread> thread_;
  IMPLEMENT_REFCOUNTING(SequenceRunner);
};

}  // namespace

CefRefPtr<CefTaskRunner> MakeTaskRunner(SessionHost& host, cef_thread_id_t thread) {
  return new TaskRunnerImpl(host, thread);
}

CefRefPtr<CefTaskRunner> SequenceTaskRunner(std::shared_ptr<TaskThread> thread) {
  return thread ? new SequenceRunner(std::move(thread)) : nullptr;
}

}  // namespace kova::engine
