#include "engine/devtools/browser/popup_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace kova::engine {
namespace {

using Created = PopupGate::Created;

TEST(PopupGateTest, JudgesABoundedNumberASecondPerOpenerAndClosesTheSurplus) {
  PopupGate gate;
  PopupGate::Surplus burst;
  int judged = 0, closed = 0;
  for (int i = 0; i < kPopupsPerSecond + 10; ++i) {
    const Created c = gate.OnCreated("p" + std::to_string(i), "a", true, 1000 + i, &burst);
    judged += c == Created::kJudge;
    closed += c == Created::kClose;
  }
  EXPECT_EQ(judged, kPopupsPerSecond);
  EXPECT_EQ(closed, 10);
  EXPECT_EQ(gate.closed_total(), 10u);
  EXPECT_EQ(burst.opener, "a") << "the start of the burst is told";
  EXPECT_EQ(burst.closed, 0u);
  // Another opener has its own second; anything not opened by one of ours is not the gate's.
  EXPECT_EQ(gate.OnCreated("q", "b", true, 1100), Created::kJudge);
  EXPECT_EQ(gate.OnCreated("r", "x", false, 1100), Created::kIgnore);
  EXPECT_EQ(gate.OnCreated("s", "", true, 1100), Created::kIgnore);
  // The next second judges again; the burst goes on (the last second had surplus) ...
  burst = {};
  EXPECT_EQ(gate.OnCreated("n1", "a", true, 2001, &burst), Created::kJudge);
  EXPECT_TRUE(burst.opener.empty());
  // ... and its end, after a second without surplus, tells what it closed.
  EXPECT_EQ(gate.OnCreated("n2", "a", true, 3002, &burst), Created::kJudge);
  EXPECT_EQ(burst.opener, "a");
  EXPECT_EQ(burst.closed, 10u);
}

TEST(PopupGateTest, PassesOnlyWhatTheUiThreadActsOn) {
  PopupGate gate;
  ASSERT_EQ(gate.OnCreated("p", "a", true, 0), Created::kJudge);
  EXPECT_FALSE(gate.OnAttached("held", "p", "page"));
  // Info changes: only the first with an address, while the judgement waits.
  EXPECT_FALSE(gate.OnInfoChanged("p", ""));
  EXPECT_FALSE(gate.OnInfoChanged("p", "about:blank"));
  EXPECT_FALSE(gate.OnInfoChanged("other", "https://x.test/"));
  EXPECT_TRUE(gate.OnInfoChanged("p", "https://x.test/"));
  EXPECT_FALSE(gate.OnInfoChanged("p", "https://x.test/again"));
  // The sessions that held the page before its judgement are not the engine's: their
  // detachments stay here, also of those attached after the address went on; a shared
  // worker's attachment goes on; others' detachments too.
  EXPECT_FALSE(gate.OnAttached("releasing", "p", "page"));
  EXPECT_FALSE(gate.OnDetached("releasing"));
  EXPECT_TRUE(gate.OnAttached("worker", "w", "shared_worker"));
  EXPECT_FALSE(gate.OnDetached("held"));
  EXPECT_TRUE(gate.OnDetached("held")) << "a session is forgotten once detached";
  EXPECT_TRUE(gate.OnDetached("page-of-a-window"));
  // Once judged, the engine's own attachment of the page is its browser's: its detachment
  // goes on.
  ASSERT_EQ(gate.OnCreated("q", "a", true, 0), Created::kJudge);
  EXPECT_FALSE(gate.OnAttached("held-q", "q", "page"));
  gate.Judged("q");
  EXPECT_FALSE(gate.OnAttached("browser-q", "q", "page"));
  EXPECT_TRUE(gate.OnDetached("browser-q"));
  EXPECT_FALSE(gate.OnDetached("held-q"));
  EXPECT_FALSE(gate.OnInfoChanged("q", "https://x.test/")) << "judged without its address";
  // Destructions go on except for the pages the gate closed.
  EXPECT_TRUE(gate.OnDestroyed("p"));
  PopupGate::Surplus burst;
  for (int i = 0; i < kPopupsPerSecond; ++i) gate.OnCreated("f" + std::to_string(i), "b", true, 0);
  ASSERT_EQ(gate.OnCreated("surplus", "b", true, 0), Created::kClose);
  EXPECT_FALSE(gate.OnAttached("held-surplus", "surplus", "page"));
  EXPECT_FALSE(gate.OnDetached("held-surplus"));
  EXPECT_FALSE(gate.OnDestroyed("surplus"));
  EXPECT_TRUE(gate.OnDestroyed("surplus")) << "a target is forgotten once destroyed";
  // A page awaiting judgement runs through a releasing session, known until it detaches; one
  // judged already gets none.
  ASSERT_EQ(gate.OnCreated("r", "a", true, 0), Created::kJudge);
  EXPECT_TRUE(gate.AddReleasing("release-r", "r"));
  EXPECT_EQ(gate.ReleasingTarget("release-r"), "r");
  EXPECT_EQ(gate.ReleasingSessionOf("r"), "release-r");
  gate.Judged("r");
  EXPECT_EQ(gate.ReleasingTarget("release-r"), "r") << "let go before its detachment";
  EXPECT_FALSE(gate.OnDetached("release-r"));
  EXPECT_EQ(gate.ReleasingTarget("release-r"), "");
  EXPECT_FALSE(gate.AddReleasing("late", "r"));
  // A destroyed opener starts afresh.
  EXPECT_TRUE(gate.OnDestroyed("b"));
  EXPECT_EQ(gate.OnCreated("g", "b", true, 0), Created::kJudge);
}

}  // namespace
}  // namespace kova::engine
