// Arrival statistics of a received RTP stream (RFC 3550 appendix A:
// sequence-number cycles, expected and lost packets, interarrival jitter),
// the per-packet data of the extended reports, the reception-report figures
// and the parser of received RTCP compound packets.
#pragma once

#include <cstdint>

#include "libdsp/voip_metrics.h"

struct rx_arrival_stats {
  uint32_t cycles;   // sequence-number wraps
  uint32_t max_seq;  // highest sequence number received (16 bits used)
  uint32_t base_seq;  // first sequence number of the stream
  uint32_t received;
  uint32_t received_prior;  // `received` at the last report computation
  uint32_t expected_prior;  // expected count at the last report computation
  int32_t jitter;    // interarrival jitter x 16, timestamp units; signed 32-bit arithmetic
  int32_t transit;   // previous packet's relative transit time
  uint32_t last_sr;  // middle 32 bits of the last received sender report's NTP time
  uint32_t last_sr_time;  // its arrival (1/65536 s)
  uint32_t last_rr_time;  // arrival of the last report block received
};

// What the parser keeps of a received SR or RR.
struct rtcp_remote_report {
  uint32_t ssrc;  // of the sender
  uint32_t fraction_lost;
  uint32_t cumulative_lost;  // 24 bits
  uint32_t cycles;           // 16 bits
  uint32_t highest_seq;      // 16 bits
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};

// What the parser keeps of a received XR (blocks 1, 3, 5, 6 and 7).
struct rtcp_remote_xr {
  uint32_t ssrc;
  uint32_t thinning;
  uint32_t begin_seq;
  uint32_t end_seq;
  uint32_t first_receipt;
  uint32_t lrr;
  uint32_t dlrr;
  uint32_t lost;
  uint32_t duplicated;
  uint32_t jitter_min, jitter_max, jitter_mean, jitter_dev;
  uint8_t ttl[4];  // min, max, mean, deviation
  uint8_t loss_rate, discard_rate, burst_density, gap_density;
  uint16_t burst_duration, gap_duration, round_trip_delay, end_system_delay;
  uint8_t signal_level, noise_level, rerl, gmin;
  uint8_t r_factor, ext_r_factor, mos_lq, mos_cq;
  uint8_t rx_config, reserved;
  uint16_t jb_nominal, jb_maximum, jb_abs_max;
};

// The figures of one reception report block.
struct rtcp_reception {
  uint32_t fraction_lost;    // 0..255
  uint32_t cumulative_lost;  // 0..0xFFFFFF
  uint32_t cycles;           // 16 bits
  uint32_t highest_seq;      // 16 bits
  uint32_t jitter;           // timestamp units
  uint32_t lsr;
  uint32_t dlsr;
};

// Starts the statistics of a new stream whose first sequence number is seq.
void rx_arrival_stats_reset(rx_arrival_stats* stats, uint16_t seq);

// Once per accepted RTP packet, before it is stored; arrival is the RX
// channel's clock in timestamp units. With a metrics state the XR data are
// kept too. 0.
int rtp_update_rx_stats(uint16_t seq, voip_metrics_state* metrics, rx_arrival_stats* stats, uint32_t rtp_timestamp,
                        uint32_t arrival);

// The figures of one report block; starts a new reporting interval.
void rtcp_compute_reception(rx_arrival_stats* stats, rtcp_reception* out);

// Parses a compound packet of `length` bytes. *types collects the packet
// types, the last one in bits 8-15 and earlier ones above it. 0, or -1 for a
// packet reaching past the data or too short for its fixed part, an unknown
// packet type, or an XR block type outside 1..7 or reaching past its packet.
int rtcp_parse_compound(int length, const uint8_t* packet, rx_arrival_stats* stats, voip_metrics_state* metrics,
                        rtcp_remote_report* report, rtcp_remote_xr* xr, uint32_t* types);
// One SR (200), RR (201) or XR (207) of `size` bytes. 0 or -1.
int rtcp_parse_report(const uint8_t* packet, rtcp_remote_xr* xr, rx_arrival_stats* stats, voip_metrics_state* metrics,
                      rtcp_remote_report* report, int size);
