/*
 * Counts time in 10 ms steps worked out from an origin and the number of steps already reported,
 * so late calls cause no drift. The queue hands frames between threads and, on the first frame
 * after Start, moves its partner's origin to that moment.
 */
#include "common/ticking.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

CTicking::CTicking(int use_counter) : use_counter_(use_counter ? 1 : 0) {
  if (use_counter_) tick_origin_ = GetTickMs();
}

int64_t CTicking::GetTickMs() const {
  if (use_counter_) return static_cast<int64_t>(platform::MonotonicMs());
  return manual_ms_.load(std::memory_order_acquire);
}

int CTicking::IsTick() {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = GetTickMs();
  if (now < tick_origin_) {
    tick_origin_ = now;
    tick_count_ = 0;
    return 0;
  }
  // With origin 1000, tick_count_ 0 and now 1035, steps is 3: three calls return 1, each raising
  // tick_count_, and further calls return 0 until 1040.
  const int64_t steps = (now - tick_origin_) / kStepMs;
  if (tick_count_ < steps) {
    ++tick_count_;
    return 1;
  }
  return 0;
}

int CTicking::ResetTick() {
  std::lock_guard<std::mutex> guard(lock_);
  tick_origin_ = GetTickMs();
  tick_count_ = 0;
  return 1;
}

int64_t CTicking::DueSteps() {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = GetTickMs();
  if (now < tick_origin_) return 0;
  return std::max<int64_t>(0, (now - tick_origin_) / kStepMs - tick_count_);
}

int64_t CTicking::SkipDueSteps(int64_t keep) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = GetTickMs();
  if (now < tick_origin_) return 0;
  // At 57 ms past the origin with one step reported and keep 2, 5 - 1 - 2 gives 2 skipped and
  // leaves two for IsTick. The origin stays, so the next boundary is still at 60.
  const int64_t skipped = std::max<int64_t>(0, (now - tick_origin_) / kStepMs - tick_count_ - keep);
  tick_count_ += skipped;
  return skipped;
}

int CTickTimer::Reset() {
  lastReset = GetTickMs();
  return 0;
}

int CTickTimer::IsTimeout() const {
  if (delay <= 0) return 0;
  return GetTickMs() >= lastReset + delay ? 1 : 0;
}

int CTQueue::Start(CTicking* partner) {
  std::lock_guard<std::mutex> guard(lock_);
  partner_ = partner;
  armed_ = 1;
  used_ = read_index_ = write_index_ = 0;
  return 1;
}

int CTQueue::Push(uint32_t length, const void* data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (used_ >= kSlotCount) return 0;
  Slot& slot = slots_[write_index_];
  slot.len = data ? std::min(length, kSlotSize) : 0;
  if (slot.len) std::memcpy(slot.data, data, slot.len);
  // armed_ drops with the first reset, so a queue that runs empty and fills again does not restart
  // the partner's steps.
  if (used_ == 0 && partner_ != nullptr && armed_) {
    partner_->ResetTick();
    armed_ = 0;
  }
  write_index_ = (write_index_ + 1) % kSlotCount;
  ++used_;
  return 1;
}

bool CTQueue::Empty() {
  std::lock_guard<std::mutex> guard(lock_);
  return used_ == 0;
}

uint32_t CTQueue::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return used_;
}

int CTQueue::Pop(void* buf, uint32_t size, uint32_t* copied) {
  std::lock_guard<std::mutex> guard(lock_);
  if (used_ == 0) return 0;
  const Slot& slot = slots_[read_index_];
  // Bytes beyond size are lost, because the slot is released whatever was copied.
  const uint32_t n = buf ? std::min(size, slot.len) : 0;
  if (n) std::memcpy(buf, slot.data, n);
  if (copied) *copied = n;
  read_index_ = (read_index_ + 1) % kSlotCount;
  --used_;
  return 1;
}
