#include "libdsp/jitter_control.h"

#include <climits>
#include <cstring>

#include "libdsp/object.h"
#include "libdsp/playout.h"
#include "libdsp/rx_channel.h"
#include "libdsp/wrap.h"

int jitter_stats_reset(jitter_ctrl* ctrl, uint32_t start_ms, uint32_t min_ms, int slots, uint32_t max_ms) {
  if (slots <= 1) slots = 10;
  ctrl->min_delay_ms = min_ms;
  ctrl->extra_delay_ms = min_ms;
  ctrl->max_delay_ms = max_ms;
  ctrl->start_offset_ms = start_ms - min_ms;
  ctrl->filtered_level = 0;
  ctrl->packet_len = 0;
  ctrl->len_state = 1;
  ctrl->peak_found = 1;
  ctrl->peak_timer = 0;
  ctrl->peak_index = -1;
  ctrl->peak_height_max = 0;
  ctrl->peak_period_max = 0;
  std::memset(ctrl->peak_periods, 0, sizeof ctrl->peak_periods);
  std::memset(ctrl->peak_heights, 0, sizeof ctrl->peak_heights);
  // 0.5, 0.25, 0.125 ... in Q30; from bin 14 on the halving reaches 0.
  for (int k = 0; k < JITTER_IAT_BINS; ++k) ctrl->iat_hist[k] = k + 1 < 15 ? (16386 >> (k + 1)) << 16 : 0;
  ctrl->iat_forget = 0;
  ctrl->since_last_packet = 0;
  ctrl->scaled = 0;
  ctrl->stream_acc = 0;
  ctrl->stream_peak = 0;
  const int level = slots / 2 + slots / 4;
  ctrl->target_level = level < 4 ? level : 4;
  ctrl->level_factor = 253;
  ctrl->rescale_hold = 32;
  return 0;
}

namespace {

constexpr int32_t kOne30 = 1 << 30;

// A 32-bit histogram bin times a Q15 factor, as the 32-by-16-bit product
// of the low and the high half.
int32_t forget_bin(int32_t b, int32_t f) {
  const int32_t low = static_cast<int32_t>((static_cast<uint32_t>(b) & 0xffffu) * static_cast<uint32_t>(f) >> 15);
  return wrap_add32(low, wrap_mul32(wrap_mul32(b >> 16, f), 2));
}

// Brings the histogram's sum back to 2^30 with one pass at most: each bin
// gives or takes at most 1/16 of itself.
void renormalise(int32_t* hist, int64_t sum) {
  int64_t e = sum - kOne30;
  for (int k = 0; k < JITTER_IAT_BINS && e != 0; ++k) {
    const int64_t share = hist[k] >> 4;
    if (e > 0) {
      const int64_t take = e < share ? e : share;
      hist[k] = static_cast<int32_t>(hist[k] - take);
      e -= take;
    } else {
      const int64_t add = -e < share ? -e : share;
      hist[k] = static_cast<int32_t>(hist[k] + add);
      e += add;
    }
  }
}

void forget_peaks(jitter_ctrl* c) {
  std::memset(c->peak_periods, 0, sizeof c->peak_periods);
  std::memset(c->peak_heights, 0, sizeof c->peak_heights);
  c->peak_height_max = 0;
  c->peak_period_max = 0;
  c->peak_index = -1;
}

void note_peak(jitter_ctrl* c, uint32_t iat, uint32_t rate) {
  if (c->peak_index == -1) {
    c->peak_index = 0;
    c->peak_found = 2;
  } else if (c->peak_timer <= 10 * rate) {
    c->peak_periods[c->peak_index] = c->peak_timer;
    c->peak_heights[c->peak_index] = static_cast<int16_t>(iat < 0x7fff ? iat : 0x7fff);
    c->peak_index = static_cast<int16_t>((c->peak_index + 1) % JITTER_PEAKS);
    c->peak_height_max = 0;
    c->peak_period_max = 0;
    for (int i = 0; i < JITTER_PEAKS; ++i) {
      if (c->peak_heights[i] > c->peak_height_max) c->peak_height_max = c->peak_heights[i];
      if (c->peak_periods[i] > c->peak_period_max) c->peak_period_max = c->peak_periods[i];
    }
    c->peak_found = static_cast<int16_t>(c->peak_found >> 1);
  } else if (c->peak_timer > 20 * rate) {
    forget_peaks(c);
  }
  c->peak_timer = 0;
}

}  // namespace

int jitter_target_level(jitter_ctrl* c, uint32_t iat, int streaming, uint32_t rate, int tail_mode) {
  const int32_t limit = streaming != 0 ? 536871 : 53687091;
  int64_t e = kOne30 - static_cast<int64_t>(c->iat_hist[0]);
  // At least one packet time: with 0 every later arrival would be a peak.
  int b = 0;
  do {
    ++b;
    e -= c->iat_hist[b];
  } while (e > limit && b < JITTER_IAT_BINS - 1);
  if (b <= 1) {
    c->level_factor = 251;
  } else if (b <= 3) {
    c->level_factor = 252;
  } else if (b <= 7) {
    c->level_factor = 253;
  } else {
    c->level_factor = 254;
  }
  if (tail_mode != 0) {
    while (b >= 1 && e <= static_cast<int64_t>(c->iat_hist[b]) + limit) {
      e += c->iat_hist[b];
      --b;
    }
    b += 1;
  }
  const uint32_t over = static_cast<uint32_t>(b) + c->peak_threshold + (tail_mode != 0 ? 1u : 0u);
  if (iat > over || iat > 2u * static_cast<uint32_t>(b)) note_peak(c, iat, rate);
  c->peak_mode = 0;
  if (c->peak_found == 0 && c->peak_timer <= 2u * c->peak_period_max) {
    c->peak_mode = 1;
    if (c->peak_height_max > b) b = c->peak_height_max;
  }
  const int level = (b & 0xff) * 256;
  return level == 0 ? 256 : level;
}

int jitter_update_arrival_stats(jitter_ctrl* c, int slots, uint16_t seq, uint32_t ts, uint32_t rate, int tail_mode,
                                int streaming, uint32_t added_delay_ms) {
  // Sequence numbers and timestamps are compared by their signed
  // differences, so neither wrap looks like a jump.
  const int32_t ts_step = static_cast<int32_t>(ts - c->last_ts);
  const int32_t seq_step = static_cast<int16_t>(static_cast<uint16_t>(seq - c->last_seq));
  if (c->restart != 0) {
    c->restart = 0;
    c->last_seq = seq;
    c->last_ts = ts;
    c->since_last_packet = 0;
    return 0;
  }
  // A step of the sequence numbers wider than any reordering the store or
  // the histogram can hold is a discontinuity of the sender, and a
  // timestamp that moved on by more than two packets with the next
  // sequence number is a talkspurt after silence: neither says anything
  // about the network's delay, so the packet only starts a new measurement.
  const int32_t window = slots < JITTER_IAT_BINS - 1 ? slots : JITTER_IAT_BINS - 1;
  const bool discontinuity = seq_step > window || seq_step < -window;
  const bool talkspurt = seq_step == 1 && c->packet_len > 0 && ts_step > 2 * static_cast<int32_t>(c->packet_len);
  int32_t m = c->packet_len;
  if (ts_step > 0 && seq_step > 0) m = static_cast<int16_t>(ts_step / seq_step);
  if (discontinuity || talkspurt) m = 0;
  if (m > 0) {
    int32_t iat = static_cast<int32_t>(c->since_last_packet / static_cast<uint32_t>(m));
    if (streaming != 0) {
      const auto v = static_cast<int16_t>((c->since_last_packet << 8) / static_cast<uint32_t>(m));
      int32_t acc = static_cast<int16_t>(c->stream_acc - (seq_step << 8) + v - 2);
      if (acc < 0) acc = 0;
      c->stream_acc = static_cast<int16_t>(acc);
      if (c->stream_acc > c->stream_peak) {
        c->stream_peak = c->stream_acc;
        c->stream_timer = 0;
      }
      if (static_cast<uint64_t>(c->stream_timer) > static_cast<uint64_t>(rate) * 600) {
        c->stream_peak = static_cast<int16_t>(c->stream_peak - 4);
      }
    }
    if (seq_step > 1) {
      iat -= seq_step - 1;
      if (iat < 0) iat = 0;
    } else if (seq_step < 0) {
      iat += 1 - seq_step;
    }
    if (iat > JITTER_IAT_BINS - 1) iat = JITTER_IAT_BINS - 1;

    const int32_t f = c->iat_forget;
    int64_t sum = 0;
    for (int k = 0; k < JITTER_IAT_BINS; ++k) {
      c->iat_hist[k] = forget_bin(c->iat_hist[k], f);
      sum += c->iat_hist[k];
    }
    const int32_t fresh = (32768 - f) << 15;
    c->iat_hist[iat] = wrap_add32(c->iat_hist[iat], fresh);
    sum += fresh;
    c->iat_forget = static_cast<int16_t>(f + ((32748 - f) >> 2));
    renormalise(c->iat_hist, sum);

    int32_t target = jitter_target_level(c, static_cast<uint32_t>(iat), streaming, rate, tail_mode);
    if (streaming != 0 && c->stream_peak > target) target = c->stream_peak;
    const int64_t start = static_cast<int64_t>(rate / 1000) * c->start_offset_ms * 256 / m;
    if (start > target) target = static_cast<int32_t>(start > INT32_MAX ? INT32_MAX : start);
    c->extra_delay_ms = c->min_delay_ms + added_delay_ms;
    int64_t l = slots;
    if (c->extra_delay_ms > 0 && c->packet_len > 0) {
      l = slots - static_cast<int64_t>(c->extra_delay_ms / static_cast<uint32_t>(c->packet_len)) * rate / 1000;
      if (l < 1) l = 1;
    }
    const int64_t x = l * 256;
    int64_t cap = (x >> 2) + (x >> 1);
    // The target and the extra delay together stay within the channel's
    // maximum delay (one packet at least).
    if (c->packet_len > 0 && c->max_delay_ms > 0) {
      const int64_t room_ms = static_cast<int64_t>(c->max_delay_ms) - c->extra_delay_ms;
      int64_t most = room_ms * (rate / 1000) * 256 / c->packet_len;
      if (most < 256) most = 256;
      if (most < cap) cap = most;
    }
    c->target_level = static_cast<int32_t>(target < cap ? target : cap);
  }
  if (rate != 0) {
    const uint64_t gap_ms = static_cast<uint64_t>(c->since_last_packet) * 1000 / rate;
    if (gap_ms > 2000) {
      c->iat_over_2000 += 1;
    } else if (gap_ms > 1000) {
      c->iat_over_1000 += 1;
    } else if (gap_ms > 500) {
      c->iat_over_500 += 1;
    }
    if (gap_ms > c->iat_max_ms) c->iat_max_ms = static_cast<uint32_t>(gap_ms > UINT32_MAX ? UINT32_MAX : gap_ms);
  }
  c->last_seq = seq;
  c->last_ts = ts;
  c->since_last_packet = 0;
  return 0;
}

int jitter_level_filter(jitter_ctrl* c, uint32_t block_samples, int level, int16_t fs_mult) {
  int64_t p = 0;
  if (c->packet_len > 0) p = static_cast<int64_t>(fs_mult) * level / c->packet_len;
  if (c->level_factor != 0) {
    const int64_t kept = (static_cast<int64_t>(c->filtered_level) * c->level_factor) >> 8;
    c->filtered_level = sat32((256 - c->level_factor) * p + kept);
  }
  if (c->scaled != 0) {
    const int64_t drop =
        c->packet_len != 0 ? (static_cast<int64_t>(c->scaled_samples) * 256) / c->packet_len : INT32_MAX;
    const int64_t f = c->filtered_level - drop;
    c->filtered_level = f < 0 ? 0 : sat32(f);
    c->scaled = 0;
    c->rescale_hold = 32;
  }
  c->since_last_packet += block_samples;
  c->peak_timer += block_samples;
  c->stream_timer += block_samples;
  c->rescale_hold >>= 1;
  return 0;
}

int jitter_histogram_mean(const jitter_ctrl* ctrl) {
  int64_t sum = 0;
  for (int k = 0; k < JITTER_IAT_BINS; ++k) sum += static_cast<int64_t>(k) * (ctrl->iat_hist[k] >> 6);
  return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(sum - (int64_t{1} << 24))));
}

int jitter_flush(dsp_rx* rx) {
  rx_jitter* j = &rx->jitter;
  const int r = jitter_pool_reset(&j->store);
  if (r != 0) return r;
  std::memset(&j->decision, 0, sizeof j->decision);
  std::memset(&j->ctrl, 0, sizeof j->ctrl);
  jitter_stats_reset(&j->ctrl, rx->start_delay_ms, rx->min_delay_ms, static_cast<int>(j->store.slot_count),
                     rx->max_delay_ms);
  j->ctrl.restart = 1;
  return 0;
}

void jitter_store_waiting_time(dsp_rx* rx, int blocks) {
  rx_jitter* j = &rx->jitter;
  j->wait_ring[j->wait_index] = blocks;
  j->wait_index = (j->wait_index + 1) % JITTER_WAIT_RING;
  if (j->wait_count < JITTER_WAIT_RING) j->wait_count += 1;
}

int jitter_packet_arrived(dsp_rx* rx, int s0, uint16_t seq, uint32_t ts) {
  rx_jitter* j = &rx->jitter;
  jitter_ctrl* c = &j->ctrl;
  if (c->len_state == 0) {
    const int n = jitter_buffered_samples(&j->store, rx->accept_sync) - s0;
    if (n > 0 && n != c->packet_len) {
      c->packet_len = static_cast<int16_t>(n);
      c->len_state = 1;
      c->since_last_packet = 0;
      const auto n16 = static_cast<int16_t>(n);
      const auto per_78ms = static_cast<int16_t>((j->dec_rate >> 6) * 5);
      c->peak_threshold = n16 == 0 ? 0x7fff : static_cast<uint16_t>(per_78ms / n16);
    }
    if (static_cast<int32_t>(ts - j->decision_ts) >= 0 && j->first_packet == 0) {
      jitter_update_arrival_stats(c, static_cast<int>(j->store.slot_count), seq, ts, j->dec_rate, 0,
                                  rx->loss_mode == 3 ? 1 : 0, rx->added_delay_ms);
    }
  } else if (c->len_state == 0xffff) {
    c->len_state = 0;
    c->since_last_packet = 0;
  }
  return 0;
}

void jitter_skip_next_arrival(jitter_ctrl* ctrl) { ctrl->len_state = 1; }

void jitter_audio_stored(jitter_ctrl* ctrl) {
  if (ctrl->len_state == 1) ctrl->len_state = 0xffff;
}

namespace {

void chain_taken(jitter_store* store, playout_request* req, jitter_slot* slot) {
  const uint16_t index = jitter_slot_index(store, slot);
  slot->play_next = JITTER_NO_SLOT;
  if (req->packet_last == JITTER_NO_SLOT) {
    req->packet_first = index;
  } else {
    jitter_slot_at(store, req->packet_last)->play_next = index;
  }
  req->packet_last = index;
  req->packet_count += 1;
}

// Takes the packet p and those continuing it until `need` samples are
// covered; their slots go back to the store and into the request's chain.
// Returns the samples covered.
int take_packets(dsp_rx* rx, playout_request* req, jitter_slot* p, int need) {
  rx_jitter* j = &rx->jitter;
  jitter_store* store = &j->store;
  const uint32_t t0 = p->timestamp;
  const uint16_t pt0 = p->pt;
  uint16_t prev_seq = p->seq;
  int covered = 0;
  // Each round frees one stored packet, so the store's size bounds it.
  for (uint32_t guard = 0; p != nullptr && guard <= store->slot_count; ++guard) {
    j->decision_ts = p->timestamp;
    const uint32_t prev_ts = p->timestamp;
    if (p->pt == pt0) prev_seq = p->seq;
    jitter_free_packet(p, store);
    chain_taken(store, req, p);
    jitter_store_waiting_time(rx, static_cast<int>(p->age));
    covered = static_cast<int>(store->frame_est) + static_cast<int32_t>(prev_ts - t0);
    jitter_slot* next = jitter_find_packet(store, nullptr, j->decision_ts);
    if (next == nullptr) break;
    const bool continues =
        next->pt == pt0 && (next->seq == static_cast<uint16_t>(prev_seq + 1) ||
                            (next->seq == prev_seq && next->timestamp == prev_ts + store->frame_est));
    store->frame_est = static_cast<uint32_t>(packet_duration(next, rx, static_cast<int>(store->frame_est)));
    if (covered >= need || !continues) break;
    p = next;
  }
  return covered;
}

bool is_time_scaling(int op) {
  return op == LAST_OP_ACCELERATE || op == LAST_OP_ACCELERATE_LOW || op == LAST_OP_PREEMPTIVE ||
         op == LAST_OP_PREEMPTIVE_LOW;
}

// Late packets in the discard statistics of the extended reports.
void count_discards(dsp_rx* rx, uint32_t n) {
  rx->counters.late += n;
  if (n != 0 && rx->xr_on != 0) voip_metrics_count_burst(&rx->metrics, 0, n);
}

// A store holding more than three times the maximum delay (a burst after
// a stall, a sender running ahead of its own timestamps) is cut back to the
// target: its oldest packets are discarded as late, and the expand and
// merge rules then bridge the jump. Accelerating alone would take seconds
// and keep the store full meanwhile. Below that the store is left to
// accelerate: the queue behind a delay spike of a few hundred
// milliseconds drains by itself, and cutting it loses audio that came in
// time to play without bringing the delay after the spike down. Returns
// whether anything was cut.
bool drain_to_target(dsp_rx* rx, int ready) {
  rx_jitter* j = &rx->jitter;
  jitter_store* store = &j->store;
  const jitter_ctrl* c = &j->ctrl;
  const int64_t per_ms = j->dec_rate / 1000;
  const int64_t held = static_cast<int64_t>(jitter_buffered_samples(store, rx->accept_sync)) + ready;
  const bool nearly_full = store->free_count < store->slot_count / 8;
  if (per_ms == 0 || (held <= 3 * static_cast<int64_t>(c->max_delay_ms) * per_ms && !nearly_full)) return false;
  const int64_t keep = ((static_cast<int64_t>(c->target_level) * c->packet_len) >> 8) + c->extra_delay_ms * per_ms;
  int64_t left = held;
  uint32_t cut = 0;
  // Each round frees one stored packet, so the store's size bounds it.
  for (uint32_t guard = 0; guard < store->slot_count && store->packet_count > 1 && left > keep; ++guard) {
    jitter_slot* oldest = jitter_first_packet(store);
    left -= packet_duration(oldest, rx, static_cast<int>(store->frame_est));
    jitter_free_packet(oldest, store);
    ++cut;
  }
  count_discards(rx, cut);
  return cut != 0;
}

constexpr int kCodeInstruction[15] = {
    0,
    PLAYOUT_NORMAL,
    PLAYOUT_ACCELERATE,
    PLAYOUT_MERGE,
    0,
    PLAYOUT_CNG,
    0,
    0,
    PLAYOUT_PREEMPTIVE_EXPAND,
    0,
    0,
    PLAYOUT_CONCEAL,
    PLAYOUT_CONCEAL_ADVANCE,
    PLAYOUT_REPEAT,
    PLAYOUT_REPEAT_ADVANCE,
};

}  // namespace

int jitter_decide(dsp_rx* rx, playout_request* req) {
  rx_jitter* j = &rx->jitter;
  jitter_store* store = &j->store;
  jitter_decision_state* ds = &j->decision;
  if (rx->xr_on != 0) rx->metrics.blocks += 1;
  for (jitter_slot* s = jitter_first_packet(store); s != nullptr; s = jitter_next_packet(store, s)) s->age += 1;
  int prev_op = req->prev_op;
  int bgn_only = 0;
  if ((prev_op & LAST_OP_BGN_ONLY) != 0) {
    bgn_only = 1;
    prev_op &= ~LAST_OP_BGN_ONLY;
  }
  const int block = static_cast<int>(j->block_samples);
  if (prev_op == LAST_OP_CNG || prev_op == LAST_OP_CODEC_CNG || prev_op == LAST_OP_EXPAND) {
    ds->cn_ts_offset = wrap_add32(ds->cn_ts_offset, block);
    if (prev_op == LAST_OP_CNG) ds->cn_state = 1;
    if (prev_op == LAST_OP_CODEC_CNG) ds->cn_state = 2;
  }
  if (req->frame_len != 0) store->frame_est = static_cast<uint32_t>(req->frame_len);

  // A sender that stamps its packets from its own clock puts them a few
  // samples off the count of the samples it sent. A packet within a quarter
  // block of the playout timestamp is due: only what lies further behind is
  // late, and one stamped a little ahead is no gap to conceal.
  const uint32_t tolerance = static_cast<uint32_t>(block) / 4;
  uint32_t late = 0;
  jitter_slot* p = jitter_find_packet(store, &late, req->playout_ts - tolerance);
  count_discards(rx, late);
  if (drain_to_target(rx, req->ready_samples)) {
    late = 0;
    p = jitter_find_packet(store, &late, req->playout_ts - tolerance);
    count_discards(rx, late);
  }
  // Comfort noise already overtaken while comfort noise plays. Each round
  // frees a packet, so the store's size bounds it.
  for (uint32_t guard = 0; guard <= store->slot_count && ds->cn_state == 1 && p != nullptr && p->is_cn != 0 &&
                           static_cast<int32_t>(req->playout_ts - p->timestamp) >= 0;
       ++guard) {
    jitter_free_packet(p, store);
    late = 0;
    p = jitter_find_packet(store, &late, req->playout_ts);
    rx->counters.late += late;
  }
  const int buffered = jitter_buffered_samples(store, rx->accept_sync);
  if (is_time_scaling(prev_op)) {
    j->ctrl.scaled_samples = wrap_sub32(j->ctrl.scaled_samples, req->ready_samples + block);
  }
  const int level = j->dec_fs_mult == 0 ? INT_MAX : (buffered + req->ready_samples) / static_cast<int>(j->dec_fs_mult);
  int dtmf_active = 0;
  if ((rx->options & DSP_RX_OPT_DTMF) != 0) {
    req->dtmf_state = dtmf_rx_current(&j->dtmf, &req->dtmf_digit,
                                      static_cast<uint32_t>(ds->cn_ts_offset) + req->playout_ts, &req->dtmf_volume);
    if ((rx->options & DSP_RX_OPT_DTMF_VOLUME) == 0) req->dtmf_volume = -1;
    dtmf_active = req->dtmf_state != 0 ? 1 : 0;
  }
  if (p != nullptr)
    store->frame_est = static_cast<uint32_t>(packet_duration(p, rx, static_cast<int>(store->frame_est)));
  uint32_t pkt_ts = p != nullptr ? p->timestamp : 0;
  bool on_grid = false;
  if (p != nullptr && p->is_cn == 0) {
    const int32_t off = static_cast<int32_t>(pkt_ts - req->playout_ts);
    on_grid = off >= -static_cast<int32_t>(tolerance) && off <= static_cast<int32_t>(tolerance);
    if (on_grid) pkt_ts = req->playout_ts;
  }
  int code = jitter_choose_operation(j, static_cast<int>(store->frame_est), level, req->playout_ts, pkt_ts,
                                     p == nullptr ? 1 : 0, p != nullptr ? p->is_cn : 0,
                                     prev_op, static_cast<int>(rx->loss_mode), block, static_cast<int>(j->expand_run),
                                     static_cast<int>(j->dec_fs_mult), bgn_only, dtmf_active);

  if (req->ready_samples >= block && code != 2 && code != 3 && code != 8) {
    req->instruction = static_cast<uint16_t>((req->instruction & 0x0fff) | PLAYOUT_NORMAL);
    return 0;
  }
  j->expand_run = code == 4 ? j->expand_run + 1 : 0;

  int need = block;
  bool take = true;
  const int f = static_cast<int>(j->dec_fs_mult);
  const int r = req->ready_samples;
  const int frame = static_cast<int>(store->frame_est);
  if (p != nullptr && (j->first_packet != 0 || code == 0)) {
    j->first_packet = 0;
    req->instruction = 0;
    req->playout_ts = p->timestamp;
    req->change = PLAYOUT_NEW_RATE;
    // The extended report's flags and receipt times stay: the packets of
    // this stream received so far were received whatever the playout does
    // with them (a new stream starts its maps when its decoder is set up).
    code = code == 5 || code == 6 ? 5 : 1;
  } else {
    switch (code) {
      case 9:
        req->change = PLAYOUT_NEW_CODEC;
        code = 1;
        break;
      case 4:
        j->decision_ts = req->playout_ts;
        req->instruction = PLAYOUT_EXPAND;
        return 0;
      case 3:
        if (req->decoder_can_conceal != 0) {
          req->instruction = PLAYOUT_DECODE_MISSING;
          return 0;
        }
        break;
      case 6:
        req->instruction = PLAYOUT_CNG;
        return 0;
      case 7:
        req->instruction = PLAYOUT_CODEC_CNG;
        return 0;
      case 10:
        req->ts_advance = ds->cn_ts_offset != 0 && prev_op != LAST_OP_DTMF ? ds->cn_ts_offset : 0;
        j->decision_ts = req->playout_ts + static_cast<uint32_t>(req->ts_advance);
        j->expand_run = 0;
        ds->cn_ts_offset = 0;
        req->instruction = PLAYOUT_DTMF;
        return 0;
      case 2:
        if (r >= 240 * f) {
          req->instruction = PLAYOUT_ACCELERATE;
          j->ctrl.scaled_samples = r;
          j->ctrl.scaled = 1;
          return 0;
        }
        if (frame >= 240 * f) {
          if (r >= 80 * f) {
            req->instruction = PLAYOUT_NORMAL;
            return 0;
          }
        } else if (r < 160 * f) {
          code = 1;
          need = 2 * block;
        }
        break;
      case 8:
        if (r >= 240 * f || (r >= 80 * f && frame >= 240 * f)) {
          req->instruction = PLAYOUT_PREEMPTIVE_EXPAND;
          j->ctrl.scaled_samples = r;
          j->ctrl.scaled = 1;
          return 0;
        }
        if (frame < 240 * f && r < 160 * f) need = 2 * block;
        break;
      default:
        break;
    }
  }

  if (p == nullptr || (code >= 11 && code <= 14)) take = false;
  int covered = 0;
  if (take) {
    // A packet within the tolerance plays where the playout stands: moving
    // the playout timestamp onto its stamp would judge the next packet
    // against this one's offset, and the offsets of two packets together
    // reach twice the tolerance.
    req->ts_advance = on_grid ? 0 : static_cast<int32_t>(p->timestamp - req->playout_ts);
    // A jump of the playout timestamp outside comfort noise skips audio
    // that never arrived: a loss of that many blocks. A packet behind the
    // playout timestamp skips nothing.
    if (req->ts_advance > 0 && block > 0 && ds->cn_state == 0 && rx->xr_on != 0) {
      voip_metrics_count_burst(&rx->metrics, static_cast<uint32_t>(req->ts_advance / block), 0);
    }
    if (code != 5) ds->cn_state = 0;
    if (rx->xr_on != 0 || rx->stats_period != 0) {
      voip_metrics_track_value(static_cast<uint32_t>(level < 0 ? 0 : level), &rx->metrics);
    }
    ds->cn_ts_offset = 0;
    covered = take_packets(rx, req, p, need);
  }
  if (code == 2 || code == 8) {
    covered += r;
    if (code == 8 || covered >= 3 * block) {
      j->ctrl.scaled_samples = covered;
      j->ctrl.scaled = 1;
    } else {
      code = 1;
    }
  }
  if (code < 0 || code > 14 || kCodeInstruction[code] == 0) return -1;
  req->instruction = static_cast<uint16_t>(kCodeInstruction[code]);
  j->decision_ts = req->playout_ts;
  return 0;
}

int dtmf_rx_init(int rate, dtmf_rx* buf, uint16_t max_len, dsp_object* owner) {
  switch (rate) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      break;
    default:
      return -1;
  }
  std::memset(buf, 0, sizeof *buf);
  buf->owner = owner;
  buf->rate_code = static_cast<uint32_t>(hz_to_rate_code(rate));
  buf->max_len = max_len;
  dtmf_rx_reset_lists(buf);
  return 0;
}

void dtmf_rx_reset_lists(dtmf_rx* buf) {
  buf->active = DTMF_RX_NONE;
  buf->free = 0;
  for (int i = 0; i < DTMF_RX_ENTRIES; ++i) {
    buf->entries[i].next = i + 1 < DTMF_RX_ENTRIES ? static_cast<uint8_t>(i + 1) : DTMF_RX_NONE;
  }
}

namespace {

void unlink_first_active(dtmf_rx* buf) {
  const uint8_t first = buf->active;
  buf->active = buf->entries[first].next;
  buf->entries[first].next = buf->free;
  buf->free = first;
}

}  // namespace

int dtmf_rx_insert(const uint8_t* payload, dtmf_rx* buf, uint32_t ts) {
  const uint8_t event = payload[0];
  const uint8_t end_bit = (payload[1] & 0x80) != 0 ? 1 : 0;
  uint8_t volume = payload[1] & 0x3f;
  if (volume > 36) volume = 36;
  const uint32_t duration = static_cast<uint32_t>(payload[2]) << 8 | payload[3];
  if (event > 15) return -1;
  uint8_t last = DTMF_RX_NONE;
  for (uint8_t i = buf->active, n = 0; i != DTMF_RX_NONE && n < DTMF_RX_ENTRIES; i = buf->entries[i].next, ++n) {
    dtmf_rx_entry* e = &buf->entries[i];
    if (e->event == event && e->ts == ts) {
      if (!(e->ended != 0 && end_bit == 0)) {
        e->ended = end_bit;
        e->volume = volume;
        e->end = e->start + duration;
      }
      return 0;
    }
    last = i;
  }
  if (end_bit != 0) return -1;
  if (buf->free == DTMF_RX_NONE) {
    dtmf_rx_reset_lists(buf);
    return -1;
  }
  const uint8_t slot = buf->free;
  dtmf_rx_entry* e = &buf->entries[slot];
  buf->free = e->next;
  e->next = DTMF_RX_NONE;
  e->event = event;
  e->volume = volume;
  e->ts = ts;
  e->ended = 0;
  e->played = 0;
  e->start = 0;
  e->end = 0;
  if (last == DTMF_RX_NONE) {
    buf->active = slot;
  } else {
    buf->entries[last].next = slot;
  }
  return 0;
}

int dtmf_rx_current(dtmf_rx* buf, int* event, uint32_t now, int* volume) {
  if (buf->active == DTMF_RX_NONE) return 0;
  dtmf_rx_entry* e = &buf->entries[buf->active];
  *event = e->event;
  *volume = e->volume;
  // Saturates, so that a long event never looks like a new one.
  if (e->played < 255) e->played = static_cast<uint8_t>(e->played + 1);
  if (e->played == 1) {
    e->end += now - e->start;
    e->start = now;
    return 1;
  }
  // Compared as a signed difference: an event around the timestamp wrap
  // ends on time.
  if (e->ended != 0 && static_cast<int32_t>(e->end - (now + buf->rate_code)) <= 0) {
    dtmf_rx_event_done(e, buf);
    return 3;
  }
  return 2;
}

void dtmf_rx_event_done(dtmf_rx_entry* entry, dtmf_rx* buf) {
  // Only the head of the active list plays, so the finished entry is it.
  if (buf->active != DTMF_RX_NONE && &buf->entries[buf->active] == entry) unlink_first_active(buf);
  dsp_post_event(buf->owner, DSP_EVENT_DTMF_END, static_cast<uint32_t>(entry->event | entry->volume << 8),
                 entry->end - entry->start);
}
