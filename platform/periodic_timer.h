// The device's clock source: a periodic timer that calls back on its own
// thread. The production timer is a timerfd on CLOCK_MONOTONIC read by a
// thread; when the thread falls behind, the callback learns how many periods
// went by since its last call, so no period is lost from the clock it drives.
// Tests give the device a timer of their own that they step by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class PeriodicTimer {
 public:
  // Called once per wake with the number of periods elapsed since the last
  // call (at least 1).
  using Callback = std::function<void(uint64_t periods)>;

  virtual ~PeriodicTimer() = default;
  // Starts calling cb every period_ms. 0, or -1 when the timer cannot be made
  // or is running already.
  virtual int Start(uint32_t period_ms, Callback cb) = 0;
  // Stops the timer; once it returns no callback runs or will run. Safe to
  // call when the timer never started, and more than once.
  virtual void Stop() = 0;
};

// The timerfd timer.
std::unique_ptr<PeriodicTimer> MakeTimerfdTimer();

}  // namespace platform
