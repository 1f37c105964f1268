/*
 * Checks the command line as plain data, without starting a browser, and the process handling with
 * a small shell script in the engine's place. The argv tests begin with the options from Basic and
 * change one setting or a few, so a difference in the result comes from those.
 */
#include "engine/devtools/session/chromium_process.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kova::engine {
namespace {

// Compares whole arguments, so the value has to match too.
bool Has(const std::vector<std::string>& argv, const std::string& arg) {
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

LaunchOptions Basic() {
  LaunchOptions options;
  // The name contains "headless-shell", so no --headless is added; the root case below swaps the
  // path to get it.
  options.binary = "/usr/lib/chromium/chromium-headless-shell";
  options.user_data_dir = "/tmp/profile";
  return options;
}

TEST(BuildChromiumArgvTest, PipeProfileAndSafetySwitches) {
  auto argv = BuildChromiumArgv(Basic());
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], "/usr/lib/chromium/chromium-headless-shell");
  EXPECT_TRUE(Has(argv, "--remote-debugging-pipe"));
  EXPECT_TRUE(Has(argv, "--user-data-dir=/tmp/profile"));
  EXPECT_TRUE(Has(argv, "--disable-background-networking"));
  EXPECT_FALSE(Has(argv, "--no-sandbox"));
  EXPECT_FALSE(Has(argv, "--headless"));  // the shell is headless already

  LaunchOptions root = Basic();
  root.running_as_root = true;
  root.binary = "/usr/lib/chromium/chromium";
  auto root_argv = BuildChromiumArgv(root);
  EXPECT_TRUE(Has(root_argv, "--no-sandbox"));
  EXPECT_TRUE(Has(root_argv, "--headless"));
}

TEST(BuildChromiumArgvTest, ExtraSwitchesPassExceptReservedAndMalformed) {
  LaunchOptions options = Basic();
  // The first two must pass. The next four are reserved names, and the last two hold a line break,
  // one in the value and one in the name.
  options.extra_switches = {{"disable-gpu", ""},
                            {"host-resolver-rules", "MAP * 127.0.0.1"},
                            {"remote-debugging-port", "9222"},
                            {"remote-debugging-address", "0.0.0.0"},
                            {"user-data-dir", "/elsewhere"},
                            {"no-sandbox", ""},
                            {"lang", "de\nevil"},
                            {"bad\nname", ""}};
  auto argv = BuildChromiumArgv(options);
  EXPECT_TRUE(Has(argv, "--disable-gpu"));
  EXPECT_TRUE(Has(argv, "--host-resolver-rules=MAP * 127.0.0.1"));
  // Searches inside each argument, which also finds a dropped name or value that came through in
  // another form.
  for (const auto& arg : argv) {
    EXPECT_EQ(arg.find("remote-debugging-port"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("0.0.0.0"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("/elsewhere"), std::string::npos) << arg;
    EXPECT_EQ(arg.find('\n'), std::string::npos) << arg;
  }
  // running_as_root is false here, so this switch could come only from the extra list.
  EXPECT_FALSE(Has(argv, "--no-sandbox"));
}

TEST(BuildChromiumArgvTest, SettingsBecomeSwitchesAndForbiddenValuesRefuse) {
  LaunchOptions options = Basic();
  options.user_agent = "Shop/1.0 X";
  options.locale = "de-DE";
  options.log_file = "/tmp/engine.log";
  options.log_severity = 3;  // warning
  auto argv = BuildChromiumArgv(options);
  EXPECT_TRUE(Has(argv, "--user-agent=Shop/1.0 X"));
  EXPECT_TRUE(Has(argv, "--lang=de-DE"));
  EXPECT_TRUE(Has(argv, "--log-file=/tmp/engine.log"));
  // Severity 3 less 2.
  EXPECT_TRUE(Has(argv, "--log-level=1"));

  options.log_severity = 99;  // disabled: no log switches at all
  EXPECT_FALSE(Has(BuildChromiumArgv(options), "--enable-logging"));

  // The explicit length keeps the NUL in the third string; without it the text would end after
  // "a".
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    LaunchOptions refused = Basic();
    refused.user_agent = bad;
    EXPECT_TRUE(BuildChromiumArgv(refused).empty());
  }
}

TEST(ChromiumProcessTest, LaunchGivesPipesOnThreeAndFourAndTerminateEndsTheGroup) {
  // A stand-in engine: echoes what it reads on 3 to 4, then lingers like a hung browser.
  ChromiumProcess process;
  UniqueFd command_fd, message_fd;
  std::string error;
  // head takes exactly five bytes from descriptor 3 and copies them to 4; sleep then keeps the
  // group alive with descriptor 4 open.
  ASSERT_TRUE(process.Launch({"/bin/sh", "-c", "head -c 5 <&3 >&4; sleep 60"}, &command_fd,
                             &message_fd, &error))
      << error;
  ASSERT_EQ(write(command_fd.get(), "hello", 5), 5);
  // A pipe may deliver the five bytes in pieces, so the loop reads until it has them all or the
  // pipe ends.
  char buffer[8] = {};
  ssize_t n = 0, got = 0;
  while (got < 5 && (n = read(message_fd.get(), buffer + got, 5 - got)) > 0) got += n;
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "hello");
  const pid_t pid = process.pid();
  // The script sleeps far longer than 100 ms, so this takes the path that kills.
  process.Terminate(100);
  // Signal 0 just asks whether the pid exists. An ended child that was not reaped would still
  // count as existing.
  EXPECT_NE(kill(pid, 0), 0);  // reaped: gone
  // End of file comes when the last copy of the write end is closed; a surviving sleep would leave
  // this read blocked.
  EXPECT_EQ(read(message_fd.get(), buffer, 1), 0);  // the whole group (sleep too) has ended
}

}  // namespace
}  // namespace kova::engine
