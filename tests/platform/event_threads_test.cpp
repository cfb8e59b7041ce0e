#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "tests/common/test_support.h"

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
    // The stop releases every waiter still waiting, on every way out.
    test_support::AtScopeExit release([&] {
      stop->Set();
      for (auto& w : waiters) {
        if (w.joinable()) w.join();
      }
    });
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        ready.fetch_add(1);
        if (platform::WaitForAny({e.get(), stop.get()}, platform::kWaitForever) == 0) woken.fetch_add(1);
      });
    }
    ASSERT_TRUE(test_support::WaitUntil([&] { return ready.load() == 4; }));
    e->Set();
    if (mode == ResetMode::kAuto) {
      ASSERT_TRUE(test_support::WaitUntil([&] { return woken.load() >= 1; }));
      stop->Set();  // releases the others, which must not have taken e
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken.load(), mode == ResetMode::kAuto ? 1 : 4);
  }
}

}  // namespace
