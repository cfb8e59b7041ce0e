// Pacing of the virtual device's audio and delays of the desktop
// application: CTicking counts 10 ms steps of a millisecond clock, CTickTimer
// waits out a delay, CTQueue carries request frames from the device's reader
// thread to the thread that answers them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// A millisecond clock with a 10 ms step counter. The clock is either the
// monotonic clock (platform/clock.h) or a manual clock that the owner
// advances; the audio path uses the manual one, stepped by the device's 2 ms
// timer.
class CTicking {
 public:
  static constexpr int64_t kStepMs = 10;

  // use_counter 1: the monotonic clock, steps counted from now; 0: the manual
  // clock, starting at 0, steps counted from 0.
  explicit CTicking(int use_counter);
  CTicking(const CTicking&) = delete;
  CTicking& operator=(const CTicking&) = delete;

  // The ticker's time in milliseconds.
  int64_t GetTickMs() const;

  // 1 when a 10 ms step is due, else 0. Each call reports at most one step, so
  // a caller that fell behind catches up one step per call and none is lost.
  // A clock seen going back restarts the count at the new time.
  int IsTick();
  // Counts steps afresh from now. Returns 1.
  int ResetTick();
  // Steps due and not yet reported (0 when the clock went back).
  int64_t DueSteps();
  // Counts all but `keep` of the due steps as reported without reporting
  // them, keeping the step boundaries where they are; returns how many.
  int64_t SkipDueSteps(int64_t keep = 0);

  // The manual clock. Written by one thread (the device's timer) and read by
  // another without the ticker's lock.
  void SetManualMs(int64_t ms) { manual_ms_.store(ms, std::memory_order_release); }
  void AdvanceManualMs(int64_t ms) { manual_ms_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::mutex lock_;  // guards the origin and the count
  const int use_counter_;
  std::atomic<int64_t> manual_ms_{0};
  int64_t tick_origin_ = 0;  // steps are counted from here
  int64_t tick_count_ = 0;   // steps reported since the origin
};

// A ticker with a delay to wait out; used by one thread only.
class CTickTimer : public CTicking {
 public:
  explicit CTickTimer(int use_counter = 1) : CTicking(use_counter) {}

  // lastReset = now. Returns 0.
  int Reset();
  // 0 while delay is 0 or less; else 1 from lastReset + delay on. The owner
  // clears delay when it has acted.
  int IsTimeout() const;

  int64_t lastReset = 0;  // the ticker's time at the last Reset
  int32_t delay = 0;      // milliseconds to wait; 0 or less: nothing pending
  int32_t counter = 0;    // free for the owner
};

// A locked ring of 64 frames of up to 2048 bytes. One thread pushes, one
// pops. It may be linked to a partner ticker whose step count restarts with
// the first frame after Start, so that the consumer's steps line up with the
// arrival of the stream.
class CTQueue {
 public:
  static constexpr uint32_t kSlotSize = 2048;
  static constexpr uint32_t kSlotCount = 64;

  CTQueue() = default;
  CTQueue(const CTQueue&) = delete;
  CTQueue& operator=(const CTQueue&) = delete;

  // Drops every queued frame, stores the partner (or none) and arms the queue.
  // Returns 1.
  int Start(CTicking* partner);
  // Queues the first min(length, 2048) bytes of data as one frame. 1, or 0
  // when all 64 slots are used (the frame is dropped). The first frame after
  // Start restarts the partner's steps.
  int Push(uint32_t length, const void* data);
  // Copies the oldest frame, at most size bytes of it, into buf and removes
  // it. 1, with the bytes copied in *copied when copied is not null; 0 when
  // the queue is empty (buf untouched).
  int Pop(void* buf, uint32_t size, uint32_t* copied = nullptr);
  // True when no frame is queued.
  bool Empty();
  // The frames queued now (tests wait on it before they step the clock).
  uint32_t Size();

 private:
  struct Slot {
    uint32_t len;
    uint8_t data[kSlotSize];
  };

  // Taken before the partner's lock, never after it.
  std::mutex lock_;
  CTicking* partner_ = nullptr;
  int32_t armed_ = 0;
  uint32_t used_ = 0;
  uint32_t read_index_ = 0;
  uint32_t write_index_ = 0;
  Slot slots_[kSlotCount];
};
