/*
 * Turns blocks of PCM into a timed stream of RTP and RTCP packets. After init and open, the caller
 * alternates two calls: process joins the bands if there are two, converts the rate and encodes
 * one block, and read hands out at most one packet if one is due. The two meet in the media clock
 * tx->ts: encoding a block advances it, and the packet builders compare it with last_sent_ts,
 * keepalive_due and rtcp_due. Requests set in tx->changes take effect at open or at the start of
 * the next process. The state decides whether blocks are encoded and what read may return.
 */
#include "libdsp/tx_channel.h"

#include <cstddef>
#include <cstring>

#include "libdsp/rtp.h"

namespace {

dsp_tx* as_tx(dsp_object* obj) { return reinterpret_cast<dsp_tx*>(obj); }

const dsp_methods kTxMethods = {dsp_tx_get_size, dsp_tx_init, dsp_tx_open, dsp_tx_process, nullptr, dsp_tx_read};

bool input_rate_supported(int hz) { return hz == 8000 || hz == 16000 || hz == 32000 || hz == 48000; }

// DSP_TX_OPT_SID_EVERY counts only together with DSP_TX_OPT_SID; alone it still gives mode 0.
int sid_mode_of(uint32_t options) {
  if ((options & DSP_TX_OPT_SID) == 0) return 0;
  return (options & DSP_TX_OPT_SID_EVERY) != 0 ? 2 : 1;
}

// The event carries the count before the increment, so the first start after an open reports 0.
// Clock, sequence number and SSRC are left alone, so a start after a pause continues the same
// stream.
void start_sending(dsp_tx* tx) {
  dsp_post_event(&tx->hdr, DSP_EVENT_STARTED, tx->ssrc, tx->starts);
  tx->starts += 1;
  tx->state = DSP_TX_STATE_SENDING;
}

int config_dtmf(dsp_tx* tx) {
  return dtmf_tx_config(&tx->dtmf, static_cast<int>(tx->dtmf_clock), static_cast<int>(tx->dtmf_pause_packets),
                        static_cast<int>(tx->ptime_ms), static_cast<int>(tx->options & DSP_TX_OPT_DTMF_FLAG));
}

// What open and reconfigure share once the encoder is set up: rates, packet
// time, converter and detector.
int setup_after_encoder(dsp_tx* tx, int in_rate, int rate, int ptime, int ts_per_block, int ts_per_packet) {
  // Packets must advance the RTP clock, or no packet would ever be due.
  if (ts_per_block <= 0 || ts_per_block > UINT16_MAX || ts_per_packet <= 0) return -1;
  tx->in_rate = static_cast<uint32_t>(in_rate);
  tx->codec_rate = static_cast<uint32_t>(rate);
  tx->ptime_ms = static_cast<uint32_t>(ptime);
  std::memset(tx->band_join_state, 0, sizeof tx->band_join_state);
  // Compares in_rate with codec_rate, so both must be stored before this call.
  dsp_tx_setup_resampler(tx);
  // The detector gets the input rate because it is fed the samples before conversion.
  if (dsp_attach_vad(&tx->builtin_vad, &tx->vad, in_rate, static_cast<int>(tx->vad_mode)) != 0) return -1;
  tx->codec_block_len = static_cast<uint32_t>(hz_to_rate_code(rate));
  // The cast loses nothing, since values above UINT16_MAX were refused on entry.
  tx->ts_per_block = static_cast<uint16_t>(ts_per_block);
  tx->ts_per_packet = static_cast<uint32_t>(ts_per_packet);
  // Keepalive and RTCP intervals are divided by this to turn milliseconds into whole blocks, then
  // into clock ticks.
  tx->block_ms = 10;
  return 0;
}

// The packet's header (and prefix) in front of its payload, and the
// bookkeeping of a packet that leaves.
int finish_packet(dsp_tx* tx, uint8_t* buffer, int prefix, uint32_t pt, uint16_t seq, uint32_t header_ts,
                  int payload_len, uint32_t pts) {
  if (prefix != 0) put_be32(buffer, tx->rtp_prefix);
  const auto type = static_cast<uint8_t>(pt & 0x7f);
  // The third argument is true when the payload type differs from that of the packet before. It is
  // true for the first packet after an open, as last_pt then holds 0xff, which no 7-bit type
  // equals.
  rtp_write_header(buffer + prefix, type, type != tx->last_pt, seq, header_ts, tx->ssrc);
  tx->last_pt = type;
  // A keepalive leaves seq, the sent counters and last_sent_ts as they were, so the media packet
  // that was due stays due and can follow on the next read. It does change last_pt, so that media
  // packet is again marked as a change of type.
  if (!(tx->keepalive_ms != 0 && pt == tx->keepalive_pt)) {
    tx->seq = static_cast<uint16_t>(tx->seq + 1);
    tx->counters.packets_sent += 1;
    tx->counters.payload_bytes += static_cast<uint32_t>(payload_len);
    tx->last_sent_ts = pts;
  }
  return payload_len + RTP_HEADER_BYTES + prefix;
}

}  // namespace

int dsp_tx_get_size(dsp_object*, int* size, int* alignment) {
  return dsp_report_size(static_cast<int>(sizeof(dsp_tx)), size, alignment);
}

void dsp_tx_init(dsp_object* obj) {
  dsp_tx* tx = as_tx(obj);
  std::memset(tx, 0, sizeof *tx);
  // Must follow the memset, which would wipe the method table.
  dsp_object_set_header(obj, kTxMethods);
  tx->codec_id = DSP_CODEC_PCMU;
  tx->encoder_param2 = -1;
  tx->ptime_ms = 20;
  tx->dtmf_pt = 101;
  tx->dtmf_volume = 10;
  tx->dtmf_duration_ms = 120;
  tx->dtmf_end_packets = 3;
  tx->dtmf_clock = 8000;
  tx->cn_pt = 13;
  tx->sid_spacing_ms = 1000;
  tx->vad_mode = 3;
  tx->rtcp_interval_ms = 5000;
  tx->xr_thinning = 2;
  tx->keepalive_pt = 127;
}

int dsp_tx_open(dsp_object* obj) {
  dsp_tx* tx = as_tx(obj);
  tx->starts = 0;
  tx->holds = 0;
  tx->pauses = 0;
  encoder_close(&tx->encoder);
  // Everything from in_low to the end of the struct is runtime state and starts at zero on each
  // open. A setting declared after in_low would be lost here, and runtime state declared before it
  // would survive a reopen.
  const size_t runtime = offsetof(dsp_tx, in_low);
  std::memset(reinterpret_cast<uint8_t*>(tx) + runtime, 0, sizeof *tx - runtime);
  // Set before the checks, so an open that fails leaves a channel on which process encodes nothing
  // and read returns -1.
  tx->state = DSP_TX_STATE_CLOSED;

  if (obj->input == nullptr) return DSP_ERR_FORMAT;
  int16_t* low = nullptr;
  int16_t* high = nullptr;
  if (dsp_block_bands(obj->input, obj->input_high, &low, &high, &tx->in_len) != DSP_OK) return DSP_ERR_FORMAT;
  tx->in_low = low;
  tx->in_high = high;
  // The block length doubles as the rate code: 160 samples in 10 ms mean 16000 Hz.
  tx->in_rate = static_cast<uint32_t>(rate_code_to_hz(tx->in_len));
  tx->codec_rate = 0;
  if (dsp_tx_open_codec(static_cast<int>(tx->in_rate), tx, tx->codec_id) != 0) {
    tx->state = DSP_TX_STATE_CLOSED;
    return DSP_ERR_CODEC;
  }

  if ((tx->changes & DSP_CHANGE_CLEAR_COUNTERS) != 0) std::memset(&tx->counters, 0, sizeof tx->counters);
  if ((tx->changes & DSP_CHANGE_CLEAR_STATS) != 0) std::memset(&tx->stats, 0, sizeof tx->stats);
  if ((tx->changes & DSP_CHANGE_START) != 0) {
    start_sending(tx);
  } else {
    tx->state = DSP_TX_STATE_IDLE;
  }
  // Open consumes the whole change word, including requests it does not act on, such as a queued
  // digit.
  tx->changes = 0;
  return DSP_OK;
}

// Opens the encoder and starts a new stream: clock, sequence numbers and schedules begin afresh.
// ptime goes in as the requested packet time and comes back as the one the encoder uses, which
// setup_after_encoder stores.
int dsp_tx_open_codec(int in_rate, dsp_tx* tx, uint32_t codec_id) {
  if (!input_rate_supported(in_rate)) return -1;
  int rate = 0;
  int ptime = static_cast<int>(tx->ptime_ms);
  int ts_per_block = 0;
  int ts_per_packet = 0;
  if (encoder_open(&tx->encoder, codec_id, static_cast<int>(tx->options & DSP_TX_OPT_CODEC_FLAG), tx->encoder_param1,
                   tx->encoder_param2, &rate, &ptime, &ts_per_block, &ts_per_packet,
                   sid_mode_of(tx->options)) != 0) {
    return -1;
  }
  // finish_packet recognises keepalives by payload type. If media shared the type, its packets
  // would never advance seq or last_sent_ts.
  if (tx->keepalive_ms != 0 && tx->keepalive_pt == tx->payload_type) return -1;
  if (setup_after_encoder(tx, in_rate, rate, ptime, ts_per_block, ts_per_packet) != 0) return -1;
  config_dtmf(tx);

  tx->ts = tx->initial_ts;
  // The last packet counts as sent at the start of the packet that holds
  // the initial timestamp, so the first one is due one packet later.
  tx->last_sent_ts = tx->initial_ts / tx->ts_per_packet * tx->ts_per_packet;
  tx->last_sid_ts = 0;
  tx->seq = tx->initial_seq;
  // Keepalives are numbered separately from media, starting at the same value.
  tx->keepalive_seq = tx->initial_seq;
  tx->last_pt = 0xff;
  // A configured SSRC is kept if it is nonzero and DSP_TX_OPT_KEEP_SSRC is set; otherwise each
  // open draws a new one.
  if (!(tx->ssrc != 0 && (tx->options & DSP_TX_OPT_KEEP_SSRC) != 0)) tx->ssrc = dsp_random();
  tx->keepalive_due = tx->ts;
  return rtcp_interval_setup(tx) != 0 ? -1 : 0;
}

// Swaps the encoder within a running stream: unlike dsp_tx_open_codec, it leaves ts, seq, ssrc and
// last_sent_ts alone. An unsupported input rate is refused before the running encoder is closed.
int dsp_tx_reconfigure_codec(dsp_tx* tx, int in_rate, uint32_t codec_id, int param2) {
  if (!input_rate_supported(in_rate)) return -1;
  encoder_close(&tx->encoder);
  if (encoder_lookup(static_cast<int>(codec_id), &tx->encoder) != 0) return -1;
  int rate = 0;
  int ptime = static_cast<int>(tx->ptime_ms);
  int ts_per_block = 0;
  int ts_per_packet = 0;
  if (encoder_reconfigure(&tx->encoder, codec_id, static_cast<int>(tx->options & DSP_TX_OPT_CODEC_FLAG),
                          tx->encoder_param1, param2, &rate, &ptime, &ts_per_block, &ts_per_packet,
                          sid_mode_of(tx->options)) != 0) {
    return -1;
  }
  if (setup_after_encoder(tx, in_rate, rate, ptime, ts_per_block, ts_per_packet) != 0) return -1;
  // The stream goes on: the settings follow the new packet time, the queued
  // events and the one being sent stay.
  const dtmf_tx kept = tx->dtmf;
  // The queue fields are put back one by one after this call, so a field added to the event queue
  // must join the list below to survive a codec change.
  config_dtmf(tx);
  std::memcpy(tx->dtmf.entries, kept.entries, sizeof kept.entries);
  tx->dtmf.queue = kept.queue;
  tx->dtmf.free = kept.free;
  tx->dtmf.countdown = kept.countdown;
  tx->dtmf.index = kept.index;
  tx->dtmf.duration = kept.duration;
  return 0;
}

// With equal rates the converter is not set up at all, so converter_on must be tested before it is
// used.
int dsp_tx_setup_resampler(dsp_tx* tx) {
  tx->converter_on = tx->in_rate != tx->codec_rate ? 1 : 0;
  if (tx->converter_on != 0) {
    resampler_lookup(static_cast<int>(tx->in_rate), &tx->converter, static_cast<int>(tx->codec_rate));
  }
  return 0;
}

// Keeps a usable detector supplied from outside; otherwise it sets up the built-in one in storage.
// The pointer is compared first because storage has just been wiped: a built-in detector from an
// earlier call is always initialised again, and so follows a new rate or mode.
int dsp_attach_vad(dsp_vad* storage, dsp_object** vad, int rate, int mode) {
  std::memset(storage, 0, sizeof *storage);
  if (*vad != &storage->hdr && dsp_object_usable(*vad)) return 0;
  *vad = &storage->hdr;
  dsp_vad_init(*vad);
  storage->mode = static_cast<uint32_t>(mode);
  storage->samples = nullptr;
  storage->rate_code = static_cast<uint32_t>(hz_to_rate_code(rate));
  storage->hdr.open(*vad);
  // Success is judged by the errors recorded in the status, not by what open returns.
  return dsp_status_count(storage->hdr.status) != 0 ? -1 : 0;
}

int dsp_tx_apply_changes(dsp_tx* tx) {
  const uint32_t c = tx->changes;
  if ((c & DSP_CHANGE_CLEAR_COUNTERS) != 0) std::memset(&tx->counters, 0, sizeof tx->counters);
  if ((c & DSP_CHANGE_CLEAR_STATS) != 0) std::memset(&tx->stats, 0, sizeof tx->stats);
  if ((c & DSP_CHANGE_DTMF) != 0) {
    if (dtmf_tx_has_free(&tx->dtmf)) {
      // A digit request stands alone: the rest of this change word waits.
      dtmf_tx_enqueue(static_cast<int>(tx->dtmf_volume), static_cast<int>(tx->dtmf_duration_ms),
                      static_cast<int>(tx->dtmf_lead), &tx->dtmf, static_cast<int>(tx->dtmf_event),
                      static_cast<int>(tx->dtmf_end_packets));
      return 0;
    }
    // With no free entry the digit is dropped and counted, and the other requests in the word are
    // still applied.
    tx->counters.dtmf_dropped += 1;
  }
  if ((c & DSP_CHANGE_DTMF_RESET) != 0) dtmf_tx_reset_queue(&tx->dtmf);
  if ((c & DSP_CHANGE_DTMF_CONFIG) != 0) config_dtmf(tx);
  // One state request wins per word, in the order start, hold, stop, pause: a word with both start
  // and pause set starts sending.
  if ((c & DSP_CHANGE_START) != 0) {
    start_sending(tx);
  } else if ((c & DSP_CHANGE_HOLD) != 0) {
    dsp_post_event(&tx->hdr, DSP_EVENT_HOLD, tx->ssrc, tx->holds);
    tx->holds += 1;
    tx->state = DSP_TX_STATE_HOLD;
  } else if ((c & DSP_CHANGE_STOP) != 0) {
    // Only a request: the next read completes the stop, sending the BYE if configured, posting the
    // event and moving to idle.
    tx->state = DSP_TX_STATE_STOPPING;
  } else if ((c & DSP_CHANGE_PAUSE) != 0) {
    tx->pauses += 1;
    tx->state = DSP_TX_STATE_PAUSED;
  }
  if ((c & DSP_CHANGE_CODEC) != 0) {
    return dsp_tx_reconfigure_codec(tx, static_cast<int>(tx->in_rate), tx->codec_id, tx->encoder_param2);
  }
  return 0;
}

int dsp_tx_encode_frame(const int16_t* samples, dsp_tx* tx, int n) {
  // Until a packet has been counted as sent, blocks pass as active, so the stream does not open on
  // a silence decision. Clearing the counters brings this back until the next packet leaves.
  if ((tx->options & DSP_TX_OPT_VAD) != 0 && tx->counters.packets_sent > 0) {
    if (tx->vad == &tx->builtin_vad.hdr) {
      tx->vad_decision = tx->vad->write != nullptr ? tx->vad->write(tx->vad, samples, 1, n) : -1;
    } else {
      // An external detector is not run here, only its last decision is read, so its owner must
      // run it before this channel's process. The cast requires it to be a dsp_vad.
      tx->vad_decision = reinterpret_cast<const dsp_vad*>(tx->vad)->decision;
    }
  } else {
    tx->vad_decision = 1;
  }

  const int16_t* block = samples;
  int count = n;
  int16_t converted[DSP_MAX_BLOCK_SAMPLES] = {};
  if (tx->converter_on != 0) {
    int32_t scratch[RESAMPLER_SCRATCH_WORDS];
    tx->converter.process(samples, tx->converter.in_code, converted, tx->converter.state, scratch);
    block = converted;
    // From here the block is counted in codec samples: 16000 Hz input with an 8000 Hz codec goes
    // from 160 to 80.
    count = static_cast<int>(tx->codec_block_len);
  }

  // The clock runs on whatever the encoder does, so that a failed block
  // leaves a gap in the stream instead of shifting the blocks after it.
  tx->ts += tx->ts_per_block;
  if (encoder_encode(&tx->encoder, block, count, tx->vad_decision) != 0) {
    tx->stats.encode_errors += 1;
    return -1;
  }
  return 0;
}

// Hold encodes just as sending does, which keeps the clock running. In the other states the clock
// stands still. The encoder's result is not passed on; failures show in stats.encode_errors.
int dsp_tx_process(dsp_object* obj) {
  dsp_tx* tx = as_tx(obj);
  if (tx->changes != 0) {
    if (tx->state != DSP_TX_STATE_CLOSED) dsp_tx_apply_changes(tx);
    // Cleared in the closed state too, so requests made then are discarded.
    tx->changes = 0;
  }
  switch (tx->state) {
    case DSP_TX_STATE_SENDING:
    case DSP_TX_STATE_HOLD: {
      const int16_t* block = tx->in_low;
      // Declared outside the if because block may point to it until the encode call.
      int16_t joined[DSP_MAX_BLOCK_SAMPLES];
      if (tx->in_high != nullptr) {
        const int band = static_cast<int>(tx->in_len / 2);
        int32_t scratch[band_scratch_words(DSP_MAX_BLOCK_SAMPLES / 2)];
        band_join_32k(band, scratch, tx->in_low, tx->in_high, joined, tx->band_join_state[0],
                      tx->band_join_state[1]);
        block = joined;
      }
      dsp_tx_encode_frame(block, tx, static_cast<int>(tx->in_len));
      break;
    }
    case DSP_TX_STATE_CLOSED:
    case DSP_TX_STATE_IDLE:
    case DSP_TX_STATE_PAUSED:
    case DSP_TX_STATE_STOPPING:
      break;
    default:
      dsp_record_error(obj, DSP_ERR_CODEC);
      break;
  }
  return 0;
}

// Builds the packet that is due, if any. A waiting event comes before a keepalive, and a keepalive
// before the encoder's payload; hold stops only the last of these. Returns the length, 0 for
// nothing to send, -1 on failure, or DSP_TX_NO_ROOM with the size in *needed.
int rtp_build_packet(dsp_tx* tx, uint8_t* buffer, int capacity, int hold, int* needed) {
  // The unsigned difference stays right when the clock wraps past zero.
  if (tx->ts - tx->last_sent_ts < tx->ts_per_packet) return 0;
  // Rounds down to the packet grid. With 80 ticks per block, 160 per packet and an initial
  // timestamp of 1000, last_sent_ts starts at 960; after one block 1080 - 960 = 120 is too little,
  // after two 1160 - 960 = 200 is due, and pts becomes 1120.
  uint32_t pts = tx->ts / tx->ts_per_packet * tx->ts_per_packet;
  const int prefix = (tx->options & DSP_TX_OPT_RTP_PREFIX) != 0 ? 4 : 0;

  // Which source the packet comes from, decided before anything changes so
  // that a packet refused for want of room stays due as it was.
  const bool event_waiting = dtmf_tx_has_queued(&tx->dtmf);
  const bool event_now = event_waiting && tx->dtmf.countdown == 0;
  // True when ts is 1 to 3599999 ticks past keepalive_due. At equality, or while the due time lies
  // ahead, the unsigned subtraction wraps to a huge value and the test fails.
  const bool keepalive_now = !event_now && tx->keepalive_ms != 0 && tx->ts - tx->keepalive_due - 1 <= 3599998u;
  int payload_len = 0;
  int payload_type = DSP_PACKET_RTP;
  bool sends = true;
  bool sid_suppressed = false;
  if (event_now) {
    payload_len = DTMF_PAYLOAD_BYTES;
  } else if (!keepalive_now) {
    payload_len = encoder_peek_payload(&tx->encoder, &payload_type);
    if (payload_type == DSP_PACKET_SID) {
      // Computed in 64 bits because rate times milliseconds can exceed 32. At 8000 Hz and 1000 ms
      // the spacing is 8000 ticks.
      const uint64_t spacing = static_cast<uint64_t>(tx->codec_rate) * tx->sid_spacing_ms / 1000;
      // Applies only while the previous packet was also comfort noise, so the first one after
      // speech goes out at once.
      sid_suppressed = tx->last_pt == (tx->cn_pt & 0x7f) && tx->ts - tx->last_sid_ts < spacing;
    }
    // When nothing will be sent, the room check is skipped, so a held or suppressed payload is
    // consumed even with no buffer.
    sends = payload_len > 0 && hold == 0 && !sid_suppressed &&
            (payload_type == DSP_PACKET_RTP || payload_type == DSP_PACKET_SID);
  }
  if (sends && prefix + RTP_HEADER_BYTES + payload_len > capacity) {
    *needed = prefix + RTP_HEADER_BYTES + payload_len;
    return DSP_TX_NO_ROOM;
  }
  uint8_t* payload = buffer + prefix + RTP_HEADER_BYTES;

  // Counts down once per due call, after the room check, so a retry with a larger buffer does not
  // shorten the pause.
  if (event_waiting && !event_now) tx->dtmf.countdown -= 1;
  if (event_now) {
    const int s = dtmf_tx_state(&tx->dtmf);
    if (s == DTMF_TX_NOTHING) return 0;
    // All packets of an event carry the timestamp of its start, while pts goes on moving
    // last_sent_ts.
    if (s == DTMF_TX_START) tx->dtmf_event_ts = pts;
    // The end packets but the last repeat the previous packet's place in
    // the packet clock, so that all of them leave together.
    if (s == DTMF_TX_END) pts = tx->last_sent_ts;
    if (dtmf_tx_build_payload(&tx->dtmf, s, payload) < 0) {
      tx->counters.dtmf_errors += 1;
      return -1;
    }
    tx->counters.dtmf_packets += 1;
    encoder_reset_frame(&tx->encoder);
    return finish_packet(tx, buffer, prefix, tx->dtmf_pt, tx->seq, tx->dtmf_event_ts, DTMF_PAYLOAD_BYTES, pts);
  }
  if (keepalive_now) {
    const uint16_t seq = tx->keepalive_seq;
    tx->keepalive_seq = static_cast<uint16_t>(seq + 1);
    // Steps from the previous due time rather than from ts, so a late keepalive does not shift the
    // following ones. 15000 ms at 80 ticks per 10 ms block adds 120000.
    tx->keepalive_due += tx->keepalive_ms / tx->block_ms * tx->ts_per_block;
    tx->counters.keepalives += 1;
    return finish_packet(tx, buffer, prefix, tx->keepalive_pt, seq, pts, 0, pts);
  }

  // last_sent_ts stays, so the packet remains due and is tried again on the next read.
  if (payload_len <= 0) {
    tx->counters.empty_due += 1;
    return -1;
  }
  if (hold != 0 || sid_suppressed) {
    // Consumed without sending: the clock goes on, so that no burst follows.
    encoder_take_payload(&tx->encoder, nullptr, 0, &payload_type);
    tx->last_sent_ts = pts;
    return 0;
  }
  uint32_t pt = tx->payload_type;
  if (payload_type == DSP_PACKET_SID) {
    pt = tx->cn_pt;
    // Recorded only for comfort noise really sent; suppressed ones do not extend the spacing.
    tx->last_sid_ts = tx->ts;
  } else if (payload_type != DSP_PACKET_RTP) {
    return -1;
  }
  encoder_take_payload(&tx->encoder, payload, capacity - prefix - RTP_HEADER_BYTES, &payload_type);
  return finish_packet(tx, buffer, prefix, pt, tx->seq, pts, payload_len, pts);
}

int rtcp_build_packet(int hold, dsp_tx* tx, uint8_t* buffer, int capacity, int bye, int* needed) {
  // Due from rtcp_due until 360000 ticks after it. With rtcp_due at 1000, ts 920 wraps to a huge
  // difference and waits, while ts 1000 gives 0 and sends. A BYE ignores the schedule.
  if (bye == 0 && tx->ts - tx->rtcp_due > 360000u) return 0;
  const int prefix = (tx->options & DSP_TX_OPT_RTCP_PREFIX) != 0 ? 4 : 0;
  // The builders write without a bound: the buffer must hold the largest
  // compound.
  if (capacity < prefix + RTCP_MAX_COMPOUND) {
    *needed = prefix + RTCP_MAX_COMPOUND;
    return DSP_TX_NO_ROOM;
  }
  uint8_t* out = buffer + prefix;
  const uint32_t o2 = tx->options2;
  const int sdes_rr = (o2 & DSP_TX_RTCP_SDES_RR) != 0 ? 1 : 0;
  const int xr_rr = (o2 & DSP_TX_RTCP_XR_RR) != 0 ? 1 : 0;
  int len = 0;
  if (bye != 0) {
    len = rtcp_build_bye(xr_rr, sdes_rr, out, tx, hold);
  } else {
    // The first report is a receiver report without the XR flag, whatever the options. Clearing
    // the counters makes the next report a first one again.
    if (tx->counters.rtcp_sent == 0) {
      len = rtcp_build_rr(out, tx, sdes_rr, 0);
    } else if (hold != 0) {
      // On hold no media leaves, so a receiver report takes the place of the sender report.
      len = rtcp_build_rr(out, tx, sdes_rr, xr_rr);
    } else {
      len = rtcp_build_sr(out, tx, (o2 & DSP_TX_RTCP_SDES_SR) != 0 ? 1 : 0, (o2 & DSP_TX_RTCP_XR_SR) != 0 ? 1 : 0);
    }
    // Scheduled even if the builder produced nothing, so a failure waits for the next interval
    // instead of repeating on each read.
    rtcp_schedule_next(tx->rtcp_interval_ms, tx);
  }
  if (len <= 0) return 0;
  if (prefix != 0) put_be32(buffer, tx->rtcp_prefix);
  tx->counters.rtcp_sent += 1;
  if ((o2 & DSP_TX_RTCP_EVENTS) != 0) {
    dsp_post_event(&tx->hdr, bye != 0 ? DSP_EVENT_BYE : DSP_EVENT_RTCP, tx->ssrc, tx->counters.rtcp_sent);
  }
  return len + prefix;
}

void rtcp_schedule_next(uint32_t interval_ms, dsp_tx* tx) {
  uint64_t t = interval_ms;
  if ((tx->options2 & DSP_TX_RTCP_FIXED_INTERVAL) == 0) {
    const uint64_t r = dsp_random() % 1000;
    // Spreads the interval from half to just under one and a half times its length: 5000 ms gives
    // 2500 to 7495 ms. A draw of 2500 ms is 250 blocks, or 20000 ticks at 80 per block.
    t = interval_ms / 2 + interval_ms * r / 1000;
  }
  const uint64_t blocks = tx->block_ms == 0 ? 0 : t / tx->block_ms;
  tx->rtcp_due = tx->ts + static_cast<uint32_t>(blocks * tx->ts_per_block);
}

// *length is the buffer's capacity on entry and the packet's length on return. Returns that
// length, 0 when there is nothing to send, or -1; for want of room, *length then holds the size
// needed.
int dsp_tx_read(dsp_object* obj, uint8_t* buffer, int* type, int* length) {
  dsp_tx* tx = as_tx(obj);
  if (type == nullptr || length == nullptr) return -1;
  // A null buffer counts as no room, so a due packet reports its size and stays due.
  const int capacity = buffer != nullptr && *length > 0 ? *length : 0;
  int needed = 0;
  int r = 0;
  switch (tx->state) {
    case DSP_TX_STATE_SENDING:
    case DSP_TX_STATE_HOLD: {
      const int hold = tx->state == DSP_TX_STATE_HOLD ? 1 : 0;
      r = rtp_build_packet(tx, buffer, capacity, hold, &needed);
      if (r > 0) {
        *type = DSP_PACKET_RTP;
        break;
      }
      // RTCP gets its turn only when no RTP packet was produced, so when both are due the second
      // needs another read.
      if (r == DSP_TX_NO_ROOM || (tx->options2 & DSP_TX_RTCP_ON) == 0) break;
      r = rtcp_build_packet(hold, tx, buffer, capacity, 0, &needed);
      if (r > 0) *type = DSP_PACKET_RTCP;
      break;
    }
    case DSP_TX_STATE_IDLE:
      return 0;
    case DSP_TX_STATE_STOPPING: {
      const bool bye = (tx->options2 & DSP_TX_RTCP_ON) != 0 && (tx->options2 & DSP_TX_RTCP_BYE) != 0;
      const int prefix = (tx->options & DSP_TX_OPT_RTCP_PREFIX) != 0 ? 4 : 0;
      // Checked before the state changes, so a retry with a larger buffer still finds the channel
      // stopping and sends the BYE.
      if (bye && capacity < prefix + RTCP_MAX_COMPOUND) {
        r = DSP_TX_NO_ROOM;
        needed = prefix + RTCP_MAX_COMPOUND;
        break;
      }
      tx->state = DSP_TX_STATE_IDLE;
      dsp_post_event(obj, DSP_EVENT_STOPPED, tx->ssrc, 0);
      if (!bye) return 0;
      r = rtcp_build_packet(0, tx, buffer, capacity, 1, &needed);
      if (r > 0) *type = DSP_PACKET_RTCP;
      break;
    }
    default:
      return -1;
  }
  if (r == DSP_TX_NO_ROOM) {
    *length = needed;
    return -1;
  }
  // A failed RTP or RTCP build also ends here as 0; it shows in the counters, not in the result.
  if (r <= 0) return 0;
  *length = r;
  return r;
}
