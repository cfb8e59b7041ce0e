/*
 * Drives the step ticker, the delay timer and the frame queue with clocks that move only when
 * told, so each limit is tested to the millisecond. A ticker counts 10 ms steps from its last
 * reset and hands out one due step per IsTick call. The queue can be tied to a ticker: Start arms
 * it, and the first frame pushed afterwards restarts that ticker's count.
 */
#include "common/ticking.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace {

std::vector<int> Ticks(CTicking& t, int calls) {
  std::vector<int> out;
  for (int i = 0; i < calls; ++i) out.push_back(t.IsTick());
  return out;
}

// At 35 ms the steps at 10, 20 and 30 are due, so three calls return 1 and the fourth 0. The next
// step comes at 40, not 10 ms after the last call.
TEST(CTicking, ReportsEachDueStepOncePerCall) {
  CTicking t(0);
  t.ResetTick();
  t.SetManualMs(35);
  EXPECT_EQ(Ticks(t, 4), (std::vector<int>{1, 1, 1, 0}));
  t.SetManualMs(39);
  EXPECT_EQ(t.IsTick(), 0);
  t.SetManualMs(40);
  EXPECT_EQ(Ticks(t, 2), (std::vector<int>{1, 0}));
}

TEST(CTicking, ResetCountsFromNow) {
  CTicking t(0);
  t.SetManualMs(100);
  t.ResetTick();
  t.SetManualMs(109);
  EXPECT_EQ(t.IsTick(), 0);
  t.SetManualMs(110);
  EXPECT_EQ(t.IsTick(), 1);
}

// The second step due at 520 is dropped when the clock falls to 200; counting starts over there,
// which makes 210 the next step.
TEST(CTicking, AClockGoingBackRestartsTheCount) {
  CTicking t(0);
  t.SetManualMs(500);
  t.ResetTick();
  t.SetManualMs(520);
  EXPECT_EQ(t.IsTick(), 1);  // one of two steps taken
  t.SetManualMs(200);
  EXPECT_EQ(t.IsTick(), 0);
  t.SetManualMs(209);
  EXPECT_EQ(t.IsTick(), 0);
  t.SetManualMs(210);
  EXPECT_EQ(Ticks(t, 2), (std::vector<int>{1, 0}));
}

// Five advances of 2 ms make one step, so 50 advances give 10.
TEST(CTicking, ManualClockAdvancesInTwoMillisecondTicks) {
  CTicking t(0);
  t.ResetTick();
  int steps = 0;
  for (int i = 0; i < 50; ++i) {  // 100 ms of the device's 2 ms timer
    t.AdvanceManualMs(2);
    steps += t.IsTick();
  }
  EXPECT_EQ(t.GetTickMs(), 100);
  EXPECT_EQ(steps, 10);
}

// The clock is process-wide, so the previous one is put back before the fixture's own clock is
// destroyed.
class ClockedTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = platform::SetClock(&clock_); }
  void TearDown() override { platform::SetClock(prev_); }
  platform::ManualClock clock_{7000};
  platform::Clock* prev_ = nullptr;
};

// In this mode the ticker needs no ResetTick: it starts at the clock's 7000, and its first step is
// due at 7010.
TEST_F(ClockedTest, CounterTickerFollowsTheMonotonicClockFromConstruction) {
  CTicking t(1);
  EXPECT_EQ(t.GetTickMs(), 7000);
  clock_.Advance(9);
  EXPECT_EQ(t.IsTick(), 0);
  clock_.Advance(1);
  EXPECT_EQ(t.IsTick(), 1);
}

TEST_F(ClockedTest, TickTimerTimesOutOnlyWithADelay) {
  CTickTimer timer;
  EXPECT_EQ(timer.Reset(), 0);
  clock_.Advance(1000000);
  EXPECT_EQ(timer.IsTimeout(), 0);  // delay 0
  timer.delay = -5;
  EXPECT_EQ(timer.IsTimeout(), 0);

  timer.delay = 5000;
  // Restarts the measurement from now; the 1000000 ms that have already passed would otherwise
  // exceed the new delay at once.
  timer.Reset();
  clock_.Advance(4999);
  EXPECT_EQ(timer.IsTimeout(), 0);
  clock_.Advance(1);
  EXPECT_EQ(timer.IsTimeout(), 1);
  clock_.Advance(60000);
  EXPECT_EQ(timer.IsTimeout(), 1);  // until the owner clears the delay
  timer.delay = 0;
  EXPECT_EQ(timer.IsTimeout(), 0);
}

// Bytes rise by 7 modulo 256 from the seed, so frames with different seeds differ from their first
// byte on and a mixed-up order shows.
std::vector<uint8_t> Frame(size_t n, uint8_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

TEST(CTQueue, HoldsSixtyFourFramesInOrder) {
  auto q = std::make_unique<CTQueue>();
  for (int i = 0; i < 64; ++i) {
    auto f = Frame(100, static_cast<uint8_t>(i));
    ASSERT_EQ(q->Push(static_cast<uint32_t>(f.size()), f.data()), 1) << i;
  }
  auto extra = Frame(100, 200);
  // A full queue refuses the new frame and keeps the oldest ones, as the pops below confirm.
  EXPECT_EQ(q->Push(100, extra.data()), 0);

  uint8_t buf[256];
  uint32_t copied = 0;
  ASSERT_EQ(q->Pop(buf, sizeof buf, &copied), 1);
  EXPECT_EQ(copied, 100u);
  EXPECT_EQ(std::memcmp(buf, Frame(100, 0).data(), 100), 0);
  EXPECT_EQ(q->Push(100, extra.data()), 1);  // a slot is free again

  for (int i = 1; i < 64; ++i) {
    ASSERT_EQ(q->Pop(buf, sizeof buf), 1);
    EXPECT_EQ(std::memcmp(buf, Frame(100, static_cast<uint8_t>(i)).data(), 100), 0) << i;
  }
  ASSERT_EQ(q->Pop(buf, sizeof buf), 1);
  EXPECT_EQ(std::memcmp(buf, extra.data(), 100), 0);  // written in the wrapped-round slot
}

TEST(CTQueue, LongFramesAreCutAndPopsCopyAtMostTheBuffer) {
  auto q = std::make_unique<CTQueue>();
  auto big = Frame(3000, 1);
  ASSERT_EQ(q->Push(3000, big.data()), 1);
  std::vector<uint8_t> buf(4096, 0xEE);
  uint32_t copied = 0;
  ASSERT_EQ(q->Pop(buf.data(), 4096, &copied), 1);
  EXPECT_EQ(copied, 2048u);
  EXPECT_EQ(std::memcmp(buf.data(), big.data(), 2048), 0);
  // The byte just past the cut keeps its filler, which shows that nothing was copied beyond 2048;
  // the source frame holds 1 at that place.
  EXPECT_EQ(buf[2048], 0xEE);

  ASSERT_EQ(q->Push(300, big.data()), 1);
  uint8_t small[10];
  ASSERT_EQ(q->Pop(small, sizeof small, &copied), 1);
  // The count reports the bytes copied into the buffer, not the 300 bytes of the frame.
  EXPECT_EQ(copied, 10u);
  EXPECT_EQ(std::memcmp(small, big.data(), 10), 0);
}

TEST(CTQueue, PopFromEmptyLeavesTheBufferAlone) {
  auto q = std::make_unique<CTQueue>();
  uint8_t buf[4] = {9, 9, 9, 9};
  uint32_t copied = 77;
  EXPECT_EQ(q->Pop(buf, sizeof buf, &copied), 0);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(copied, 77u);
}

TEST(CTQueue, StartDropsQueuedFrames) {
  auto q = std::make_unique<CTQueue>();
  uint8_t b[8] = {};
  q->Push(8, b);
  q->Push(8, b);
  EXPECT_EQ(q->Start(nullptr), 1);
  EXPECT_EQ(q->Pop(b, sizeof b), 0);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(q->Push(8, b), 1);  // all 64 slots free
}

// Start alone leaves the partner's count as it was; the restart waits for the first frame, so
// steps are timed from the arrival of data.
TEST(CTQueue, FirstFrameAfterStartRestartsThePartnersSteps) {
  auto q = std::make_unique<CTQueue>();
  CTicking partner(0);
  partner.ResetTick();
  partner.SetManualMs(50);
  q->Start(&partner);
  uint8_t b[4] = {};

  partner.SetManualMs(100);
  ASSERT_EQ(q->Push(4, b), 1);  // the partner now counts from 100
  partner.SetManualMs(109);
  EXPECT_EQ(partner.IsTick(), 0);
  partner.SetManualMs(125);
  // Steps at 110 and 120 are due by now and this call takes the first. The second is still owed
  // after the next push, which proves that push did not restart the count.
  EXPECT_EQ(partner.IsTick(), 1);

  ASSERT_EQ(q->Push(4, b), 1);  // not the first: the partner keeps counting
  EXPECT_EQ(partner.IsTick(), 1);
  EXPECT_EQ(partner.IsTick(), 0);

  // Emptied and pushed again without a new start: the queue is disarmed.
  q->Pop(b, sizeof b);
  // Both frames are out now, so the push below meets an empty queue, yet being empty does not arm
  // it.
  q->Pop(b, sizeof b);
  partner.SetManualMs(140);
  ASSERT_EQ(q->Push(4, b), 1);
  EXPECT_EQ(partner.IsTick(), 1);  // step 3 of the count from 100

  // A new start arms it again.
  q->Start(&partner);
  partner.SetManualMs(300);
  ASSERT_EQ(q->Push(4, b), 1);
  partner.SetManualMs(305);
  // Counted from the push at 300, the first step is due at 310. Without the restart, the step at
  // 140 would still be owed and this would return 1.
  EXPECT_EQ(partner.IsTick(), 0);
}

// The first push after Start is the one that would restart a partner, so it must also work when
// there is none.
TEST(CTQueue, WithoutPartnerAStartedQueueJustQueues) {
  auto q = std::make_unique<CTQueue>();
  q->Start(nullptr);
  uint8_t b[3] = {1, 2, 3}, out[3] = {};
  ASSERT_EQ(q->Push(3, b), 1);
  ASSERT_EQ(q->Pop(out, 3), 1);
  EXPECT_EQ(std::memcmp(out, b, 3), 0);
}

}  // namespace
