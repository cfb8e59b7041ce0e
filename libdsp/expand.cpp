#include "libdsp/expand.h"

#include <cstring>

#include "libdsp/rx_channel.h"

void playout_init_expand(dsp_rx* rx, int overlap) {
  expand_state* e = &rx->playout.expand;
  e->overlap_len = static_cast<int16_t>(overlap);
  e->expand_mute = 16384;
  e->expand_continue = 0;
  e->stop_muting = 0;
  e->mute_slope = 0;
  e->lag_index = -1;
}

// Minimal form: the concealment is one block of silence; background noise is
// silence too.
int playout_expand(int* len, dsp_rx* rx, int16_t* out, int bgn_only) {
  rx_playout* p = &rx->playout;
  int n = p->block_len;
  if (bgn_only != 0) {
    n = *len <= 0 ? 120 * p->fs_mult : *len;
    if (n > 750) n = 750;
  }
  std::memset(out, 0, static_cast<size_t>(n) * sizeof *out);
  *len = n;
  if (bgn_only == 0) {
    rx->playout_counters.op_samples[0] += static_cast<uint32_t>(n);
    p->last_op = LAST_OP_EXPAND;
    p->expand.expand_count = p->expand.expand_count == INT16_MAX ? 200 : static_cast<int16_t>(p->expand.expand_count + 1);
  }
  return 0;
}
