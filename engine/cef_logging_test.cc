/*
 * Checks the log through its real output: each test points the process-wide log at a file in a
 * temporary folder, writes lines and reads the file back. One test runs through the severity
 * settings, the other covers control characters in a message and switching the log off.
 */
#include "engine/cef_logging.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "engine/cef_types.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EngineLogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.valid());
    dir_ = temp_.path();
    path_ = temp_.Join("engine.log");
  }
  // The log state outlives the fixture, so it is turned off here, which closes the descriptor
  // before temp_ is destroyed.
  void TearDown() override { kova::engine::ConfigureEngineLog("", LOGSEVERITY_DEFAULT); }
  kova::test_support::ScopedTempDir temp_{"kova-log-"};
  std::string dir_, path_;
};

TEST_F(EngineLogTest, WritesLinesAtOrAboveTheConfiguredLevelOnly) {
  const struct {
    int settings;  // cef_log_severity_t
    int min_level;
    bool info_written, warning_written;
  } rows[] = {
      {LOGSEVERITY_DEFAULT, CEF_LOG_INFO, true, true},
      {LOGSEVERITY_VERBOSE, CEF_LOG_VERBOSE, true, true},
      {LOGSEVERITY_WARNING, CEF_LOG_WARNING, false, true},
      {LOGSEVERITY_ERROR, CEF_LOG_ERROR, false, false},
      {LOGSEVERITY_DISABLE, CEF_LOG_DISABLED, false, false},
  };
  for (const auto& row : rows) {
    // The log appends, so lines of the previous row would otherwise still be found. With
    // LOGSEVERITY_DISABLE no file is created again and ReadAll gives an empty string.
    unlink(path_.c_str());
    kova::engine::ConfigureEngineLog(path_.c_str(), row.settings);
    EXPECT_EQ(cef_get_min_log_level(), row.min_level) << row.settings;
    // In the LOGSEVERITY_WARNING row the minimum is 1, so this line at 0 is dropped and the next
    // one at 1 is written.
    cef_log("a/b/file.cc", 7, CEF_LOG_INFO, "info line");
    cef_log("file.cc", 8, CEF_LOG_WARNING, "warning line");
    const std::string text = ReadAll(path_);
    EXPECT_EQ(text.find(":INFO:file.cc(7)] info line\n") != std::string::npos, row.info_written)
        << row.settings << ": " << text;
    EXPECT_EQ(text.find(":WARNING:file.cc(8)] warning line\n") != std::string::npos,
              row.warning_written)
        << row.settings << ": " << text;
  }
}

TEST_F(EngineLogTest, AMessageCannotStartALineOfItsOwnAndNoFileMeansNoLog) {
  kova::engine::ConfigureEngineLog(path_.c_str(), LOGSEVERITY_INFO);
  cef_log("f.cc", 1, CEF_LOG_INFO, "one\n[1:2:0101/000000.000000:ERROR:x.cc(1)] forged\r\x7f");
  const std::string text = ReadAll(path_);
  EXPECT_NE(text.find("] one\\x0a[1:2:0101/000000.000000:ERROR:x.cc(1)] forged\\x0d\\x7f\n"),
            std::string::npos)
      << text;
  // The one line break is the terminator cef_log adds; the one inside the message became \x0a.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  kova::engine::ConfigureEngineLog("", LOGSEVERITY_INFO);
  EXPECT_EQ(cef_get_min_log_level(), CEF_LOG_DISABLED);
  cef_log("f.cc", 2, CEF_LOG_ERROR, "after");
  // The file keeps its earlier content: switching off closes it without truncating, and level 2 is
  // below the disabled level 3.
  EXPECT_EQ(ReadAll(path_), text);
}

}  // namespace
