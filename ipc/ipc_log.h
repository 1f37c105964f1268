#pragma once

#include <cstdint>
#include <functional>

namespace kova::ipc {

// Diagnostic levels of the IPC library.
inline constexpr uint32_t kIpcLogNotice = 3;
inline constexpr uint32_t kIpcLogError = 4;

// The process-wide diagnostics hook: (level, NUL-terminated UTF-8 text, source file or null,
// line). Empty unless a program installs one; the browser process never does, so its IPC
// diagnostics are discarded.
using IpcLogHook = std::function<void(uint32_t level, const char* text, const char* file,
                                      uint32_t line)>;

// Replaces the hook (an empty function removes it). Call it before any endpoint runs: the hook
// is read without a lock by whatever thread runs an endpoint.
void SetIpcLogHook(IpcLogHook hook);

// Calls the hook with the four values when one is set, else does nothing. The library's own
// statements pass a null file and line 0.
void IpcLog(uint32_t level, const char* text, const char* file, uint32_t line);

}  // namespace kova::ipc
