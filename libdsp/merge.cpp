#include "libdsp/merge.h"

#include <cstring>

#include "libdsp/rx_channel.h"

namespace {

void pass_on(const int16_t* in, int count, int16_t* out, int* out_len) {
  if (count > 0) std::memcpy(out, in, static_cast<size_t>(count) * sizeof *out);
  *out_len = count > 0 ? count : 0;
}

}  // namespace

// Minimal form: no muting ramp and no continuation after an expand.
int playout_normal(const int16_t* in, dsp_rx* rx, int count, int16_t* out, int* out_len) {
  if (count < 0) return -1;
  pass_on(in, count, out, out_len);
  rx->playout.last_op = LAST_OP_NORMAL;
  rx->playout.expand.expand_count = 0;
  return count;
}

// Minimal form: no cross-fade into the concealment.
int playout_merge(int16_t* out, int* out_len, dsp_rx* rx, const int16_t* in, int count) {
  pass_on(in, count, out, out_len);
  rx->playout.last_op = LAST_OP_MERGE;
  rx->playout.expand.expand_count = 0;
  return 0;
}
