/*
 * Extends 16-bit sequence numbers to 48-bit indexes and remembers which were seen. replay_estimate
 * gives a signed distance, replay_check judges it and replay_add records it. The distance is
 * relative to the current index, so no other packet may be added between these calls.
 */
#include "media/srtp/replay.h"

namespace pleq {

namespace {

constexpr uint64_t kIndexMask = (uint64_t{1} << 48) - 1;
constexpr int kSeqHalf = 1 << 15;
constexpr int kSeqSpan = 1 << 16;
constexpr unsigned __int128 kTopBit = static_cast<unsigned __int128>(1) << (kReplayWindowPackets - 1);

}  // namespace

void replay_init_from_seq(srtp_rdbx* rdbx, uint16_t seq, uint32_t roc) {
  rdbx->index = ((static_cast<uint64_t>(roc) << 16) | seq) & kIndexMask;
  rdbx->window = 0;
}

int replay_estimate(const srtp_rdbx* rdbx, uint16_t seq, uint64_t* index) {
  const int local_seq = static_cast<uint16_t>(rdbx->index);
  if (rdbx->index <= static_cast<uint64_t>(kSeqHalf)) {
    *index = seq;
    return seq - local_seq;
  }
  // Of the three candidate ROCs (one less, the same, one more) take the one
  // that puts the index closest to the highest seen.
  const uint64_t local_roc = rdbx->index >> 16;
  uint64_t roc = local_roc;
  int delta = seq - local_seq;
  if (local_seq < kSeqHalf) {
    // With highest index 65541 (ROC 1, sequence 5), sequence 65535 gives 65530, corrected to -6
    // under ROC 0. The ROC is at least 1 here because smaller indexes returned above.
    if (delta > kSeqHalf) {
      roc = local_roc - 1;
      delta -= kSeqSpan;
    }
  } else if (local_seq - kSeqHalf > seq) {
    roc = local_roc + 1;
    delta += kSeqSpan;
  }
  *index = ((roc << 16) | seq) & kIndexMask;
  return delta;
}

srtp_result replay_check(const srtp_rdbx* rdbx, int delta) {
  if (delta > 0) return SRTP_OK;
  if (delta <= -kReplayWindowPackets) return SRTP_ERR_REPLAY_OLD;
  if (rdbx->window & (kTopBit >> -delta)) return SRTP_ERR_REPLAY;
  return SRTP_OK;
}

void replay_add(srtp_rdbx* rdbx, int delta) {
  if (delta > 0) {
    rdbx->index = (rdbx->index + static_cast<uint64_t>(delta)) & kIndexMask;
    // Shifting a 128-bit value by 128 or more is undefined, so a long jump clears the window
    // instead.
    rdbx->window = delta >= kReplayWindowPackets ? 0 : rdbx->window >> delta;
    rdbx->window |= kTopBit;
  } else if (delta > -kReplayWindowPackets) {
    rdbx->window |= kTopBit >> -delta;
  }
}

}  // namespace pleq
