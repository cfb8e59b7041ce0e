#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace {

using platform::Event;
using platform::ResetMode;

TEST(EventThreads, SetFromAnotherThreadWakesAnEndlessWait) {
  auto e = Event::Create(ResetMode::kAuto);
  ASSERT_TRUE(e);
  std::thread setter([&] { e->Set(); });
  EXPECT_EQ(e->Wait(platform::kWaitForever), 0);
  setter.join();
}

// One set of an auto-reset event lets exactly one of several waiters through;
// a manual-reset event lets them all through.
TEST(EventThreads, AutoResetWakesOneWaiterManualWakesAll) {
  for (ResetMode mode : {ResetMode::kAuto, ResetMode::kManual}) {
    auto e = Event::Create(mode);
    auto stop = Event::Create(ResetMode::kManual);
    ASSERT_TRUE(e && stop);
    std::atomic<int> woken{0}, ready{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        ready.fetch_add(1);
        if (platform::WaitForAny({e.get(), stop.get()}, 10000) == 0) woken.fetch_add(1);
      });
    }
    while (ready.load() < 4) std::this_thread::yield();
    e->Set();
    if (mode == ResetMode::kAuto) {
      while (woken.load() < 1) std::this_thread::yield();
      stop->Set();  // releases the others, which must not have taken e
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken.load(), mode == ResetMode::kAuto ? 1 : 4);
  }
}

}  // namespace
