// Index estimation (RFC 3711 section 3.3.1) and the 128-packet window.
#include <gtest/gtest.h>

#include "media/srtp/replay.h"

namespace {

using namespace pleq;

constexpr uint64_t Index(uint64_t roc, uint64_t seq) { return roc << 16 | seq; }

TEST(SrtpReplay, EstimatesTheIndexNearestTheHighestSeen) {
  const struct {
    uint64_t highest;
    uint16_t seq;
    uint64_t index;
    int delta;
  } rows[] = {
      {0, 5, 5, 5},
      {0, 0, 0, 0},
      // At or below 32768 the ROC is taken as 0, whatever the distance.
      {32768, 40000, 40000, 7232},
      {100, 65000, 65000, 64900},
      // Above it the nearest of ROC - 1, ROC and ROC + 1.
      {65535, 0, Index(1, 0), 1},
      {65530, 65535, 65535, 5},
      {Index(1, 10), 65530, Index(0, 65530), -16},
      {40000, 100, Index(1, 100), 25636},
      {40000, 8000, 8000, -32000},
      {Index(5, 100), 65000, Index(4, 65000), -636},
      {Index(5, 100), 20000, Index(5, 20000), 19900},
      {Index(0xffffffff, 65535), 0, 0, 1},  // the 48-bit index wraps
  };
  for (const auto& row : rows) {
    srtp_rdbx rdbx;
    rdbx.index = row.highest;
    uint64_t index = 0;
    EXPECT_EQ(replay_estimate(&rdbx, row.seq, &index), row.delta) << row.highest << " " << row.seq;
    EXPECT_EQ(index, row.index) << row.highest << " " << row.seq;
  }
}

TEST(SrtpReplay, WindowCoversTheHighestAnd127Before) {
  srtp_rdbx rdbx;
  replay_init_from_seq(&rdbx, 1000, 0);
  replay_add(&rdbx, 0);
  EXPECT_EQ(replay_check(&rdbx, 0), SRTP_ERR_REPLAY);
  EXPECT_EQ(replay_check(&rdbx, 1), SRTP_OK);
  EXPECT_EQ(replay_check(&rdbx, -127), SRTP_OK);
  EXPECT_EQ(replay_check(&rdbx, -128), SRTP_ERR_REPLAY_OLD);
  EXPECT_EQ(replay_check(&rdbx, -200), SRTP_ERR_REPLAY_OLD);

  replay_add(&rdbx, -127);
  EXPECT_EQ(replay_check(&rdbx, -127), SRTP_ERR_REPLAY);
  EXPECT_EQ(replay_check(&rdbx, -126), SRTP_OK);

  // Moving ahead by 3 shifts what was seen: the old highest is now 3 behind.
  replay_add(&rdbx, 3);
  EXPECT_EQ(rdbx.index, 1003u);
  EXPECT_EQ(replay_check(&rdbx, 0), SRTP_ERR_REPLAY);
  EXPECT_EQ(replay_check(&rdbx, -3), SRTP_ERR_REPLAY);
  EXPECT_EQ(replay_check(&rdbx, -1), SRTP_OK);
  EXPECT_EQ(replay_check(&rdbx, -127), SRTP_OK);  // the one added at -127 fell out

  // A jump past the window forgets everything but the new highest.
  replay_add(&rdbx, 500);
  EXPECT_EQ(rdbx.index, 1503u);
  EXPECT_EQ(replay_check(&rdbx, 0), SRTP_ERR_REPLAY);
  for (int d = -1; d > -128; --d) ASSERT_EQ(replay_check(&rdbx, d), SRTP_OK) << d;
}

TEST(SrtpReplay, InitTakesRocAndSeqAndClearsTheWindow) {
  srtp_rdbx rdbx;
  replay_add(&rdbx, 0);
  replay_init_from_seq(&rdbx, 7, 3);
  EXPECT_EQ(rdbx.index, Index(3, 7));
  EXPECT_EQ(replay_check(&rdbx, 0), SRTP_OK);
  EXPECT_EQ(replay_roc(rdbx.index), 3u);
}

}  // namespace
