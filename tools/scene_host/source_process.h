#pragma once

// Starting a source process the way a host must. The host creates an eventfd, lets the child
// inherit it, writes its descriptor number as a little-endian 64-bit value into an 8-byte named
// shared memory, and passes "SyncMemName=<that name>" as the child's first argument (further
// arguments follow it). The source signals the eventfd once it has joined or listed itself in
// the registry; WaitForStartup waits for that with a time-out.
//
// The child is started with an argv array (no shell) and the host's environment. It inherits
// standard input, output and error and the eventfd as descriptor 3, nothing else.
//
// Threads: one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kova::scene_host {

class SourceProcess {
 public:
  // Starts `program` with argv { program, "SyncMemName=<name>", args... }. Null, with `error`
  // set when given, when the memory, the eventfd or the process cannot be made.
  static std::unique_ptr<SourceProcess> Start(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::string* error);
  // Ends a process still running: SIGTERM, up to 2 s for it to exit, then SIGKILL.
  virtual ~SourceProcess() = default;

  virtual pid_t pid() const = 0;
  // The name given as SyncMemName.
  virtual const std::string& syncMemName() const = 0;

  // Waits up to `timeoutMs` for the start-up event. False when it did not come in time or the
  // process ended first. The start-up memory is released once this answered true.
  virtual bool WaitForStartup(uint32_t timeoutMs) = 0;
  // Waits up to `timeoutMs` for the process to end; on true `status` (when given) holds the
  // waitpid status.
  virtual bool WaitForExit(uint32_t timeoutMs, int* status) = 0;
  virtual bool HasExited() = 0;
  // Sends `signal` to a process still running.
  virtual void Signal(int signal) = 0;
};

}  // namespace kova::scene_host
