#pragma once

// Test helpers: a private runtime directory per test, and forked child processes that talk to
// the test through a pair of pipes. Every wait has a time-out.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kova::ipc::testing {

inline constexpr int kTimeoutMs = 10000;

// Points HARROWEN_RUNTIME_DIR at a fresh directory (not made yet: the code under test makes
// it) for the lifetime of the object.
class ScopedRuntimeDirectory : public test_support::ScopedRuntimeDir {
 public:
  ScopedRuntimeDirectory() : ScopedRuntimeDir("kova-ipc-", "r") { EXPECT_TRUE(valid()); }
};

// One byte-wide message channel in each direction between the test and a child.
class Channel {
 public:
  Channel() {
    EXPECT_EQ(pipe(down_), 0);
    EXPECT_EQ(pipe(up_), 0);
  }
  // In the child: keep its ends. In the parent: keep the other ends.
  void BecomeChild() { close(down_[1]); close(up_[0]); in_ = down_[0]; out_ = up_[1]; }
  void BecomeParent() { close(down_[0]); close(up_[1]); in_ = up_[0]; out_ = down_[1]; }
  ~Channel() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  bool Send(char c) { return write(out_, &c, 1) == 1; }
  // True when `expected` arrives within the time-out.
  bool Expect(char expected, int timeoutMs = kTimeoutMs) {
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char c = 0;
    return read(in_, &c, 1) == 1 && c == expected;
  }

 private:
  int down_[2] = {-1, -1};
  int up_[2] = {-1, -1};
  int in_ = -1;
  int out_ = -1;
};

// A forked child running `body`; its exit status is 0 when `body` answered true.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<bool(Channel&)>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      channel_.BecomeChild();
      bool ok = body(channel_);
      _exit(ok ? 0 : 1);
    }
    channel_.BecomeParent();
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Channel& channel() { return channel_; }
  pid_t pid() const { return pid_; }

  // The child's exit code, or -1 when it did not exit normally within the time-out.
  int Wait(int timeoutMs = kTimeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Channel channel_;
};

// Runs `body` on its own thread; false when it has not finished within the time-out (the
// thread is then left behind, blocked).
inline bool FinishesWithin(const std::function<void()>& body, int timeoutMs = kTimeoutMs) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([body, done] {
    body();
    done->store(true);
  }).detach();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done->load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kova::ipc::testing
