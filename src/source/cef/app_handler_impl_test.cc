/*
 * Checks the two functions that carry a host's Initialize record to the engine: one writes it into
 * settings and flags, the other turns the flags into command-line switches. Both work on local
 * objects here, so no engine is started and the process-wide application object is not involved.
 * Where a test applies several records to the same settings and flags, it is checking what
 * survives from the earlier call, as happens when the host initializes again.
 */
#include "src/source/cef/app_handler_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova::scene {
namespace {

TEST(ApplyInitializeInfo, LogLevelsMapToSeverities) {
  struct Case {
    uint32_t logLevel;
    cef_log_severity_t severity;
  };
  // The severity is the level minus one, so 1 gives the default and 5 gives 4, the error severity.
  // Level 0 needs its own check because subtracting one from it would wrap around. The largest
  // value becomes 0xFFFFFFFE, which is past the error severity only while the comparison stays
  // unsigned; read as signed it would be -2 and slip through.
  for (const Case c : {Case{0, LOGSEVERITY_DISABLE}, Case{1, LOGSEVERITY_DEFAULT},
                       Case{2, LOGSEVERITY_VERBOSE}, Case{5, LOGSEVERITY_ERROR},
                       // Past the most severe level: no severity, logging off.
                       Case{6, LOGSEVERITY_DISABLE}, Case{100, LOGSEVERITY_DISABLE},
                       Case{0xFFFFFFFFu, LOGSEVERITY_DISABLE}}) {
    browser::InitializeInfo info;
    info.logLevel = c.logLevel;
    CefSettings settings;
    EngineFlags flags;
    ApplyInitializeInfo(info, &settings, &flags);
    EXPECT_EQ(settings.log_severity, c.severity) << c.logLevel;
  }
}

TEST(ApplyInitializeInfo, FixedSettingsAndBackgroundColour) {
  struct Case {
    uint32_t requested;
    cef_color_t applied;
  };
  // Only the whole value 0 selects the default. 0x00112233 has a zero alpha byte but is not 0, so
  // it must pass through unchanged.
  for (const Case c : {Case{0, 0xFF002650}, Case{0x00112233, 0x00112233},
                       Case{0xFFFFFFFF, 0xFFFFFFFF}}) {
    browser::InitializeInfo info;
    info.backgroundColor = c.requested;
    CefSettings settings;
    EngineFlags flags;
    ApplyInitializeInfo(info, &settings, &flags);
    EXPECT_EQ(settings.background_color, c.applied);
    EXPECT_EQ(settings.single_process, 1);
    EXPECT_EQ(settings.no_sandbox, 1);
    EXPECT_EQ(settings.windowless_rendering_enabled, 1);
    EXPECT_EQ(settings.multi_threaded_message_loop, 0);
  }
}

TEST(ApplyInitializeInfo, UserAgentIsTheProductFollowedByTheSuffix) {
  // The suffix is built from two adjacent literals, so the length catches a blank lost or doubled
  // where they join. The leading blank matters because the product is concatenated with no
  // separator of its own.
  EXPECT_EQ(std::string(kUserAgentSuffix).size(), 102u);
  EXPECT_EQ(kUserAgentSuffix[0], ' ');
  browser::InitializeInfo info;
  CefSettings settings;
  EngineFlags flags;
  ApplyInitializeInfo(info, &settings, &flags);
  EXPECT_TRUE(settings.user_agent.empty());  // the engine's own
  info.userAgentProduct = "Shop/1.0";
  ApplyInitializeInfo(info, &settings, &flags);
  EXPECT_EQ(settings.user_agent.ToString(),
            "Shop/1.0 Quillbrook/2.2.0 Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/43.0.2357.81 Safari/537.36");
  // A later Initialize without a product keeps the agent.
  info.userAgentProduct.clear();
  ApplyInitializeInfo(info, &settings, &flags);
  EXPECT_EQ(settings.user_agent.ToString().substr(0, 8), "Shop/1.0");
}

// A value the engine cannot take (a NUL or a line break, or longer than a path) is refused like
// an empty one: it must not stay behind and keep every later engine from starting.
TEST(ApplyInitializeInfo, UnusableStringsAreRefusedAndKeepEarlierValues) {
  browser::InitializeInfo good;
  good.cachePath = "/tmp/cache-a";
  good.logFile = "/tmp/log-a";
  good.locale = "de-DE";
  good.userAgentProduct = "Shop/1.0";
  CefSettings settings;
  EngineFlags flags;
  ApplyInitializeInfo(good, &settings, &flags);
  // The explicit length 8 keeps the NUL inside the first string; without it the string would end
  // at "/tmp/a" and be accepted. The last one is 5 + 5000 = 5005 bytes, over the limit of 4096.
  for (const std::string& bad : {std::string("/tmp/a\0b", 8), std::string("/tmp/a\nb"),
                                std::string("/tmp/a\rb"), "/tmp/" + std::string(5000, 'x')}) {
    browser::InitializeInfo info;
    // Each of the four fields has its own check in the code, so all of them get the bad value.
    info.cachePath = info.logFile = info.locale = info.userAgentProduct = bad;
    ApplyInitializeInfo(info, &settings, &flags);
    EXPECT_EQ(settings.cache_path.ToString(), "/tmp/cache-a");
    EXPECT_EQ(settings.log_file.ToString(), "/tmp/log-a");
    EXPECT_EQ(settings.locale.ToString(), "de-DE");
    EXPECT_EQ(settings.user_agent.ToString().substr(0, 9), "Shop/1.0 ");
  }
  browser::InitializeInfo longest;
  longest.cachePath = "/" + std::string(4095, 'c');  // exactly the limit: taken
  ApplyInitializeInfo(longest, &settings, &flags);
  EXPECT_EQ(settings.cache_path.ToString(), longest.cachePath);
}

// Strings and flags follow different rules: an empty string leaves the setting alone, while both
// flags are overwritten on every call. The second record leaves smooth scrolling unset, so the
// earlier true is lost.
TEST(ApplyInitializeInfo, EmptyStringsKeepEarlierValues) {
  browser::InitializeInfo first;
  first.cachePath = "/tmp/cache-a";
  first.logFile = "/tmp/log-a";
  first.locale = "de-DE";
  first.smoothScrolling = true;
  CefSettings settings;
  EngineFlags flags;
  ApplyInitializeInfo(first, &settings, &flags);
  EXPECT_TRUE(flags.smoothScrolling);
  browser::InitializeInfo second;
  second.locale = "fr-FR";
  ApplyInitializeInfo(second, &settings, &flags);
  EXPECT_EQ(settings.cache_path.ToString(), "/tmp/cache-a");
  EXPECT_EQ(settings.log_file.ToString(), "/tmp/log-a");
  EXPECT_EQ(settings.locale.ToString(), "fr-FR");
  EXPECT_FALSE(flags.smoothScrolling);
}

TEST(AppendProcessSwitches, OrderAndConditions) {
  struct Case {
    EngineFlags flags;
    std::vector<std::string> present;
    std::vector<std::string> expected;  // the whole switch list afterwards
  };
  const std::vector<Case> cases = {
      {{false, false}, {}, {"disable-gpu", "disable-gpu-compositing", "disable-gpu-vsync",
                            "disable-surfaces"}},
      {{true, true}, {}, {"disable-gpu", "disable-gpu-compositing", "enable-smooth-scrolling",
                          "disable-surfaces", "enable-system-flash"}},
      {{false, false}, {"disable-pdf-extension"},
       {"disable-pdf-extension", "disable-gpu", "disable-gpu-compositing", "disable-gpu-vsync"}},
      {{false, false}, {"disable-extensions"},
       {"disable-extensions", "disable-gpu", "disable-gpu-compositing", "disable-gpu-vsync"}},
  };
  for (const Case& c : cases) {
    CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
    // These must be on the line before the call, since the choice to add "disable-surfaces" looks
    // at what is already there. Either of the two switches is enough to suppress it.
    for (const std::string& s : c.present) line->AppendSwitch(s);
    AppendProcessSwitches(c.flags, line.get());
    std::vector<std::string> names;
    // The comparison below is order-sensitive and relies on the list giving switches in the order
    // they were appended, with those already present first.
    for (const auto& [name, value] : line->GetSwitchList()) {
      names.push_back(name);
      EXPECT_TRUE(value.empty()) << name;
    }
    EXPECT_EQ(names, c.expected);
  }
}

}  // namespace
}  // namespace kova::scene
