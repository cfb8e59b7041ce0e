#include "libdsp/decision.h"

#include <cstdint>

#include "libdsp/jitter_control.h"
#include "libdsp/playout.h"

namespace {

bool is_time_scaling(int op) {
  return op == LAST_OP_ACCELERATE || op == LAST_OP_ACCELERATE_LOW || op == LAST_OP_PREEMPTIVE ||
         op == LAST_OP_PREEMPTIVE_LOW;
}

bool is_cng(int op) { return op == LAST_OP_CNG || op == LAST_OP_CODEC_CNG; }

// The extra delay in Q8 packets.
int32_t extra_delay_q8(const jitter_ctrl* c, int fs_mult) {
  if (c->extra_delay_ms == 0 || c->packet_len <= 0) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(c->extra_delay_ms) * fs_mult * 2048 / c->packet_len);
}

// The thresholds around the target for a due packet: accelerate at or above
// `hi`, pre-emptive expand below `q`.
void scaling_thresholds(const jitter_ctrl* c, int fs_mult, int32_t o, int32_t* hi, int32_t* q) {
  const int32_t t = c->target_level;
  *q = t / 4 + t / 2;
  *hi = t;
  if (c->packet_len != 0) {
    const int32_t w20 = fs_mult * 40960 / c->packet_len;
    if (*q + w20 > *hi) *hi = *q + w20;
  }
  if (o > 0) {
    *hi += o;
    *q += o;
  }
}

bool above_target(const jitter_ctrl* c, int32_t hi) {
  const int64_t fl = c->filtered_level;
  return (fl >= hi && c->rescale_hold == 0) || fl >= 4 * static_cast<int64_t>(hi);
}

// The decision for the loss modes that leave concealment to the decoder (1)
// or repeat the last block (2); any other mode has no rule and resyncs.
// Concealing without a packet adds a block of delay; a due packet above the
// target is accelerated so that the delay is given back.
int choose_without_expand(const jitter_decision_state* s, const jitter_ctrl* c, uint32_t play_ts, uint32_t pkt_ts,
                          int32_t d, int no_packet, int pkt_cn, int loss_mode, int fs_mult) {
  if (pkt_cn != 0) return d < 0 ? 6 : 5;
  const int cn_code = s->cn_state == 1 ? 6 : (s->cn_state == 2 ? 7 : 0);
  if (no_packet != 0) {
    if (cn_code != 0) return cn_code;
    return loss_mode == 1 ? 11 : (loss_mode == 2 ? 13 : 0);
  }
  if (pkt_ts == play_ts && (loss_mode == 1 || loss_mode == 2)) {
    int32_t hi = 0;
    int32_t q = 0;
    scaling_thresholds(c, fs_mult, extra_delay_q8(c, fs_mult), &hi, &q);
    return above_target(c, hi) ? 2 : 1;
  }
  if (pkt_ts == play_ts || d >= 0) return 1;
  if (loss_mode != 1 && loss_mode != 2) return 0;
  if (cn_code != 0) return cn_code;
  return loss_mode == 1 ? 12 : 14;
}

}  // namespace

int jitter_choose_operation(rx_jitter* state, int frame_len, int level, uint32_t play_ts, uint32_t pkt_ts,
                            int no_packet, int pkt_cn, int prev_op, int loss_mode, int block_samples, int expand_run,
                            int fs_mult, int bgn_only, int dtmf_active) {
  jitter_decision_state* s = &state->decision;
  jitter_ctrl* c = &state->ctrl;

  if (!is_time_scaling(prev_op)) c->scaled = 0;
  if (is_cng(prev_op)) {
    c->since_last_packet += static_cast<uint32_t>(block_samples);
    c->peak_timer += static_cast<uint32_t>(block_samples);
    c->rescale_hold >>= 1;
  } else {
    jitter_level_filter(c, static_cast<uint32_t>(block_samples), level, static_cast<int16_t>(fs_mult));
  }
  // How far the packet lies behind the playout timestamp once the comfort
  // noise already played is counted; negative: it lies ahead.
  int32_t d = static_cast<int32_t>(static_cast<uint32_t>(s->cn_ts_offset) + play_ts - pkt_ts);
  const int64_t level16 =
      static_cast<int64_t>(level) * 16 < (1 << 23) - 1 ? static_cast<int64_t>(level) * 16 : (1 << 23) - 1;

  if (loss_mode != 0 && loss_mode != 3) {
    return choose_without_expand(s, c, play_ts, pkt_ts, d, no_packet, pkt_cn, loss_mode, fs_mult);
  }
  if (prev_op == LAST_OP_ERROR) return no_packet != 0 ? 4 : 0;
  s->after_normal = prev_op == LAST_OP_EXPAND || prev_op == LAST_OP_RECOVER ? 0 : 1;

  if (pkt_cn != 0) {
    // Comfort noise that ran more than one and a half targets behind the
    // next SID is pulled in to one target.
    const int32_t m = static_cast<int32_t>((static_cast<int64_t>(c->packet_len) * c->target_level) >> 8);
    const int64_t behind = -static_cast<int64_t>(d) - m;
    if (behind > m / 2) {
      s->cn_ts_offset = static_cast<int32_t>(static_cast<uint32_t>(s->cn_ts_offset) + static_cast<uint32_t>(behind));
      d = -m;
    }
    return d < 0 && prev_op == LAST_OP_CNG ? 6 : 5;
  }

  const int missing = dtmf_active == 1 ? 10 : 4;
  if (no_packet != 0) {
    if (s->cn_state == 1) return 6;
    if (s->cn_state == 2) return 7;
    return missing;
  }
  if (expand_run > 100) return 9;

  const int32_t o = extra_delay_q8(c, fs_mult);

  const int32_t ahead = static_cast<int32_t>(pkt_ts - play_ts);
  if (ahead == 0) {
    if (s->after_normal != 1 || dtmf_active != 0) return 1;
    int32_t hi = 0;
    int32_t q = 0;
    scaling_thresholds(c, fs_mult, o, &hi, &q);
    if (above_target(c, hi)) return 2;
    if (c->filtered_level < q && c->rescale_hold == 0) return 8;
    return 1;
  }
  if (ahead < 0) return 0;

  bool cn_rule = false;
  if (prev_op == LAST_OP_EXPAND) {
    const uint32_t run_end =
        play_ts + static_cast<uint32_t>(static_cast<int16_t>(expand_run) * static_cast<int16_t>(block_samples));
    if (static_cast<uint32_t>(ahead) < 100u * static_cast<uint32_t>(block_samples) && expand_run < 10 &&
        static_cast<int32_t>(pkt_ts - run_end) > 0 && c->filtered_level <= c->target_level + o) {
      return missing;
    }
  } else if (is_cng(prev_op)) {
    cn_rule = true;
  }
  if (!cn_rule && bgn_only == 0) {
    if (s->after_normal == 0) return 3;
    if (frame_len < block_samples && level16 > 2560) return 3;
    return missing;
  }
  if (d >= 0 || ((static_cast<int64_t>(c->target_level) + o) * c->packet_len) >> 6 < level) return 1;
  if (prev_op == LAST_OP_CNG) return 6;
  if (prev_op == LAST_OP_CODEC_CNG) return 7;
  return missing;
}
