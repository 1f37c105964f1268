// Launching and ending the Chromium process tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace kova::engine {

struct LaunchOptions {
  std::string binary;         // absolute path of the engine binary
  std::string user_data_dir;  // the profile directory (exists, 0700)
  bool running_as_root = false;
  std::string user_agent, locale, log_file;
  int log_severity = 0;  // cef_log_severity_t
  // Switches from the program's command line and the application, in order (name without
  // dashes, value possibly empty).
  std::vector<std::pair<std::string, std::string>> extra_switches;
};

// The argv of the engine: the binary, the pipe and profile switches, the safety switches, the
// settings, then the extra switches that are allowed (remote debugging, profile, sandbox and
// pipe switches are ours alone and dropped, as is any switch whose name or value holds a NUL
// or a line break). Empty when a setting holds a NUL or a line break.
std::vector<std::string> BuildChromiumArgv(const LaunchOptions& options);

// True when text holds a NUL, CR or LF (such values never reach the engine).
bool HasForbiddenCharacters(const std::string& text);

// A running engine process. The child is the leader of its own process group (so the whole
// tree can be signalled) and receives SIGKILL when the launching thread exits.
class ChromiumProcess {
 public:
  ChromiumProcess() = default;
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // Starts argv (never through a shell) with its descriptor 3 reading our commands and its
  // descriptor 4 writing its messages. On success *command_fd and *message_fd are our ends.
  bool Launch(const std::vector<std::string>& argv, UniqueFd* command_fd, UniqueFd* message_fd,
              std::string* error);
  // Waits up to timeout_ms for the process to exit by itself, then kills the process group;
  // reaps the child. Idempotent.
  void Terminate(int timeout_ms);
  // SIGKILL to the process group at once (also usable from any thread; reaping stays with
  // Terminate).
  void KillNow();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kova::engine
