/*
 * Keeps one hook in a function-local static, built at first use, which the setter replaces and the
 * logger calls.
 */
#include "ipc/ipc_log.h"

#include <utility>

namespace kova::ipc {
namespace {

IpcLogHook& Hook() {
  static IpcLogHook hook;
  return hook;
}

}  // namespace

void SetIpcLogHook(IpcLogHook hook) { Hook() = std::move(hook); }

void IpcLog(uint32_t level, const char* text, const char* file, uint32_t line) {
  const IpcLogHook& hook = Hook();
  if (hook) hook(level, text, file, line);
}

}  // namespace kova::ipc
