/*
 * Checks the timer container on a clock that moves only when a test moves it, so due times can be
 * asserted to the millisecond. A test arms timers through Arm, steps the clock, calls
 * timer_process and compares what Record stored in calls_; PendingExpiries reads the container's
 * list directly where the order or a re-armed expiry matters. Removal is reported through the same
 * callback as expiry, so calls_ also shows how each timer ended.
 */
#include "common/timer_container.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/clock.h"

namespace {

struct Call {
  int id;
  int event;
  int periodic;
  bool operator==(const Call&) const = default;
};

// Runs timers on a clock the test steps by hand and records every callback.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock goes in before the container is set up, so no timer is ever measured
    // against real time. It starts at 1000 ms, which is why a 10 ms timer is due at 1010.
    prev_clock_ = platform::SetClock(&clock_);
    ASSERT_EQ(timer_container_init(&c_), 0);
  }
  void TearDown() override {
    // Timers still pending call Record from here, so this must run while the fixture and its clock
    // are alive and installed. The result is ignored because some tests have already destroyed the
    // container and get -1.
    timer_container_destroy(&c_);
    platform::SetClock(prev_clock_);
  }

  static int Record(void* user, int id, int event, int periodic) {
    auto* self = static_cast<TimerTest*>(user);
    self->calls_.push_back({id, event, periodic});
    // The call is stored before the hook runs, so callbacks caused by the hook, such as a removal,
    // land after it in calls_.
    if (self->on_call_) self->on_call_(id, event);
    return 0;
  }

  int Arm(int periodic, uint32_t ms) { return timer_arm(&c_, periodic, this, ms, &Record); }

  // Ids that fired, in order.
  std::vector<int> Expired() const {
    std::vector<int> ids;
    for (const Call& c : calls_) {
      if (c.event == TIMER_EVENT_EXPIRED) ids.push_back(c.id);
    }
    return ids;
  }

  // Expiries of the pending list, head first.
  std::vector<uint64_t> PendingExpiries() const {
    std::vector<uint64_t> out;
    // The list is circular and its head is a bare link inside the container, not an entry: the
    // walk ends on coming back to it. Each link sits inside a timer_entry, so subtracting the
    // offset of node gives the entry.
    for (const list_link* l = c_.timer_list.next; l != &c_.timer_list; l = l->next) {
      const auto* e = reinterpret_cast<const timer_entry*>(reinterpret_cast<const char*>(l) -
                                                           offsetof(timer_entry, node));
      out.push_back(e->expire_at);
    }
    return out;
  }

  platform::ManualClock clock_{1000};
  platform::Clock* prev_clock_ = nullptr;
  timer_container c_{};
  std::vector<Call> calls_;
  std::function<void(int id, int event)> on_call_;
};

TEST_F(TimerTest, KeepsExpiryOrderAndFiresInIt) {
  // The 15 ms timer is added last but must be placed second, at 1015.
  int t10 = Arm(0, 10), t20 = Arm(0, 20), t30 = Arm(0, 30), t15 = Arm(0, 15);
  EXPECT_EQ(PendingExpiries(), (std::vector<uint64_t>{1010, 1015, 1020, 1030}));
  clock_.Advance(100);
  ASSERT_EQ(timer_process(&c_), 0);
  EXPECT_EQ(Expired(), (std::vector<int>{t10, t15, t20, t30}));
  EXPECT_EQ(c_.timer_list.next, &c_.timer_list);
}

TEST_F(TimerTest, EqualExpiriesFireInTheOrderOfAdding) {
  int a = Arm(0, 50), b = Arm(0, 20), c = Arm(0, 50), d = Arm(0, 50);
  clock_.Advance(50);
  timer_process(&c_);
  EXPECT_EQ(Expired(), (std::vector<int>{b, a, c, d}));
}

TEST_F(TimerTest, FiresOnlyWhenDue) {
  int id = Arm(0, 10);
  clock_.Advance(9);
  timer_process(&c_);
  EXPECT_TRUE(calls_.empty());
  clock_.Advance(1);
  timer_process(&c_);
  EXPECT_EQ(Expired(), std::vector<int>{id});
}

// The owner sleeps for this wait, so it must end exactly when timer_process
// first has a timer to fire.
TEST_F(TimerTest, WaitEndsExactlyWhenTheFirstTimerIsDue) {
  constexpr int kLongest = 100000;
  EXPECT_EQ(timer_wait_ms(&c_, kLongest), kLongest) << "no timer";
  EXPECT_EQ(timer_wait_ms(&c_, -1), -1) << "no timer and no limit";
  const int periodic = Arm(1, 40);
  const int once = Arm(0, 25);
  std::vector<int> fired;
  // The timers are due at 1040 and 1025, so the four waits are 25, 15, 40 and 40 ms, with firings
  // at 1025, 1040, 1080 and 1120. Each pass stops 1 ms short first, to show that the wait is not
  // too long or too short.
  for (int pass = 0; pass < 4; ++pass) {
    const int w = timer_wait_ms(&c_, kLongest);
    ASSERT_GT(w, 0);
    clock_.Advance(w - 1);
    timer_process(&c_);
    ASSERT_TRUE(Expired().size() == fired.size()) << "fired before the wait ended";
    clock_.Advance(1);
    timer_process(&c_);
    ASSERT_EQ(Expired().size(), fired.size() + 1) << "nothing due when the wait ended";
    fired = Expired();
  }
  EXPECT_EQ(fired, (std::vector<int>{once, periodic, periodic, periodic}));
  // The periodic timer is next due at 1160, 40 ms away, so the limit of 10 wins.
  EXPECT_EQ(timer_wait_ms(&c_, 10), 10) << "cut to the longest wait";
  clock_.Advance(500);
  EXPECT_EQ(timer_wait_ms(&c_, 10), 0) << "overdue";
  timer_container_destroy(&c_);
  EXPECT_EQ(timer_wait_ms(&c_, 10), 10) << "not ready";
  EXPECT_EQ(timer_wait_ms(nullptr, 10), 10);
  ASSERT_EQ(timer_container_init(&c_), 0);
}

TEST_F(TimerTest, OneShotSeesExpiredThenRemoved) {
  int id = Arm(0, 5);
  clock_.Advance(5);
  timer_process(&c_);
  EXPECT_EQ(calls_, (std::vector<Call>{{id, TIMER_EVENT_EXPIRED, 0}, {id, TIMER_EVENT_REMOVED, 0}}));
  clock_.Advance(1000);
  timer_process(&c_);
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(TimerTest, PeriodicSeesOnlyExpiredUntilDeleted) {
  int id = Arm(1, 10);
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(10);
    timer_process(&c_);
  }
  EXPECT_EQ(calls_, std::vector<Call>(3, Call{id, TIMER_EVENT_EXPIRED, 1}));
  EXPECT_EQ(timer_del(&c_, id), 0);
  EXPECT_EQ(calls_.back(), (Call{id, TIMER_EVENT_REMOVED, 1}));
  clock_.Advance(100);
  timer_process(&c_);
  // Three expiries and one removal; the deleted timer adds nothing more.
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(TimerTest, LatePeriodicFiresOnceAndCountsFromTheLateRun) {
  int id = Arm(1, 100);
  clock_.Advance(350);
  timer_process(&c_);
  EXPECT_EQ(Expired(), std::vector<int>{id});
  // By 1350 the expiries at 1100, 1200 and 1300 have passed, yet there is one call. The next is
  // 1350 + 100 = 1450, not 1400: missed periods are dropped, not caught up.
  EXPECT_EQ(PendingExpiries(), std::vector<uint64_t>{1450});
  clock_.Set(1449);
  timer_process(&c_);
  EXPECT_EQ(Expired().size(), 1u);
  clock_.Set(1450);
  timer_process(&c_);
  EXPECT_EQ(Expired().size(), 2u);
}

TEST_F(TimerTest, PeriodicFiresAtMostOncePerPassEvenWhenItsCallbackIsSlow) {
  Arm(1, 10);
  on_call_ = [this](int, int) { clock_.Advance(50); };  // a callback that takes 50 ms
  // The callback moves the clock from 1010 to 1060, several periods on. A pass that kept running
  // the timer for as long as it was due might never end.
  clock_.Advance(10);
  timer_process(&c_);
  EXPECT_EQ(Expired().size(), 1u);
}

TEST_F(TimerTest, PeriodicOfZeroMillisecondsIsRefused) {
  EXPECT_EQ(Arm(1, 0), -1);
  EXPECT_GT(Arm(0, 0), 0);  // a one-shot of 0 ms is simply due at once
}

TEST_F(TimerTest, IdsCountUpFromOne) {
  EXPECT_EQ(Arm(0, 10), 1);
  EXPECT_EQ(Arm(1, 10), 2);
  EXPECT_EQ(c_.last_id, 2);
}

TEST_F(TimerTest, DeleteResults) {
  int id = Arm(0, 10);
  // An unknown positive id counts as success, so deleting a timer that has already fired is no
  // error; only ids below 1 are refused.
  EXPECT_EQ(timer_del(&c_, id + 100), 0);
  EXPECT_EQ(timer_del(&c_, 0), -1);
  EXPECT_EQ(timer_del(&c_, -1), -1);
  EXPECT_EQ(timer_del(nullptr, id), -1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(timer_del(&c_, id), 0);
  EXPECT_EQ(calls_, (std::vector<Call>{{id, TIMER_EVENT_REMOVED, 0}}));
}

TEST_F(TimerTest, CallbacksMayAddAndDeleteTimersOfTheirOwnContainer) {
  int victim = Arm(0, 20);
  int first = Arm(0, 10);
  int added = 0;
  on_call_ = [&](int id, int event) {
    // Both deletions below call this hook again with TIMER_EVENT_REMOVED; the check on the event
    // keeps it from repeating its work.
    if (id == first && event == TIMER_EVENT_EXPIRED) {
      EXPECT_EQ(timer_del(&c_, victim), 0);
      added = Arm(0, 0);  // due at once: runs in this same pass
      EXPECT_EQ(timer_del(&c_, first), 0);  // its own entry, while it runs
    }
  };
  clock_.Advance(30);
  timer_process(&c_);
  EXPECT_EQ(Expired(), (std::vector<int>{first, added}));
  int removed_first = 0;
  for (const Call& c : calls_) removed_first += c.id == first && c.event == TIMER_EVENT_REMOVED;
  EXPECT_EQ(removed_first, 1);  // deleted by itself, not a second time by the pass
  // An empty list also matters for TearDown: the hook refers to locals of this test, so no timer
  // may be left to call it later.
  EXPECT_EQ(c_.timer_list.next, &c_.timer_list);
}

TEST_F(TimerTest, DestroyRemovesEachPendingTimerOnce) {
  int a = Arm(0, 10), b = Arm(1, 20);
  ASSERT_EQ(timer_container_destroy(&c_), 0);
  EXPECT_EQ(calls_, (std::vector<Call>{{a, TIMER_EVENT_REMOVED, 0}, {b, TIMER_EVENT_REMOVED, 1}}));
  EXPECT_EQ(c_.is_ready, 0);
  EXPECT_EQ(timer_container_destroy(&c_), -1);
  EXPECT_EQ(timer_process(&c_), -1);
  EXPECT_EQ(Arm(0, 10), -1);
  EXPECT_EQ(timer_del(&c_, a), -1);
}

TEST_F(TimerTest, InitTwiceIsRefusedAndReinitAfterDestroyKeepsCountingIds) {
  EXPECT_EQ(timer_container_init(&c_), -1);
  EXPECT_EQ(timer_container_init(nullptr), -1);
  EXPECT_EQ(Arm(0, 10), 1);
  timer_container_destroy(&c_);
  ASSERT_EQ(timer_container_init(&c_), 0);
  // The id goes on from last_id rather than back to 1, so an id kept from before the destroy
  // cannot match a new timer.
  EXPECT_EQ(Arm(0, 10), 2);
}

TEST_F(TimerTest, ExpiriesBeyondThirtyTwoBitsKeepTheirOrder) {
  clock_.Set(0xFFFFFFF0ull);  // 2^32 ms lies 16 ms ahead
  // The early timer expires at 0xFFFFFFF8, the late one at 0x100000018. Cut to 32 bits the late
  // one would become 0x18 and fire first.
  int late = Arm(0, 40), early = Arm(0, 8);
  clock_.Advance(100);
  timer_process(&c_);
  EXPECT_EQ(Expired(), (std::vector<int>{early, late}));
}

TEST(TimerContainer, NullAndNotReadyContainersAreRefused) {
  timer_container c{};
  EXPECT_EQ(timer_process(nullptr), -1);
  EXPECT_EQ(timer_process(&c), -1);
  EXPECT_EQ(timer_container_destroy(nullptr), -1);
  EXPECT_EQ(timer_container_destroy(&c), -1);
  EXPECT_EQ(timer_arm(&c, 0, nullptr, 10, nullptr), -1);
  EXPECT_EQ(timer_arm(nullptr, 0, nullptr, 10, nullptr), -1);
}

}  // namespace
