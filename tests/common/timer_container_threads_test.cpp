#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/timer_container.h"
#include "platform/clock.h"

namespace {

struct Counts {
  std::atomic<int> expired{0};
  std::atomic<int> removed{0};
};

int Count(void* user, int, int event, int) {
  auto* c = static_cast<Counts*>(user);
  (event == TIMER_EVENT_EXPIRED ? c->expired : c->removed).fetch_add(1);
  return 0;
}

// Other threads add and delete timers while the owner runs them: ids stay
// unique and every timer ends exactly once.
TEST(TimerContainerThreads, AddersAndOwnerShareTheContainer) {
  platform::ManualClock clock(0);
  platform::Clock* prev = platform::SetClock(&clock);
  timer_container c{};
  ASSERT_EQ(timer_container_init(&c), 0);
  Counts counts;
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::vector<int>> ids(kThreads);
  std::atomic<bool> adding{true};

  std::thread owner([&] {
    while (adding.load()) {
      clock.Advance(1);
      timer_process(&c);
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int id = timer_arm(&c, 0, &counts, static_cast<uint32_t>(i % 7), &Count);
        ids[t].push_back(id);
        if (i % 10 == 0) timer_del(&c, id);  // may already have fired: either way it ends once
      }
    });
  }
  for (auto& a : adders) a.join();
  adding = false;
  owner.join();
  clock.Advance(100);
  timer_process(&c);
  timer_container_destroy(&c);
  platform::SetClock(prev);

  std::set<int> unique;
  for (const auto& v : ids) {
    for (int id : v) {
      EXPECT_GT(id, 0);
      unique.insert(id);
    }
  }
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(counts.removed.load(), kThreads * kPerThread);
  EXPECT_LE(counts.expired.load(), kThreads * kPerThread);
  EXPECT_GE(counts.expired.load(), kThreads * kPerThread - kThreads * (kPerThread / 10));
}

}  // namespace
