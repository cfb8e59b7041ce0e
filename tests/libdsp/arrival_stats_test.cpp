// Arrival statistics (sequence cycles, loss, interarrival jitter, the XR
// window and jitter figures), the reception-report figures, and the RTCP
// compound parser.
#include "libdsp/arrival_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "libdsp/object.h"
#include "libdsp/rtp.h"

namespace {

// The reset does not count seq as received. The tests feed the same number again as the first
// packet, which is why four updates give received = 4.
rx_arrival_stats Started(uint16_t seq) {
  rx_arrival_stats s{};
  rx_arrival_stats_reset(&s, seq);
  return s;
}

// With one cycle the highest number extends to 65536 + 1 = 65537, so the span from 65534 is 65537
// - 65534 + 1 = 4. That equals the packets received, hence no loss; expected_prior keeps the 4 for
// the next interval.
TEST(ArrivalStats, SequenceNumbersWrapIntoANewCycle) {
  rx_arrival_stats s = Started(65534);
  for (uint16_t seq : {65534, 65535, 0, 1}) rtp_update_rx_stats(seq, nullptr, &s, 0, 0);
  EXPECT_EQ(s.cycles, 1u);
  EXPECT_EQ(s.max_seq, 1u);
  EXPECT_EQ(s.received, 4u);
  rtcp_reception r{};
  rtcp_compute_reception(&s, &r);
  EXPECT_EQ(r.cumulative_lost, 0u);
  EXPECT_EQ(r.cycles, 1u);
  EXPECT_EQ(r.highest_seq, 1u);
  EXPECT_EQ(s.expected_prior, 4u);
}

// The second 10 raises received to 4 although 10 to 12 spans three numbers. In the wrapped case, 0
// after 1 must neither start another cycle nor pull the maximum back.
TEST(ArrivalStats, ALatePacketCountsButMovesNothing) {
  rx_arrival_stats s = Started(10);
  for (uint16_t seq : {10, 11, 12, 10}) rtp_update_rx_stats(seq, nullptr, &s, 0, 0);
  EXPECT_EQ(s.max_seq, 12u);
  EXPECT_EQ(s.cycles, 0u);
  EXPECT_EQ(s.received, 4u);
  // A packet from before the wrap arriving after it.
  rx_arrival_stats w = Started(65535);
  for (uint16_t seq : {65535, 1, 0}) rtp_update_rx_stats(seq, nullptr, &w, 0, 0);
  EXPECT_EQ(w.cycles, 1u);
  EXPECT_EQ(w.max_seq, 1u);
}

TEST(ArrivalStats, FractionAndCumulativeLoss) {
  struct Case {
    uint32_t expected;  // sequence numbers spanned in the interval
    uint32_t received;
    uint32_t fraction;
  };
  // The fraction is lost x 256 / expected, rounded down: 200 x 256 / 1000 gives 51, 1 x 256 / 2
  // gives 128 and 999 x 256 / 1000 gives 255. More packets received than expected counts as no
  // loss, not as a negative one.
  for (const Case c : {Case{1000, 800, 51}, Case{1000, 1000, 0}, Case{1000, 1001, 0}, Case{2, 1, 128},
                       Case{1000, 1, 255}}) {
    rx_arrival_stats s = Started(0);
    // Counting starts at 0, so the span is max_seq + 1 and comes to c.expected.
    s.max_seq = c.expected - 1;
    s.received = c.received;
    rtcp_reception r{};
    rtcp_compute_reception(&s, &r);
    EXPECT_EQ(r.fraction_lost, c.fraction) << c.received;
    EXPECT_EQ(r.cumulative_lost, c.received < c.expected ? c.expected - c.received : 0u) << c.received;
    // The next interval starts from these counts.
    s.max_seq = c.expected + 99;
    s.received += 100;
    rtcp_compute_reception(&s, &r);
    EXPECT_EQ(r.fraction_lost, 0u);
  }
  // The cumulative count is 24 bits wide.
  rx_arrival_stats big = Started(0);
  // 1000 cycles of 65536 numbers make about 65.5 million expected, far above 0xFFFFFF
  // (16,777,215). The count must stop at that limit; cutting it to its low 24 bits would give a
  // smaller, misleading figure.
  big.cycles = 1000;
  big.received = 1;
  rtcp_reception r{};
  rtcp_compute_reception(&big, &r);
  EXPECT_EQ(r.cumulative_lost, 0xFFFFFFu);
}

TEST(ArrivalStats, JitterFollowsTheChangeOfTransitTime) {
  rx_arrival_stats s = Started(0);
  // Arrivals exactly one packet apart: the jitter stays 0.
  for (uint16_t i = 0; i < 50; ++i) rtp_update_rx_stats(i, nullptr, &s, 160u * i, 5000u + 160u * i);
  EXPECT_EQ(s.jitter, 0);
  // Each transit 160 units different from the last: towards 160.
  rx_arrival_stats t = Started(0);
  for (uint16_t i = 0; i < 300; ++i) rtp_update_rx_stats(i, nullptr, &t, 160u * i, 320u * i);
  // The stored jitter is 16 times the real figure, hence the shift. By the step formula below,
  // rounding leaves nothing more to add at 2553 (2568 - 2553 = 15, and 15 >> 4 = 0), and 2553 >> 4
  // is 159, so the lower bound cannot be 160.
  EXPECT_GE(t.jitter >> 4, 159);
  EXPECT_LE(t.jitter >> 4, 160);
  rtcp_reception r{};
  rtcp_compute_reception(&t, &r);
  EXPECT_EQ(r.jitter, static_cast<uint32_t>(t.jitter >> 4));
  // One step: (16 x 160 - 0 + 8) >> 4 = 160.
  rx_arrival_stats one = Started(0);
  rtp_update_rx_stats(0, nullptr, &one, 0, 0);
  rtp_update_rx_stats(1, nullptr, &one, 160, 320);
  EXPECT_EQ(one.jitter, 160);
}

TEST(ArrivalStats, ExtremeTransitTimesWrapWithoutFault) {
  rx_arrival_stats s = Started(0);
  auto m = std::make_unique<voip_metrics_state>();
  const uint32_t params[11] = {16, 160, 80};
  voip_metrics_init(m.get(), params, 10, 16000);
  // With arrival fixed at 0, the transit is the negated timestamp modulo 2^32. The step from 0 to
  // 0x80000000 has a magnitude of 2^31, which a signed 32-bit integer cannot hold, so the expected
  // maximum needs unsigned arithmetic.
  const uint32_t ts[] = {0, 0x80000000u, 0, 0x7fffffffu, 0xffffffffu, 0x80000000u};
  for (uint16_t i = 0; i < 6; ++i) rtp_update_rx_stats(i, m.get(), &s, ts[i], 0);
  EXPECT_EQ(m->jitter_max, 0x80000000u);
  EXPECT_GT(m->jitter_sumsq, 0u);
}

TEST(ArrivalStats, ExtendedReportWindowAndJitterFigures) {
  auto m = std::make_unique<voip_metrics_state>();
  const uint32_t params[11] = {16, 160, 80};
  ASSERT_EQ(voip_metrics_init(m.get(), params, 10, 16000), 0);
  m->begin_seq = 100;
  m->end_seq = 100;
  rx_arrival_stats s = Started(100);
  // Transit times 0, -10, -30, -60: samples D of 10, 20 and 30.
  const uint32_t arrival[] = {0, 170, 350, 540};
  for (uint16_t i = 0; i < 4; ++i) rtp_update_rx_stats(static_cast<uint16_t>(100 + i), m.get(), &s, 160u * i, arrival[i]);
  EXPECT_EQ(m->jitter_last, 30u);
  EXPECT_EQ(m->jitter_min, 10u);
  EXPECT_EQ(m->jitter_max, 30u);
  // The first sample counts twice: the sums hold one sample per packet.
  EXPECT_EQ(m->jitter_sum, 70u);
  EXPECT_EQ(m->jitter_sumsq, 1500u);
  EXPECT_EQ(m->jitter_mean, 17u);    // 70 / 4
  EXPECT_EQ(m->jitter_var, 114u);    // (1500 - 17^2 x 4) / 3
  EXPECT_EQ(m->jitter_dev, 10u);
  EXPECT_EQ(m->received, 4u);
  EXPECT_EQ(m->end_seq, 103u);
  EXPECT_EQ(m->received_flags[0], 1);  // index 0 is begin + 1
  EXPECT_EQ(m->receipt_times[2], 540u);

  // 105 skips 104; then 104 arrives late and leaves the end at 105.
  rtp_update_rx_stats(105, m.get(), &s, 800, 900);
  EXPECT_EQ(m->cumulative_lost, 1u);
  EXPECT_EQ(m->lost_interval, 1u);
  rtp_update_rx_stats(104, m.get(), &s, 640, 1000);
  EXPECT_EQ(m->end_seq, 105u);
  EXPECT_EQ(m->received_flags[3], 1);
  EXPECT_EQ(m->receipt_times[3], 1000u);
  EXPECT_EQ(m->cumulative_lost, 0u);
  EXPECT_EQ(m->lost_interval, 0u);
  // Beyond the window: not marked, but the end moves on; an older one after
  // it does not move it back.
  rtp_update_rx_stats(1200, m.get(), &s, 0, 0);
  EXPECT_EQ(m->end_seq, 1200u);
  rtp_update_rx_stats(1150, m.get(), &s, 0, 0);
  EXPECT_EQ(m->end_seq, 1200u);
  int marked = 0;
  for (uint8_t f : m->received_flags) marked += f;
  // The marks are those of 101 to 105. Packet 100 is the beginning itself and has no slot, and
  // 1200 and 1150 lie past the array.
  EXPECT_EQ(marked, 5);
}

// ---- RTCP compound parser ----

std::vector<uint8_t> Rtcp(uint8_t first, uint8_t type, int words_after_header, uint32_t ssrc) {
  // The RTCP length field counts 32-bit words without the header word, so 3 words make 16 bytes
  // with a length of 3. With 0 words there is no room for the SSRC, which is then left out.
  std::vector<uint8_t> p(static_cast<size_t>(4 + 4 * words_after_header), 0);
  p[0] = first;
  p[1] = type;
  put_be16(&p[2], static_cast<uint16_t>(words_after_header));
  if (p.size() >= 8) put_be32(&p[4], ssrc);
  return p;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Parsed {
  int result;
  uint32_t types;
  rx_arrival_stats stats;
  rtcp_remote_report report;
  rtcp_remote_xr xr;
};

// All outputs start at zero, so a test can tell a field the parser left alone by its still being
// 0.
Parsed Parse(const std::vector<uint8_t>& p, bool with_metrics = true) {
  Parsed out{};
  auto m = std::make_unique<voip_metrics_state>();
  out.result = rtcp_parse_compound(static_cast<int>(p.size()), p.data(), &out.stats, with_metrics ? m.get() : nullptr,
                                   &out.report, &out.xr, &out.types);
  return out;
}

uint32_t g_now = 0;
int FakeTime(uint32_t* now) {
  *now = g_now;
  return 0;
}

std::vector<uint8_t> SenderReport() {
  // 12 words after the header make 52 bytes: header 4, SSRC 4, sender information 20 and one
  // report block of 24 starting at byte 28. The low bits of 0x81 announce that one block.
  std::vector<uint8_t> sr = Rtcp(0x81, 200, 12, 0x11111111);
  put_be32(&sr[8], 0xaabbccdd);   // NTP seconds
  put_be32(&sr[12], 0xeeff0011);  // NTP fraction
  put_be32(&sr[28], 0x22222222);  // the block's source
  sr[32] = 25;
  sr[33] = 0;
  sr[34] = 1;
  sr[35] = 2;                     // cumulative 0x000102
  put_be16(&sr[36], 3);
  put_be16(&sr[38], 4000);
  put_be32(&sr[40], 77);
  put_be32(&sr[44], 0x12345678);
  put_be32(&sr[48], 0x9abc);
  return sr;
}

TEST(RtcpParser, SenderReportWithSdes) {
  g_now = 0x50000;
  dsp_config.get_time = FakeTime;
  const Parsed p = Parse(Join({SenderReport(), Rtcp(0x81, 202, 3, 0x11111111)}));
  // Cleared before the first ASSERT, which returns on failure and would leave the fake clock in
  // the shared configuration for later tests.
  dsp_config.get_time = nullptr;
  ASSERT_EQ(p.result, 0);
  // Each type is shifted in from below, with one more shift at the end: 200 is 0xC8, 202 is 0xCA,
  // and the low byte stays 0.
  EXPECT_EQ(p.types, 0xC8CA00u);
  EXPECT_EQ(p.report.ssrc, 0x11111111u);
  EXPECT_EQ(p.report.fraction_lost, 25u);
  EXPECT_EQ(p.report.cumulative_lost, 0x102u);
  EXPECT_EQ(p.report.cycles, 3u);
  EXPECT_EQ(p.report.highest_seq, 4000u);
  EXPECT_EQ(p.report.jitter, 77u);
  EXPECT_EQ(p.report.lsr, 0x12345678u);
  EXPECT_EQ(p.report.dlsr, 0x9abcu);
  EXPECT_EQ(p.stats.last_sr, 0xccddeeffu);  // the middle of the NTP time
  EXPECT_EQ(p.stats.last_sr_time, 0x50000u);
  EXPECT_EQ(p.stats.last_rr_time, 0x50000u);
}

TEST(RtcpParser, TheLastPacketTypeEndsInBits8To15) {
  const Parsed p = Parse(Join({Rtcp(0x80, 201, 1, 1), Rtcp(0x81, 203, 1, 1), Rtcp(0x81, 202, 1, 1),
                               Rtcp(0x80, 201, 1, 1)}));
  ASSERT_EQ(p.result, 0);
  // Unsigned: the first type has shifted out at the top.
  EXPECT_EQ(p.types, (((((201u << 8) | 203u) << 8 | 202u) << 8) | 201u) << 8);
}

TEST(RtcpParser, ReceiverReportWithoutABlockKeepsOnlyTheSender) {
  const Parsed p = Parse(Rtcp(0x80, 201, 1, 0x4444));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.report.ssrc, 0x4444u);
  EXPECT_EQ(p.report.highest_seq, 0u);
  EXPECT_EQ(p.stats.last_rr_time, 0u);
  EXPECT_EQ(p.stats.last_sr, 0u);
  EXPECT_EQ(p.types, 201u << 8);
}

TEST(RtcpParser, ReceiverReportBlockIsReadAsFarAsItReaches) {
  // The data ends at byte 20, while a full block would run to byte 32. Loss and sequence fields
  // fit, but jitter would start at byte 20 and stays 0; the short block is still no error.
  std::vector<uint8_t> rr = Rtcp(0x81, 201, 4, 0x4444);  // SSRC, block SSRC and two words
  rr[12] = 9;
  put_be16(&rr[16], 1);
  put_be16(&rr[18], 222);
  const Parsed p = Parse(rr);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.report.fraction_lost, 9u);
  EXPECT_EQ(p.report.highest_seq, 222u);
  EXPECT_EQ(p.report.jitter, 0u);
}

TEST(RtcpParser, ExtendedReportBlocks) {
  // The words are the SSRC, then blocks of 12, 16 and 36 bytes. A block's own length field leaves
  // out its first word, hence 2, 3 and 8 below.
  std::vector<uint8_t> xr = Rtcp(0x80, 207, 1 + 3 + 4 + 9, 0x5555);
  size_t at = 8;
  // Block 1: T = 3, begin 10, end 20.
  xr[at] = 1;
  xr[at + 1] = 0x03;
  put_be16(&xr[at + 2], 2);
  put_be16(&xr[at + 8], 10);
  put_be16(&xr[at + 10], 20);
  at += 12;
  // Block 5: one DLRR sub-block.
  xr[at] = 5;
  put_be16(&xr[at + 2], 3);
  put_be32(&xr[at + 8], 0xabc);
  put_be32(&xr[at + 12], 0xdef);
  at += 16;
  // Block 7: VoIP metrics.
  xr[at] = 7;
  put_be16(&xr[at + 2], 8);
  xr[at + 8] = 12;
  put_be16(&xr[at + 16], 150);
  xr[at + 24] = 93;
  put_be16(&xr[at + 34], 300);
  const Parsed p = Parse(xr);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.xr.ssrc, 0x5555u);
  EXPECT_EQ(p.xr.thinning, 3u);
  EXPECT_EQ(p.xr.begin_seq, 10u);
  EXPECT_EQ(p.xr.end_seq, 20u);
  EXPECT_EQ(p.xr.lrr, 0xabcu);
  EXPECT_EQ(p.xr.dlrr, 0xdefu);
  EXPECT_EQ(p.xr.loss_rate, 12);
  EXPECT_EQ(p.xr.round_trip_delay, 150);
  EXPECT_EQ(p.xr.r_factor, 93);
  EXPECT_EQ(p.xr.jb_abs_max, 300);
  // Without a metrics state the blocks are not read.
  EXPECT_EQ(Parse(xr, false).xr.ssrc, 0u);
}

TEST(RtcpParser, MalformedCompounds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  // The block's 8 bytes fit the packet exactly, so its type alone can cause the refusal.
  std::vector<uint8_t> xr8 = Rtcp(0x80, 207, 3, 1);
  xr8[8] = 8;
  put_be16(&xr8[10], 1);
  std::vector<uint8_t> xr_long = Rtcp(0x80, 207, 3, 1);
  xr_long[8] = 1;
  // Length 5 claims 24 bytes where 8 remain.
  put_be16(&xr_long[10], 5);
  std::vector<uint8_t> xr_short_block = Rtcp(0x80, 207, 2, 1);
  xr_short_block[8] = 6;  // statistics summary needs 40 bytes
  put_be16(&xr_short_block[10], 0);
  const std::vector<uint8_t> sr = SenderReport();
  // Among these, the cut sender report claims 52 bytes and has 48, and the second packet of the
  // joined pair claims 40 and has 4. The short sender report is consistent in length, but its 16
  // bytes end before the sender information does at byte 28.
  const Case cases[] = {
      {"packet_past_the_data", std::vector<uint8_t>(sr.begin(), sr.end() - 4)},
      {"three_bytes", {0x80, 201, 0}},
      {"second_packet_past_the_data", Join({Rtcp(0x80, 201, 1, 1), {0x81, 202, 0, 9}})},
      {"unknown_packet_type", Rtcp(0x80, 204, 1, 1)},
      {"xr_block_type_8", xr8},
      {"xr_block_past_its_packet", xr_long},
      {"xr_block_shorter_than_its_fields", xr_short_block},
      {"report_without_its_ssrc", Rtcp(0x80, 201, 0, 0)},
      {"sender_report_shorter_than_its_sender_info", Rtcp(0x80, 200, 3, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.packet).result, -1) << c.name;
  // An empty datagram holds no packet to object to.
  EXPECT_EQ(Parse({}).result, 0);
}

}  // namespace
