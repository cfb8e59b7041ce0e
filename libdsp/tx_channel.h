// The TX channel: the sending half of a call's media path. Once per 10 ms
// the caller puts one block of PCM in the input buffer and processes it;
// the channel applies pending changes, converts the block to the codec's
// rate, decides speech or silence and feeds the encoder instance. Then the
// caller reads packets: RTP (audio, comfort noise, telephone events,
// keep-alives) with the headers built here, and RTCP compounds.
#pragma once

#include <cstdint>

#include "libdsp/band_split.h"
#include "libdsp/codecs/registry.h"
#include "libdsp/encoder.h"
#include "libdsp/object.h"
#include "libdsp/resampler.h"
#include "libdsp/rtcp_send.h"
#include "libdsp/vad.h"

struct dsp_rx;

enum dsp_tx_option : uint32_t {
  DSP_TX_OPT_VAD = 0x1,          // run the detector on each block after the first packet
  DSP_TX_OPT_SID = 0x2,          // comfort noise in silence, a SID when none is stored
  DSP_TX_OPT_SID_EVERY = 0x4,    // with DSP_TX_OPT_SID: a SID for every silent block
  DSP_TX_OPT_CODEC_FLAG = 0x10,  // passed to the encoder's open hook
  DSP_TX_OPT_DTMF_FLAG = 0x20,   // kept with the telephone-event settings
  DSP_TX_OPT_KEEP_SSRC = 0x40,   // keep a non-zero ssrc
  DSP_TX_OPT_RTP_PREFIX = 0x80,  // rtp_prefix before every RTP packet
  DSP_TX_OPT_RTCP_PREFIX = 0x100,
};

enum dsp_tx_rtcp : uint32_t {
  DSP_TX_RTCP_ON = 0x1,
  DSP_TX_RTCP_AT_START = 0x2,
  DSP_TX_RTCP_BYE = 0x4,
  DSP_TX_RTCP_FIXED_INTERVAL = 0x8,
  DSP_TX_RTCP_EVENTS = 0x10,
  DSP_TX_RTCP_SDES_RR = 0x100,
  DSP_TX_RTCP_SDES_SR = 0x200,
  DSP_TX_RTCP_XR_RR = 0x400,
  DSP_TX_RTCP_XR_SR = 0x800,
  DSP_TX_RTCP_XR_BT1 = 0x1000000,
  DSP_TX_RTCP_XR_BT7 = 0x40000000,
};

enum dsp_tx_state : uint32_t {
  DSP_TX_STATE_CLOSED = 0,
  DSP_TX_STATE_IDLE = 1,
  DSP_TX_STATE_SENDING = 2,
  DSP_TX_STATE_HOLD = 3,
  DSP_TX_STATE_PAUSED = 4,
  DSP_TX_STATE_STOPPING = 5,
};

// Prefix word, RTP header and the largest payload the encoder collects.
constexpr int DSP_TX_MAX_RTP_PACKET = 4 + 12 + ENCODER_PACKET_BYTES;

// Cleared by DSP_CHANGE_CLEAR_COUNTERS.
struct dsp_tx_counters {
  uint32_t packets_sent;  // RTP packets other than keep-alives
  uint32_t payload_bytes;
  uint32_t empty_due;  // a packet was due but the encoder had nothing
  uint32_t keepalives;
  uint32_t rtcp_sent;  // compounds built; 0: the next report is the first
  uint32_t reserved0;
  uint32_t dtmf_packets;
  uint32_t dtmf_dropped;  // digit requests that found the queue full
  uint32_t dtmf_errors;
  uint32_t reserved1[2];
};

// Cleared by DSP_CHANGE_CLEAR_STATS.
struct dsp_tx_stats {
  uint32_t encode_errors;
  rtcp_sender_stats rtcp;
};

struct dsp_tx {
  dsp_object hdr;
  // ---- configuration (defaults written by init) ----
  uint32_t changes;
  uint32_t options;   // dsp_tx_option
  uint32_t options2;  // dsp_tx_rtcp
  uint32_t state;     // dsp_tx_state
  uint32_t codec_id;
  int32_t encoder_param1;
  int32_t encoder_param2;
  uint32_t payload_type;
  uint32_t ptime_ms;  // wanted packet time; open replaces it by the one in use
  uint32_t ssrc;
  uint32_t initial_ts;
  uint16_t initial_seq;
  dsp_rx* report_sources[2];
  uint32_t dtmf_pt;
  uint32_t dtmf_event;
  uint32_t dtmf_volume;
  uint32_t dtmf_duration_ms;
  uint32_t dtmf_end_packets;
  uint32_t dtmf_pause_packets;
  uint32_t dtmf_lead;
  uint32_t dtmf_clock;
  uint32_t cn_pt;
  uint32_t sid_spacing_ms;
  dsp_object* vad;  // a detector supplied by the caller; after open the one in use
  uint32_t vad_mode;
  int32_t vad_decision;  // 1 speech, 0 silence, -1 when the built-in detector cannot write
  uint32_t rtcp_interval_ms;
  uint32_t xr_thinning;
  uint32_t rtcp_due;
  uint32_t rtcp_words[2];
  uint32_t keepalive_ms;
  uint32_t keepalive_pt;
  uint32_t keepalive_due;
  uint32_t rtp_prefix;
  uint32_t rtcp_prefix;
  uint32_t starts, holds, pauses;
  dsp_tx_counters counters;
  dsp_tx_stats stats;
  // ---- runtime (cleared by open) ----
  const int16_t* in_low;   // samples of `input`
  const int16_t* in_high;  // samples of `input_high`, or null
  uint32_t in_len;         // samples per input block, both bands together
  uint32_t in_rate;
  uint32_t codec_rate;
  uint16_t ts_per_block;
  uint16_t block_ms;
  uint32_t codec_block_len;
  uint32_t ts_per_packet;
  uint32_t ts;  // the RTP clock
  uint32_t last_sent_ts;
  uint32_t last_sid_ts;
  uint32_t dtmf_event_ts;
  uint16_t seq;
  uint16_t keepalive_seq;
  uint8_t last_pt;  // 0xff after open, so that the first packet has the marker
  dtmf_tx dtmf;
  int32_t converter_on;
  resampler converter;
  encoder_instance encoder;
  dsp_vad builtin_vad;
  int32_t band_join_state[2][8];
};

// The methods; *length at `read` holds the buffer's capacity on entry.
int dsp_tx_get_size(dsp_object* obj, int* size, int* alignment);
void dsp_tx_init(dsp_object* obj);
int dsp_tx_open(dsp_object* obj);
int dsp_tx_process(dsp_object* obj);
// The next packet into `buffer`, whose capacity is *length on entry: its
// length (also in *length) with *type DSP_PACKET_RTP or DSP_PACKET_RTCP; 0
// when nothing is to be sent; -1 when closed or paused, or when the packet
// due does not fit (*length then says how many bytes it needs and the
// packet stays due).
int dsp_tx_read(dsp_object* obj, uint8_t* buffer, int* type, int* length);

int dsp_tx_open_codec(int in_rate, dsp_tx* tx, uint32_t codec_id);
int dsp_tx_reconfigure_codec(dsp_tx* tx, int in_rate, uint32_t codec_id, int param2);
int dsp_tx_setup_resampler(dsp_tx* tx);
int dsp_tx_apply_changes(dsp_tx* tx);
int dsp_tx_encode_frame(const int16_t* samples, dsp_tx* tx, int n);

// The RTP packet due, written to `buffer` of `capacity` bytes: its length,
// 0 when none is due or it was consumed without sending, -1 on failure, or
// DSP_TX_NO_ROOM (with the bytes needed in *needed) when it does not fit.
constexpr int DSP_TX_NO_ROOM = -2;
int rtp_build_packet(dsp_tx* tx, uint8_t* buffer, int capacity, int hold, int* needed);
// The RTCP compound due (or the closing one with BYE): its length, or 0.
// DSP_TX_NO_ROOM when the buffer cannot hold the largest compound.
int rtcp_build_packet(int hold, dsp_tx* tx, uint8_t* buffer, int capacity, int bye, int* needed);
void rtcp_schedule_next(uint32_t interval_ms, dsp_tx* tx);

// Sets up the detector the channel consults: the caller's when *vad is a
// usable object, else the built-in one at `storage`. 0, or -1 when the
// built-in one reports an error.
int dsp_attach_vad(dsp_vad* storage, dsp_object** vad, int rate, int mode);
