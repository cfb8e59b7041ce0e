// VoIP metrics and the E-model: the quality estimate against values
// computed apart from this code from ITU-T G.107's formulas, bursts and
// gaps, levels, delays, and the record gathered from a real RX channel.
#include "libdsp/voip_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/rx_channel.h"
#include "rtcp_fixture.h"

namespace {

using channel_fixture::ProgramRx;
using rtcp_fixture::FeedRx;

constexpr int32_t Q15(int db) { return db * 32768; }

// Handset defaults (Nc -70, Nfor -64, WEPL 110, SLR 8, RLR 2 dB, echo
// loss 55 dB); R and the MOS values times ten as G.107 gives them before
// truncation.
struct emodel_row {
  const char* name;
  uint32_t tr, ta, t, loss, qdu, ie, bpl;
  double r, mos_lq, mos_cq;
};

TEST(Emodel, MatchesTheRecommendationsTable) {
  const emodel_row rows[] = {
      {"defaults", 0, 0, 0, 0, 1, 0, 1, 93.2062, 44.1227, 44.0941},
      {"round trip 100 ms", 100, 50, 50, 0, 1, 0, 1, 91.7562, 44.1227, 43.7961},
      {"round trip 200 ms", 200, 100, 100, 0, 1, 0, 1, 90.6637, 44.1227, 43.5492},
      {"round trip 300 ms", 300, 150, 150, 0, 1, 0, 1, 89.5391, 44.1227, 43.2755},
      {"round trip 400 ms", 400, 200, 200, 0, 1, 0, 1, 85.8047, 44.1227, 42.2318},
      {"round trip 600 ms", 600, 300, 300, 0, 1, 0, 1, 72.6664, 44.1227, 37.1943},
      {"round trip 800 ms", 800, 400, 400, 0, 1, 0, 1, 62.2468, 44.1227, 32.1560},
      {"round trip 1000 ms", 1000, 500, 500, 0, 1, 0, 1, 54.8032, 44.1227, 28.2801},
      {"1 % loss, G.711", 0, 0, 0, 1, 1, 0, 5, 77.3729, 39.2700, 39.2096},
      {"2 % loss, G.711", 0, 0, 0, 2, 1, 0, 5, 66.0634, 34.1472, 34.0737},
      {"1 % loss, G.722 64k", 0, 0, 0, 1, 1, 13, 5, 66.5395, 34.3811, 34.3080},
      {"2 % loss, G.722 64k", 0, 0, 0, 2, 1, 13, 5, 56.7776, 29.3968, 29.3186},
      {"1 % loss, L16", 0, 0, 0, 1, 1, 0, 1, 45.7062, 23.5910, 23.5142},
      {"2 % loss, L16", 0, 0, 0, 2, 1, 0, 1, 29.8729, 16.0991, 16.0376},
      {"absolute delay 100 ms alone", 0, 100, 0, 0, 1, 0, 1, 93.2062, 44.1227, 44.0941},
      {"absolute delay 101 ms alone", 0, 101, 0, 0, 1, 0, 1, 93.2062, 44.1227, 44.0941},
      {"absolute delay 150 ms alone", 0, 150, 0, 0, 1, 0, 1, 93.0427, 44.1227, 44.0622},
      {"absolute delay 300 ms alone", 0, 300, 0, 0, 1, 0, 1, 78.4455, 44.1227, 39.6391},
      {"absolute delay 600 ms alone", 0, 600, 0, 0, 1, 0, 1, 57.9594, 44.1227, 29.9377},
      {"absolute delay 250 ms, 2 % loss, G.711", 500, 250, 250, 2, 1, 0, 5, 52.0342, 34.1472, 26.8203},
      {"qdu 4, no delay", 0, 0, 0, 0, 4, 0, 1, 88.2031, 42.9657, 42.9253},
  };
  for (const emodel_row& c : rows) {
    uint32_t r = 0, lq = 0, cq = 0;
    emodel_compute(&r, &lq, &cq, Q15(-70), Q15(-64), Q15(110), Q15(8), Q15(2), c.qdu, c.ie, c.bpl, c.tr, c.ta, c.t,
                   c.loss, 55);
    EXPECT_EQ(r, static_cast<uint32_t>(c.r)) << c.name;
    EXPECT_EQ(lq, static_cast<uint32_t>(c.mos_lq)) << c.name;
    EXPECT_EQ(cq, static_cast<uint32_t>(c.mos_cq)) << c.name;
  }
}

TEST(Emodel, LimitsRToTenAtWorst) {
  uint32_t r = 0, lq = 0, cq = 0;
  emodel_compute(&r, &lq, &cq, Q15(-70), Q15(-64), Q15(110), Q15(8), Q15(2), 1, 0, 1, 1000, 500, 500, 100, 55);
  EXPECT_EQ(r, 10u);
  // MOS(10) = 1 + 0.35 + 7e-6 * 10 * -50 * 90.
  EXPECT_EQ(cq, static_cast<uint32_t>((1 + 0.35 - 7e-6 * 10 * 50 * 90) * 10));
}

struct metrics_case {
  uint32_t params[VOIP_PARAM_WORDS] = {16, 160, 80, 0xFFDD0000, 0xFFE00000, 0x00370000, 0x00040000, 0x00010000, 1, 0, 5};
  voip_metrics_state m{};
  metrics_case() { EXPECT_EQ(voip_metrics_init(&m, params, 10, 16000), 0); }
};

// A loss less than Gmin (16) blocks after the previous one, once more than
// Gmin blocks have passed, belongs to a burst; a later one to a gap.
TEST(VoipMetrics, BurstsAndGaps) {
  metrics_case c;
  c.m.blocks = 20;
  voip_metrics_count_burst(&c.m, 1, 0);  // 20 blocks after the start: gap
  c.m.blocks = 30;
  voip_metrics_count_burst(&c.m, 1, 1);  // 10 after: burst of two
  c.m.blocks = 50;
  voip_metrics_count_burst(&c.m, 0, 1);  // 20 after: gap
  EXPECT_EQ(c.m.burst_lost, 2);
  EXPECT_EQ(c.m.burst_blocks, 10u);
  EXPECT_EQ(c.m.gap_lost, 2);
  EXPECT_EQ(c.m.gap_blocks, 40u);
  EXPECT_EQ(c.m.lost_total, 2u);
  EXPECT_EQ(c.m.discarded, 2u);
  EXPECT_EQ(c.m.discard_total, 2u);
  // Early in the interval even close events count as gaps.
  metrics_case early;
  early.m.blocks = 5;
  voip_metrics_count_burst(&early.m, 1, 0);
  early.m.blocks = 8;
  voip_metrics_count_burst(&early.m, 1, 0);
  EXPECT_EQ(early.m.burst_lost, 0);
  EXPECT_EQ(early.m.gap_lost, 2);
}

TEST(VoipMetrics, LevelsInDecibels) {
  EXPECT_EQ(voip_metrics_levels_db(0), 127);
  EXPECT_EQ(voip_metrics_levels_db(1), 2000 * 16 / 332 - 186);
  EXPECT_EQ(voip_metrics_levels_db(1), -90);
  EXPECT_EQ(voip_metrics_levels_db(3), 2000 * 17 / 332 - 186);
  EXPECT_EQ(voip_metrics_levels_db(4), 2000 * 18 / 332 - 186);
  EXPECT_EQ(voip_metrics_levels_db(0xffffffffu), 2000 * 47 / 332 - 186);
}

// Round trips in 1/65536 s: the measured A - LSR - DLSR is the whole round
// trip and is not doubled.
TEST(VoipMetrics, RoundTripFromReportBlocks) {
  metrics_case c;
  EXPECT_EQ(c.m.rtd_ms, 160u);
  EXPECT_EQ(c.m.esd_ms, 80u);
  c.m.jb_level = 128 * 30;
  voip_metrics_update_delay(0x10000 + 0x8000 + 0x2000, &c.m, 0x2000, 0x10000);
  EXPECT_EQ(c.m.rtd_ms, 500u);
  EXPECT_EQ(c.m.esd_ms, 70u);
  // A report that cannot be from before now is counted and ignored.
  voip_metrics_update_delay(0x10000, &c.m, 0x2000, 0x10000);
  EXPECT_EQ(c.m.rtd_invalid, 1u);
  EXPECT_EQ(c.m.rtd_ms, 500u);
  // 31 seconds and more are not taken.
  voip_metrics_update_delay(0x10000 + 0x1f0000, &c.m, 0, 0x10000);
  EXPECT_EQ(c.m.rtd_ms, 500u);
  voip_metrics_update_delay(0x10000 + 0x1effff, &c.m, 0, 0x10000);
  EXPECT_EQ(c.m.rtd_ms, 30u * 1000 + (0xffffu * 1000 >> 16));

  metrics_case off;
  off.params[1] = 0;
  off.params[2] = 0;
  ASSERT_EQ(voip_metrics_init(&off.m, off.params, 10, 16000), 0);
  EXPECT_EQ(off.m.rtd_ms, 160u);
  EXPECT_EQ(off.m.esd_ms, 80u);
  voip_metrics_update_delay(0x30000, &off.m, 0x1000, 0x10000);
  EXPECT_EQ(off.m.rtd_ms, 0u);
  EXPECT_EQ(off.m.esd_ms, 0u);
}

TEST(VoipMetrics, SignalAndNoisePowersAndBufferLevel) {
  metrics_case c;
  const std::vector<int16_t> loud(160, 1000);   // 1000*1000 >> 8 = 3906
  const std::vector<int16_t> quiet(160, 100);   // 39
  const std::vector<int16_t> quieter(160, 64);  // 16
  voip_metrics_update_level(160, loud.data(), &c.m);
  EXPECT_EQ(c.m.signal_power, 3906u * 395 / 1024);
  EXPECT_EQ(c.m.noise_power, 0u);
  voip_metrics_update_level(160, quiet.data(), &c.m);
  EXPECT_EQ(c.m.noise_power, 39u * 395 / 1024);
  voip_metrics_update_level(160, quieter.data(), &c.m);
  EXPECT_EQ(c.m.noise_power, 15u);  // not below: rises slowly from 15
  voip_metrics_update_level(160, quiet.data(), &c.m);
  EXPECT_EQ(c.m.noise_power, (39u * 395 + 15 * 629) / 1024);
  const std::vector<int16_t> full(160, -32768);
  voip_metrics_update_level(160, full.data(), &c.m);  // saturates at 0xffff
  EXPECT_EQ(c.m.signal_power, (3906u * 395 / 1024 * 629 + 0xffffu * 395) / 1024);

  voip_metrics_track_value(100, &c.m);
  EXPECT_EQ(c.m.jb_level, 1600u);
  EXPECT_EQ(c.m.jb_level_smooth, 1600u / 256);
  voip_metrics_track_value(0x80000, &c.m);
  EXPECT_EQ(c.m.jb_level, 0x7fffffu);
  voip_metrics_track_value(10, &c.m);
  EXPECT_EQ(c.m.jb_level_max, 0x7fffffu);
}

// Gathered from an RX channel: losses, the duplicate flagged in the RFC
// 3611 sense with its received mark kept, the quality, and a fresh
// interval afterwards.
TEST(VoipMetrics, CollectFromAChannel) {
  ProgramRx r(16000, 0, DSP_RX_XR_STATS);
  r.rx->loss_mode = 1;
  ASSERT_EQ(r.Open(), DSP_OK);
  std::vector<int> offsets;
  for (int i = 0; i < 100; ++i) {
    if (i != 50) offsets.push_back(i);
  }
  offsets.push_back(10);
  FeedRx(r, 2000, offsets);
  voip_metrics m{};
  voip_flag_copy flags{};
  ASSERT_EQ(voip_metrics_collect(r.rx.get(), &m, &flags), 0);
  EXPECT_EQ(m.source_ssrc, rtcp_fixture::kRemoteSsrc);
  EXPECT_EQ(m.begin_seq, 2000u);
  EXPECT_EQ(m.end_seq, 2099u);
  EXPECT_EQ(m.duplicated, 1u);
  EXPECT_EQ(flags.duplicate[9], 1);
  EXPECT_EQ(flags.received[9], 1);
  EXPECT_EQ(flags.duplicate[8], 0);
  EXPECT_EQ(flags.received[49], 0);
  EXPECT_EQ(flags.received[98], 1);
  EXPECT_EQ(m.rerl, 55u);
  EXPECT_EQ(m.gmin, 16u);
  EXPECT_EQ(m.round_trip_delay, 160u);
  EXPECT_EQ(m.ext_r_factor, 127u);
  EXPECT_EQ(m.rx_config & 0xc0, 0x40u);
  EXPECT_EQ(m.jb_abs_max, r.rx->max_delay_ms + r.rx->added_delay_ms);
  // The duplicate counts as received: none lost of 100 expected, so the
  // quality is that of L16 with the assumed 160 ms round trip.
  uint32_t want_r = 0, lq = 0, cq = 0;
  emodel_compute(&want_r, &lq, &cq, Q15(-70), Q15(-64), Q15(110), Q15(8), Q15(2), 1, 0, 1, 160, 80, 80, 0, 55);
  EXPECT_EQ(m.r_factor, want_r);
  EXPECT_EQ(m.mos_cq, cq);
  // A new interval begins behind the last packet.
  EXPECT_EQ(r.rx->metrics.begin_seq, 2099u);
  EXPECT_EQ(r.rx->metrics.received_flags[9], 0);
  EXPECT_EQ(r.rx->metrics.duplicate_flags[9], 0);

  ProgramRx off(16000);
  ASSERT_EQ(off.Open(), DSP_OK);
  m.r_factor = 5;
  ASSERT_EQ(voip_metrics_collect(off.rx.get(), &m, nullptr), 0);
  EXPECT_EQ(m.r_factor, 0u);
}

// Nothing received: the quality takes 100 % loss, the loss rate stays 0.
TEST(VoipMetrics, NothingReceived) {
  ProgramRx r(16000, 0, DSP_RX_XR_STATS);
  ASSERT_EQ(r.Open(), DSP_OK);
  r.rx->xr_on = 1;
  ASSERT_EQ(voip_metrics_init(&r.rx->metrics, r.rx->emodel_params, 10, 16000), 0);
  voip_metrics m{};
  ASSERT_EQ(voip_metrics_collect(r.rx.get(), &m, nullptr), 0);
  EXPECT_EQ(m.loss_rate, 0u);
  uint32_t want_r = 0, lq = 0, cq = 0;
  emodel_compute(&want_r, &lq, &cq, Q15(-70), Q15(-64), Q15(110), Q15(8), Q15(2), r.rx->codec_emodel[0],
                 r.rx->codec_emodel[1], r.rx->codec_emodel[2], 160, 80, 80, 100, 55);
  EXPECT_EQ(m.r_factor, want_r);
  EXPECT_EQ(m.r_factor, 10u);
}

}  // namespace
