/*
 * Collects blocks of samples into codec frames and frames into one packet, then gives the caller
 * that packet or a stored comfort-noise SID. Opening or reconfiguring has to succeed before
 * encoding, since it sets the sizes that the collecting code tests. The telephone-event sender is
 * independent of this: it moves entries between a free and a queued index list and builds payloads
 * for the event at the head. Configure it before queueing, then for each packet ask for the state
 * and pass it to the payload builder.
 */
#include "libdsp/encoder.h"

#include <cstring>

#include "libdsp/object.h"
#include "libdsp/rtp.h"

namespace {

// Whether `samples` more samples, coded in at most two bytes each, fit
// behind what the packet holds.
bool packet_has_room(const encoder_instance* inst, uint32_t samples) {
  // The sum is taken in 64 bits, so a huge sample count cannot wrap round and seem to fit.
  return inst->packet_bytes + 2 * static_cast<uint64_t>(samples) <= ENCODER_PACKET_BYTES;
}

// Runs the open hook and sizes the packet (shared by open and
// reconfigure).
int setup_packet(encoder_instance* inst, int flag, int param1, int param2, int* rate, int* ptime, int* ts_per_block,
                 int* ts_per_packet, int sid_mode) {
  // The hook gets the instance itself and runs first, so whatever it sets in the frame fields or
  // the rate is what the checks and sizes below use.
  if (inst->desc->open != nullptr) inst->desc->open(inst, inst->codec_id, flag, param1, param2);
  // A frame shorter than 1 ms has no packet time, and a longer one than the
  // frame buffer holds cannot be collected.
  if (inst->frame_ms == 0 || inst->frame_samples > static_cast<uint32_t>(ENCODER_MAX_FRAME)) return -1;
  if (cng_encoder_init(&inst->sid_encoder, static_cast<int16_t>(inst->rate)) != 0) return -1;
  inst->sid_mode = static_cast<uint16_t>(sid_mode);
  inst->sid_len = 0;

  // Only frames of whole 10 ms steps are joined. The wanted time is rounded down to whole frames
  // and falls back to one frame when that gives none or more than 80 ms. For 20 ms frames, 50
  // becomes 40, which is 320 samples at 8000 Hz, and 100 becomes 20.
  uint32_t n = inst->frame_ms;
  uint32_t packet_samples = inst->frame_samples;
  if (inst->frame_ms % 10 == 0) {
    const uint32_t wanted = *ptime < 0 ? 0 : static_cast<uint32_t>(*ptime);
    n = (wanted / inst->frame_ms) * inst->frame_ms;
    if (n < inst->frame_ms || n > 80) n = inst->frame_ms;
    packet_samples = (inst->rate / 100) * (n / 10);
  }
  if (2 * static_cast<uint64_t>(packet_samples) > ENCODER_PACKET_BYTES) return -1;
  inst->packet_samples = packet_samples;
  inst->frame_samples_copy = inst->frame_samples;
  // Drops only the packet; samples waiting in frame_buf stay, which lets a reconfiguration carry
  // them over.
  encoder_reset_frame(inst);

  uint32_t per_block = static_cast<uint32_t>(hz_to_rate_code(static_cast<int>(inst->rate)));
  uint32_t per_packet = packet_samples;
  // A multiplier of 0 leaves both counts as they are. With multiplier 1 and shift 1, a packet of
  // 320 samples counts as 160.
  if (inst->ts_mult != 0) {
    per_block = static_cast<uint32_t>(static_cast<int32_t>(per_block) * inst->ts_mult) >> inst->ts_shift;
    per_packet = static_cast<uint32_t>(static_cast<int32_t>(per_packet) * inst->ts_mult) >> inst->ts_shift;
  }
  *rate = static_cast<int>(inst->rate);
  *ptime = static_cast<int>(n);
  *ts_per_block = static_cast<int>(per_block);
  *ts_per_packet = static_cast<int>(per_packet);
  return 0;
}

// Encodes `count` samples behind the packet's bytes; false when the codec
// failed or could have written past the packet's end.
bool encode_into_packet(encoder_instance* inst, const int16_t* samples, uint32_t count) {
  // Has to come before the hook, which gets a bare pointer and no capacity. The length it returns
  // is checked again because a codec may report more than two bytes per sample.
  if (!packet_has_room(inst, count)) return false;
  const int bytes = inst->desc->encode(inst, samples, static_cast<int>(count), inst->packet + inst->packet_bytes);
  if (bytes <= 0 || inst->packet_bytes + static_cast<uint64_t>(bytes) > ENCODER_PACKET_BYTES) return false;
  inst->packet_bytes += static_cast<uint32_t>(bytes);
  inst->packet_filled += count;
  return true;
}

// ---- index lists of the telephone-event sender ----

void list_clear(dtmf_tx_list* list) {
  list->first = DTMF_TX_NONE;
  list->last = DTMF_TX_NONE;
}

// The entry's link is overwritten, so it must have left its former list first.
void list_push(dtmf_tx* s, dtmf_tx_list* list, uint8_t index) {
  s->entries[index].next = DTMF_TX_NONE;
  if (list->last == DTMF_TX_NONE) {
    list->first = index;
  } else {
    s->entries[list->last].next = index;
  }
  list->last = index;
}

// Emptying the list must also reset last, or the next push would link behind an entry that is gone
// and leave first at the end mark.
uint8_t list_pop(dtmf_tx* s, dtmf_tx_list* list) {
  const uint8_t index = list->first;
  if (index == DTMF_TX_NONE) return DTMF_TX_NONE;
  list->first = s->entries[index].next;
  if (list->first == DTMF_TX_NONE) list->last = DTMF_TX_NONE;
  return index;
}

}  // namespace

int encoder_open(encoder_instance* inst, uint32_t codec_id, int flag, int param1, int param2, int* rate, int* ptime,
                 int* ts_per_block, int* ts_per_packet, int sid_mode) {
  std::memset(inst, 0, sizeof *inst);
  if (encoder_lookup(static_cast<int>(codec_id), inst) != 0) return -1;
  return setup_packet(inst, flag, param1, param2, rate, ptime, ts_per_block, ts_per_packet, sid_mode);
}

int encoder_reconfigure(encoder_instance* inst, uint32_t, int flag, int param1, int param2, int* rate, int* ptime,
                        int* ts_per_block, int* ts_per_packet, int sid_mode) {
  if (inst->desc == nullptr) return -1;
  return setup_packet(inst, flag, param1, param2, rate, ptime, ts_per_block, ts_per_packet, sid_mode);
}

// The stored SID and the partly filled frame survive this.
int encoder_reset_frame(encoder_instance* inst) {
  inst->packet_bytes = 0;
  inst->packet_frames = 0;
  inst->packet_speech = 0;
  inst->packet_filled = 0;
  return 0;
}

int encoder_encode(encoder_instance* inst, const int16_t* samples, int n, int speech) {
  const bool no_hook = inst->desc == nullptr || inst->desc->encode == nullptr;
  // A packet that was never taken is not added to.
  if (inst->packet_filled >= inst->packet_samples || no_hook) encoder_reset_frame(inst);
  if (no_hook || n <= 0) return -1;
  const auto count = static_cast<uint32_t>(n);

  // A block at least one frame long bypasses the frame buffer and goes to the codec in one call,
  // counted as one frame whatever its length.
  if (inst->frame_samples <= count) {
    if (!encode_into_packet(inst, samples, count)) {
      encoder_reset_frame(inst);
      return -1;
    }
    inst->packet_frames += 1;
    inst->packet_speech |= speech;
  } else {
    if (inst->frame_fill + count > static_cast<uint32_t>(ENCODER_FRAME_BUF)) {
      // Only a frame size changed on the way can get here: start afresh.
      inst->frame_fill = 0;
      inst->frame_speech = 0;
      encoder_reset_frame(inst);
      return -1;
    }
    std::memcpy(inst->frame_buf + inst->frame_fill, samples, count * sizeof *samples);
    inst->frame_fill += count;
    // With 80-sample blocks and 120-sample frames, the second block fills 160: one frame is
    // encoded, 40 samples move to the front, and the third block completes the next frame exactly.
    if (inst->frame_fill >= inst->frame_samples) {
      if (!encode_into_packet(inst, inst->frame_buf, inst->frame_samples)) {
        encoder_reset_frame(inst);
        return -1;
      }
      inst->packet_frames += inst->frame_fill / inst->frame_samples;
      const uint32_t rest = inst->frame_fill - inst->frame_samples;
      std::memmove(inst->frame_buf, inst->frame_buf + inst->frame_samples, rest * sizeof *samples);
      inst->frame_fill = rest;
      // The finished frame can hold samples of earlier blocks as well as this one, so speech in
      // either marks the packet. What is left over takes the flag of this block.
      inst->packet_speech |= inst->frame_speech | speech;
      inst->frame_speech = rest > 0 ? speech : 0;
    } else {
      inst->frame_speech |= speech;
    }
  }

  // Mode 2 renews the SID with each silent block; another non-zero mode stops once one is stored,
  // until setup_packet clears sid_len.
  if (speech == 0 && inst->sid_mode != 0 && (inst->sid_mode == 2 || inst->sid_len == 0)) {
    // Only a SID actually produced replaces the stored one.
    const int len = cng_encode_sid(&inst->sid_encoder, samples, n, inst->sid);
    if (len > 0 && len <= CNG_MAX_SID_BYTES) inst->sid_len = static_cast<uint16_t>(len);
  }
  return 0;
}

int encoder_peek_payload(const encoder_instance* inst, int* type) {
  if (inst->packet_speech == 0 && inst->sid_len > 0) {
    *type = DSP_PACKET_SID;
    return inst->sid_len;
  }
  *type = DSP_PACKET_RTP;
  return static_cast<int>(inst->packet_bytes);
}

int encoder_take_payload(encoder_instance* inst, uint8_t* payload, int capacity, int* type) {
  const int bytes = encoder_peek_payload(inst, type);
  if (payload != nullptr) {
    // Tested before anything is copied or reset, so the caller can come again with more room.
    if (bytes > capacity) return -1;
    std::memcpy(payload, *type == DSP_PACKET_SID ? inst->sid : inst->packet, static_cast<size_t>(bytes));
  }
  encoder_reset_frame(inst);
  return bytes;
}

int dtmf_tx_reset_queue(dtmf_tx* s) {
  list_clear(&s->queue);
  list_clear(&s->free);
  for (int i = 0; i < DTMF_TX_QUEUE; ++i) list_push(s, &s->free, static_cast<uint8_t>(i));
  return 0;
}

int dtmf_tx_config(dtmf_tx* s, int clock, int pause, int ptime, int flag) {
  if (pause < 1 || pause > 32) pause = 4;
  if (clock < 8000 || clock > 48000) clock = 8000;
  if (ptime < 0) ptime = 0;
  s->samples_per_packet = static_cast<uint32_t>(ptime) * static_cast<uint32_t>(clock) / 1000;
  s->pause = static_cast<uint32_t>(pause);
  s->countdown = static_cast<uint32_t>(pause);
  s->ptime = static_cast<uint16_t>(ptime);
  s->flag = static_cast<uint16_t>(flag);
  s->index = 0;
  s->duration = 0;
  return dtmf_tx_reset_queue(s);
}

bool dtmf_tx_has_free(const dtmf_tx* s) { return s->free.first != DTMF_TX_NONE; }

bool dtmf_tx_has_queued(const dtmf_tx* s) { return s->queue.first != DTMF_TX_NONE; }

int dtmf_tx_enqueue(int volume, int duration_ms, int lead, dtmf_tx* s, int event, int end_packets) {
  if (volume < 0 || volume > 63) volume = 10;
  if (duration_ms < 80 || duration_ms > 1000) duration_ms = 120;
  if (lead != 0 && lead != 1) lead = 0;
  if (end_packets < 1 || end_packets > 16) end_packets = 3;
  const uint8_t index = list_pop(s, &s->free);
  if (index == DTMF_TX_NONE) return -1;
  dtmf_tx_entry* e = &s->entries[index];
  e->event = static_cast<uint8_t>(event);
  e->volume = static_cast<uint8_t>(volume);
  e->lead = static_cast<uint8_t>(lead);
  // The counts are bytes; only a packet time below 4 ms could exceed them.
  int packets = s->ptime == 0 ? 0 : duration_ms / s->ptime;
  if (packets > 255 - end_packets) packets = 255 - end_packets;
  // For 120 ms at 20 ms a packet and 3 end packets these are 6 and 9. With a packet time of 0 the
  // event consists of end packets alone.
  e->dur_packets = static_cast<uint8_t>(packets);
  e->total_packets = static_cast<uint8_t>(packets + end_packets);
  list_push(s, &s->queue, index);
  return 0;
}

// With 6 event packets out of 9, index 0 is the start, 1 to 5 continue, 6 and 7 are ends and 8 is
// the last end.
int dtmf_tx_state(const dtmf_tx* s) {
  if (s->queue.first == DTMF_TX_NONE) return DTMF_TX_NOTHING;
  const dtmf_tx_entry& e = s->entries[s->queue.first];
  if (s->index < e.dur_packets) return s->index == 0 ? DTMF_TX_START : DTMF_TX_CONTINUE;
  if (s->index < e.total_packets) return s->index + 1 == e.total_packets ? DTMF_TX_LAST_END : DTMF_TX_END;
  return DTMF_TX_NOTHING;
}

int dtmf_tx_build_payload(dtmf_tx* s, int state, uint8_t* payload) {
  if (state < DTMF_TX_START || state > DTMF_TX_LAST_END || s->queue.first == DTMF_TX_NONE) return -1;
  const dtmf_tx_entry& e = s->entries[s->queue.first];
  // duration is 0 when an event begins, so without the lead the start packet reports 0. At 160
  // samples a packet, six packets then bring the end packets to 960.
  if (state == DTMF_TX_START && e.lead == 1) s->duration = s->samples_per_packet;
  payload[0] = e.event;
  payload[1] = e.volume & 0x3f;
  put_be16(payload + 2, static_cast<uint16_t>(s->duration));
  switch (state) {
    case DTMF_TX_START:
    case DTMF_TX_CONTINUE:
      s->duration += s->samples_per_packet;
      s->index += 1;
      break;
    case DTMF_TX_END:
      // The duration is left alone here, so repeated end packets carry the same value.
      payload[1] |= 0x80;
      s->index += 1;
      break;
    default:  // the last end packet
      payload[1] |= 0x80;
      // The pop reads the entry's link before the push overwrites it; from here on the entry can
      // be queued anew.
      list_push(s, &s->free, list_pop(s, &s->queue));
      s->countdown = s->pause;
      s->index = 0;
      s->duration = 0;
      break;
  }
  return DTMF_PAYLOAD_BYTES;
}
