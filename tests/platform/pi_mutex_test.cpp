// The server's lock: a real-time thread waiting for it lifts a
// normal-priority holder to its own priority (where this process may use
// SCHED_FIFO), and it keeps data safe under std::lock_guard and
// std::unique_lock as std::mutex does (ThreadSanitizer sees it as a mutex).
#include "platform/pi_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_support.h"

namespace {

using test_support::WaitUntil;

// The priority the kernel schedules a thread at now, as /proc shows it
// (field 18 of its stat: 0 to 39 for normal threads by nice level, -2 to
// -100 for real-time ones, -1 - the SCHED_FIFO priority); any lift it
// inherits from a waiter included. 1000 when the thread is gone.
long KernelPriority(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 1000;
  // The name in parentheses may hold spaces; the fields follow its end.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 1000;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int i = 3; i <= 18 && fields >> field; ++i) {
    if (i == 18) return std::stol(field);
  }
  return 1000;
}

TEST(PiMutex, KeepsCountsWholeUnderLockGuardAndUniqueLock) {
  platform::PiMutex mu;
  long count = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (t % 2 == 0) {
            std::lock_guard<platform::PiMutex> g(mu);
            ++count;
          } else {
            std::unique_lock<platform::PiMutex> g(mu);
            ++count;
          }
        }
      });
    }
  }
  EXPECT_EQ(count, long{kThreads} * kRounds);
}

TEST(PiMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  platform::PiMutex mu;
  std::unique_lock<platform::PiMutex> held(mu);
  bool taken = true;
  std::thread([&] { taken = mu.try_lock(); }).join();
  EXPECT_FALSE(taken);
  held.unlock();
  std::thread([&] {
    taken = mu.try_lock();
    if (taken) mu.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

TEST(PiMutex, NormalHolderIsLiftedToItsRealTimeWaitersPriority) {
  if (!test_support::MayUseFifo()) GTEST_SKIP() << "SCHED_FIFO not allowed here";
  platform::PiMutex mu;
  if (!mu.inherits()) GTEST_SKIP() << "the system refuses priority inheritance";
  constexpr int kWaiterPriority = 10;
  constexpr long kLifted = -1 - kWaiterPriority;

  std::atomic<pid_t> holder_tid{0};
  std::atomic<bool> release{false};
  std::atomic<bool> waiter_in{false};
  std::atomic<bool> waiter_fifo{false};
  std::atomic<long> after_release{1000};
  std::atomic<bool> let_holder_end{false};
  std::jthread holder;
  std::jthread waiter;
  // Every thread is let go and joined on every way out of the test.
  test_support::AtScopeExit stop([&] {
    release = true;
    let_holder_end = true;
    if (holder.joinable()) holder.join();
    if (waiter.joinable()) waiter.join();
  });

  holder = std::jthread([&] {
    std::unique_lock<platform::PiMutex> g(mu);
    holder_tid = gettid();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g.unlock();
    after_release = KernelPriority(gettid());
    while (!let_holder_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitUntil([&] { return holder_tid.load() != 0; }));
  const pid_t tid = holder_tid.load();
  const long normal = KernelPriority(tid);
  ASSERT_GE(normal, 0) << "the holder runs at normal priority";

  waiter = std::jthread([&] {
    sched_param p{};
    p.sched_priority = kWaiterPriority;
    waiter_fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    std::lock_guard<platform::PiMutex> g(mu);
    waiter_in = true;
  });
  // The waiter blocks on the held lock; the holder takes on its priority
  // for as long as it holds it.
  EXPECT_TRUE(WaitUntil([&] { return KernelPriority(tid) == kLifted || waiter_in; }))
      << "the holder stayed at " << KernelPriority(tid);
  EXPECT_TRUE(waiter_fifo.load());
  EXPECT_FALSE(waiter_in.load()) << "the waiter got a lock still held";
  EXPECT_EQ(KernelPriority(tid), kLifted);

  // Let go, the holder is back at its own priority and the waiter has it.
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return waiter_in.load() && after_release.load() != 1000; }));
  EXPECT_EQ(after_release.load(), normal);
}

}  // namespace
