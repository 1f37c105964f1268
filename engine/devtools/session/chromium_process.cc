/*
 * Builds the engine's command line and runs it as a child process that is driven over two pipes. A
 * refused setting makes BuildChromiumArgv return an empty argv, which Launch turns into an error,
 * so a caller can pass the result straight on. Launch leaves the pipe ends with the caller and
 * keeps just the pid. Terminate reaps the child and sets pid_ back to -1, the state in which it
 * and KillNow do nothing.
 */
#include "engine/devtools/session/chromium_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/clock.h"

extern char** environ;

namespace kova::engine {

// The length 3 is needed because the literal begins with a NUL: measured as a C string it would be
// empty and match nothing.
bool HasForbiddenCharacters(const std::string& text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos;
}

namespace {

bool IsReservedSwitch(const std::string& name) {
  static const char* const kReserved[] = {"remote-debugging-port", "remote-debugging-pipe",
                                          "remote-debugging-address", "remote-debugging-io-pipes",
                                          "remote-allow-origins", "user-data-dir", "no-sandbox",
                                          "headless", "single-process", "no-zygote"};
  for (const char* reserved : kReserved) {
    if (name == reserved) return true;
  }
  // These forms could slip past the list above: the name "user-data-dir=/x" equals no entry, yet
  // would come out as --user-data-dir=/x.
  return name.empty() || name[0] == '-' || name.find('=') != std::string::npos;
}

}  // namespace

std::vector<std::string> BuildChromiumArgv(const LaunchOptions& options) {
  // A bad setting refuses the whole command line, while a bad extra switch further down is dropped
  // alone.
  for (const std::string* value : {&options.binary, &options.user_data_dir, &options.user_agent,
                                   &options.locale, &options.log_file}) {
    if (HasForbiddenCharacters(*value)) return {};
  }
  std::vector<std::string> argv = {options.binary};
  if (options.binary.find("headless-shell") == std::string::npos) argv.push_back("--headless");
  argv.push_back("--remote-debugging-pipe");
  argv.push_back("--user-data-dir=" + options.user_data_dir);
  for (const char* fixed : {"--no-first-run", "--no-default-browser-check",
                            "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--disable-default-apps", "--disable-breakpad",
                            "--password-store=basic", "--use-mock-keychain"}) {
    argv.push_back(fixed);
  }
  if (options.running_as_root) argv.push_back("--no-sandbox");
  if (!options.user_agent.empty()) argv.push_back("--user-agent=" + options.user_agent);
  if (!options.locale.empty()) argv.push_back("--lang=" + options.locale);
  if (!options.log_file.empty() && options.log_severity != 99) {
    argv.push_back("--enable-logging");
    argv.push_back("--log-file=" + options.log_file);
    // Our severities run verbose 1, info 2, warning 3, error 4; the engine's levels from 0.
    if (options.log_severity >= 2 && options.log_severity <= 4) {
      // Warning, 3, becomes level 1. Severity 0 and values above 4 add no level switch.
      argv.push_back("--log-level=" + std::to_string(options.log_severity - 2));
    } else if (options.log_severity == 1) {
      argv.push_back("--log-level=0");
      argv.push_back("--v=1");
    }
  }
  for (const auto& [name, value] : options.extra_switches) {
    if (IsReservedSwitch(name) || HasForbiddenCharacters(name) || HasForbiddenCharacters(value)) {
      continue;
    }
    argv.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  }
  return argv;
}

// A zero timeout checks once whether the child has exited and otherwise kills it, so destruction
// gives no time for a clean exit.
ChromiumProcess::~ChromiumProcess() { Terminate(0); }

bool ChromiumProcess::Launch(const std::vector<std::string>& argv, UniqueFd* command_fd,
                             UniqueFd* message_fd, std::string* error) {
  if (argv.empty()) {
    *error = "no engine command line";
    return false;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  // Owned from here on, so the early returns below close them.
  UniqueFd child_in(ends[0]), commands(ends[1]);
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  UniqueFd messages(ends[0]), child_out(ends[1]);
  // A failed open is tolerated: the child then keeps the standard streams it inherited.
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which stay alive until the call returns.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Read before the fork so that the child can tell whether its parent has already gone.
  const pid_t parent = getpid();
  const int in_end = child_in.get(), out_end = child_out.get(), null_end = null_fd.get();

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that ends after prctl. One that ended earlier sends none,
    // but shows here as a changed parent pid.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // Blocked and ignored signals would both survive execve, so the mask and the handlers are
    // reset for the engine.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // Move both ends above 4 first so that the dup2 to 3 and 4 cannot clobber one another.
    int in = fcntl(in_end, F_DUPFD, 10);
    int out = fcntl(out_end, F_DUPFD, 10);
    // dup2 leaves close-on-exec off on 3 and 4, so these two stay open across execve.
    if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    if (null_end >= 0) {
      dup2(null_end, 0), dup2(null_end, 1), dup2(null_end, 2);
    }
    // Also closes the copies made from 10 up, which F_DUPFD created without close-on-exec.
    for (int fd = 5; fd < 1024; ++fd) close(fd);
    execve(args[0], args.data(), environ);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Launch has reported
    // success by then, so a failed execve shows as exit status 127.
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  pid_ = pid;
  *command_fd = std::move(commands);
  *message_fd = std::move(messages);
  // The child's pipe ends close here on our side. If we kept the write end, reading message_fd
  // could not reach end of file after the engine ends.
  return true;
}

void ChromiumProcess::KillNow() {
  if (pid_ > 0) {
    // A negative pid addresses the whole group; the second call reaches the child itself even if
    // the first one fails.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }
}

void ChromiumProcess::Terminate(int timeout_ms) {
  if (pid_ <= 0) return;
  const uint64_t deadline = kova::GetMonotonicTimeNs() + static_cast<uint64_t>(timeout_ms) * 1000000;
  for (;;) {
    int status;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    // waitpid gives 0 while the child runs. ECHILD means there is no child left to wait for.
    if (done == pid_ || (done < 0 && errno == ECHILD)) break;
    if (kova::GetMonotonicTimeNs() >= deadline) {
      KillNow();
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    kova::SleepMs(5);
  }
  // The browser's helpers (renderers, zygotes) stay in the group: end them too.
  kill(-pid_, SIGKILL);
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
}

}  // namespace kova::engine
