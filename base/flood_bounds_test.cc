#include "base/flood_bounds.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace {

constexpr uint64_t kMs = 1000000;

// One item of a scripted run: when it comes, its size, and what the bound must answer.
struct Step {
  uint64_t at_ms;
  uint64_t bytes;
  bool admitted;
  bool burst_started;
  uint64_t burst_ended;
};

TEST(RateBoundTest, AdmitsCountAndBytesPerSecondAndReportsEachBurstOnce) {
  struct Case {
    const char* name;
    uint32_t count;
    uint64_t bytes;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"count",
       2,
       1000,
       {{0, 0, true, false, 0},
        {10, 0, true, false, 0},
        {20, 0, false, true, 0},   // the third of the second: a burst starts
        {30, 0, false, false, 0},  // still the same burst: not reported again
        {999, 0, false, false, 0},
        {1000, 0, true, false, 0},  // a new second directly after a dropping one: still a burst
        {1001, 0, true, false, 0},
        {2500, 0, true, false, 3}}},  // after a second without drops: the burst of 3 is over
      {"bytes",
       100,
       10,
       {{0, 6, true, false, 0},
        {1, 5, false, true, 0},  // 11 bytes would pass the bound
        {2, 4, true, false, 0},  // exactly 10
        {3, 1, false, false, 0},
        {1003, 11, false, false, 0},  // larger than a whole second's bytes: never admitted
        {5000, 10, true, false, 3}}},
      {"a quiet gap ends a burst at once",
       1,
       0,
       {{0, 0, true, false, 0},
        {1, 0, false, true, 0},
        {2001, 0, true, false, 1},
        {2002, 0, false, true, 0}}},
      {"seconds start at the first item after a gap",
       1,
       0,
       {{500, 0, true, false, 0},
        {1400, 0, false, true, 0},  // within the second that began at 500
        {1500, 0, true, false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateBound bound(c.count, c.bytes);
    uint64_t dropped = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      const RateBound::Verdict verdict = bound.Admit(step.at_ms * kMs, step.bytes);
      EXPECT_EQ(verdict.admitted, step.admitted);
      EXPECT_EQ(verdict.burst_started, step.burst_started);
      EXPECT_EQ(verdict.burst_ended, step.burst_ended);
      if (!verdict.admitted) ++dropped;
    }
    EXPECT_EQ(bound.dropped_total(), dropped);
  }
}

TEST(PendingBoundTest, RefusesPastCountOrBytesUntilTakenAndReportsTheBurstWhenDrained) {
  PendingBound bound(2, 100);
  EXPECT_TRUE(bound.TryAcquire(60).admitted);
  const PendingBound::Admission too_big = bound.TryAcquire(41);
  EXPECT_FALSE(too_big.admitted);
  EXPECT_TRUE(too_big.burst_started);
  EXPECT_TRUE(bound.TryAcquire(40).admitted);
  const PendingBound::Admission full = bound.TryAcquire(0);
  EXPECT_FALSE(full.admitted);
  EXPECT_FALSE(full.burst_started);
  EXPECT_EQ(bound.pending(), 2);

  EXPECT_EQ(bound.Release(60), 0u);  // one still waits: the burst goes on
  EXPECT_TRUE(bound.TryAcquire(60).admitted);
  EXPECT_EQ(bound.Release(60), 0u);
  EXPECT_EQ(bound.Release(40), 2u);  // drained: the burst of two refusals is over
  EXPECT_EQ(bound.pending(), 0);
  EXPECT_EQ(bound.dropped_total(), 2u);
  // A drained bound without refusals reports nothing, and a new burst starts afresh.
  EXPECT_TRUE(bound.TryAcquire(100).admitted);
  EXPECT_TRUE(bound.TryAcquire(0).admitted);
  EXPECT_TRUE(bound.TryAcquire(0).burst_started);
  EXPECT_EQ(bound.Release(100), 0u);
  EXPECT_EQ(bound.Release(0), 1u);
}

TEST(PendingBoundTest, NeverHoldsMoreThanItsBoundWithProducersAndAConsumerOnOtherThreads) {
  PendingBound bound(16, 1 << 20);
  std::atomic<int64_t> in_flight{0}, peak{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> admitted{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!bound.TryAcquire(1).admitted) continue;
        admitted.fetch_add(1);
        const int64_t now = in_flight.fetch_add(1) + 1;
        int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  uint64_t released = 0;
  std::thread consumer([&] {
    while (!stop.load() || in_flight.load() > 0) {
      if (in_flight.load() > 0) {
        in_flight.fetch_sub(1);
        bound.Release(1);
        ++released;
      }
    }
  });
  for (auto& p : producers) p.join();
  stop.store(true);
  consumer.join();
  EXPECT_LE(peak.load(), 16);
  EXPECT_EQ(released, admitted.load());
  EXPECT_EQ(bound.pending(), 0);
  EXPECT_EQ(bound.dropped_total() + admitted.load(), 60000u);
}

}  // namespace
}  // namespace kova
