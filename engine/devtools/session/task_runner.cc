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

}  // namespace

CefRefPtr<CefTaskRunner> MakeTaskRunner(SessionHost& host, cef_thread_id_t thread) {
  return new TaskRunnerImpl(host, thread);
}

}  // namespace kova::engine
