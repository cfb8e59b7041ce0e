// RTCP sender of the TX channel: the schedule of compound packets and the
// builders of SR, RR, SDES, BYE and XR.
//
// Minimal form for the program's configuration (RTCP off): the schedule is
// set up; the builders produce no compound yet.
#pragma once

#include <cstdint>

#include "libdsp/arrival_stats.h"
#include "libdsp/voip_metrics.h"

struct dsp_tx;

// The largest compound: an SR with two report blocks, SDES, an XR with all
// seven blocks at T = 0 and a BYE.
constexpr int RTCP_MAX_COMPOUND = 944;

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
// The compounds; each returns the bytes written to `buffer`, which must
// hold RTCP_MAX_COMPOUND bytes.
int rtcp_build_sr(uint8_t* buffer, dsp_tx* tx, int with_sdes, int with_xr);
int rtcp_build_rr(uint8_t* buffer, dsp_tx* tx, int with_sdes, int with_xr);
int rtcp_build_bye(int with_xr, int with_sdes, uint8_t* buffer, dsp_tx* tx, int as_rr);
