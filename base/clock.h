#pragma once

#include <cstdint>

namespace kova {

// Nanoseconds since an arbitrary origin of the monotonic counter. Never runs backwards.
// Any thread.
uint64_t GetMonotonicTimeNs();

// 100-nanosecond intervals since 1970-01-01 00:00:00 UTC. Any thread.
uint64_t GetWallClockTime();

// Suspends the calling thread for `milliseconds` (interruptions are resumed).
void SleepMs(uint32_t milliseconds);

// The calling thread's kernel id, zero-extended; unique among the live threads.
uint64_t GetThreadId();

// The scaling behind GetMonotonicTimeNs: floor(counter * 10^9 / frequency) without the
// intermediate product overflowing (exact while frequency <= 18,446,744,073 and the result
// fits). `frequency` must not be 0.
uint64_t CounterToNanoseconds(uint64_t counter, uint64_t frequency);

// The conversion behind GetWallClockTime: a realtime clock reading to 100-ns units.
uint64_t WallClockFromTimespec(int64_t seconds, int64_t nanoseconds);

}  // namespace kova
