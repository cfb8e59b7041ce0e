// VoIP metrics of a received stream (RFC 3611 extended reports): per-packet
// receipt flags and times, loss and discard events, jitter statistics,
// delay estimates and the quality estimate.
//
// Minimal form for the program's configuration (XR statistics off): the
// state exists with every field the arrival statistics write, and
// initialises; the delay, level and quality updates are not built yet.
#pragma once

#include <cstdint>

// Packets of one extended-report window.
constexpr int VOIP_WINDOW = 1000;

struct voip_metrics_state {
  const uint32_t* params;  // the E-model parameter record (11 words)
  uint32_t block_duration_ms;
  uint32_t gmin;
  uint32_t output_rate;
  uint32_t begin_seq, end_seq;  // the sequence-number window of the interval
  uint32_t start_clock;
  uint8_t received_flags[VOIP_WINDOW];   // index 0 = begin_seq + 1
  uint8_t duplicate_flags[VOIP_WINDOW];  // 1 unless refused as a duplicate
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

// Clears the state and takes the parameter record (gmin, initial round-trip
// and end-system delays first), the block duration and the output rate.
// 0, or -1 without a parameter record.
int voip_metrics_init(voip_metrics_state* m, const uint32_t* params, uint32_t block_duration_ms,
                      uint32_t output_rate);
// A received report block's LSR and DLSR against the time now (1/65536 s).
void voip_metrics_update_delay(uint32_t now, voip_metrics_state* m, uint32_t dlsr, uint32_t lsr);
// The three delay words the RX channel's statistics snapshot copies.
void voip_metrics_delay_words(const voip_metrics_state* m, uint32_t out[3]);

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
