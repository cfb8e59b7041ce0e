// Replay protection: the 48-bit packet index (ROC x 65536 + SEQ) estimated
// from a 16-bit sequence number (RFC 3711 section 3.3.1) and a window of
// the 128 indexes up to the highest seen.
#pragma once

#include <cstdint>

#include "media/srtp/result.h"

namespace pleq {

constexpr int kReplayWindowPackets = 128;

struct srtp_rdbx {
  uint64_t index = 0;            // highest index seen (48 bits used)
  unsigned __int128 window = 0;  // bit 127: index; bit 127 - n: index - n
  int seeded = 0;                // index taken from a packet or the policy
};

struct srtp_rtcp_replay {
  uint32_t start = 0;
  unsigned __int128 window = 0;
};

// Index = roc << 16 | seq, window cleared; seeded is left to the caller.
void replay_init_from_seq(srtp_rdbx* rdbx, uint16_t seq, uint32_t roc);

// The index a packet with this sequence number most likely carries, and its
// distance from the highest index seen (positive: newer). While the highest
// index is at most 32768 the rollover counter is taken as 0, so a fresh
// database never guesses a negative one.
int replay_estimate(const srtp_rdbx* rdbx, uint16_t seq, uint64_t* index);

// SRTP_OK for a newer index or an unseen one inside the window;
// SRTP_ERR_REPLAY for one seen before; SRTP_ERR_REPLAY_OLD below the window.
srtp_result replay_check(const srtp_rdbx* rdbx, int delta);

// Records an index that replay_check accepted.
void replay_add(srtp_rdbx* rdbx, int delta);

inline uint32_t replay_roc(uint64_t index) { return static_cast<uint32_t>(index >> 16); }

}  // namespace pleq
