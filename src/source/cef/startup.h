#pragma once

#include <atomic>
#include <cstdint>

// The process's start-up handshake with its host and its quit flag.
namespace kova::scene {

// The process-wide quit flag: set by the console-control handler (in signal context) and by
// the main loop, read by the main loop.
extern std::atomic<bool> g_quitRequested;
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is stored from a signal handler");

// Console-control types 0 (Ctrl-C), 1 (break) and 2 (close) set the quit flag and answer 1;
// every other type answers 0 so that the default handling applies. Async-signal-safe.
int ConsoleCtrlHandler(uint32_t controlType);

// Reads argv[1] as a name=value list and, when it names `SyncMemName`, opens the host's 8-byte
// start-up memory of that name, reads the event handle (little-endian u64) and signals and
// closes that event. Answers true exactly when `SyncMemName` was present, also when the memory
// could not be opened or the handle was refused (then nothing is signalled). argv must hold at
// least two entries. Main thread.
bool SignalStartup(char** argv);

}  // namespace kova::scene
