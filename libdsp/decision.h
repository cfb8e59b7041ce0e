// The playout decision: once per block, what the playout engine does next.
//
// Codes: 0 resynchronise, 1 normal, 2 accelerate, 3 merge, 4 expand, 5 and 6
// comfort noise, 7 decoder comfort noise, 8 pre-emptive expand, 9 decoder
// reset, 10 DTMF, 11 and 12 decoder concealment, 13 and 14 repeat.
#pragma once

#include <cstdint>

struct rx_jitter;

// Kept between blocks, cleared when the jitter control is reset.
struct jitter_decision_state {
  int32_t cn_state;      // 1 after comfort noise, 2 after decoder comfort noise
  int32_t cn_ts_offset;  // timestamp units played without a packet since the last one
  int32_t after_normal;  // 0 after an expand, else 1
};

// The decision code 0..14 for this block.
int jitter_choose_operation(rx_jitter* state, int frame_len, int level, uint32_t play_ts, uint32_t pkt_ts,
                            int no_packet, int pkt_cn, int prev_op, int loss_mode, int block_samples, int expand_run,
                            int fs_mult, int bgn_only, int dtmf_active);
