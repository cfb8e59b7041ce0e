/*
 * MonotonicMs reads through an atomic pointer that SetClock swaps, null meaning the system clock.
 * The pointer owns nothing, so an installed clock must outlive its use.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  uint64_t NowMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 345678901 ns give 2345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() {
  static MonotonicClock clock;
  return clock;
}

uint64_t MonotonicMs() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return (c ? *c : SystemClock()).NowMs();
}

Clock* SetClock(Clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

}  // namespace platform
