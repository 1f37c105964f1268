/*
 * Spawns a child that shares an eventfd with this process, then tracks its start-up and its end.
 * Start publishes the child's descriptor number in named memory before spawning, so the child can
 * read it as soon as it runs. The returned object owns the eventfd, the memory and the duty to
 * reap the child. Waiting, signalling and destruction all go through HasExited, which remembers
 * the result of waitpid.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "ipc/shared_memory/shared_memory.h"
#include "tools/scene_host/source_process.h"

extern char** environ;

namespace kova::scene_host {
namespace {

using kova::ipc::shared_memory::SharedMemory;

constexpr uint32_t kStartupMemorySize = 8;
// The descriptor number the child finds the start-up event under.
constexpr int kChildEventFd = 3;

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Reads errno, so call it before anything else can overwrite the failure's value.
std::string ErrnoText(const char* what) {
  return std::string(what) + ": [" + std::to_string(errno) + "]" + std::strerror(errno);
}

// A name no other host of this user picks: our pid, a per-process counter and random bits.
std::string MakeSyncMemName() {
  static std::atomic<uint32_t> counter{0};
  uint32_t random = 0;
  // Without random bits the pid and counter still tell this process's names apart.
  if (getrandom(&random, sizeof(random), 0) != sizeof(random)) random = 0;
  char text[64];
  snprintf(text, sizeof(text), "SceneHostSync_%d_%u_%08x", static_cast<int>(getpid()),
           counter.fetch_add(1), random);
  return text;
}

class SourceProcessImpl final : public SourceProcess {
 public:
  SourceProcessImpl(pid_t pid, int eventFd, std::string name, std::unique_ptr<SharedMemory> memory)
      : pid_(pid), eventFd_(eventFd), name_(std::move(name)), memory_(std::move(memory)) {}

  ~SourceProcessImpl() override {
    if (!HasExited()) {
      Signal(SIGTERM);
      if (!WaitForExit(2000, nullptr)) {
        Signal(SIGKILL);
        WaitForExit(2000, nullptr);
      }
    }
    if (eventFd_ >= 0) close(eventFd_);
    ReleaseMemory();
  }

  pid_t pid() const override { return pid_; }
  const std::string& syncMemName() const override { return name_; }

  bool WaitForStartup(uint32_t timeoutMs) override {
    // A descriptor of -1 means an earlier call already saw the event, so repeated calls answer
    // true at once.
    if (eventFd_ < 0) return signalled_;
    const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{timeoutMs} * 1000000;
    for (;;) {
      pollfd p{eventFd_, POLLIN, 0};
      // Short slices so that a child that died before signalling is noticed.
      const int r = poll(&p, 1, 20);
      if (r > 0 && (p.revents & POLLIN)) {
        uint64_t value = 0;
        // Reading an eventfd takes its 8-byte counter and resets it to zero. The descriptor is
        // non-blocking, so a read with nothing pending fails instead of hanging, and the loop goes
        // on.
        if (read(eventFd_, &value, sizeof(value)) == sizeof(value) && value != 0) {
          signalled_ = true;
          close(eventFd_);
          eventFd_ = -1;
          ReleaseMemory();
          return true;
        }
      } else if (r < 0 && errno != EINTR) {
        return false;
      }
      if (HasExited()) return false;
      // Checked after the poll, so even a time-out of 0 polls once, for up to 20 ms.
      if (GetMonotonicTimeNs() >= deadline) return false;
    }
  }

  bool WaitForExit(uint32_t timeoutMs, int* status) override {
    const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{timeoutMs} * 1000000;
    for (;;) {
      // Tested before the deadline, so a time-out of 0 is a single check that still delivers the
      // status of an ended child.
      if (HasExited()) {
        if (status) *status = status_;
        return true;
      }
      if (GetMonotonicTimeNs() >= deadline) return false;
      SleepMs(2);
    }
  }

  bool HasExited() override {
    if (exited_) return true;
    int status = 0;
    pid_t r;
    do {
      // A child can be reaped once, so the status is kept for later calls. ECHILD means there is
      // nothing left to wait for and also counts as ended.
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      exited_ = true;
      status_ = status;
    }
    return exited_;
  }

  void Signal(int signal) override {
    // A child not yet reaped keeps its pid, so the check keeps the signal from reaching an
    // unrelated process that was given the same number.
    if (!HasExited()) kill(pid_, signal);
  }

 private:
  // The host made the start-up memory, so the host removes its name.
  void ReleaseMemory() {
    // Runs after start-up and again from the destructor; the null check makes the second call
    // harmless.
    if (!memory_) return;
    memory_->Unlink();
    memory_.reset();
  }

  pid_t pid_;
  int eventFd_;
  std::string name_;
  std::unique_ptr<SharedMemory> memory_;
  bool signalled_ = false;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace

std::unique_ptr<SourceProcess> SourceProcess::Start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::string* error) {
  // Close-on-exec here; the spawn's dup2 gives the child its own inheritable copy, so no other
  // child of this process inherits the event.
  const int eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd < 0) {
    SetError(error, ErrnoText("eventfd"));
    return nullptr;
  }
  const std::string name = MakeSyncMemName();
  std::unique_ptr<SharedMemory> memory(
      SharedMemory::Create(name.c_str(), kStartupMemorySize, false));
  void* view = memory ? memory->Map() : nullptr;
  if (!view) {
    if (memory) memory->Unlink();
    close(eventFd);
    SetError(error, "cannot create the start-up memory " + name);
    return nullptr;
  }
  uint8_t bytes[kStartupMemorySize];
  const uint64_t number = kChildEventFd;
  // Shifting makes the layout little-endian on every host: 3 becomes the bytes 3, 0, 0, 0, 0, 0,
  // 0, 0.
  for (uint32_t i = 0; i < kStartupMemorySize; ++i)
    bytes[i] = static_cast<uint8_t>(number >> (8 * i));
  std::memcpy(view, bytes, sizeof(bytes));

  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.push_back("SyncMemName=" + name);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argvText is complete, because growing it could move the strings they
  // point into.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the event as descriptor 3 and nothing above it, whatever else this process
  // has open without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, eventFd, kChildEventFd);
  // File actions run in the order added, so this must follow the dup2: the original eventfd may
  // itself be 4 or higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildEventFd + 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    memory->Unlink();
    close(eventFd);
    // posix_spawn returns its error code, and ErrnoText reads errno. Setting it after the clean-up
    // keeps close from overwriting it.
    errno = rc;
    SetError(error, ErrnoText(("cannot start " + program).c_str()));
    return nullptr;
  }
  return std::make_unique<SourceProcessImpl>(pid, eventFd, name, std::move(memory));
}

}  // namespace kova::scene_host
