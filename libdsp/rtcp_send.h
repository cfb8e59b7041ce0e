// RTCP sender of the TX channel (RFC 3550, extended reports of RFC 3611):
// the schedule of compound packets and the builders of SR, RR, SDES, BYE
// and XR (blocks 1 to 7).
//
// Every packet is big-endian with its length field in 32-bit words minus
// one. The builders write without a bound: the buffer handed to them must
// hold RTCP_MAX_COMPOUND bytes, which the TX channel checks before it
// builds anything.
#pragma once

#include <cstdint>

#include "libdsp/arrival_stats.h"
#include "libdsp/voip_metrics.h"

struct dsp_tx;
struct dsp_rx;

// The largest compound: an SR with two report blocks (76 bytes), SDES (40),
// an XR with all seven blocks at T = 0 (820) and a BYE (8).
constexpr int RTCP_MAX_COMPOUND = 944;

constexpr uint8_t RTCP_SR = 200;
constexpr uint8_t RTCP_RR = 201;
constexpr uint8_t RTCP_SDES = 202;
constexpr uint8_t RTCP_BYE = 203;
constexpr uint8_t RTCP_XR = 207;

// Interval limits and defaults.
constexpr uint32_t RTCP_INTERVAL_DEFAULT_MS = 5000;
constexpr uint32_t RTCP_INTERVAL_MIN_MS = 1000;
constexpr uint32_t RTCP_INTERVAL_MAX_MS = 3600000;
constexpr uint32_t RTCP_XR_THINNING_DEFAULT = 2;
constexpr uint32_t RTCP_XR_THINNING_MAX = 15;
// Packets an XR loss, duplicate or receipt-time block covers at most, and
// receipt times it carries at most.
constexpr uint32_t RTCP_XR_MAX_RANGE = 1000;
constexpr uint32_t RTCP_XR_MAX_TIMES = 100;

// The sender statistics behind the TX channel's encode-error count: the
// figures of the last report block and the metrics of the last XR.
struct rtcp_sender_stats {
  uint32_t source_ssrc;
  rtcp_reception last_block;
  uint32_t jitter_ms;  // the last reported jitter in ms
  voip_metrics xr;
};

// Corrects the interval (1000..3600000 ms, else 5000) and the XR thinning
// (at most 15, else 2), and sets the first due time. 0.
int rtcp_interval_setup(dsp_tx* tx);
// The compounds; each returns the bytes written to `buffer`.
int rtcp_build_sr(uint8_t* buffer, dsp_tx* tx, int with_sdes, int with_xr);
int rtcp_build_rr(uint8_t* buffer, dsp_tx* tx, int with_sdes, int with_xr);
// An RR (as_rr) or an SR with the SDES and XR choices, then the BYE.
int rtcp_build_bye(int with_xr, int with_sdes, uint8_t* buffer, dsp_tx* tx, int as_rr);
// One reception report block about `rx`: 24.
int rtcp_build_report_block(dsp_rx* rx, uint8_t* buffer, dsp_tx* tx);
int rtcp_build_sdes(dsp_tx* tx, uint8_t* buffer);
// The XR about `rx` (an 8-byte header without enabled blocks or source).
int rtcp_build_xr(dsp_tx* tx, dsp_rx* rx, uint8_t* buffer);
