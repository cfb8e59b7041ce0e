// The timerfd timer whose wakes at one stride its caller takes over: the
// caller's wakes fall on the timer's own grid, the timer's thread sleeps
// through them, and across hand-overs to and from the timer's thread no
// period is lost or counted twice. A caller on another thread may call it
// while it stops.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/periodic_timer.h"
#include "tests/common/test_support.h"

namespace {

using test_support::WaitUntil;

constexpr int64_t kPeriodNs = 2000000;
constexpr uint64_t kStride = 5;

int64_t Ns(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Ns(ts);
}

void SleepUntil(int64_t ns) {
  const timespec at{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

TEST(HandedOverTimer, TheCallersWakesKeepTheGridAndEveryPeriodOnce) {
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<uint64_t> periods{0};
  std::atomic<int> thread_calls{0};  // on the timer's own thread
  const int64_t before_start = NowNs();
  auto timer = platform::MakeTimerfdTimer({}, false);
  ASSERT_EQ(timer->Start(2, [&](uint64_t n) {
              periods += n;
              if (std::this_thread::get_id() != test_thread) ++thread_calls;
            }),
            0);
  const int64_t after_start = NowNs();
  timespec at{};
  EXPECT_FALSE(timer->NextWake(0, &at));
  EXPECT_FALSE(timer->HandOverStride(0));
  ASSERT_TRUE(timer->HandOverStride(kStride));

  // Each of the caller's wakes: when it was due, and the periods counted
  // once the caller had called there.
  struct Wake {
    int64_t due_ns;
    uint64_t periods;
  };
  std::vector<Wake> wakes;
  // At the handed stride the caller wakes where NextWake says; the timer's
  // thread makes at most the one call that may have been on its way when
  // the stride changed.
  auto handed = [&](int count) {
    timer->SetStride(kStride);
    const int calls_before = thread_calls.load();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(timer->NextWake(kStride, &at));
      SleepUntil(Ns(at));
      timer->CatchUp();
      wakes.push_back({Ns(at), periods.load()});
    }
    EXPECT_LE(thread_calls.load() - calls_before, 1) << "the timer's thread woke at the caller's stride";
  };

  ASSERT_NO_FATAL_FAILURE(handed(20));
  // Catching up, every period: the timer's thread wakes again.
  timer->SetStride(1);
  const int at_one = thread_calls.load();
  ASSERT_TRUE(WaitUntil([&] { return thread_calls.load() >= at_one + 10; }));
  ASSERT_NO_FATAL_FAILURE(handed(20));
  // Asleep for a spell of at least 15 periods nobody is called for; the
  // caller's first wake after it counts them all.
  timer->SetStride(0);
  ASSERT_TRUE(timer->NextWake(kStride, &at));
  SleepUntil(Ns(at) + 3 * static_cast<int64_t>(kStride) * kPeriodNs);
  ASSERT_NO_FATAL_FAILURE(handed(20));

  const int64_t before = NowNs();
  timer->CatchUp();
  const int64_t after = NowNs();
  const uint64_t total = periods.load();
  // The next period after the last one called back, on the grid that began
  // at Start: the periods counted are exactly the grid's so far.
  ASSERT_TRUE(timer->NextWake(1, &at));
  const int64_t origin = Ns(at) - static_cast<int64_t>(total + 1) * kPeriodNs;
  EXPECT_GE(origin, before_start);
  EXPECT_LE(origin, after_start);
  EXPECT_GE(total, static_cast<uint64_t>((before - origin) / kPeriodNs));
  EXPECT_LE(total, static_cast<uint64_t>((after - origin) / kPeriodNs));
  int64_t last_due = 0;
  for (const Wake& w : wakes) {
    // On the timer's boundaries of the stride, and that boundary's period
    // was called back at the wake.
    EXPECT_EQ((w.due_ns - origin) % (static_cast<int64_t>(kStride) * kPeriodNs), 0) << w.due_ns - origin;
    EXPECT_GE(w.periods, static_cast<uint64_t>((w.due_ns - origin) / kPeriodNs)) << w.due_ns - origin;
    EXPECT_GT(w.due_ns, last_due);
    last_due = w.due_ns;
  }
  timer->Stop();
}

// The caller of the handed wakes runs on its own thread and may call while
// the timer stops: once Stop has returned nothing is called back, and
// NextWake says there is no next wake.
TEST(HandedOverTimer, ACallerOnAnotherThreadIsCalledBackNoMoreOnceStopped) {
  std::atomic<bool> stopped{false};
  std::atomic<int> calls{0};
  std::atomic<int> calls_after_stop{0};
  std::atomic<bool> saw_no_next{false};
  auto timer = platform::MakeTimerfdTimer({}, false);
  ASSERT_EQ(timer->Start(2, [&](uint64_t) {
              ++calls;
              if (stopped.load()) ++calls_after_stop;
            }),
            0);
  ASSERT_TRUE(timer->HandOverStride(1));
  {
    std::jthread caller([&](std::stop_token stop) {
      timespec at{};
      while (!stop.stop_requested()) {
        if (!timer->NextWake(1, &at)) {
          saw_no_next = true;
          return;
        }
        SleepUntil(Ns(at));
        timer->CatchUp();
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 20; }));
    timer->Stop();
    stopped = true;
    EXPECT_TRUE(WaitUntil([&] { return saw_no_next.load(); }));
  }
  EXPECT_EQ(calls_after_stop.load(), 0);
}

}  // namespace
