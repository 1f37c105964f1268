// A page that makes the process do as much as it can, end to end: the reference host drives the
// real browser process (and its Chromium) with two windows. A runs a hostile page (a flood of
// console lines, of calls of a published host function, of window.open); B an ordinary page
// animating at 60 fps. While A floods, B must keep painting, B's next page must load, run its
// first script and have its bridge call answered within a bound, the browser process's memory
// must stay within a bound, and A's reports must arrive, but no more of them than a window may
// send a second. Every wait is bounded.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "proto/browser/browser_protocol.h"
#include "tests/support/flood_pair.h"

namespace kova::browser_test {
namespace {

using kova::scene::browser::BrowserMessageId;

// How long A floods before B is measured and navigated.
constexpr uint64_t kFloodMs = 5000;
// B's next page: its first script, its bridge call and the answer each within this (a process
// stuck behind A's flood took 10-18 s or never).
constexpr uint64_t kBLoadBoundMs = 5000;
// Growth of the browser process's resident set under a flood (an unbounded process grew by
// hundreds of MB to GB within seconds).
constexpr int64_t kGrowthBoundKiB = 48 * 1024;

struct Row {
  const char* name;
  const char* path;
  // Which of A's reports the row counts, and the bound a window keeps of them a second (the
  // browser source window's and the page bridge's).
  BrowserMessageId report;
  uint64_t perSecond;
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

class HostilePagesBoundsTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.Start(KOVA_BROWSER_SOURCE, &error)) << error;
  }
  FloodPair pair_;
};

TEST_P(HostilePagesBoundsTest, WindowBGoesOnAndTheProcessStaysSmallWhileAFloods) {
  const Row& row = GetParam();
  const uint32_t report = static_cast<uint32_t>(row.report);
  ASSERT_TRUE(pair_.Load(pair_.b, "/b"));
  const size_t idlePaints = pair_.BPaintsDuring(2000);
  ASSERT_GT(idlePaints, 20u) << "B does not animate even with A idle";
  const int64_t before = ResidentKiB(pair_.pid);
  ASSERT_GT(before, 0);
  pair_.peakKiB = before;

  const uint64_t floodStart = NowMs();
  ASSERT_TRUE(pair_.StartFlood(row.path));
  ASSERT_NE(pair_.TimeUntil([&] { return pair_.fromA[report] > 0; }, FloodPair::kWait), UINT64_MAX)
      << "nothing of A's flood arrived";
  // The flood goes on; B's painting is measured in its last two seconds.
  const uint64_t measureAt = floodStart + kFloodMs - 2000;
  if (NowMs() < measureAt) pair_.BPaintsDuring(measureAt - NowMs());
  const size_t floodPaints = pair_.BPaintsDuring(2000);
  EXPECT_GE(floodPaints * 2, idlePaints)
      << "B painted " << floodPaints << " times in 2 s against " << idlePaints << " with A idle";

  // B's next page loads, runs its first script and is answered within the bound.
  const auto [firstScript, called] = pair_.NavigateBAndTime(kBLoadBoundMs);
  EXPECT_LE(firstScript, kBLoadBoundMs) << "B's first script";
  ASSERT_LE(called, kBLoadBoundMs) << "B's bridge call";
  EXPECT_LE(pair_.AnswerBAndTime(kBLoadBoundMs), kBLoadBoundMs) << "B's bridge answer";

  // The process stayed small, and A's reports kept to their bound a second.
  const uint64_t seconds = (NowMs() - floodStart) / 1000 + 1;
  EXPECT_LT(pair_.peakKiB - before, kGrowthBoundKiB)
      << "grew from " << before << " KiB to " << pair_.peakKiB << " KiB";
  EXPECT_LE(pair_.fromA[report], row.perSecond * (seconds + 1))
      << pair_.fromA[report] << " reports in " << seconds << " s";
}

// A callback stays until its page goes (the host may answer a call more than once), so a page
// calling with callbacks would grow the table without end; past its bound a window keeps the
// newest. The oldest call's answer then runs nothing, the newest's still runs its callback.
TEST(HostilePagesCallbacksTest, AWindowKeepsOnlyItsNewestCallbacks) {
  FloodPair pair;
  std::string error;
  ASSERT_TRUE(pair.Start(KOVA_BROWSER_SOURCE, &error)) << error;
  const auto seen = [&](const std::string& line) {
    return std::find(pair.aConsole.begin(), pair.aConsole.end(), line) != pair.aConsole.end();
  };
  ASSERT_TRUE(pair.Load(pair.a, "/callbacks"));
  ASSERT_NE(pair.TimeUntil([&] { return seen("all called") && pair.aCalls.count("c4196"); }, 30000),
            UINT64_MAX)
      << pair.aCalls.size() << " calls arrived";
  ASSERT_EQ(pair.aCalls.size(), 4196u) << "calls were dropped below their bound a second";
  pair.session.browser()->SendJavaScriptFunctionResult(pair.a, pair.aCalls["c1"], "x", false);
  pair.session.browser()->SendJavaScriptFunctionResult(pair.a, pair.aCalls["c4196"], "x", false);
  EXPECT_NE(pair.TimeUntil([&] { return seen("answered 4196"); }, 5000), UINT64_MAX)
      << "the newest call's answer ran nothing";
  // Answers are handled in order: once the newest has run, the oldest would have.
  EXPECT_FALSE(seen("answered 1")) << "the oldest callback was still kept";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, HostilePagesBoundsTest,
    testing::Values(Row{"Console", "/console", BrowserMessageId::ReceivedMessage, 500},
                    Row{"HostCalls", "/calls", BrowserMessageId::CallJavaScriptFunction, 1000},
                    Row{"WindowOpen", "/open", BrowserMessageId::ExternalLink, 20}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kova::browser_test
