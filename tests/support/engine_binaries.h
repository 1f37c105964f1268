// The two Chromium binaries the engine drives, for suites that run with each: the headless
// shell (a frame of another site shares its page's process) and the full binary in headless
// mode (such a frame is a target of its own). A suite skips a binary that is not installed.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kova::test_support {

inline constexpr const char* kHeadlessShell = "/usr/lib/chromium/chromium-headless-shell";
inline constexpr const char* kFullBinary = "/usr/lib/chromium/chromium";

inline auto EngineBinaries() { return ::testing::Values(kHeadlessShell, kFullBinary); }

// The test name part of a binary.
inline std::string EngineBinaryName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == kHeadlessShell ? "HeadlessShell" : "FullBinary";
}

// Base's cases with each binary: Base keeps the binary in a protected `std::string binary_`
// that its SetUp passes on to the engine; a binary that is not installed skips the case.
template <typename Base>
class EachEngineBinary : public Base, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    const char* binary = this->GetParam();
    if (access(binary, X_OK) != 0) GTEST_SKIP() << binary << " is not installed";
    this->binary_ = binary;
    Base::SetUp();
  }
};

}  // namespace kova::test_support
