#pragma once

// Shared helpers of the IPC tests: a fresh runtime directory per test, a log collector and a
// bounded wait.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ipc/ipc_log.h"

namespace kova::ipc {

class RuntimeDirTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ipcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("HARROWEN_RUNTIME_DIR", dir, 1);
    SetIpcLogHook([this](uint32_t level, const char* text, const char*, uint32_t) {
      logs_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    SetIpcLogHook(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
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

  std::string dir_;
  std::vector<std::string> logs_;
};

}  // namespace kova::ipc
