/*
 * Routes four stop signals through one signal function to a single process-wide handler, held in a
 * lock-free atomic because signal context must not wait for a lock.
 */
#include <signal.h>

#include <atomic>

#include "platform/console_control.h"

namespace kova::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
std::atomic<ConsoleCtrlHandlerFn> g_handler{nullptr};

uint32_t ControlTypeOf(int signo) {
  switch (signo) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGQUIT:
      return CTRL_BREAK_EVENT;
    default:
      return CTRL_CLOSE_EVENT;
  }
}

void OnSignal(int signo) {
  ConsoleCtrlHandlerFn handler = g_handler.load();
  if (handler && handler(ControlTypeOf(signo))) return;
  // Unhandled: take the signal's ordinary action, as the next handler in a chain would.
  signal(signo, SIG_DFL);
  // The signal is blocked while its own handler runs, so this one stays pending and takes the
  // default action once OnSignal returns.
  raise(signo);
}

bool SetDisposition(int signo, void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(signo, &sa, nullptr) == 0;
}

}  // namespace

bool SetConsoleCtrlHandler(ConsoleCtrlHandlerFn handler, bool add) {
  static_assert(std::atomic<ConsoleCtrlHandlerFn>::is_always_lock_free);
  bool ok = true;
  if (add) {
    // Stored before the dispositions change, so an early signal already finds it.
    g_handler.store(handler);
    // The call stands before `ok` so that one failure does not skip the remaining signals.
    for (int s : kSignals) ok = SetDisposition(s, OnSignal) && ok;
    ok = SetDisposition(SIGPIPE, SIG_IGN) && ok;
  } else {
    for (int s : kSignals) ok = SetDisposition(s, SIG_DFL) && ok;
    g_handler.store(nullptr);
  }
  return ok;
}

}  // namespace kova::platform
