#include "platform/event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdint>

namespace {

using platform::Event;
using platform::ResetMode;
using platform::WaitForAny;

std::unique_ptr<Event> Make(ResetMode mode, bool signalled = false) {
  auto e = Event::Create(mode, signalled);
  EXPECT_TRUE(e);
  return e;
}

TEST(Event, AutoResetLetsOneWaitThrough) {
  auto e = Make(ResetMode::kAuto);
  EXPECT_EQ(e->Wait(0), platform::kWaitTimeout);
  e->Set();
  e->Set();  // setting a signalled event adds nothing
  EXPECT_EQ(e->Wait(0), 0);
  EXPECT_EQ(e->Wait(0), platform::kWaitTimeout);
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
  auto e = Make(ResetMode::kManual);
  e->Set();
  EXPECT_EQ(e->Wait(0), 0);
  EXPECT_EQ(e->Wait(0), 0);
  EXPECT_TRUE(e->TryWait());
  EXPECT_TRUE(e->Reset());
  EXPECT_EQ(e->Wait(0), platform::kWaitTimeout);
  EXPECT_TRUE(e->Reset());  // resetting an unsignalled event is fine
}

TEST(Event, CreatedSignalled) {
  EXPECT_EQ(Make(ResetMode::kAuto, true)->Wait(0), 0);
  EXPECT_EQ(Make(ResetMode::kManual, true)->Wait(0), 0);
}

TEST(Event, WaitForAnyPicksTheFirstSignalledInListOrder) {
  auto a = Make(ResetMode::kAuto), b = Make(ResetMode::kAuto), m = Make(ResetMode::kManual);
  b->Set();
  m->Set();
  EXPECT_EQ(WaitForAny({a.get(), b.get(), m.get()}, 0), 1);
  // b was taken; m, manual, was left as it was and now comes first.
  EXPECT_EQ(WaitForAny({a.get(), b.get(), m.get()}, 0), 2);
  EXPECT_EQ(WaitForAny({a.get(), b.get(), m.get()}, 0), 2);
  a->Set();
  EXPECT_EQ(WaitForAny({a.get(), b.get(), m.get()}, 0), 0);
  m->Reset();
  EXPECT_EQ(WaitForAny({a.get(), b.get(), m.get()}, 0), platform::kWaitTimeout);
}

TEST(Event, WaitForAnyWithAMissingEventFails) {
  auto a = Make(ResetMode::kAuto, true);
  EXPECT_EQ(WaitForAny({a.get(), nullptr}, 0), platform::kWaitFailed);
  EXPECT_EQ(WaitForAny(nullptr, 0, 0), platform::kWaitFailed);
  EXPECT_TRUE(a->TryWait());  // the failed wait took nothing
}

TEST(Event, TimeoutWaitsAtLeastTheTime) {
  auto e = Make(ResetMode::kAuto);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e->Wait(30), platform::kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// A deadline on the monotonic clock, to the nanosecond: never left before
// it is reached, at once when it has passed, and an event signalled before
// it ends the wait as WaitForAny's would.
TEST(Event, WaitUntilAMonotonicDeadline) {
  auto now_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  auto at = [](int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  };
  auto a = Make(ResetMode::kAuto), b = Make(ResetMode::kAuto);
  Event* const events[2] = {a.get(), b.get()};
  // Not a whole millisecond away: a wait in milliseconds would round it.
  const int64_t deadline = now_ns() + 20300000;
  EXPECT_EQ(platform::WaitForAnyUntil(events, 2, at(deadline)), platform::kWaitTimeout);
  EXPECT_GE(now_ns(), deadline);
  EXPECT_EQ(platform::WaitForAnyUntil(events, 2, at(deadline - 1000000000LL)), platform::kWaitTimeout);
  b->Set();
  EXPECT_EQ(platform::WaitForAnyUntil(events, 2, at(now_ns() + 60000000000LL)), 1);
  EXPECT_FALSE(b->TryWait());  // taken by the wait
  Event* const missing[2] = {a.get(), nullptr};
  EXPECT_EQ(platform::WaitForAnyUntil(missing, 2, at(now_ns())), platform::kWaitFailed);
}

TEST(Event, DescriptorIsReadableWhileSignalled) {
  auto e = Make(ResetMode::kAuto);
  pollfd p{e->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  e->Set();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(e->TryWait());
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
