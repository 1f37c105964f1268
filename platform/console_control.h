#pragma once

#include <cstdint>

// Stand-in for the console-control handler: the process's orderly-stop signals reach one
// handler with the control type of the desktop convention.
namespace kova::platform {

constexpr uint32_t CTRL_C_EVENT = 0;      // SIGINT
constexpr uint32_t CTRL_BREAK_EVENT = 1;  // SIGQUIT
constexpr uint32_t CTRL_CLOSE_EVENT = 2;  // SIGHUP, SIGTERM

// Answers nonzero when it handled the event. Runs in signal context: it may only do
// async-signal-safe work (such as storing to a lock-free atomic).
using ConsoleCtrlHandlerFn = int (*)(uint32_t controlType);

// add = true installs `handler` for SIGINT, SIGQUIT, SIGHUP and SIGTERM and ignores SIGPIPE (a
// peer that goes away is seen as a failed write, not a signal); add = false restores the
// default dispositions. A handler that answers 0 passes the signal on to its default action.
// Answers false when the dispositions could not be changed. Main thread, before other threads.
bool SetConsoleCtrlHandler(ConsoleCtrlHandlerFn handler, bool add);

}  // namespace kova::platform
