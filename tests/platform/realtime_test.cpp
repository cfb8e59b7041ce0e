// Thread names and real-time scheduling with the right to set it (root or
// CAP_SYS_NICE, as on CI); RTKit and the way without any right are in
// realtime_rtkit_test.py. Also the timerfd clock told to sleep and wake.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/periodic_timer.h"
#include "platform/realtime.h"
#include "tests/common/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ThreadName(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct Seen {
  platform::RealtimeOutcome outcome;
  int policy;
  int priority;
  std::string name;
};

// Runs EnterAudioPath on a new thread and reads what it got from inside.
Seen EnterOnThread(const char* name, const platform::RealtimeLog& log) {
  Seen s{};
  std::thread([&] {
    s.outcome = platform::EnterAudioPath(name, log);
    s.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param p{};
    sched_getparam(0, &p);
    s.priority = p.sched_priority;
    s.name = ThreadName(platform::CurrentThreadId());
  }).join();
  return s;
}

TEST(Realtime, WithTheRightTheAudioPathRunsFifoBelowTheSoundServerWithOneLogLine) {
  if (!test_support::MayUseFifo()) GTEST_SKIP() << "this process may not set SCHED_FIFO";
  std::mutex mu;
  std::vector<std::string> lines;
  const platform::RealtimeLog log = [&](int level, const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::to_string(level) + " " + text);
  };
  size_t after_first = 0;
  for (const char* name : {"pleq-rt-one", "pleq-rt-two"}) {
    const Seen s = EnterOnThread(name, log);
    EXPECT_EQ(s.outcome, platform::RealtimeOutcome::kFifoDirect) << name;
    EXPECT_EQ(s.policy, SCHED_FIFO) << name;
    EXPECT_EQ(s.priority, platform::kAudioRealtimePriority) << name;
    EXPECT_EQ(s.name, name);
    if (after_first == 0) after_first = lines.size() + 1;
  }
  // The outcome is logged once per process (earlier repetitions of this
  // test may have said it); the second thread adds no line.
  ASSERT_EQ(lines.size() + 1, after_first);
  if (!lines.empty()) EXPECT_EQ(lines[0], "6 realtime: pleq-rt-one runs SCHED_FIFO priority 12");
  // A runaway is bounded: RTKit's ceiling for the hard limit, a soft limit
  // below it.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
  EXPECT_LE(limit.rlim_max, static_cast<rlim_t>(platform::kRealtimeHardLimitUs));
  EXPECT_LE(limit.rlim_cur, static_cast<rlim_t>(platform::kRealtimeSoftLimitUs));
  // The calling thread is left as it was.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(Realtime, RunawayThreadsArePutBackToNormalSchedulingAndTheProcessLivesOn) {
  if (!test_support::MayUseFifo()) GTEST_SKIP() << "this process may not set SCHED_FIFO";
  // Two in turn: the second must meet the soft limit again, not the hard
  // one that would end the process.
  for (int runaway = 0; runaway < 2; ++runaway) {
    std::atomic<int> policy_after{-1};
    std::thread([&] {
      if (platform::EnterAudioPath("pleq-runaway", nullptr) != platform::RealtimeOutcome::kFifoDirect) return;
      // Never sleeps: past the soft limit of CPU time it gets SIGXCPU and
      // is demoted. Bounded in case it never is.
      const auto end = Clock::now() + std::chrono::seconds(30);
      int policy = SCHED_FIFO;
      while (policy == SCHED_FIFO && Clock::now() < end) policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
      policy_after = policy;
    }).join();
    EXPECT_EQ(policy_after.load(), SCHED_OTHER) << runaway;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
    EXPECT_LE(limit.rlim_cur, static_cast<rlim_t>(platform::kRealtimeSoftLimitUs)) << runaway;
  }
}

// A demoted thread says so once, and gets real-time back when it may ask
// again (its next call), not before.
TEST(Realtime, ADemotedThreadSaysSoOnceAndAsksAgainWhenAllowed) {
  if (!test_support::MayUseFifo()) GTEST_SKIP() << "this process may not set SCHED_FIFO";
  std::vector<std::string> lines;
  const platform::RealtimeLog log = [&](int level, const std::string& text) {
    lines.push_back(std::to_string(level) + " " + text);
  };
  std::vector<int> policies;
  std::vector<bool> renewed;
  std::thread([&] {
    if (platform::EnterAudioPath("pleq-demoted", nullptr) != platform::RealtimeOutcome::kFifoDirect) return;
    // Nothing to say while it runs real-time.
    renewed.push_back(platform::RenewAudioPath(log, true));
    const auto end = Clock::now() + std::chrono::seconds(30);
    while ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO && Clock::now() < end) {
    }
    auto policy = [] { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; };
    for (bool ask : {false, false, true, true}) {
      renewed.push_back(platform::RenewAudioPath(log, ask));
      policies.push_back(policy());
    }
  }).join();
  ASSERT_EQ(policies.size(), 4u) << "the thread did not get SCHED_FIFO";
  EXPECT_EQ(renewed, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(policies, (std::vector<int>{SCHED_OTHER, SCHED_OTHER, SCHED_FIFO, SCHED_FIFO}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "4 realtime: pleq-demoted was put back to normal scheduling: it ran 150 ms without a pause",
                       "6 realtime: pleq-demoted runs SCHED_FIFO priority 12 again"}));
}

TEST(Realtime, ThreadNamesAreCutToWhatTheKernelKeeps) {
  std::string name;
  std::thread([&] {
    platform::SetThreadName("pleq-a-very-long-name");
    name = ThreadName(platform::CurrentThreadId());
  }).join();
  EXPECT_EQ(name, "pleq-a-very-lon");
}

// --- The timerfd clock told to sleep ---

TEST(TimerfdTimer, ASleepingTimerCallsNobodyAndCountsTheSpellWhenCaughtUp) {
  auto timer = platform::MakeTimerfdTimer();
  std::atomic<uint64_t> periods{0};
  std::atomic<int> calls{0};
  const auto before_start = Clock::now();
  ASSERT_EQ(timer->Start(2, [&](uint64_t n) {
              periods += n;
              ++calls;
            }),
            0);
  const auto after_start = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (periods.load() < 5 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(periods.load(), 5u);
  timer->SetStride(0);
  // One call may have been on its way when the stride changed.
  const int at_sleep = calls.load() + 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(calls.load(), at_sleep);
  const auto before = Clock::now();
  timer->CatchUp();
  const auto after = Clock::now();
  auto periods_in = [](Clock::duration d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 2000);
  };
  // Every period since the start, the spell included, and none twice.
  EXPECT_GE(periods.load(), periods_in(before - after_start));
  EXPECT_LE(periods.load(), periods_in(after - before_start));
  // Awake again it calls on.
  timer->SetStride(1);
  const uint64_t woken_at = periods.load();
  while (periods.load() < woken_at + 5 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(periods.load(), woken_at + 5);
  timer->Stop();
}

}  // namespace
