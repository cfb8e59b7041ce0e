#include "libdsp/decision.h"

#include "libdsp/playout.h"

// Minimal form: codes 0 (resynchronise), 1 (normal), 3 (merge) and 4
// (expand) only; no level steering, comfort noise or telephone events.
int jitter_choose_operation(rx_jitter*, int, int, uint32_t play_ts, uint32_t pkt_ts, int no_packet, int, int prev_op,
                            int, int, int, int, int, int) {
  if (no_packet != 0) return 4;
  const int32_t ahead = static_cast<int32_t>(pkt_ts - play_ts);
  if (ahead < 0) return 0;  // a jump back
  if (ahead == 0) return 1;
  // The due packet is missing: conceal one block, then play the next one.
  return prev_op == LAST_OP_EXPAND ? 3 : 4;
}
