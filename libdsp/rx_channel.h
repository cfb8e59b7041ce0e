// The RX channel: the receiving half of a call's media path. The caller
// writes each received RTP or RTCP packet into it, and once per 10 ms
// processes a block, which yields exactly one block of PCM at the output
// rate. Between the two it parses and filters RTP, classifies payloads,
// sets up the decoder for a new stream, keeps the packets in the packet
// store, feeds the jitter control and the arrival statistics, and lets the
// playout engine produce the audio.
#pragma once

#include <cstdint>

#include "libdsp/arrival_stats.h"
#include "libdsp/band_split.h"
#include "libdsp/jitter_control.h"
#include "libdsp/object.h"
#include "libdsp/packet_store.h"
#include "libdsp/playout.h"
#include "libdsp/voip_metrics.h"

enum dsp_rx_option : uint32_t {
  DSP_RX_OPT_PT_DECODER = 0x1,  // a new stream below pt 95 chooses its decoder by payload type
  DSP_RX_OPT_AVSYNC = 0x2,      // recognise synchronisation packets
  DSP_RX_OPT_PLAY_MASK = 0xc,   // the play state open and DSP_CHANGE_START set
  DSP_RX_OPT_SINGLE_SSRC = 0x10,
  DSP_RX_OPT_DTMF = 0x20,
  DSP_RX_OPT_DTMF_VOLUME = 0x40,
  DSP_RX_OPT_CN = 0x100,
  DSP_RX_OPT_CN_BGN = 0x200,
  DSP_RX_OPT_ACCEPT_OTHER_PT = 0x800,
  DSP_RX_OPT_DECODER_FLAG = 0x1000,
  DSP_RX_OPT_STRICT_PT = 0x2000,
  DSP_RX_OPT_LEVEL = 0x4000,
  DSP_RX_OPT_LOWPASS = 0x8000,
};

enum dsp_rx_option2 : uint32_t {
  DSP_RX_RTCP_ON = 0x1,
  DSP_RX_XR_STATS = 0x4,
};

enum dsp_rx_play_state : int32_t {
  DSP_RX_PLAY_CLOSED = -1,
  DSP_RX_PLAY_PLAYING = 0,
  DSP_RX_PLAY_STOPPED = 3,
};

// Cleared by open.
struct dsp_rx_counters {
  uint32_t packets;  // RTP packets accepted past the stream checks
  uint32_t bytes;    // their lengths, headers included
  uint32_t malformed;
  uint32_t ignored_pt;
  uint32_t flushes;
  uint32_t other_pt;
  uint32_t late;
  uint32_t store_full;
  uint32_t sync_dropped;
  uint32_t duplicates;
  uint32_t foreign_ssrc;
  uint32_t unexpected_pt;
  uint32_t bad_size;
  uint32_t rtcp_packets;
  uint32_t rtcp_ignored;
  uint32_t rtcp_errors;
  uint32_t dtmf_events;
  uint32_t dtmf_rejected;
  uint32_t cn_packets;
  uint32_t cn_rejected;
};

// What dsp_rx_update_stats writes.
struct dsp_rx_snapshot {
  uint32_t xr_delays[3];
  uint32_t jitter_ms;
  int32_t buffer_ms;  // -1 when the decoding rate's low 16 bits are 0
  uint32_t target_ms;
  uint32_t loss_rate;     // per expected packet, 1/1024
  uint32_t discard_rate;  // per expected packet, 1/1024
  uint32_t op_rates[3];   // playout operation samples per output sample, 1/1024
  uint32_t iat_mean;
};

constexpr int DSP_RX_EMODEL_WORDS = 8;

struct dsp_rx {
  dsp_object hdr;
  // ---- configuration (defaults written by init) ----
  uint32_t changes;
  uint32_t options;   // dsp_rx_option
  uint32_t options2;  // dsp_rx_option2
  uint32_t loss_mode;
  uint32_t bgn_mode;
  uint32_t codec_id;
  int32_t decoder_param1;
  int32_t decoder_param2;
  uint32_t payload_type;
  uint32_t dtmf_pt;
  uint32_t cn_pt;
  uint32_t ignore_pt;
  uint32_t ssrc;
  uint32_t level_period_ms;
  uint32_t min_delay_ms;
  uint32_t max_delay_ms;
  uint32_t start_delay_ms;
  uint32_t added_delay_ms;
  // The E-model parameters followed by the current codec's three quality
  // words: one record for the metrics.
  uint32_t emodel_params[DSP_RX_EMODEL_WORDS];
  uint32_t codec_emodel[3];
  uint32_t stats_period;
  dsp_rx_snapshot stats;
  dsp_rx_counters counters;
  rx_playout_counters playout_counters;
  rtcp_remote_report remote_report;
  rtcp_remote_xr remote_xr;
  // ---- runtime (cleared by open) ----
  int32_t play_state;  // dsp_rx_play_state
  uint32_t clock;      // output samples processed since open
  uint32_t clock_step;
  uint32_t rtp_clock;  // the same time in RTP units of the current stream
  uint32_t rtp_clock_step;
  uint8_t accept_sync;
  uint8_t xr_on;
  int16_t* out_low;   // samples of `output`
  int16_t* out_high;  // samples of `output_high`, or null
  uint32_t out_len;   // samples per output block, both bands together
  uint32_t out_rate;
  uint32_t ts_last_raw;
  uint32_t ts_scaled;
  int32_t ts_mult;
  int32_t ts_shift;
  rx_playout playout;
  rx_jitter jitter;
  rx_arrival_stats arrival;
  voip_metrics_state metrics;
  alignas(8) uint8_t pool[JITTER_POOL_BYTES];
};

int dsp_rx_get_size(dsp_object* obj, int* size, int* alignment);
void dsp_rx_init(dsp_object* obj);
int dsp_rx_open(dsp_object* obj);
int dsp_rx_process(dsp_object* obj);
// One received packet: DSP_PACKET_RTP and DSP_PACKET_RTP_ALT as RTP,
// DSP_PACKET_RTCP as an RTCP compound, other types ignored (0). -1 when the
// channel is closed or the packet was refused.
int dsp_rx_write(dsp_object* obj, const void* data, int type, int length);

int dsp_rx_receive_rtp(dsp_rx* rx, const uint8_t* packet, int length, uint32_t arrival_clock);
int jitter_insert_packet(rtp_packet_info* info, dsp_rx* rx);
int dsp_rx_receive_rtcp(int length, const uint8_t* data, dsp_rx* rx);
int dsp_rx_setup(dsp_rx* rx, int rate);
int dsp_rx_apply_changes(dsp_rx* rx);
int dsp_rx_update_stats(dsp_rx* rx);
int dsp_rx_reset_control(dsp_rx* rx, int rate);
int dsp_rx_set_rate(int rate, dsp_rx* rx);
int dsp_rx_change_codec(dsp_rx* rx, uint32_t ssrc, uint16_t seq, uint32_t pt, uint32_t timestamp);
