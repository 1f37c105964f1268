// The engine's named threads as CefTaskRunner objects, posting through a session host (the
// engine's threads), so that a concern below the engine can hand one out.
#pragma once

#include "engine/cef_task.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

// The runner of thread on host; host must outlive it (the engine's does: it lives as long as the
// process).
CefRefPtr<CefTaskRunner> MakeTaskRunner(SessionHost& host, cef_thread_id_t thread);

}  // namespace kova::engine
