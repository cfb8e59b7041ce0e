#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/timer_container.h"
#include "platform/clock.h"
#include "tests/common/test_support.h"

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
  test_support::AtScopeExit restore([&] { platform::SetClock(prev); });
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

// The owner destroys and sets up its container again while other threads
// add and delete: a thread that found the container ready and then waited
// for its lock gets that lock (it lives with the object) and a refusal, never
// a freed mutex. Every timer that was added ends exactly once.
TEST(TimerContainerThreads, AddersRaceTheOwnersDestroy) {
  timer_container c{};
  ASSERT_EQ(timer_container_init(&c), 0);
  Counts counts;
  std::atomic<int> added{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> adders;
  for (int t = 0; t < 3; ++t) {
    adders.emplace_back([&] {
      while (running.load()) {
        const int id = timer_arm(&c, 0, &counts, 60000, &Count);
        if (id > 0) {
          added.fetch_add(1);
          timer_del(&c, id);
        }
      }
    });
  }
  // Until the adders have got through often enough (bounded).
  for (int round = 0; round < 1000000 && added.load() < 20000; ++round) {
    timer_container_destroy(&c);
    timer_container_init(&c);
  }
  running = false;
  for (auto& a : adders) a.join();
  timer_container_destroy(&c);
  EXPECT_EQ(counts.removed.load(), added.load());
  EXPECT_EQ(counts.expired.load(), 0);
}

}  // namespace
