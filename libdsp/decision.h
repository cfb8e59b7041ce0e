// The playout decision: once per block, what the playout engine does next.
//
// Minimal form for the program's configuration: play the packet that is
// due; conceal once when it is missing; then join the next packet; start
// again at a packet that lies far before the playout timestamp.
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
