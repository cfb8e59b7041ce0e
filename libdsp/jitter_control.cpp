#include "libdsp/jitter_control.h"

#include <climits>
#include <cstring>

#include "libdsp/object.h"
#include "libdsp/playout.h"
#include "libdsp/rx_channel.h"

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

// Minimal form: only the gap statistics and the last measured packet; the
// inter-arrival histogram and the target level are not built yet.
int jitter_update_arrival_stats(jitter_ctrl* ctrl, int, uint16_t seq, uint32_t ts, uint32_t rate, int, int,
                                uint32_t) {
  if (rate != 0) {
    const uint64_t gap_ms = static_cast<uint64_t>(ctrl->since_last_packet) * 1000 / rate;
    if (gap_ms > 2000) {
      ctrl->iat_over_2000 += 1;
    } else if (gap_ms > 1000) {
      ctrl->iat_over_1000 += 1;
    } else if (gap_ms > 500) {
      ctrl->iat_over_500 += 1;
    }
    if (gap_ms > ctrl->iat_max_ms) ctrl->iat_max_ms = static_cast<uint32_t>(gap_ms > UINT32_MAX ? UINT32_MAX : gap_ms);
  }
  ctrl->last_seq = seq;
  ctrl->last_ts = ts;
  ctrl->since_last_packet = 0;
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
void take_packets(dsp_rx* rx, playout_request* req, jitter_slot* p, int need) {
  rx_jitter* j = &rx->jitter;
  jitter_store* store = &j->store;
  const uint32_t t0 = p->timestamp;
  const uint16_t pt0 = p->pt;
  uint16_t prev_seq = p->seq;
  for (uint32_t guard = 0; p != nullptr && guard < store->slot_count; ++guard) {
    j->decision_ts = p->timestamp;
    const uint32_t prev_ts = p->timestamp;
    if (p->pt == pt0) prev_seq = p->seq;
    jitter_free_packet(p, store);
    chain_taken(store, req, p);
    jitter_store_waiting_time(rx, static_cast<int>(p->age));
    const int covered = static_cast<int>(store->frame_est + (prev_ts - t0));
    jitter_slot* next = jitter_find_packet(store, nullptr, j->decision_ts);
    if (next == nullptr) break;
    const bool continues =
        next->pt == pt0 && (next->seq == static_cast<uint16_t>(prev_seq + 1) ||
                            (next->seq == prev_seq && next->timestamp == prev_ts + store->frame_est));
    store->frame_est = static_cast<uint32_t>(packet_duration(next, rx, static_cast<int>(store->frame_est)));
    if (covered >= need || !continues) break;
    p = next;
  }
}

}  // namespace

// Minimal form: no comfort noise, telephone events, XR accounting or time
// scaling; the decision answers with normal play, merge or expand.
int jitter_decide(dsp_rx* rx, playout_request* req) {
  rx_jitter* j = &rx->jitter;
  jitter_store* store = &j->store;
  if (rx->xr_on != 0) rx->metrics.blocks += 1;
  for (jitter_slot* s = jitter_first_packet(store); s != nullptr; s = jitter_next_packet(store, s)) s->age += 1;
  int prev_op = req->prev_op;
  int bgn_only = 0;
  if ((prev_op & LAST_OP_BGN_ONLY) != 0) {
    bgn_only = 1;
    prev_op &= ~LAST_OP_BGN_ONLY;
  }
  if (req->frame_len != 0) store->frame_est = static_cast<uint32_t>(req->frame_len);

  uint32_t late = 0;
  jitter_slot* p = jitter_find_packet(store, &late, req->playout_ts);
  rx->counters.late += late;
  const int buffered = jitter_buffered_samples(store, rx->accept_sync);
  const int level = j->dec_fs_mult == 0 ? INT_MAX : (buffered + req->ready_samples) / static_cast<int>(j->dec_fs_mult);
  if (p != nullptr) store->frame_est = static_cast<uint32_t>(packet_duration(p, rx, static_cast<int>(store->frame_est)));
  const int block = static_cast<int>(j->block_samples);
  int code = jitter_choose_operation(j, static_cast<int>(store->frame_est), level, req->playout_ts,
                                     p != nullptr ? p->timestamp : 0, p == nullptr ? 1 : 0,
                                     p != nullptr ? p->is_cn : 0, prev_op, static_cast<int>(rx->loss_mode), block,
                                     static_cast<int>(j->expand_run), static_cast<int>(j->dec_fs_mult), bgn_only, 0);

  if (req->ready_samples >= block && code != 2 && code != 3 && code != 8) {
    req->instruction = static_cast<uint16_t>((req->instruction & 0x0fff) | PLAYOUT_NORMAL);
    return 0;
  }
  j->expand_run = code == 4 ? j->expand_run + 1 : 0;

  if (p != nullptr && (j->first_packet != 0 || code == 0)) {
    j->first_packet = 0;
    req->instruction = 0;
    req->playout_ts = p->timestamp;
    req->change = PLAYOUT_NEW_RATE;
    code = code == 5 || code == 6 ? 5 : 1;
  } else if (code == 4) {
    j->decision_ts = req->playout_ts;
    req->instruction = PLAYOUT_EXPAND;
    return 0;
  } else if (code != 1 && code != 3) {
    return -1;
  }

  if (p != nullptr) {
    req->ts_advance = static_cast<int32_t>(p->timestamp - req->playout_ts);
    if (code != 5) j->decision.cn_state = 0;
    j->decision.cn_ts_offset = 0;
    take_packets(rx, req, p, block);
  }
  req->instruction = code == 3 ? PLAYOUT_MERGE : (code == 5 ? PLAYOUT_CNG : PLAYOUT_NORMAL);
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

// Minimal form: the event buffer is not built yet, so events are refused.
int dtmf_rx_insert(const uint8_t*, dtmf_rx*, uint32_t) { return -1; }
