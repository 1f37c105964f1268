#include "engine/devtools/session/task_runner.h"

namespace kova::engine {
namespace {

class TaskRunnerImpl : public CefTaskRunner {
 public:
  TaskRunnerImpl(SessionHost& host, cef_thread_id_t thread) : host_(host), thread_(thread) {}
  bool IsSame(CefRefPtr<CefTaskRunner> that) override {
    return that && that->BelongsToThread(thread_);
  }
  bool BelongsToCurrentThread() override { return host_.CurrentlyOn(thread_); }
  bool BelongsToThread(cef_thread_id_t thread) override { return thread == thread_; }
  bool PostTask(CefRefPtr<CefTask> task) override { return PostDelayedTask(task, 0); }
  bool PostDelayedTask(CefRefPtr<CefTask> task, int64_t delay_ms) override {
    if (!task) return false;
    return host_.Post(thread_, [task] { task->Execute(); }, delay_ms);
  }

 private:
  SessionHost& host_;
  const cef_thread_id_t thread_;
  IMPLEMENT_REFCOUNTING(TaskRunnerImpl);
};


class SequenceRunner : public CefTaskRunner {
 public:
  explicit SequenceRunner(std::shared_ptr<TaskThread> thread) : thread_(std::move(thread)) {}
  bool IsSame(CefRefPtr<CefTaskRunner> that) override {
    auto* other = dynamic_cast<SequenceRunner*>(that.get());
    return other && other->thread_ == thread_;
  }
  bool BelongsToCurrentThread() override { return thread_->IsCurrent(); }
  bool BelongsToThread(cef_thread_id_t thread) override { return thread == thread_->kind(); }
  bool PostTask(CefRefPtr<CefTask> task) override { return PostDelayedTask(task, 0); }
  bool PostDelayedTask(CefRefPtr<CefTask> task, int64_t delay_ms) override {
    if (!task) return false;
    return thread_->queue().Post([task] { task->Execute(); }, delay_ms);
  }

 private:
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
