#include "base/clock.h"

namespace kova {

uint64_t CounterToNanoseconds(uint64_t counter, uint64_t frequency) {
  constexpr uint64_t kNsPerSecond = 1'000'000'000ull;
  // Whole seconds and the remainder are scaled apart so that counter * 10^9 never has to fit.
  return (counter / frequency) * kNsPerSecond + ((counter % frequency) * kNsPerSecond) / frequency;
}

uint64_t WallClockFromTimespec(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>(seconds) * 10'000'000ull + static_cast<uint64_t>(nanoseconds) / 100;
}

}  // namespace kova
