// The TX channel's encoder instance and telephone-event sender.
//
// The encoder instance collects the channel's 10 ms blocks into codec frames
// and frames into packets of the configured packet time, runs the codec's
// encode hook and, in silence, keeps a comfort-noise SID payload ready. The
// telephone-event sender turns queued digits into the 4-byte payloads of
// RFC 4733: start, continuation and repeated end packets, with a pause of
// audio packets between events.
#pragma once

#include <cstdint>

#include "libdsp/codecs/registry.h"

// ---- encoder instance (the struct is in libdsp/codecs/registry.h) ----

// Looks the codec up into a cleared instance, opens it and sizes the
// packet: *ptime is read (the wanted packet time) and written (the one in
// use); *rate, *ts_per_block and *ts_per_packet are written. 0, or -1 when
// the codec is found nowhere, its frame is shorter than 1 ms or longer than
// ENCODER_MAX_FRAME samples, or the comfort-noise encoder cannot be set up.
int encoder_open(encoder_instance* inst, uint32_t codec_id, int flag, int param1, int param2, int* rate, int* ptime,
                 int* ts_per_block, int* ts_per_packet, int sid_mode);
// As encoder_open for a codec already looked up into the instance, keeping
// the samples of a partly filled frame.
int encoder_reconfigure(encoder_instance* inst, uint32_t codec_id, int flag, int param1, int param2, int* rate,
                        int* ptime, int* ts_per_block, int* ts_per_packet, int sid_mode);
// Drops the packet being collected. 0.
int encoder_reset_frame(encoder_instance* inst);
// Encodes n samples into the packet; speech is the detector's decision for
// them. 0, or -1 when the codec failed (the packet is dropped).
int encoder_encode(encoder_instance* inst, const int16_t* samples, int n, int speech);
// The payload the next take would give: its length, and its type in *type
// (DSP_PACKET_RTP or DSP_PACKET_SID).
int encoder_peek_payload(const encoder_instance* inst, int* type);
// Copies the payload to `payload` (room for `capacity` bytes; null drops it)
// and starts a new packet. The bytes copied with *type set, or -1 when the
// payload does not fit (nothing is taken).
int encoder_take_payload(encoder_instance* inst, uint8_t* payload, int capacity, int* type);

// ---- telephone-event sender ----

constexpr int DTMF_TX_QUEUE = 16;
constexpr uint8_t DTMF_TX_NONE = 0xff;
constexpr int DTMF_PAYLOAD_BYTES = 4;

enum dtmf_tx_state_code {
  DTMF_TX_NOTHING = 2,
  DTMF_TX_START = 3,
  DTMF_TX_CONTINUE = 4,
  DTMF_TX_END = 5,       // an end packet that is not the last
  DTMF_TX_LAST_END = 6,  // the last end packet
};

struct dtmf_tx_entry {
  uint8_t next;  // index of the next entry in its list
  uint8_t event;
  uint8_t volume;
  uint8_t dur_packets;    // event duration / packet time
  uint8_t total_packets;  // dur_packets + end packets
  uint8_t lead;           // 1: the first packet already reports one packet of duration
};

// A list of entry indices, oldest first.
struct dtmf_tx_list {
  uint8_t first;
  uint8_t last;
};

struct dtmf_tx {
  uint32_t samples_per_packet;  // packet time x event clock / 1000
  uint32_t pause;               // packets of audio between events
  uint16_t ptime;               // ms
  uint16_t flag;
  uint32_t countdown;  // audio packets still to pass before the next event
  uint32_t index;      // packets already sent of the current event
  uint32_t duration;   // duration field of the next packet
  dtmf_tx_entry entries[DTMF_TX_QUEUE];
  dtmf_tx_list queue;
  dtmf_tx_list free;
};

// pause outside 1..32 becomes 4, clock outside 8000..48000 becomes 8000; the
// queue is emptied. 0.
int dtmf_tx_config(dtmf_tx* s, int clock, int pause, int ptime, int flag);
// Empty queue, all entries free. 0.
int dtmf_tx_reset_queue(dtmf_tx* s);
bool dtmf_tx_has_free(const dtmf_tx* s);
bool dtmf_tx_has_queued(const dtmf_tx* s);
// Queues one event; out-of-range settings take their defaults. The caller
// checks first that an entry is free. 0.
int dtmf_tx_enqueue(int volume, int duration_ms, int lead, dtmf_tx* s, int event, int end_packets);
// What the next packet of the event at the head of the queue is.
int dtmf_tx_state(const dtmf_tx* s);
// Writes the 4-byte payload of that packet to `payload` and advances the
// event. 4, or -1 for a state other than 3..6.
int dtmf_tx_build_payload(dtmf_tx* s, int state, uint8_t* payload);
