// VoIP metrics of a received stream (RFC 3611 extended reports): per-packet
// receipt and duplicate flags and receipt times, loss and discard events
// split into bursts and gaps, jitter statistics, delay estimates, signal
// and noise levels, and the call-quality estimate (R factor and MOS) of the
// ITU-T G.107 E-model. The RX channel updates the state; the TX channel
// gathers one record per extended report, which starts a new interval.
//
// Integer arithmetic on fixed arrays throughout; only the E-model uses
// floating point, once per gathering.
#pragma once

#include <cstdint>

struct dsp_rx;

// Packets of one extended-report window.
constexpr int VOIP_WINDOW = 1000;

struct voip_metrics_state {
  // The E-model parameter record: gmin, initial round-trip and end-system
  // delays, Nc, Nfor, WEPL, SLR, RLR (Q15 dB), then qdu, Ie and Bpl.
  const uint32_t* params;
  uint32_t block_duration_ms;
  uint32_t gmin;
  uint32_t output_rate;
  uint32_t begin_seq, end_seq;  // the sequence-number window of the interval
  uint32_t start_clock;
  uint8_t received_flags[VOIP_WINDOW];   // index 0 = begin_seq + 1
  uint8_t duplicate_flags[VOIP_WINDOW];  // 1 for a packet that came again (RFC 3611)
  uint32_t receipt_times[VOIP_WINDOW];
  uint32_t blocks;
  uint32_t lost_total, discard_total;
  uint32_t received, lost_interval, cumulative_lost;
  uint32_t discarded;
  uint32_t last_loss_at;
  uint32_t burst_blocks;
  uint16_t burst_lost;
  uint32_t gap_blocks;
  uint16_t gap_lost;
  uint32_t jitter_last, jitter_max, jitter_min, jitter_mean, jitter_dev, jitter_var;
  // Sums of the jitter samples and of their squares: 64 bits, because the
  // squares of 32-bit samples do not fit in 32.
  uint64_t jitter_sum, jitter_sumsq;
  uint32_t jb_level, jb_level_smooth, jb_level_max;
  uint32_t rtd_config, esd_config;
  uint32_t rtd_ms, esd_ms;
  uint32_t rtd_invalid;
  uint32_t signal_power, noise_power;
};

// Words of the parameter record.
constexpr int VOIP_PARAM_WORDS = 11;
// Reported when a level or an R factor is not available.
constexpr uint32_t VOIP_UNAVAILABLE = 127;
// Residual echo return loss, dB; also the echo loss of the E-model.
constexpr uint32_t VOIP_RERL = 55;

// Clears the state and takes the parameter record, the block duration and
// the output rate. 0, or -1 without a parameter record.
int voip_metrics_init(voip_metrics_state* m, const uint32_t* params, uint32_t block_duration_ms,
                      uint32_t output_rate);
// Starts a new interval: the window begins behind the last packet seen.
void voip_metrics_reset(voip_metrics_state* m);
// Clears the per-packet flags and receipt times, leaving the counters.
void voip_metrics_clear_maps(voip_metrics_state* m);
// One loss or discard event from the playout: a burst when it follows the
// previous one by fewer than Gmin blocks, else a gap.
void voip_metrics_count_burst(voip_metrics_state* m, uint32_t lost, uint32_t discarded);
// A received report block's LSR and DLSR against the time now (1/65536 s).
void voip_metrics_update_delay(uint32_t now, voip_metrics_state* m, uint32_t dlsr, uint32_t lsr);
// One output block's power into the speech or the noise level.
void voip_metrics_update_level(int count, const int16_t* samples, voip_metrics_state* m);
// One playout decision's buffer level.
void voip_metrics_track_value(uint32_t value, voip_metrics_state* m);
// The three delay words the RX channel's statistics snapshot copies.
void voip_metrics_delay_words(const voip_metrics_state* m, uint32_t out[3]);
// A power as a level in dB (-90 for 1); 127 for none.
int32_t voip_metrics_levels_db(uint32_t power);

// The record gathered from the state for one extended report.
struct voip_metrics {
  uint32_t source_ssrc;
  uint32_t thinning;
  uint32_t begin_seq, end_seq;
  uint32_t start_clock;
  uint32_t lrr, dlrr;
  uint32_t lost, duplicated;
  uint32_t jitter_min, jitter_max, jitter_mean, jitter_dev;
  uint8_t ttl[4];
  uint32_t loss_rate, discard_rate, burst_density, gap_density;
  uint32_t burst_duration, gap_duration;
  uint32_t round_trip_delay, end_system_delay;
  uint32_t signal_level, noise_level, rerl, gmin;
  uint32_t r_factor, ext_r_factor, mos_lq, mos_cq;
  uint32_t rx_config, reserved;
  uint32_t jb_nominal, jb_maximum, jb_abs_max;
};

// The flags and receipt times behind XR blocks 1 to 3.
struct voip_flag_copy {
  uint8_t received[VOIP_WINDOW];
  uint8_t duplicate[VOIP_WINDOW];
  uint32_t receipt_times[VOIP_WINDOW];
};

// Gathers the record of one extended report from the channel's state (the
// record stays clear when the channel keeps no metrics) with a copy of its
// flags, and starts a new interval. 0.
int voip_metrics_collect(dsp_rx* rx, voip_metrics* out, voip_flag_copy* flags);

// The E-model of ITU-T G.107 with the fixed terminal values of a handset
// (Ps = Pr = 35 dB(A), Ds = 3, STMR 15, LSTR 18, A = 0, BurstR 1). Nc, Nfor,
// WEPL, SLR and RLR in Q15 dB; qdu, Ie and Bpl as integers; the round-trip
// delay Tr, the absolute delay Ta and the one-way delay T in ms; the packet
// loss in percent; the echo loss added to SLR + RLR to form TELR. Gives the
// R factor and the MOS (times 10) of listening (no delay and echo terms)
// and of conversation, each truncated.
void emodel_compute(uint32_t* r_factor, uint32_t* mos_lq, uint32_t* mos_cq, int32_t nc, int32_t nfor, int32_t wepl,
                    int32_t slr, int32_t rlr, uint32_t qdu, uint32_t ie, uint32_t bpl, uint32_t tr, uint32_t ta,
                    uint32_t t, uint32_t loss_percent, uint32_t echo_loss);
