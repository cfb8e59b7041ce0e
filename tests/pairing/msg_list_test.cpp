// The message list on a clock that only moves when the test moves it.
#include "pairing/msg_list.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/common/log_capture.h"

namespace {

class MsgList : public ::testing::Test {
 protected:
  static constexpr uint64_t kT0 = 500000;
  void SetUp() override { prev_ = platform::SetClock(&clock_); }
  void TearDown() override { platform::SetClock(prev_); }

  static pleq_frame_header Header(uint8_t cmd, uint32_t seq, uint32_t len = 0) {
    pleq_frame_header h;
    h.cmd = cmd;
    h.version = 2;
    h.seq = seq;
    h.len = len;
    return h;
  }

  void At(uint64_t ms) { clock_.Set(kT0 + ms); }

  platform::ManualClock clock_{kT0};
  platform::Clock* prev_ = nullptr;
  CMsgList list_;
};

TEST_F(MsgList, ResendIsDueStrictlyAfterItsTimeAndCopiesTheFrame) {
  const uint8_t payload[3] = {'a', 'b', 0};
  ASSERT_EQ(list_.Add(Header(0x42, 7, 3), payload, 3), 0);
  uint8_t out[kFrameBufferSize];
  uint32_t len = 0;
  At(300);
  EXPECT_EQ(list_.GetResend(out, &len), 0);
  At(301);
  ASSERT_EQ(list_.GetResend(out, &len), 1);
  ASSERT_EQ(len, 15u);
  const uint8_t header[12] = {0x42, 0, 0, 2, 7, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, header, 12), 0);
  EXPECT_EQ(std::memcmp(out + 12, payload, 3), 0);
  // Rescheduled: 250 ms after this resend, then 300, then 350.
  EXPECT_EQ(list_.GetResend(out, &len), 0);
  At(551);
  EXPECT_EQ(list_.GetResend(out, &len), 0);
  At(552);
  EXPECT_EQ(list_.GetResend(out, &len), 1);
  At(852);
  EXPECT_EQ(list_.GetResend(out, &len), 0);
  At(853);
  EXPECT_EQ(list_.GetResend(out, &len), 1);
  list_.RemoveExpired();
  EXPECT_TRUE(list_.IsEmpty()) << "three resends used up";
}

TEST_F(MsgList, FirstDueNodeComesFirst) {
  list_.Add(Header(0x10, 1), nullptr, 0);
  At(100);
  list_.Add(Header(0x11, 2), nullptr, 0);
  At(1000);
  uint8_t out[kFrameBufferSize];
  uint32_t len = 0;
  ASSERT_EQ(list_.GetResend(out, &len), 1);
  EXPECT_EQ(out[0], 0x10);
  ASSERT_EQ(list_.GetResend(out, &len), 1);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(list_.GetResend(out, &len), 0);
}

// The worker sleeps for the wait it is given, so the wait must end exactly
// when GetResend first has a node: never later (a late resend), and not
// earlier than needed (a wake for nothing).
TEST_F(MsgList, ResendWaitEndsExactlyWhenTheNextResendIsDue) {
  constexpr int kLongest = 100000;
  EXPECT_EQ(list_.ResendWaitMs(kLongest), kLongest) << "an empty list";
  list_.Add(Header(0x10, 1), nullptr, 0);
  At(120);
  list_.Add(Header(0x11, 2), nullptr, 0);
  uint64_t now = 120;
  uint8_t out[kFrameBufferSize];
  uint32_t len = 0;
  int resends = 0;
  for (int w = list_.ResendWaitMs(kLongest); w != kLongest; w = list_.ResendWaitMs(kLongest)) {
    ASSERT_GT(w, 0) << "at " << now;
    At(now + w - 1);
    ASSERT_EQ(list_.GetResend(out, &len), 0) << "due before the wait ended, at " << now + w - 1;
    now += w;
    At(now);
    ASSERT_EQ(list_.GetResend(out, &len), 1) << "not due when the wait ended, at " << now;
    ++resends;
    EXPECT_EQ(list_.GetResend(out, &len), 0);
  }
  EXPECT_EQ(resends, 2 * CMsgList::kMaxTries) << "each node's resends, then no more waking for them";
  EXPECT_EQ(list_.ResendWaitMs(50), 50) << "used-up nodes waiting for their pruning";
}

TEST_F(MsgList, ResendWaitIsCutToTheLongestAndIsZeroWhenOverdue) {
  list_.Add(Header(0x10, 1), nullptr, 0);
  EXPECT_EQ(list_.ResendWaitMs(50), 50);
  EXPECT_EQ(list_.ResendWaitMs(-1), 301) << "no limit";
  At(5000);
  EXPECT_EQ(list_.ResendWaitMs(50), 0);
}

TEST_F(MsgList, NodesNeverResentLiveExactlyTenSeconds) {
  list_.Add(Header(0x31, 1), nullptr, 0);
  At(9999);
  list_.RemoveExpired();
  EXPECT_TRUE(list_.Contains(0x31, 1));
  At(10000);
  EXPECT_FALSE(list_.Contains(0x31, 1)) << "gone for the filter before the pruning";
  list_.RemoveExpired();
  EXPECT_TRUE(list_.IsEmpty());
}

TEST_F(MsgList, RemoveAckedTakesEveryMatchAndNothingElse) {
  list_.Add(Header(0x19, 1), nullptr, 0);
  list_.Add(Header(0x19, 2), nullptr, 0);
  list_.Add(Header(0x16, 1), nullptr, 0);
  list_.Add(Header(0x19, 1), nullptr, 0);
  pleq_frame_header ack = Header(0x19, 1);
  ack.kind = FRAME_KIND_ACK;
  list_.RemoveAcked(ack);
  EXPECT_EQ(list_.Count(), 2);
  EXPECT_FALSE(list_.Contains(0x19, 1));
  EXPECT_TRUE(list_.Contains(0x19, 2));
  EXPECT_TRUE(list_.Contains(0x16, 1));
  list_.RemoveAcked(ack);  // acked again: nothing left to remove
  EXPECT_EQ(list_.Count(), 2);
  list_.Clear();
  EXPECT_TRUE(list_.IsEmpty());
  EXPECT_EQ(list_.Count(), 0);
}

// At its cap the list lets its oldest node go: a flood cannot grow it, and
// what it still holds is found (and removed) by key.
TEST_F(MsgList, CapDropsTheOldestAndKeysStayExact) {
  const uint32_t n = CMsgList::kMaxNodes + 10;
  for (uint32_t seq = 1; seq <= n; ++seq) ASSERT_EQ(list_.Add(Header(0x30, seq), nullptr, 0), 0);
  EXPECT_EQ(list_.Count(), CMsgList::kMaxNodes);
  EXPECT_FALSE(list_.Contains(0x30, 10));
  EXPECT_TRUE(list_.Contains(0x30, 11));
  EXPECT_TRUE(list_.Contains(0x30, n));
  EXPECT_FALSE(list_.Contains(0x31, n));
  list_.RemoveAcked(Header(0x30, n));
  EXPECT_FALSE(list_.Contains(0x30, n));
  EXPECT_EQ(list_.Count(), CMsgList::kMaxNodes - 1);
  // Expiry by time, through the index as through the list.
  At(CMsgList::kLifetimeMs);
  EXPECT_FALSE(list_.Contains(0x30, 11));
  list_.RemoveExpired();
  EXPECT_TRUE(list_.IsEmpty());
}

TEST_F(MsgList, PayloadOverANodeIsRefused) {
  LogCapture log;
  std::vector<uint8_t> big(kNewPayloadMax + 1, 1);
  EXPECT_EQ(list_.Add(Header(0x10, 1, 1025), big.data(), 1025), -1);
  EXPECT_TRUE(list_.IsEmpty());
  EXPECT_EQ(log.Count("msg list: cmd(0x10) payload of 1025 bytes over 1024, not kept\n"), 1);
  EXPECT_EQ(list_.Add(Header(0x10, 1, 1024), big.data(), 1024), 0);
}

// A received request keeps only its header, whatever its length said; such
// a node never makes a frame.
TEST_F(MsgList, HeaderOnlyNodeOfALongRequestIsNeverResent) {
  ASSERT_EQ(list_.Add(Header(0x2c, 4, 5000), nullptr, 0), 0);
  EXPECT_TRUE(list_.Contains(0x2c, 4));
  At(400);
  uint8_t out[kFrameBufferSize];
  uint32_t len = 0;
  EXPECT_EQ(list_.GetResend(out, &len), 0);
}

}  // namespace
