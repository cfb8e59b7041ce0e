// The device's clock source: a periodic timer that calls back on its own
// thread. The production timer is a timerfd on CLOCK_MONOTONIC read by a
// thread; the periods are counted on a grid that starts at Start, so a
// thread that falls behind, or a timer told to wake less often, learns at
// its next call how many periods went by: no period is lost from the clock
// it drives. A caller that wakes on the same grid anyway may take over the
// wakes of one stride: the timer's thread then sleeps at that stride and
// the caller calls CatchUp at the grid's boundaries. Tests give the device
// a timer of their own that they step by hand.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/realtime.h"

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
  // Wakes only at the periods of the grid whose number is a multiple of
  // stride (1: every period, as started; 0: not at all until the stride is
  // raised again). The periods in between still count at the next wake.
  // Any thread may call it, the callback included.
  virtual void SetStride(uint64_t stride) { (void)stride; }
  // Calls back at once, on the caller's thread, with the periods completed
  // since the last call, when there are any; never at the same time as the
  // timer's thread. Safe while Stop runs (nothing is called once Stop has
  // begun); not while Start runs.
  virtual void CatchUp() {}
  // Hands the wakes at this stride (not 0) to the caller: while the stride
  // is set to it, the timer's thread sleeps, and the caller waits until
  // NextWake and calls CatchUp there. The other strides wake the timer's
  // thread as before. Set after Start (Start takes it back). False: the
  // timer cannot, and wakes at every stride itself.
  virtual bool HandOverStride(uint64_t stride) {
    (void)stride;
    return false;
  }
  // Where the timer would wake next at this stride (not 0): the
  // CLOCK_MONOTONIC time of the first period of the grid after the last
  // one called back whose number is a multiple of stride. In the past when
  // that period has gone by uncalled. False when the timer is not running
  // or has no such grid.
  virtual bool NextWake(uint64_t stride, timespec* at) {
    (void)stride;
    (void)at;
    return false;
  }
};

// The timerfd timer. Its thread is named "pleq-clock" and, with realtime,
// runs on the audio path's real-time priority where it may (outcomes go to
// log).
std::unique_ptr<PeriodicTimer> MakeTimerfdTimer(RealtimeLog log = {}, bool realtime = true);

}  // namespace platform
