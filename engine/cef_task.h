// Tasks and the engine's named threads.
//
// TID_UI is the thread that called CefInitialize; its tasks run inside CefDoMessageLoopWork.
// TID_IO and TID_RENDERER are threads the engine owns between CefInitialize and CefShutdown.
// TID_RENDERER is several threads: the engine's own, and one for each browser, on which that
// browser's page contexts live (a context's GetTaskRunner names it). CefCurrentlyOn(TID_RENDERER)
// holds on each; a task posted to TID_RENDERER from a browser's renderer thread runs on that
// same thread, from any other thread on the engine's.
// Posting is allowed from any thread; a task posted while the engine is not running (or to a
// thread that is shutting down) is not run and the post answers false. Tasks posted to one
// thread run in posting order (delayed ones once their delay has passed).
#pragma once

#include <cstdint>
#include <functional>

#include "engine/cef_base.h"
#include "engine/cef_types.h"

class CefTask : public virtual CefBaseRefCounted {
 public:
  virtual void Execute() = 0;
};

bool CefCurrentlyOn(cef_thread_id_t thread);
bool CefPostTask(cef_thread_id_t thread, CefRefPtr<CefTask> task);
bool CefPostDelayedTask(cef_thread_id_t thread, CefRefPtr<CefTask> task, int64_t delay_ms);

// A handle on one named thread; the same object may be used from any thread.
class CefTaskRunner : public virtual CefBaseRefCounted {
 public:
  // The runner of the calling thread, or null on a thread that is not one of the engine's.
  static CefRefPtr<CefTaskRunner> GetForCurrentThread();
  static CefRefPtr<CefTaskRunner> GetForThread(cef_thread_id_t thread);

  virtual bool IsSame(CefRefPtr<CefTaskRunner> that) = 0;
  virtual bool BelongsToCurrentThread() = 0;
  virtual bool BelongsToThread(cef_thread_id_t thread) = 0;
  virtual bool PostTask(CefRefPtr<CefTask> task) = 0;
  virtual bool PostDelayedTask(CefRefPtr<CefTask> task, int64_t delay_ms) = 0;
};

// Wraps a callable in a CefTask (our convenience, used by the engine and its callers).
CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> closure);
