/*
 * Checks the conversions behind the clocks against worked numbers, and the live clocks only by
 * order and bounds, since their readings differ from run to run.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kova {
namespace {

struct CounterCase {
  uint64_t counter;
  uint64_t frequency;
  uint64_t nanoseconds;
};

class CounterScaling : public testing::TestWithParam<CounterCase> {};

TEST_P(CounterScaling, IsExactFloorWithoutOverflow) {
  const auto& c = GetParam();
  EXPECT_EQ(CounterToNanoseconds(c.counter, c.frequency), c.nanoseconds);
}

// The first case splits 30,000,005 ticks at 10 MHz into 3 whole seconds and 5 ticks, which give
// 3,000,000,000 + 500 ns. The third has a frequency that does not divide evenly, so it pins the
// rounding down.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CounterScaling,
    testing::Values(CounterCase{30'000'005ull, 10'000'000ull, 3'000'000'500ull},
                    // counter * 10^9 would not fit in 64 bits here.
                    CounterCase{1ull << 50, 10'000'000ull, 112'589'990'684'262'400ull},
                    CounterCase{1ull << 40, 3'579'545ull, 307'165'192'161'573ull},
                    CounterCase{123'456'789ull, 1'000'000'000ull, 123'456'789ull}));

TEST(WallClock, CountsHundredNanosecondsSince1970) {
  EXPECT_EQ(WallClockFromTimespec(0, 0), 0u);
  EXPECT_EQ(WallClockFromTimespec(1, 0), 10'000'000u);
  // 199 ns hold one full unit of 100 ns; the rest is cut off, not rounded up.
  EXPECT_EQ(WallClockFromTimespec(1, 199), 10'000'001u);
}

TEST(Clocks, LiveReadingsAdvance) {
  const uint64_t m0 = GetMonotonicTimeNs();
  const uint64_t w0 = GetWallClockTime();
  SleepMs(5);
  const uint64_t m1 = GetMonotonicTimeNs();
  EXPECT_GE(m1 - m0, 5'000'000u);
  EXPECT_GE(GetWallClockTime(), w0);
  // Somewhere after 2020-01-01 in 100-ns units.
  EXPECT_GT(w0, 15'778'368'000'000'000ull);
}

TEST(Clocks, ThreadIdsDifferBetweenLiveThreads) {
  const uint64_t mine = GetThreadId();
  uint64_t other = mine;
  std::thread t([&] { other = GetThreadId(); });
  // The join makes the write to `other` visible before it is compared.
  t.join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine >> 32, 0u);
}

}  // namespace
}  // namespace kova
