// The monotonic millisecond clock behind every interval and timer of the
// program. The wall clock serves only names and log stamps, never delays.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// A source of monotonic time. The production source is CLOCK_MONOTONIC;
// tests install a ManualClock to step time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary fixed origin; never goes back.
  virtual uint64_t NowMs() = 0;
};

// CLOCK_MONOTONIC in milliseconds.
Clock& SystemClock();

// A clock that stands still until it is set or advanced. Safe to read and
// step from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 0) : now_ms_(start_ms) {}
  uint64_t NowMs() override { return now_ms_.load(std::memory_order_acquire); }
  void Set(uint64_t ms) { now_ms_.store(ms, std::memory_order_release); }
  void Advance(uint64_t ms) { now_ms_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> now_ms_;
};

// The time of the clock currently installed (the system's unless a test
// installed another).
uint64_t MonotonicMs();

// Installs a clock for MonotonicMs; null restores the system's. Returns the
// previous one.
Clock* SetClock(Clock* clock);

}  // namespace platform
