// The jitter control: the inter-arrival histogram and target level, the
// level filter, and the telephone-event buffer.
#include "libdsp/jitter_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "channel_fixture.h"
#include "libdsp/object.h"

namespace {

constexpr uint32_t kRate = 16000;

// A control after reset with 80 slots and no delays, that has measured one
// packet of 160 samples (seq 100, ts 16000).
jitter_ctrl Fresh(uint32_t start_ms = 0) {
  jitter_ctrl c;
  std::memset(&c, 0, sizeof c);
  jitter_stats_reset(&c, start_ms, 0, 80, 800);
  c.packet_len = 160;
  c.peak_threshold = static_cast<uint16_t>(((kRate >> 6) * 5) / 160);
  c.last_seq = 100;
  c.last_ts = 16000;
  return c;
}

void Arrive(jitter_ctrl* c, uint32_t after_samples, uint16_t seq, uint32_t ts, uint32_t added = 0) {
  c->since_last_packet += after_samples;
  jitter_update_arrival_stats(c, 80, seq, ts, kRate, 0, 0, added);
}

int64_t Sum(const jitter_ctrl& c) {
  int64_t s = 0;
  for (int32_t b : c.iat_hist) s += b;
  return s;
}

TEST(JitterControl, ResetStartsAHalvingHistogram) {
  jitter_ctrl c = Fresh();
  EXPECT_EQ(c.iat_hist[0], (16386 >> 1) << 16);
  EXPECT_EQ(c.iat_hist[13], (16386 >> 14) << 16);
  EXPECT_EQ(c.iat_hist[14], 0);
  EXPECT_EQ(c.iat_hist[64], 0);
  EXPECT_EQ(c.target_level, 4);  // min(4, 80/2 + 80/4), a raw Q8 value
  EXPECT_EQ(c.len_state, 1);
  EXPECT_EQ(c.peak_index, -1);
  EXPECT_EQ(c.level_factor, 253);
  EXPECT_EQ(c.rescale_hold, 32u);
}

TEST(JitterControl, FirstArrivalFillsItsBinWholly) {
  jitter_ctrl c = Fresh();
  Arrive(&c, 160, 101, 16160);
  EXPECT_EQ(c.iat_hist[1], 1 << 30);
  EXPECT_EQ(Sum(c), int64_t{1} << 30);
  EXPECT_EQ(c.target_level, 256);
  EXPECT_EQ(c.iat_forget, (32748 >> 2));
  EXPECT_EQ(c.since_last_packet, 0u);
  EXPECT_EQ(c.last_seq, 101);
}

TEST(JitterControl, ReorderingAndLossShapeTheInterArrivalTime) {
  const struct {
    const char* name;
    uint32_t after;
    uint16_t seq;
    uint32_t ts;
    int bin;
  } cases[] = {
      {"two lost, three packet times later: on time", 480, 103, 16480, 1},
      {"an older packet counts as later", 160, 99, 15840, 3},
      {"the sequence wrap is no reordering", 160, 0, 16160, 1},
      {"a gap of 70 packet times lands in the last bin", 70 * 160, 101, 16160, 64},
  };
  for (const auto& k : cases) {
    jitter_ctrl c = Fresh();
    if (k.seq == 0) c.last_seq = 65535;
    Arrive(&c, k.after, k.seq, k.ts);
    EXPECT_EQ(c.iat_hist[k.bin], 1 << 30) << k.name;
  }
}

TEST(JitterControl, HistogramStaysNormalisedAndTheTargetFollowsTheSpread) {
  jitter_ctrl c = Fresh();
  uint16_t seq = 101;
  uint32_t ts = 16160;
  // Alternating arrivals one and three packet times apart: more than 5 %
  // of them lie beyond two packet times, so the target grows to 3.
  for (int i = 0; i < 400; ++i, ++seq, ts += 160) {
    Arrive(&c, i % 2 == 0 ? 160 : 480, seq, ts);
    ASSERT_LE(std::abs(Sum(c) - (int64_t{1} << 30)), 64) << i;
  }
  EXPECT_EQ(c.target_level, 3 * 256);
  EXPECT_EQ(c.iat_forget, 32745);  // the quarter steps stop 3 short of 32748
  EXPECT_EQ(c.level_factor, 252);
}

TEST(JitterControl, TargetLimitedByTheSlotsEvenWithALargeStartOffset) {
  // With the extra delay shorter than a packet the slot limit is 80 whole
  // slots: 80 x 256 x 3/4.
  jitter_ctrl c = Fresh(800);
  Arrive(&c, 160, 101, 16160, 20);
  EXPECT_EQ(c.target_level, 15360);
  // The start offset raises the target: 100 ms of 10 ms packets.
  jitter_ctrl d = Fresh(100);
  Arrive(&d, 160, 101, 16160);
  EXPECT_EQ(d.target_level, 10 * 256);
}

TEST(JitterControl, PeaksRaiseTheTargetOnceRepeated) {
  jitter_ctrl c = Fresh();
  uint16_t seq = 101;
  uint32_t ts = 16160;
  auto step = [&](uint32_t after) {
    // The level filter moves the peak timer on in real operation.
    c.peak_timer += after;
    Arrive(&c, after, seq++, ts);
    ts += 160;
  };
  for (int i = 0; i < 50; ++i) step(160);
  EXPECT_EQ(c.target_level, 256);
  // Three delay spikes of 20 packet times, one second apart: the first
  // arms the detector, the third turns peak mode on.
  for (int spike = 0; spike < 3; ++spike) {
    step(20 * 160);
    for (int i = 0; i < 100; ++i) step(160);
  }
  EXPECT_EQ(c.peak_found, 0);
  EXPECT_EQ(c.peak_height_max, 20);
  EXPECT_EQ(c.peak_mode, 1);
  EXPECT_EQ(c.target_level, 20 * 256);
}

TEST(JitterControl, ArrivalsThatSayNothingOfTheDelayOnlyRestartTheMeasurement) {
  // Each arrival here follows the packet at seq 100, ts 16000; none of them
  // may touch the histogram or the peaks, and each becomes the new
  // reference.
  const struct {
    const char* name;
    bool restart;
    uint32_t after;
    uint16_t seq;
    uint32_t ts;
  } cases[] = {
      {"first packet after a decoder set-up, far below", true, 160, 40000, 99},
      {"first packet after a decoder set-up, far above", true, 160, 1100, 16160},
      {"sequence 1000 below the last", false, 160, 65636 - 1000, 16160},
      {"sequence 65 above the last: beyond any reordering", false, 65 * 160, 165, 16000 + 65 * 160},
      {"talkspurt after 4.3 s of silence", false, 68800, 101, 16000 + 68800},
      {"talkspurt after 2 s of silence", false, 32000, 101, 16000 + 32000},
  };
  for (const auto& k : cases) {
    jitter_ctrl c = Fresh();
    c.restart = k.restart ? 1 : 0;
    const jitter_ctrl before = c;
    Arrive(&c, k.after, k.seq, k.ts);
    EXPECT_EQ(std::memcmp(c.iat_hist, before.iat_hist, sizeof c.iat_hist), 0) << k.name;
    EXPECT_EQ(c.peak_index, -1) << k.name;
    EXPECT_EQ(c.target_level, before.target_level) << k.name;
    EXPECT_EQ(c.last_seq, k.seq) << k.name;
    EXPECT_EQ(c.last_ts, k.ts) << k.name;
    EXPECT_EQ(c.since_last_packet, 0u) << k.name;
    EXPECT_EQ(c.restart, 0) << k.name;
  }
  // Reordering inside the window is still measured: 30 back counts as 31
  // packet times later.
  jitter_ctrl c = Fresh();
  Arrive(&c, 0, 70, 16000 - 30 * 160);
  EXPECT_EQ(c.iat_hist[31], 1 << 30);
}

TEST(JitterControl, TheQuantileIsAtLeastOnePacketTime) {
  // Packets that all came in pairs: nearly every arrival in bin 0. The
  // quantile still counts one packet time, so an arrival one packet time
  // late is no delay peak.
  jitter_ctrl c = Fresh();
  std::memset(c.iat_hist, 0, sizeof c.iat_hist);
  c.iat_hist[0] = 1 << 30;
  EXPECT_EQ(jitter_target_level(&c, 1, 0, kRate, 0), 256);
  EXPECT_EQ(c.peak_index, -1);
  EXPECT_EQ(jitter_target_level(&c, 3, 0, kRate, 0), 256);
  EXPECT_EQ(c.peak_index, 0);  // beyond twice the quantile: the first peak
}

TEST(JitterControl, TargetStaysWithinTheMaximumDelay) {
  // The program's delays: the target and the 20 ms minimum stay within
  // 120 ms whatever the start offset or the peaks ask for.
  jitter_ctrl c;
  std::memset(&c, 0, sizeof c);
  jitter_stats_reset(&c, 400, 20, 80, 120);
  c.packet_len = 160;
  c.last_seq = 100;
  c.last_ts = 16000;
  Arrive(&c, 160, 101, 16160);
  EXPECT_EQ(c.target_level, 10 * 256);  // (120 - 20) ms of 10 ms packets
  c.peak_found = 0;
  c.peak_height_max = 40;
  c.peak_period_max = 100 * 160;
  Arrive(&c, 160, 102, 16320);
  EXPECT_EQ(c.peak_mode, 1);
  EXPECT_EQ(c.target_level, 10 * 256);
}

TEST(JitterControl, LevelFilter) {
  jitter_ctrl c = Fresh();
  c.level_factor = 253;
  c.filtered_level = 512;
  jitter_level_filter(&c, 160, 480, 2);  // 6 packets at 16 kHz
  EXPECT_EQ(c.filtered_level, 3 * 6 + (512 * 253 >> 8));
  c.packet_len = 0;
  c.scaled = 1;
  c.scaled_samples = 10;
  jitter_level_filter(&c, 160, 480, 2);
  EXPECT_EQ(c.filtered_level, 0);  // no packet length: the whole level goes
  EXPECT_EQ(c.rescale_hold, 16u);
}

// The telephone-event buffer, posting into an installed queue.
class DtmfBuffer : public ::testing::Test {
 protected:
  DtmfBuffer() : queue_(3, 8) {
    std::memset(&owner_, 0, sizeof owner_);
    owner_.channel = 3;
    EXPECT_EQ(dtmf_rx_init(16000, &buf_, 5120, &owner_), 0);
  }
  static void Payload(uint8_t* p, int event, bool end, int volume, int duration) {
    p[0] = static_cast<uint8_t>(event);
    p[1] = static_cast<uint8_t>((end ? 0x80 : 0) | volume);
    p[2] = static_cast<uint8_t>(duration >> 8);
    p[3] = static_cast<uint8_t>(duration);
  }
  channel_fixture::InstalledQueue queue_;
  dsp_object owner_;
  dtmf_rx buf_;
};

TEST_F(DtmfBuffer, RatesAndRefusals) {
  dtmf_rx other;
  EXPECT_EQ(dtmf_rx_init(44100, &other, 0, nullptr), 0);
  EXPECT_EQ(dtmf_rx_init(9600, &other, 0, nullptr), -1);
  uint8_t p[4];
  Payload(p, 16, false, 10, 160);
  EXPECT_EQ(dtmf_rx_insert(p, &buf_, 1000), -1);
  Payload(p, 3, true, 10, 160);
  EXPECT_EQ(dtmf_rx_insert(p, &buf_, 1000), -1);  // the end of an event never seen
  for (int i = 0; i < 4; ++i) {
    Payload(p, i, false, 10, 160);
    EXPECT_EQ(dtmf_rx_insert(p, &buf_, 1000 + 1000 * i), 0);
  }
  Payload(p, 9, false, 10, 160);
  EXPECT_EQ(dtmf_rx_insert(p, &buf_, 9000), -1);  // a fifth event empties the buffer
  int event = -1, volume = -1;
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 0, &volume), 0);
}

TEST_F(DtmfBuffer, AnEventStartsContinuesAndEnds) {
  uint8_t p[4];
  Payload(p, 5, false, 50, 160);  // volume capped at 36
  ASSERT_EQ(dtmf_rx_insert(p, &buf_, 8000), 0);
  int event = -1, volume = -1;
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 20000, &volume), 1);
  EXPECT_EQ(event, 5);
  EXPECT_EQ(volume, 36);
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 20160, &volume), 2);
  Payload(p, 5, true, 7, 800);  // the end: 50 ms
  ASSERT_EQ(dtmf_rx_insert(p, &buf_, 8000), 0);
  Payload(p, 5, false, 7, 960);  // a copy without E after the end changes nothing
  ASSERT_EQ(dtmf_rx_insert(p, &buf_, 8000), 0);
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 20320, &volume), 2);
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 20480, &volume), 2);
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 20640, &volume), 3);  // end 20800 within one block
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 20800, &volume), 0);
  const auto ends = queue_.Posted(DSP_EVENT_DTMF_END);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].a, 5u | 7u << 8);
  EXPECT_EQ(ends[0].b, 800u);
}

TEST_F(DtmfBuffer, AnEventAcrossTheTimestampWrapEndsOnTime) {
  uint8_t p[4];
  Payload(p, 9, false, 0, 160);
  ASSERT_EQ(dtmf_rx_insert(p, &buf_, 77), 0);
  int event = -1, volume = -1;
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 0xFFFFFE00u, &volume), 1);
  Payload(p, 9, true, 0, 0x240);  // ends at 0x40, past the wrap
  ASSERT_EQ(dtmf_rx_insert(p, &buf_, 77), 0);
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 0xFFFFFF50u, &volume), 2);
  EXPECT_EQ(dtmf_rx_current(&buf_, &event, 0xFFFFFFA0u, &volume), 3);
}

}  // namespace

namespace {

using channel_fixture::ProgramRx;
using channel_fixture::RtpPacket;

// A channel that has taken its first packet (ts 0) and holds the packets
// written after it.
struct Deciding {
  explicit Deciding(int rate = 16000, uint32_t options2 = 0) : r(rate, 0, options2), n(rate / 100) {
    EXPECT_EQ(r.Open(), DSP_OK);
    EXPECT_EQ(r.Write(Audio(0, 0, n)), 0);
    r.Step();  // the first packet resynchronises and plays
  }
  static std::vector<uint8_t> Audio(uint16_t seq, uint32_t ts, int samples) {
    return RtpPacket(108, seq, ts, 0x77, std::vector<uint8_t>(static_cast<size_t>(2 * samples), 1));
  }
  playout_request Request(int ready) {
    playout_request req{};
    req.playout_ts = r.rx->playout.playout_ts;
    req.ready_samples = ready;
    req.prev_op = LAST_OP_NORMAL;
    req.frame_len = n;
    req.packet_first = JITTER_NO_SLOT;
    req.packet_last = JITTER_NO_SLOT;
    return req;
  }
  void Overfull() {
    r.rx->jitter.ctrl.level_factor = 0;
    r.rx->jitter.ctrl.filtered_level = 4096;
    r.rx->jitter.ctrl.target_level = 256;
    r.rx->jitter.ctrl.rescale_hold = 0;
    r.rx->jitter.decision.after_normal = 1;
  }
  ProgramRx r;
  int n;
};

TEST(JitterDecide, ThirtyMillisecondsReadyAccelerateTheHistoryAlone) {
  Deciding d;
  ASSERT_EQ(d.r.Write(Deciding::Audio(1, 160, 160)), 0);
  d.Overfull();
  playout_request req = d.Request(480);
  ASSERT_EQ(jitter_decide(d.r.rx.get(), &req), 0);
  EXPECT_EQ(req.instruction, PLAYOUT_ACCELERATE);
  EXPECT_EQ(req.packet_count, 0);
  EXPECT_EQ(d.r.rx->jitter.store.packet_count, 1u);
  EXPECT_EQ(d.r.rx->jitter.ctrl.scaled, 1);
  EXPECT_EQ(d.r.rx->jitter.ctrl.scaled_samples, 480);
}

TEST(JitterDecide, ChunksOfOnePayloadAreTakenTogetherUntilTheNeedIsCovered) {
  Deciding d(32000);
  // 30 ms in one packet: stored as three 10 ms chunks with one sequence
  // number.
  ASSERT_EQ(d.r.Write(Deciding::Audio(1, 320, 960)), 0);
  ASSERT_EQ(d.r.rx->jitter.store.packet_count, 3u);
  // Accelerate with too little at hand becomes normal play of two blocks.
  d.Overfull();
  playout_request req = d.Request(0);
  ASSERT_EQ(jitter_decide(d.r.rx.get(), &req), 0);
  EXPECT_EQ(req.instruction, PLAYOUT_NORMAL);
  EXPECT_EQ(req.packet_count, 2);
  EXPECT_EQ(d.r.rx->jitter.store.packet_count, 1u);
  EXPECT_EQ(d.r.rx->jitter.decision_ts, req.playout_ts);
}

TEST(JitterDecide, AMissingPacketExpandsAndAFailedDecisionGivesMinusOne) {
  Deciding d;
  playout_request req = d.Request(0);
  ASSERT_EQ(jitter_decide(d.r.rx.get(), &req), 0);
  EXPECT_EQ(req.instruction, PLAYOUT_EXPAND);
  EXPECT_EQ(d.r.rx->jitter.expand_run, 1u);
  // After a failed block with no packet: expand; with an older packet the
  // decision resynchronises on it.
  ASSERT_EQ(d.r.Write(Deciding::Audio(2, 100000, 160)), 0);
  req = d.Request(0);
  req.playout_ts = 200000;  // the packet now lies far behind
  req.prev_op = LAST_OP_ERROR;
  ASSERT_EQ(jitter_decide(d.r.rx.get(), &req), 0);
  EXPECT_EQ(req.change, PLAYOUT_NEW_RATE);
  EXPECT_EQ(req.playout_ts, 100000u);
  EXPECT_EQ(req.instruction, PLAYOUT_NORMAL);
  // A loss mode without a rule and no packet: no instruction results.
  d.r.rx->loss_mode = 5;
  req = d.Request(0);
  req.playout_ts = 300000;
  EXPECT_EQ(jitter_decide(d.r.rx.get(), &req), -1);
}

// A packet that arrives after a gap moves the playout timestamp over the
// missing audio: the gap counts as lost blocks in the extended reports, and
// the buffer level of the decision goes to the delay tracker.
TEST(JitterDecide, AGapInTheTimestampsCountsAsLossAndTheLevelIsTracked) {
  Deciding d(16000, DSP_RX_XR_STATS);
  const voip_metrics_state& m = d.r.rx->metrics;
  ASSERT_EQ(m.lost_total, 0u);
  ASSERT_EQ(d.r.rx->playout.playout_ts, 160u);
  // Three blocks (ts 160, 320, 480) never came.
  ASSERT_EQ(d.r.Write(Deciding::Audio(4, 640, 160)), 0);
  d.Overfull();
  playout_request req = d.Request(0);
  req.prev_op = LAST_OP_EXPAND;
  d.r.rx->jitter.decision.after_normal = 0;
  ASSERT_EQ(jitter_decide(d.r.rx.get(), &req), 0);
  EXPECT_EQ(req.instruction, PLAYOUT_MERGE);
  EXPECT_EQ(req.ts_advance, 480);
  EXPECT_EQ(m.lost_total, 3u);
  EXPECT_EQ(m.gap_lost + m.burst_lost, 3u);
  // The level: the 160 stored samples at 16 kHz over fs_mult 2, times 16.
  EXPECT_EQ(m.jb_level, 80u * 16u);
  EXPECT_GE(m.jb_level_max, m.jb_level);

  // During comfort noise the jump is no loss.
  ASSERT_EQ(d.r.Write(Deciding::Audio(5, 1600, 160)), 0);
  d.r.rx->jitter.decision.cn_state = 1;
  d.r.rx->jitter.decision.cn_ts_offset = 640;  // the noise has reached the packet
  req = d.Request(0);
  req.playout_ts = 800;
  req.prev_op = LAST_OP_CNG;
  ASSERT_EQ(jitter_decide(d.r.rx.get(), &req), 0);
  EXPECT_EQ(req.instruction, PLAYOUT_NORMAL);
  EXPECT_EQ(req.ts_advance, 800);
  EXPECT_EQ(m.lost_total, 3u);
}

// Resynchronising on a packet of the same stream keeps the per-packet maps
// of the extended reports: the packets already received stay received.
TEST(JitterDecide, ResynchronisationKeepsTheExtendedReportMaps) {
  Deciding d(16000, DSP_RX_XR_STATS);
  const voip_metrics_state& m = d.r.rx->metrics;
  ASSERT_EQ(d.r.Write(Deciding::Audio(1, 100000, 160)), 0);
  ASSERT_EQ(d.r.Write(Deciding::Audio(2, 100160, 160)), 0);
  ASSERT_EQ(m.received_flags[0], 1);
  ASSERT_EQ(m.received_flags[1], 1);
  const uint32_t first_time = m.receipt_times[0];
  const uint32_t received = m.received;
  ASSERT_GT(received, 0u);
  playout_request req = d.Request(0);
  req.playout_ts = 200000;  // the packets lie far behind
  req.prev_op = LAST_OP_ERROR;
  ASSERT_EQ(jitter_decide(d.r.rx.get(), &req), 0);
  ASSERT_EQ(req.change, PLAYOUT_NEW_RATE);
  EXPECT_EQ(m.received_flags[0], 1);
  EXPECT_EQ(m.received_flags[1], 1);
  EXPECT_EQ(m.receipt_times[0], first_time);
  EXPECT_EQ(m.received, received);
}

}  // namespace
