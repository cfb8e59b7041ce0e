// Jitter control: how much audio the RX channel keeps buffered and which
// packets the playout engine takes in each block; the telephone-event
// buffer of the received stream and the ring of packet waiting times.
//
// The target level is a quantile of an inter-arrival histogram with
// exponential forgetting, raised by a peak detector; the buffer level is
// filtered once per block and steers the decision.
#pragma once

#include <cstdint>

#include "libdsp/decision.h"
#include "libdsp/packet_store.h"

struct dsp_rx;
struct dsp_object;
struct playout_request;

constexpr int JITTER_IAT_BINS = 65;
constexpr int JITTER_PEAKS = 8;
constexpr int JITTER_WAIT_RING = 100;
// The RX channel carves its pool into slots of this size: 80 slots of 912
// payload bytes.
constexpr uint32_t JITTER_RX_SLOT_BYTES = 960;

struct jitter_ctrl {
  uint16_t level_factor;              // 1/256
  int32_t filtered_level;             // Q8 packets
  int32_t iat_hist[JITTER_IAT_BINS];  // Q30
  int16_t iat_forget;                 // Q15
  uint32_t since_last_packet;         // samples since the last measured arrival
  int32_t target_level;               // Q8 packets
  int16_t packet_len;                 // samples per packet
  uint16_t len_state;                 // 0 measure, 1 do not measure the next, 0xffff skipping it
  uint16_t last_seq;
  uint32_t last_ts;
  int32_t scaled_samples;
  uint16_t scaled;
  uint32_t rescale_hold;
  uint32_t min_delay_ms;
  uint32_t extra_delay_ms;
  uint32_t max_delay_ms;
  uint32_t start_offset_ms;
  uint32_t peak_periods[JITTER_PEAKS];
  int16_t peak_heights[JITTER_PEAKS];
  int16_t peak_index;
  uint16_t peak_threshold;
  uint32_t peak_timer;
  uint32_t peak_period_max;
  int16_t peak_height_max;
  int16_t peak_found;
  uint16_t peak_mode;
  uint32_t iat_over_500, iat_over_1000, iat_over_2000;
  uint32_t iat_max_ms;
  int16_t stream_acc;
  int16_t stream_peak;
  uint32_t stream_timer;
  // 1 after a decoder set-up or a flush: the next measured packet only
  // records its sequence number and timestamp, since the one before it
  // belongs to another stream.
  uint16_t restart;
};

constexpr int DTMF_RX_ENTRIES = 4;
constexpr uint8_t DTMF_RX_NONE = 0xff;

struct dtmf_rx_entry {
  uint8_t next;
  uint8_t event;
  uint8_t volume;
  uint8_t ended;
  uint8_t played;
  uint32_t ts;
  uint32_t start;
  uint32_t end;
};

// The telephone-event buffer; lists hold entry indices.
struct dtmf_rx {
  dsp_object* owner;
  uint32_t rate_code;
  uint16_t max_len;
  uint16_t reserved;
  uint8_t active;  // first active entry, oldest first
  uint8_t free;    // first free entry
  dtmf_rx_entry entries[DTMF_RX_ENTRIES];
};

// The RX channel's jitter fields.
struct rx_jitter {
  uint32_t dec_rate;
  uint32_t dec_fs_mult;
  int32_t first_packet;  // 1 after a decoder set-up until the stream's first packet is taken
  int32_t idle;          // 1 while the channel waits for its first packet after a stop
  uint32_t decision_ts;
  uint32_t dec_block_ms;
  uint32_t block_samples;
  uint32_t expand_run;
  uint32_t reserved;
  int32_t wait_ring[JITTER_WAIT_RING];
  uint32_t wait_count;
  uint32_t wait_index;
  jitter_store store;
  jitter_decision_state decision;
  jitter_ctrl ctrl;
  dtmf_rx dtmf;
};

// Clears the control and sets the delays (slots <= 1 count as 10). 0.
int jitter_stats_reset(jitter_ctrl* ctrl, uint32_t start_ms, uint32_t min_ms, int slots, uint32_t max_ms);
// One measured arrival. 0.
int jitter_update_arrival_stats(jitter_ctrl* ctrl, int slots, uint16_t seq, uint32_t ts, uint32_t rate, int tail_mode,
                                int streaming, uint32_t added_delay_ms);
// The target level in Q8 packets (at least 256) for a measured inter-arrival
// time of iat packet times; updates the level factor and the peak detector.
int jitter_target_level(jitter_ctrl* ctrl, uint32_t iat, int streaming, uint32_t rate, int tail_mode);
// Once per block: filters the buffer level (level in 8 kHz samples) and
// discounts a time scaling that took effect. 0.
int jitter_level_filter(jitter_ctrl* ctrl, uint32_t block_samples, int level, int16_t fs_mult);
// The next audio packet stored is not measured (it follows comfort noise or
// a telephone event, whose timing says nothing about the network).
void jitter_skip_next_arrival(jitter_ctrl* ctrl);
// An audio packet was stored: a pending skip now applies to it.
void jitter_audio_stored(jitter_ctrl* ctrl);
// The mean inter-arrival time in packet times minus one, Q24.
int jitter_histogram_mean(const jitter_ctrl* ctrl);
// Empties the store and starts the control afresh; 0 or the store reset's
// error.
int jitter_flush(dsp_rx* rx);
// Notes how many blocks a packet waited in the store.
void jitter_store_waiting_time(dsp_rx* rx, int blocks);
// The receive path's step after a packet was stored: s0 is the buffered
// samples before it. 0.
int jitter_packet_arrived(dsp_rx* rx, int s0, uint16_t seq, uint32_t ts);
// Once per block: the instruction and the packets for the playout engine.
// 0, or -1 when no instruction results.
int jitter_decide(dsp_rx* rx, playout_request* req);

// -1 for a rate the buffer does not serve; else cleared, all entries free.
int dtmf_rx_init(int rate, dtmf_rx* buf, uint16_t max_len, dsp_object* owner);
void dtmf_rx_reset_lists(dtmf_rx* buf);
// Takes one 4-byte telephone-event payload stamped ts. 0, or -1 for an
// event above 15, an end packet of an unknown event, or a full buffer (which
// drops every event).
int dtmf_rx_insert(const uint8_t* payload, dtmf_rx* buf, uint32_t ts);
// The event to play in the block at playout timestamp `now`: 0 none, 1 a new
// event starts, 2 it continues, 3 it ends with this block.
int dtmf_rx_current(dtmf_rx* buf, int* event, uint32_t now, int* volume);
// Frees the finished entry and posts DSP_EVENT_DTMF_END for it.
void dtmf_rx_event_done(dtmf_rx_entry* entry, dtmf_rx* buf);
