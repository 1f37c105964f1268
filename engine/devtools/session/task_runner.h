// The engine's named threads as CefTaskRunner objects, posting through a session host (the
// engine's threads), so that a concern below the engine can hand one out.
#pragma once

#include "engine/cef_task.h"
#include <memory>

#include "engine/devtools/session/target_session.h"
#include "engine/devtools/session/task_queue.h"

namespace kova::engine {

// The runner of thread on host; host must outlive it (the engine's does: it lives as long as the
// process).
CefRefPtr<CefTaskRunner> MakeTaskRunner(SessionHost& host, cef_thread_id_t thread);
// The runner of one TaskThread (a browser's renderer thread): it belongs to that thread alone,
// though BelongsToThread answers true for the thread's kind too.
CefRefPtr<CefTaskRunner> SequenceTaskRunner(std::shared_ptr<TaskThread> thread);

}  // namespace kova::engine
