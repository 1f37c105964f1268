#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/clock.h"

namespace kova {
namespace {

// CLOCK_MONOTONIC counts nanoseconds, so its counter frequency is 10^9 ticks per second. The
// cache keeps the shape of a queried frequency: filled on first use, constant afterwards.
std::atomic<uint64_t> g_counter_frequency{0};

uint64_t QueryCounterFrequency() { return 1'000'000'000ull; }

uint64_t QueryCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t GetMonotonicTimeNs() {
  uint64_t frequency = g_counter_frequency.load(std::memory_order_relaxed);
  if (frequency == 0) {
    frequency = QueryCounterFrequency();
    g_counter_frequency.store(frequency, std::memory_order_relaxed);
  }
  return CounterToNanoseconds(QueryCounter(), frequency);
}

uint64_t GetWallClockTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallClockFromTimespec(ts.tv_sec, ts.tv_nsec);
}

void SleepMs(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint64_t GetThreadId() { return static_cast<uint64_t>(static_cast<uint32_t>(gettid())); }

}  // namespace kova
