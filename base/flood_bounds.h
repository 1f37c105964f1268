// Bounds on what one page may make the process do: how much it may report per second, and how
// much of its work may wait at once for another thread.
//
// Both drop the surplus and count it, and tell the caller when to log: once when a burst of
// drops starts and once, with its count, when it is over, never once per dropped item.
#pragma once

#include <cstdint>
#include <mutex>

namespace kova {

// At most `count` items and `bytes` bytes in each second. A second starts with the first item
// after the previous one has run out, so a quiet page starts afresh. A burst is a run of seconds
// with drops; it is over at the first item of a second after one without drops.
//
// Not thread-safe: one owner thread, or LockedRateBound.
class RateBound {
 public:
  struct Verdict {
    bool admitted = false;
    bool burst_started = false;  // the first drop of a burst: log that dropping has begun
    uint64_t burst_ended = 0;    // when not 0: the burst before this item dropped that many
  };

  RateBound(uint32_t count, uint64_t bytes) : count_(count), bytes_(bytes) {}

  Verdict Admit(uint64_t now_ns, uint64_t bytes = 0) {
    Verdict verdict;
    if (!started_ || now_ns - second_start_ns_ >= kSecondNs) {
      // A new second. A burst continues only if the second just ended dropped something and
      // this one follows it directly.
      const bool follows = started_ && now_ns - second_start_ns_ < 2 * kSecondNs;
      if (burst_dropped_ != 0 && (!dropped_this_second_ || !follows)) {
        verdict.burst_ended = burst_dropped_;
        burst_dropped_ = 0;
      }
      started_ = true;
      second_start_ns_ = now_ns;
      used_count_ = 0;
      used_bytes_ = 0;
      dropped_this_second_ = false;
    }
    if (used_count_ < count_ && bytes <= bytes_ - used_bytes_) {
      ++used_count_;
      used_bytes_ += bytes;
      verdict.admitted = true;
      return verdict;
    }
    verdict.burst_started = burst_dropped_ == 0;
    dropped_this_second_ = true;
    ++burst_dropped_;
    ++dropped_total_;
    return verdict;
  }

  // Whether Admit(now_ns, bytes) would admit the item; counts nothing.
  bool HasRoom(uint64_t now_ns, uint64_t bytes = 0) const {
    if (!started_ || now_ns - second_start_ns_ >= kSecondNs) return bytes <= bytes_;
    return used_count_ < count_ && bytes <= bytes_ - used_bytes_;
  }

  uint64_t dropped_total() const { return dropped_total_; }

 private:
  static constexpr uint64_t kSecondNs = 1000000000ull;
  const uint32_t count_;
  const uint64_t bytes_;
  bool started_ = false;
  uint64_t second_start_ns_ = 0;
  uint32_t used_count_ = 0;
  uint64_t used_bytes_ = 0;
  bool dropped_this_second_ = false;
  uint64_t burst_dropped_ = 0;
  uint64_t dropped_total_ = 0;
};

// A RateBound for callers on several threads.
class LockedRateBound {
 public:
  LockedRateBound(uint32_t count, uint64_t bytes) : bound_(count, bytes) {}
  RateBound::Verdict Admit(uint64_t now_ns, uint64_t bytes = 0) {
    std::lock_guard lock(mutex_);
    return bound_.Admit(now_ns, bytes);
  }
  uint64_t dropped_total() const {
    std::lock_guard lock(mutex_);
    return bound_.dropped_total();
  }

 private:
  mutable std::mutex mutex_;
  RateBound bound_;
};

// At most `count` items and `bytes` bytes on their way to another thread at once: the producer
// asks TryAcquire before it posts, the consumer (or whoever drops the posted work) calls
// Release with the same size. A burst lasts from the first refusal until everything waiting has
// been taken. Thread-safe; the producer and the consumer may be different threads.
class PendingBound {
 public:
  struct Admission {
    bool admitted = false;
    bool burst_started = false;  // the first refusal of a burst
  };

  PendingBound(int64_t count, int64_t bytes) : max_count_(count), max_bytes_(bytes) {}

  Admission TryAcquire(int64_t bytes) {
    std::lock_guard lock(mutex_);
    Admission admission;
    if (count_ < max_count_ && bytes <= max_bytes_ - bytes_) {
      ++count_;
      bytes_ += bytes;
      admission.admitted = true;
      return admission;
    }
    admission.burst_started = burst_dropped_ == 0;
    ++burst_dropped_;
    ++dropped_total_;
    return admission;
  }

  // Answers, when this release drained the backlog after refusals, how many the burst refused.
  uint64_t Release(int64_t bytes) {
    std::lock_guard lock(mutex_);
    --count_;
    bytes_ -= bytes;
    if (count_ != 0 || burst_dropped_ == 0) return 0;
    const uint64_t dropped = burst_dropped_;
    burst_dropped_ = 0;
    return dropped;
  }

  int64_t pending() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  uint64_t dropped_total() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
  }

 private:
  mutable std::mutex mutex_;
  const int64_t max_count_;
  const int64_t max_bytes_;
  int64_t count_ = 0;           // guarded by mutex_
  int64_t bytes_ = 0;           // guarded by mutex_
  uint64_t burst_dropped_ = 0;  // guarded by mutex_
  uint64_t dropped_total_ = 0;  // guarded by mutex_
};

}  // namespace kova
