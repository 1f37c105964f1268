#pragma once

// Shared helpers of the IPC tests: a fresh runtime directory per test, a log collector and a
// bounded wait.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "ipc/ipc_log.h"

namespace kova::ipc {

class RuntimeDirTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.valid());
    dir_ = runtime_.path();
    SetIpcLogHook([this](uint32_t level, const char* text, const char*, uint32_t) {
      logs_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    SetIpcLogHook(nullptr);
  }

  bool Logged(const std::string& line) const {
    for (const std::string& entry : logs_) {
      if (entry.rfind(line, 0) == 0) return true;
    }
    return false;
  }

  // Runs `step` until `done` holds or five seconds pass; answers `done()`.
  static bool PumpUntil(const std::function<void()>& step, const std::function<bool()>& done) {
    const uint64_t deadline = GetMonotonicTimeNs() + 5'000'000'000ull;
    while (!done()) {
      if (GetMonotonicTimeNs() > deadline) return false;
      step();
      SleepMs(0);
    }
    return true;
  }

  test_support::ScopedRuntimeDir runtime_{"ipc"};
  std::string dir_;  // the runtime directory
  std::vector<std::string> logs_;
};

}  // namespace kova::ipc
