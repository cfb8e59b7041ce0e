/*
 * Turns a received RTP stream into the channel's output blocks. On the input side dsp_rx_write
 * passes a packet to dsp_rx_receive_rtp, which parses it, sets up the codec when a stream starts,
 * updates the arrival statistics and lets jitter_insert_packet route the payload to the
 * telephone-event receiver or the packet store. On the output side dsp_rx_process applies pending
 * changes, advances the clocks and pulls one block through playout_get_audio. Both sides work on
 * rx->jitter and rx->playout, with no lock taken here. dsp_rx_init comes first, then dsp_rx_open,
 * which must succeed before packets are accepted.
 */
#include "libdsp/rx_channel.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "libdsp/rtp.h"
#include "libdsp/wrap.h"

namespace {

dsp_rx* as_rx(dsp_object* obj) { return reinterpret_cast<dsp_rx*>(obj); }

const dsp_methods kRxMethods = {dsp_rx_get_size, dsp_rx_init, dsp_rx_open, dsp_rx_process, dsp_rx_write, nullptr};

// gmin, initial round-trip and end-system delays, then Nc, Nfor, WEPL, SLR
// and RLR in Q15 dB.
constexpr uint32_t kEmodelDefaults[DSP_RX_EMODEL_WORDS] = {16,         160,        80,         0xFFDD0000,
                                                           0xFFE00000, 0x00370000, 0x00040000, 0x00010000};

constexpr uint32_t kMaxDelayMs = 800;
constexpr uint32_t kDefaultMinDelayMs = 40;

void zero_block(int16_t* out, uint32_t n) { std::memset(out, 0, n * sizeof *out); }

int32_t play_state_of(uint32_t options) { return static_cast<int32_t>((options >> 2) & 3); }

// RTP units per output block: output samples x decoder rate x multiplier /
// output rate, shifted right by the format's shift.
uint32_t rtp_units_per_block(const dsp_rx* rx) {
  if (rx->out_rate == 0) return 0;
  const int64_t mult = rx->ts_mult != 0 ? rx->ts_mult : 1;
  // At 16000 Hz output (160 samples a block) and an 8000 Hz decoder this is 160 * 8000 / 16000 =
  // 80 units. The product is formed in 64 bits to leave room before the division.
  const int64_t units = static_cast<int64_t>(rx->clock_step) * rx->playout.decoder.rate * mult / rx->out_rate;
  const int shift = rx->ts_shift < 0 ? 0 : (rx->ts_shift > 31 ? 31 : rx->ts_shift);
  return static_cast<uint32_t>(units >> shift);
}

// Sample units of a raw RTP timestamp for a format with a timestamp scale.
uint32_t rescale_timestamp(dsp_rx* rx, uint32_t raw) {
  // The signed difference handles a timestamp wrap, and lets a late packet step backwards. With
  // shift 1 and multiplier 1 a raw step of 160 adds 320. The caller must rule out a zero
  // multiplier, which would divide by zero below.
  const int32_t diff = static_cast<int32_t>(raw - rx->ts_last_raw);
  const int32_t shifted = wrap_shl32(diff, rx->ts_shift < 0 ? 0 : rx->ts_shift);
  const int32_t step = rx->ts_mult == -1 ? wrap_neg32(shifted) : shifted / rx->ts_mult;
  rx->ts_scaled += static_cast<uint32_t>(step);
  rx->ts_last_raw = raw;
  return rx->ts_scaled;
}

// The decoder's chunk, halved together with its timestamp step while it is
// larger than a store slot: a codec whose chunk outgrows the slot (L16 at
// 32 kHz: 1280 bytes against 912) would otherwise have every longer packet
// refused.
void chunk_for_store(const dsp_rx* rx, uint32_t* bytes, uint32_t* step) {
  *bytes = rx->playout.decoder.chunk_bytes;
  *step = rx->playout.decoder.chunk_ts;
  // L16 at 32 kHz goes from 1280 to 640 bytes in one pass. Both values must be even, so that bytes
  // and timestamp stay in proportion; an odd one ends the loop even if the chunk is still too
  // large.
  while (*bytes > rx->jitter.store.capacity && *bytes % 2 == 0 && *step % 2 == 0) {
    *bytes /= 2;
    *step /= 2;
  }
}

// The duplicate map of the extended reports flags this packet as come
// again (RFC 3611); its received mark stays as it is.
void mark_duplicate(dsp_rx* rx, uint16_t seq) {
  // Index 0 stands for begin_seq + 1, as in the XR window. With begin_seq 65535, packet 1 gives 2
  // - 1 = 1, while begin_seq itself gives -1 and is left out.
  const int d = static_cast<uint16_t>(seq - rx->metrics.begin_seq) - 1;
  if (d >= 0 && d < VOIP_WINDOW) rx->metrics.duplicate_flags[d] = 1;
}

// Counts a store result other than JITTER_OK.
void count_store_result(dsp_rx* rx, int r) {
  switch (r) {
    case JITTER_FULL:
      rx->counters.store_full += 1;
      break;
    case JITTER_BAD_SIZE:
      rx->counters.bad_size += 1;
      break;
    case JITTER_SYNC_DUPLICATE:
      rx->counters.unexpected_pt += 1;
      break;
    default:
      break;
  }
}

}  // namespace

int dsp_rx_get_size(dsp_object*, int* size, int* alignment) {
  return dsp_report_size(static_cast<int>(sizeof(dsp_rx)), size, alignment);
}

void dsp_rx_init(dsp_object* obj) {
  dsp_rx* rx = as_rx(obj);
  // Clearing comes before the header is set, or it would wipe the method table.
  std::memset(rx, 0, sizeof *rx);
  dsp_object_set_header(obj, kRxMethods);
  rx->codec_id = DSP_CODEC_PCMU;
  rx->decoder_param2 = -1;
  rx->dtmf_pt = 101;
  rx->cn_pt = 13;
  rx->ignore_pt = 127;
  rx->min_delay_ms = kDefaultMinDelayMs;
  rx->max_delay_ms = kMaxDelayMs;
  rx->start_delay_ms = kDefaultMinDelayMs;
  std::memcpy(rx->emodel_params, kEmodelDefaults, sizeof kEmodelDefaults);
}

// A failure leaves the channel closed: dsp_rx_process then writes nothing and dsp_rx_write refuses
// packets.
int dsp_rx_open(dsp_object* obj) {
  dsp_rx* rx = as_rx(obj);
  std::memset(rx->stats.xr_delays, 0, sizeof rx->stats.xr_delays);
  rx->stats.jitter_ms = 0;
  decoder_close(&rx->playout.decoder);
  // The bytes from play_state to the end of dsp_rx are cleared in one go, so member order matters:
  // a setting moved behind play_state would be lost on open. The decoder is closed first, while
  // its instance data still exists.
  const size_t runtime = offsetof(dsp_rx, play_state);
  std::memset(reinterpret_cast<uint8_t*>(rx) + runtime, 0, sizeof *rx - runtime);
  std::memset(&rx->counters, 0, sizeof rx->counters);
  std::memset(&rx->playout_counters, 0, sizeof rx->playout_counters);
  rx->changes = 0;
  rx->play_state = DSP_RX_PLAY_CLOSED;

  if (obj->output == nullptr) return DSP_ERR_FORMAT;
  if (dsp_block_bands(obj->output, obj->output_high, &rx->out_low, &rx->out_high, &rx->out_len) != DSP_OK) {
    return DSP_ERR_FORMAT;
  }
  rx->out_rate = static_cast<uint32_t>(rate_code_to_hz(rx->out_len));
  if (dsp_rx_setup(rx, static_cast<int>(rx->out_rate)) != 0) {
    // dsp_rx_setup takes the play state from the options before it can fail, so closed has to be
    // restored here.
    rx->play_state = DSP_RX_PLAY_CLOSED;
    return DSP_ERR_CODEC;
  }
  return DSP_OK;
}

int dsp_rx_setup(dsp_rx* rx, int rate) {
  // The limits are settled first: a minimum above 800 falls back to 40, a maximum is cut to 800,
  // and reversed limits are swapped. Only then is the start delay pulled between them. Minimum
  // 300, maximum 100 and start 40 end as 100, 300 and 100.
  if (rx->min_delay_ms > kMaxDelayMs) rx->min_delay_ms = kDefaultMinDelayMs;
  if (rx->max_delay_ms > kMaxDelayMs) rx->max_delay_ms = kMaxDelayMs;
  if (rx->min_delay_ms > rx->max_delay_ms) {
    const uint32_t t = rx->min_delay_ms;
    rx->min_delay_ms = rx->max_delay_ms;
    rx->max_delay_ms = t;
  }
  if (rx->start_delay_ms > rx->max_delay_ms) rx->start_delay_ms = rx->max_delay_ms;
  if (rx->start_delay_ms < rx->min_delay_ms) rx->start_delay_ms = rx->min_delay_ms;
  if (rx->added_delay_ms > rx->max_delay_ms) rx->added_delay_ms = rx->max_delay_ms;

  rx->clock = 0;
  rx->clock_step = static_cast<uint32_t>(hz_to_rate_code(rate));
  rx->accept_sync = (rx->options & DSP_RX_OPT_AVSYNC) != 0 ? 1 : 0;
  rx->loss_mode &= 0xf;
  rx->bgn_mode &= 0xf;
  rx->rtp_clock = 0;
  // The RTP clock stands still until dsp_rx_change_codec knows the decoder's rate.
  rx->rtp_clock_step = 0;
  rx->xr_on = (rx->options2 & DSP_RX_XR_STATS) != 0 ? 1 : 0;
  rx->play_state = play_state_of(rx->options);
  if (playout_init(rate, rx, static_cast<int16_t>(rx->bgn_mode)) != 0 || dsp_rx_reset_control(rx, rate) != 0) {
    return -1;
  }
  rx->ssrc = 0;
  // A zero count makes the next packet a stream start, whatever its SSRC.
  rx->counters.packets = 0;
  rx->counters.bytes = 0;
  return 0;
}

int dsp_rx_reset_control(dsp_rx* rx, int rate) {
  rx_jitter* j = &rx->jitter;
  rx->accept_sync = 0;
  j->idle = 0;
  j->block_samples = 0;
  j->expand_run = 0;
  j->reserved = 0;
  // Must be set before dsp_rx_set_rate, which multiplies by it. Likewise the store is set up
  // before the statistics reset, which is given its slot count.
  j->dec_block_ms = 10;
  if (dsp_rx_set_rate(rate, rx) != 0) return -1;
  if (jitter_pool_init(JITTER_RX_SLOT_BYTES, &j->store, rx->pool) != 0) return -1;
  std::memset(&j->ctrl, 0, sizeof j->ctrl);
  jitter_stats_reset(&j->ctrl, rx->start_delay_ms, rx->min_delay_ms, static_cast<int>(j->store.slot_count),
                     rx->max_delay_ms);
  std::memset(j->wait_ring, 0, sizeof j->wait_ring);
  j->wait_count = 0;
  j->wait_index = 0;
  std::memset(&j->decision, 0, sizeof j->decision);
  return 0;
}

int dsp_rx_set_rate(int rate, dsp_rx* rx) {
  rx_jitter* j = &rx->jitter;
  j->dec_rate = static_cast<uint32_t>(rate);
  j->dec_fs_mult = static_cast<uint32_t>(rate / 8000);
  const int r = dtmf_rx_init(rate, &j->dtmf, static_cast<uint16_t>((rate / 1000) * 320), &rx->hdr);
  // Whole kHz only: 11025 Hz counts as 11, so a 10 ms block is 110 samples.
  j->block_samples = static_cast<uint32_t>(rate / 1000) * j->dec_block_ms;
  return r;
}

int dsp_rx_process(dsp_object* obj) {
  dsp_rx* rx = as_rx(obj);
  // Two output bands are played as one block and split afterwards.
  int16_t joined[DSP_MAX_BLOCK_SAMPLES];
  int16_t* out = rx->out_high != nullptr ? joined : rx->out_low;

  if (rx->changes != 0) {
    // A closed channel drops its pending changes, so a start request cannot revive a channel whose
    // open failed.
    if (rx->play_state != DSP_RX_PLAY_CLOSED) dsp_rx_apply_changes(rx);
    rx->changes = 0;
  }
  rx->clock += rx->clock_step;
  rx->rtp_clock += rx->rtp_clock_step;

  switch (rx->play_state) {
    case DSP_RX_PLAY_PLAYING:
      if (playout_get_audio(rx, out, static_cast<int>(rx->out_len)) < 0) zero_block(out, rx->out_len);
      break;
    case 1:
    case 2:
      dsp_record_error(obj, DSP_ERR_FORMAT);
      zero_block(out, rx->out_len);
      break;
    case DSP_RX_PLAY_STOPPED:
      zero_block(out, rx->out_len);
      // Repeated on each stopped block, since dsp_rx_write still takes packets in this state and
      // they would otherwise be waiting, outdated, at the next start.
      jitter_pool_reset(&rx->jitter.store);
      playout_flush_history(rx);
      rx->jitter.idle = 1;
      break;
    default:  // closed: nothing is written
      return 0;
  }

  if (rx->out_high != nullptr) {
    int32_t scratch[band_scratch_words(DSP_MAX_BLOCK_SAMPLES / 2)];
    band_split_32k(static_cast<int>(rx->out_len), scratch, out, rx->out_low, rx->out_high,
                   rx->playout.band_split_state[0], rx->playout.band_split_state[1]);
  }
  if ((rx->options & DSP_RX_OPT_LEVEL) != 0) dsp_rx_level_meter(rx);
  // A zero period turns the statistics off and keeps the modulo from dividing by zero.
  if (rx->stats_period != 0 && obj->tick % rx->stats_period == 0) dsp_rx_update_stats(rx);
  return 0;
}

int dsp_rx_apply_changes(dsp_rx* rx) {
  const uint32_t c = rx->changes;
  // A flush is carried out before the play state moves, and a start beats a stop requested in the
  // same block.
  if ((c & DSP_CHANGE_FLUSH) != 0) {
    if (jitter_flush(rx) == 0) {
      rx->counters.flushes += 1;
    } else {
      rx->counters.malformed += 1;
    }
  }
  if ((c & DSP_CHANGE_START) != 0) {
    rx->play_state = play_state_of(rx->options);
  } else if ((c & (DSP_CHANGE_STOP | DSP_CHANGE_HOLD | DSP_CHANGE_PAUSE)) != 0) {
    rx->play_state = DSP_RX_PLAY_STOPPED;
  }
  return 0;
}

int dsp_rx_write(dsp_object* obj, const void* data, int type, int length) {
  dsp_rx* rx = as_rx(obj);
  if (rx->play_state == DSP_RX_PLAY_CLOSED) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  switch (type) {
    case DSP_PACKET_RTP:
    case DSP_PACKET_RTP_ALT:
      return dsp_rx_receive_rtp(rx, bytes, length, rx->clock) < 0 ? -1 : 0;
    case DSP_PACKET_RTCP:
      return dsp_rx_receive_rtcp(length, bytes, rx) < 0 ? -1 : 0;
    default:
      return 0;
  }
}

int dsp_rx_receive_rtp(dsp_rx* rx, const uint8_t* packet, int length, uint32_t arrival_clock) {
  rtp_packet_info info{};
  if (rtp_parse_header(packet, &info, length) != 0) {
    rx->counters.malformed += 1;
    return -1;
  }
  info.reserved = 0;
  info.is_cn = (rx->options & DSP_RX_OPT_CN) != 0 && info.pt == rx->cn_pt ? 1 : 0;
  info.is_dtmf = (rx->options & DSP_RX_OPT_DTMF) != 0 && info.pt == rx->dtmf_pt ? 1 : 0;
  info.is_sync =
      (rx->options & DSP_RX_OPT_AVSYNC) != 0 && info.payload_len == 7 && is_sync_payload(info.payload) != 0 ? 1 : 0;
  if (info.is_sync != 0 && rx->accept_sync == 0) {
    rx->counters.sync_dropped += 1;
    return -1;
  }

  // The packet count doubles as the sign of a running stream: after setup rx->ssrc is zero, and a
  // first packet with SSRC 0 must not pass as known.
  const bool known_stream = rx->ssrc == info.ssrc && rx->counters.packets != 0;
  if (!known_stream) {
    // Comfort noise and telephone events cannot open the first stream, because the opening
    // packet's payload type and timestamp are taken over for the codec and the playout position.
    if (rx->counters.packets == 0 && info.is_cn != 0) {
      rx->counters.cn_rejected += 1;
      return -1;
    }
    if (rx->counters.packets == 0 && info.is_dtmf != 0) {
      rx->counters.dtmf_rejected += 1;
      return -1;
    }
    if ((rx->options & DSP_RX_OPT_SINGLE_SSRC) != 0 && rx->counters.packets != 0 && rx->ssrc != info.ssrc) {
      rx->counters.foreign_ssrc += 1;
      return -1;
    }
    if ((rx->options & DSP_RX_OPT_STRICT_PT) != 0 && info.pt != rx->payload_type) {
      if (info.pt == rx->ignore_pt) {
        rx->counters.ignored_pt += 1;
        return 0;
      }
      int32_t* reported = &rx->playout.last_unexpected_pt;
      // The event is posted when the refused type changes, not for each packet; the counter below
      // takes them all.
      if (info.pt != *reported) {
        dsp_post_event(&rx->hdr, DSP_EVENT_HOLD, static_cast<uint32_t>(*reported), info.pt);
        *reported = info.pt;
      }
      rx->counters.unexpected_pt += 1;
      return -1;
    }
    if (info.is_sync == 0) {
      // Codec ids whose mode follows the payload size (none is built in).
      const uint32_t n = static_cast<uint32_t>(info.payload_len);
      uint32_t id = rx->codec_id;
      // The tests run in sequence and a later one may undo an earlier one. Id 0x10d0000 with 100
      // bytes becomes 0x10d0001, then 0x10d0002, as 100 is a multiple of 50. With 950 bytes, a
      // multiple of both 50 and 38, it ends as 0x10d0001.
      if (id == 0x10d0000) id = 0x10d0001;
      if (id == 0x10d0001 && n % 50 == 0) id = 0x10d0002;
      if (id == 0x10d0002 && n % 38 == 0) id = 0x10d0001;
      if (id == 0x1050003 && n % 20 == 0) id = 0x1050002;
      if (id == 0x1050002 && n % 24 == 0) id = 0x1050003;
      if (id == 0x1050004 && n % 24 == 0) id = 0x1050005;
      if (id == 0x1050005 && n % 20 == 0) id = 0x1050004;
      rx->codec_id = id;
    }
    if (dsp_rx_change_codec(rx, info.ssrc, info.seq, info.pt, info.timestamp) != 0) {
      rx->counters.unexpected_pt += 1;
      dsp_post_event(&rx->hdr, DSP_EVENT_CODEC_FAILED, info.ssrc, info.pt);
      return -1;
    }
    dsp_post_event(&rx->hdr, DSP_EVENT_STARTED, rx->ssrc, rx->codec_id);
  }

  rx->counters.packets += 1;
  rx->counters.bytes += static_cast<uint32_t>(length);
  if (info.is_sync == 0) {
    // Must run before jitter_insert_packet, which may overwrite info.timestamp with sample units:
    // the arrival statistics pair the sender's raw timestamp with rtp_clock, which runs in RTP
    // units.
    rtp_update_rx_stats(info.seq, rx->xr_on != 0 ? &rx->metrics : nullptr, &rx->arrival, info.timestamp,
                        rx->rtp_clock);
  }
  // Taken before the insert, because jitter_packet_arrived needs the level without this packet.
  const int s0 = jitter_buffered_samples(&rx->jitter.store, rx->accept_sync);
  if (jitter_insert_packet(&info, rx) < 0) return -1;
  rx->jitter.idle = 0;
  const decoder_desc* desc = rx->playout.decoder.desc;
  if (info.is_sync == 0 && desc != nullptr && desc->on_packet != nullptr) {
    desc->on_packet(&rx->playout.decoder, info.payload, info.payload_len, info.seq, info.timestamp, arrival_clock);
  }
  jitter_packet_arrived(rx, s0, info.seq, info.timestamp);
  return 0;
}

int jitter_insert_packet(rtp_packet_info* info, dsp_rx* rx) {
  if (rx->ts_mult != 0) info->timestamp = rescale_timestamp(rx, info->timestamp);
  jitter_store* store = &rx->jitter.store;

  // Telephone events and comfort noise get their own path only when their type differs from the
  // codec's; a packet with the codec's own type goes straight to the split below.
  if (info->pt != rx->payload_type) {
    if (info->is_dtmf != 0) {
      if (info->is_sync != 0) {
        rx->counters.dtmf_rejected += 1;
        return -1;
      }
      if ((rx->options & DSP_RX_OPT_DTMF) == 0) {
        jitter_skip_next_arrival(&rx->jitter.ctrl);
        return 0;
      }
      if (info->payload_len != 4) {
        rx->counters.dtmf_rejected += 1;
        return -1;
      }
      const int r = dtmf_rx_insert(info->payload, &rx->jitter.dtmf, info->timestamp);
      if (r < 0) {
        rx->counters.dtmf_rejected += 1;
        return r;
      }
      rx->counters.dtmf_events += 1;
      jitter_skip_next_arrival(&rx->jitter.ctrl);
      return 0;
    }
    if (info->is_cn != 0) {
      if (info->is_sync != 0) {
        rx->counters.cn_rejected += 1;
        return -1;
      }
      // Comfort noise goes into the same store as audio, but whole, not split into chunks.
      const int r = jitter_store_packet(store, info, rx->rtp_clock, rx->accept_sync);
      if (r == JITTER_OK) {
        rx->counters.cn_packets += 1;
        jitter_skip_next_arrival(&rx->jitter.ctrl);
        return 0;
      }
      count_store_result(rx, r);
      return r;
    }
    rx->counters.unexpected_pt += 1;
    // Posts when the counter reaches 1, 6, 11 and so on, not for each packet.
    if (rx->counters.unexpected_pt % 5 == 1) {
      dsp_post_event(&rx->hdr, DSP_EVENT_UNEXPECTED_PT, info->pt, rx->counters.unexpected_pt);
    }
    // Without the option the packet is dropped yet reported as success; with it the payload is
    // stored as if it had the codec's type.
    if ((rx->options & DSP_RX_OPT_ACCEPT_OTHER_PT) == 0) {
      rx->counters.other_pt += 1;
      return 0;
    }
  }

  uint32_t chunk_bytes = 0;
  uint32_t chunk_ts = 0;
  chunk_for_store(rx, &chunk_bytes, &chunk_ts);
  const int r = jitter_split_payload(info, static_cast<int>(chunk_bytes), store, rx->rtp_clock, chunk_ts,
                                     rx->accept_sync);
  if (r == JITTER_OK) {
    // A packet stored after a telephone event or comfort noise is not
    // measured: the arrival step skips it.
    jitter_audio_stored(&rx->jitter.ctrl);
  } else if (r == JITTER_DUPLICATE) {
    rx->counters.duplicates += 1;
    if (rx->xr_on != 0) mark_duplicate(rx, info->seq);
  } else {
    count_store_result(rx, r);
  }
  return r;
}

int dsp_rx_change_codec(dsp_rx* rx, uint32_t ssrc, uint16_t seq, uint32_t pt, uint32_t timestamp) {
  decoder_instance* dec = &rx->playout.decoder;
  // The decoder is found by payload type when that is below 95 and the option asks for it, else by
  // codec id; -1 stands for the key not used.
  if (pt < 95 && (rx->options & DSP_RX_OPT_PT_DECODER) != 0) {
    if (decoder_lookup(static_cast<int>(pt), dec, -1) != 0) return -1;
    rx->codec_id = dec->codec_id;
  } else if (decoder_lookup(-1, dec, static_cast<int>(rx->codec_id)) != 0) {
    return -1;
  }
  rx->ssrc = ssrc;
  rx->payload_type = pt;
  rx->jitter.decision_ts = timestamp;
  rx->playout.playout_ts = timestamp;
  dsp_rx_set_rate(static_cast<int>(dec->rate), rx);

  rx->jitter.first_packet = 1;
  rx->jitter.ctrl.restart = 1;
  // With the last raw value equal to this packet's timestamp, its own rescale step is zero, so it
  // keeps the timestamp given to decision_ts and playout_ts above.
  rx->ts_last_raw = timestamp;
  rx->ts_scaled = timestamp;
  rx->ts_mult = dec->ts_mult;
  rx->ts_shift = dec->ts_shift;
  rx->rtp_clock_step = rtp_units_per_block(rx);

  rx_arrival_stats_reset(&rx->arrival, seq);
  std::memcpy(rx->codec_emodel, dec->format->emodel, sizeof rx->codec_emodel);
  if (rx->xr_on != 0) {
    if (voip_metrics_init(&rx->metrics, rx->emodel_params, static_cast<uint32_t>(rx->playout.block_ms),
                          rx->out_rate) != 0) {
      return -1;
    }
    rx->metrics.start_clock = rx->clock;
    // Equal ends mean an empty window. The opening packet lies outside it, as index 0 of the flag
    // maps is the one after.
    rx->metrics.begin_seq = seq;
    rx->metrics.end_seq = seq;
  }
  // Packets and samples left from the previous stream belong to its timestamps and must go before
  // this stream's first packet is stored.
  if (jitter_pool_reset(&rx->jitter.store) != 0) return -1;
  playout_flush_history(rx);
  return 0;
}

int dsp_rx_receive_rtcp(int length, const uint8_t* data, dsp_rx* rx) {
  // With RTCP off the packet is counted and reported as taken, so the writer sees no error.
  if ((rx->options2 & DSP_RX_RTCP_ON) == 0) {
    rx->counters.rtcp_ignored += 1;
    return 0;
  }
  uint32_t types = 0;
  if (rtcp_parse_compound(length, data, &rx->arrival, rx->xr_on != 0 ? &rx->metrics : nullptr, &rx->remote_report,
                          &rx->remote_xr, &types) != 0) {
    rx->counters.rtcp_errors += 1;
    dsp_post_event(&rx->hdr, DSP_EVENT_RTCP_ERROR, rx->remote_report.ssrc, rx->counters.rtcp_errors);
    return -1;
  }
  rx->counters.rtcp_packets += 1;
  dsp_post_event(&rx->hdr, DSP_EVENT_RTCP, rx->remote_report.ssrc, types);
  return 0;
}

int dsp_rx_update_stats(dsp_rx* rx) {
  const rx_playout* p = &rx->playout;
  const rx_jitter* j = &rx->jitter;
  dsp_rx_snapshot* s = &rx->stats;
  voip_metrics_delay_words(&rx->metrics, s->xr_delays);

  uint32_t units = static_cast<uint32_t>(p->playout_rate / 1000);
  if (rx->ts_mult != 0) units = static_cast<uint32_t>(static_cast<int32_t>(units) * rx->ts_mult);
  units >>= rx->ts_shift < 0 ? 0 : (rx->ts_shift > 31 ? 31 : rx->ts_shift);
  // The jitter is kept in sixteenths of a unit: 1280 >> 4 is 80, which at 8 units per ms reads 10
  // ms. With zero units the previous figure stays.
  if (units != 0) s->jitter_ms = static_cast<uint32_t>(rx->arrival.jitter >> 4) / units;

  if (j->dec_rate != 0) {
    const int d = jitter_buffered_samples(&j->store, rx->accept_sync);
    const uint32_t rate16 = j->dec_rate & 0xffff;
    // History samples past the play position plus those in the store: 240 and 480 at 8000 Hz make
    // 720 * 1000 / 8000 = 90 ms.
    const int64_t held = static_cast<int64_t>(p->hist_len) - p->cur_pos + d;
    s->buffer_ms = rate16 == 0 ? -1 : static_cast<int32_t>(held * 1000 / rate16);
    const uint32_t per_ms = j->dec_rate / 1000;
    const int64_t packet_ms = per_ms == 0 ? 0x7fff : j->ctrl.packet_len / static_cast<int64_t>(per_ms);
    // The target level has 8 fraction bits, dropped before the product: 896 is 3.5 packets but
    // counts as 3, which at 20 ms gives 60 ms plus the added delay.
    s->target_ms = static_cast<uint32_t>((j->ctrl.target_level >> 8) * packet_ms + rx->added_delay_ms);
  } else {
    s->buffer_ms = 0;
    s->target_ms = 0;
  }

  // Both rates are in 1/1024: 5 lost and 95 received give 5 * 1024 / 100 = 51. The sum is formed
  // in 64 bits so that it cannot wrap, and the rates stay zero while it is zero.
  const uint64_t expected = static_cast<uint64_t>(rx->metrics.received) + rx->metrics.cumulative_lost;
  s->loss_rate = 0;
  s->discard_rate = 0;
  if (expected != 0) {
    if (rx->metrics.cumulative_lost <= expected) {
      s->loss_rate = static_cast<uint32_t>(rx->metrics.cumulative_lost * uint64_t{1024} / expected);
    }
    if (rx->metrics.discarded <= expected) {
      s->discard_rate = static_cast<uint32_t>(rx->metrics.discarded * uint64_t{1024} / expected);
    }
  }
  s->iat_mean = static_cast<uint32_t>(jitter_histogram_mean(&j->ctrl));
  if (rx->clock != 0) {
    for (int i = 0; i < 3; ++i) {
      // Samples of each operation against the channel clock, in 1/1024: 800 of 80000 gives 10.
      s->op_rates[i] = static_cast<uint32_t>(rx->playout_counters.op_samples[i] * uint64_t{1024} / rx->clock);
    }
  }
  return 0;
}
