#pragma once

// What the small source programs of the end-to-end tests (scene_test_source,
// browser_test_source) share: their command line, the quit flag and the pumping loop.
//
//   PROGRAM [SyncMemName=NAME] [--timeout SECONDS] [the program's own options]
//
// The first argument is the host's name=value list; only SyncMemName is read from it. A program
// ends on Quit (it sets QuitRequested()), on SIGTERM/SIGINT, or after --timeout seconds (30 s by
// default). Single-threaded: everything runs on the main thread.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "ipc/shared_memory/shared_memory.h"
#include "proto/scene_protocol.h"
#include "scene/source.h"

namespace kova::test_source {

struct Arguments {
  std::string syncMemName;  // empty when the first argument names none
  uint64_t timeoutMs = 30000;
};

// Set by a stop signal or by the program when the host asks it to quit.
inline std::atomic<bool>& QuitRequested() {
  static std::atomic<bool> quit{false};
  return quit;
}

// SIGPIPE is ignored (a vanished host shows as a failed send); SIGTERM and SIGINT request the
// quit.
inline void InstallSignalHandlers() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { QuitRequested() = true; });
  std::signal(SIGINT, [](int) { QuitRequested() = true; });
}

// The program's own options: called with each argument that is not --timeout and the index of
// the next one; answers false for an unknown argument and may consume the one that follows
// (its value) by advancing `next`.
using OptionParser = std::function<bool(const std::string& arg, int argc, char** argv, int& next)>;

// Parses the command line into `out`; on an unknown argument prints "PROGRAM: unknown argument
// ARG" to standard error and answers false.
inline bool ParseArguments(int argc, char** argv, const char* program, Arguments* out,
                           const OptionParser& own = nullptr) {
  int i = 1;
  if (argc > 1 && std::strncmp(argv[1], "SyncMemName=", 12) == 0) {
    out->syncMemName = argv[1] + 12;
    i = 2;
  }
  while (i < argc) {
    const std::string arg = argv[i++];
    if (arg == "--timeout" && i < argc) {
      out->timeoutMs = std::strtoull(argv[i++], nullptr, 10) * 1000;
    } else if (!own || !own(arg, argc, argv, i)) {
      std::fprintf(stderr, "%s: unknown argument %s\n", program, arg.c_str());
      return false;
    }
  }
  return true;
}

// The number the host wrote into the 8-byte start-up memory SyncMemName names (little-endian):
// the descriptor of its start-up event. Nothing when the memory cannot be opened.
inline std::optional<uint64_t> ReadStartupNumber(const std::string& syncMemName) {
  std::unique_ptr<ipc::shared_memory::SharedMemory> memory(
      ipc::shared_memory::SharedMemory::Create(syncMemName.c_str(), 8, true));
  const auto* bytes = memory ? static_cast<const uint8_t*>(memory->Map()) : nullptr;
  if (!bytes) return std::nullopt;
  uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number |= uint64_t{bytes[i]} << (8 * i);
  return number;
}

// The answer both programs give every set-up: accepted, the requested window, pixel format 1,
// buffer mode 2.
inline scene::SceneSetupResult AcceptedSetup(const scene::SceneSetupParams& params) {
  scene::SceneSetupResult result;
  result.status = static_cast<uint32_t>(scene::SceneSetupStatus::Accepted);
  result.window = params.window;
  result.pixelFormat = 1;
  result.bufferMode = 2;
  result.requestId = params.requestId;
  return result;
}

// Calls `pump` every 200 us until the quit is requested or `timeoutMs` passed.
inline void RunUntilQuit(uint64_t timeoutMs, const std::function<void()>& pump) {
  const uint64_t deadline = GetMonotonicTimeNs() + timeoutMs * 1000000;
  while (!QuitRequested() && GetMonotonicTimeNs() < deadline) {
    pump();
    usleep(200);
  }
}

}  // namespace kova::test_source
