// The RTCP sender's compounds as a real dissector sees them: written to a
// capture file and read back with tshark, which must find nothing malformed
// and nothing to warn about, and must read the values that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/rtcp_send.h"
#include "libdsp/rtp.h"
#include "libdsp/tx_channel.h"
#include "pcap_dissect.h"
#include "rtcp_fixture.h"

namespace {

using channel_fixture::ProgramRx;
using channel_fixture::ProgramTx;
using pcap_dissect::Dissect;
using pcap_dissect::ExpertNotes;
using pcap_dissect::Number;
using rtcp_fixture::FeedRx;
using rtcp_fixture::kRemoteSsrc;

// RTCP goes to the port above the RTP port.
constexpr uint16_t kRtcpPort = pcap_dissect::kRtpPort + 1;

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

struct Sender {
  ProgramTx t{16000};
  ProgramRx r{16000, 0, DSP_RX_XR_STATS};
  rtcp_fixture::NtpHook ntp{0xe8000001, 0x80000000};

  Sender(uint32_t options2, uint32_t thinning) {
    t.tx->options2 = options2;
    t.tx->xr_thinning = thinning;
    t.tx->ssrc = 0x0badcafe;
    t.tx->options = DSP_TX_OPT_KEEP_SSRC;
    EXPECT_EQ(t.Open(), DSP_OK);
    EXPECT_EQ(r.Open(), DSP_OK);
    t.tx->report_sources[0] = r.rx.get();
    // 40 packets from 500, 7 and 20 missing, 12 twice.
    std::vector<int> offsets;
    for (int i = 0; i < 40; ++i) {
      if (i != 7 && i != 20) offsets.push_back(i);
    }
    offsets.push_back(12);
    FeedRx(r, 500, offsets);
    for (int k = 0; k < 5; ++k) t.Step(channel_fixture::SignalBlock(static_cast<uint32_t>(k), 160).data());
  }
  std::vector<uint8_t> Build(int (*build)(uint8_t*, dsp_tx*, int, int), int sdes, int xr) {
    std::vector<uint8_t> buf(RTCP_MAX_COMPOUND);
    buf.resize(static_cast<size_t>(build(buf.data(), t.tx.get(), sdes, xr)));
    return buf;
  }
};

class RtcpCapture : public testing::Test {
 protected:
  void SetUp() override {
    if (!pcap_dissect::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  }
};

TEST_F(RtcpCapture, CompoundsDissectCleanlyWithTheirValues) {
  const uint32_t all_blocks = 0x7f * DSP_TX_RTCP_XR_BT1;
  std::vector<std::vector<uint8_t>> packets;
  Sender s(all_blocks, 0);
  packets.push_back(s.Build(rtcp_build_sr, 1, 0));  // SR + SDES
  packets.push_back(s.Build(rtcp_build_rr, 0, 0));  // RR
  std::vector<uint8_t> bye(RTCP_MAX_COMPOUND);
  bye.resize(static_cast<size_t>(rtcp_build_bye(0, 0, bye.data(), s.t.tx.get(), 1)));
  packets.push_back(bye);  // RR + BYE
  Sender s0(all_blocks, 0);
  packets.push_back(s0.Build(rtcp_build_rr, 0, 1));  // RR + XR, every block, T = 0
  Sender s2(all_blocks, 2);
  packets.push_back(s2.Build(rtcp_build_sr, 1, 1));  // SR + SDES + XR, every block, T = 2

  const std::vector<std::string> notes = ExpertNotes(packets, "rtcp", kRtcpPort);
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);

  const auto rows = Dissect(packets,
                            {"rtcp.pt", "rtcp.rc", "rtcp.senderssrc", "rtcp.ssrc.identifier", "rtcp.ssrc.cum_nr",
                             "rtcp.ssrc.ext_high", "rtcp.sdes.text", "rtcp.timestamp.ntp.msw", "rtcp.xr.bt",
                             "rtcp.xr.beginseq", "rtcp.xr.endseq", "rtcp.xr.stats.lost", "rtcp.xr.stats.dups",
                             "rtcp.xr.voipmetrics.rfactor", "rtcp.xr.voipmetrics.moscq", "rtcp.xr.voipmetrics.gmin",
                             "rtcp.xr.voipmetrics.rerl", "rtcp.xr.timestamp", "rtcp.sender.packetcount"},
                            "rtcp", kRtcpPort, true);
  ASSERT_EQ(rows.size(), packets.size());
  EXPECT_EQ(rows[0][0], "200,202");
  EXPECT_EQ(rows[1][0], "201");
  EXPECT_EQ(rows[2][0], "201,203");
  EXPECT_EQ(rows[3][0], "201,207");
  EXPECT_EQ(rows[4][0], "200,202,207");
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Number(Split(rows[i][1])[0]), 1u) << i;  // one report block
    EXPECT_EQ(Number(Split(rows[i][2])[0]), 0x0badcafeu) << i;
    EXPECT_EQ(Number(Split(rows[i][3])[0]), kRemoteSsrc) << i;
  }
  // 40 sequence numbers from 500, 2 missing and one twice: the duplicate
  // counts as received (RFC 3550 A.3), so one is lost.
  EXPECT_EQ(Number(rows[0][4]), 1u);
  EXPECT_EQ(Number(rows[0][5]), 539u);
  EXPECT_EQ(rows[0][6], "kelvo,kelvo,kelvo,12345678");
  EXPECT_EQ(Number(rows[0][7]), 0xe8000001u);
  EXPECT_EQ(Number(rows[0][18]), s.t.tx->counters.packets_sent);

  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(rows[i][8], "1,2,3,4,5,6,7") << i;
    // Blocks 1, 2, 3 and 6 report the window after the stream's first
    // packet.
    const std::vector<std::string> begins = Split(rows[i][9]);
    ASSERT_EQ(begins.size(), 4u) << rows[i][9];
    for (const std::string& b : begins) EXPECT_EQ(Number(b), 501u) << i;
    const std::vector<std::string> ends = Split(rows[i][10]);
    ASSERT_EQ(ends.size(), 4u) << rows[i][10];
    EXPECT_EQ(Number(ends[0]), 540u) << i;  // one past the last, RFC 3611
    // Lost and duplicated on their own: 507 and 520 lost, 512 twice.
    EXPECT_EQ(Number(rows[i][11]), 2u) << i;
    EXPECT_EQ(Number(rows[i][12]), 1u) << i;
    EXPECT_EQ(Number(rows[i][15]), 16u) << i;
    EXPECT_EQ(Number(rows[i][16]), 55u) << i;
    EXPECT_FALSE(rows[i][17].empty()) << i;
  }
  // The dissector shows the MOS as a value, the block carries ten times it.
  EXPECT_EQ(Number(rows[3][13]), s0.t.tx->stats.rtcp.xr.r_factor);
  EXPECT_DOUBLE_EQ(std::stod(rows[3][14]) * 10, s0.t.tx->stats.rtcp.xr.mos_cq);
  EXPECT_GT(s0.t.tx->stats.rtcp.xr.r_factor, 10u);
}

// Thinning by sequence number: at T = 2 the receipt times are those of the
// packets whose sequence number is a multiple of 4, each on its own packet.
// A VoIP-metrics block about a channel without XR statistics reads
// "unavailable" (127) where it has no measurement, not 0.
TEST_F(RtcpCapture, ReceiptTimesOnTheSampledPacketsAndUnavailableMetrics) {
  const uint32_t blocks = DSP_TX_RTCP_XR_BT1 * (1 | 2 | 4 | 32 | 64);  // 1, 2, 3, 6, 7
  ProgramTx t(16000);
  t.tx->options2 = blocks;
  t.tx->xr_thinning = 2;
  ASSERT_EQ(t.Open(), DSP_OK);
  ProgramRx r(16000, 0, DSP_RX_XR_STATS);
  ASSERT_EQ(r.Open(), DSP_OK);
  t.tx->report_sources[0] = r.rx.get();
  // 499 starts the stream; then 500 to 540 one block apart, 508 missing.
  std::map<uint32_t, uint32_t> arrival;  // sequence number -> receipt time
  const std::vector<uint8_t> payload = channel_fixture::Payload(320);
  for (int seq = 499; seq <= 540; ++seq) {
    if (seq == 508) continue;
    arrival[static_cast<uint32_t>(seq)] = r.rx->rtp_clock;
    r.Write(channel_fixture::RtpPacket(108, static_cast<uint16_t>(seq), static_cast<uint32_t>(seq) * 160, kRemoteSsrc,
                                       payload));
    r.Step();
  }
  std::vector<uint8_t> xr(RTCP_MAX_COMPOUND);
  xr.resize(static_cast<size_t>(rtcp_build_rr(xr.data(), t.tx.get(), 0, 1)));

  ProgramTx quiet(16000);
  quiet.tx->options2 = DSP_TX_RTCP_XR_BT1 * 64;
  ASSERT_EQ(quiet.Open(), DSP_OK);
  ProgramRx plain(16000);
  ASSERT_EQ(plain.Open(), DSP_OK);
  rtcp_fixture::FeedRx(plain, 100, {0, 1, 2});
  quiet.tx->report_sources[0] = plain.rx.get();
  std::vector<uint8_t> bare(RTCP_MAX_COMPOUND);
  bare.resize(static_cast<size_t>(rtcp_build_rr(bare.data(), quiet.tx.get(), 0, 1)));

  const std::vector<std::vector<uint8_t>> packets = {xr, bare};
  const std::vector<std::string> notes = ExpertNotes(packets, "rtcp", kRtcpPort);
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
  const auto rows = Dissect(packets,
                            {"rtcp.xr.bt", "rtcp.xr.beginseq", "rtcp.xr.endseq", "rtcp.xr.receipt_time_seq",
                             "rtcp.xr.chunk.bit_vector", "rtcp.xr.stats.lost", "rtcp.xr.voipmetrics.rfactor",
                             "rtcp.xr.voipmetrics.extrfactor", "rtcp.xr.voipmetrics.moslq",
                             "rtcp.xr.voipmetrics.moscq", "rtcp.xr.voipmetrics.signallevel",
                             "rtcp.xr.voipmetrics.noiselevel", "rtcp.xr.voipmetrics.rerl"},
                            "rtcp", kRtcpPort, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "1,2,3,6,7");
  for (const std::string& b : Split(rows[0][1])) EXPECT_EQ(Number(b), 500u);
  for (const std::string& e : Split(rows[0][2])) EXPECT_EQ(Number(e), 541u);
  // The dissector lists the times in order; each must be that of the
  // sampled packet in its place: 500, 504 ... 540.
  const std::vector<std::string> times = Split(rows[0][3]);
  ASSERT_EQ(times.size(), 11u) << rows[0][3];
  for (size_t k = 0; k < times.size(); ++k) {
    const auto seq = static_cast<uint32_t>(500 + 4 * k);
    EXPECT_EQ(Number(times[k]), arrival[seq]) << seq;
  }
  // Block 1's flags are those of the same packets: 508 in the third bit
  // (the dissector shows the 15 flag bits, 500 in the top one).
  EXPECT_EQ(Number(Split(rows[0][4])[0]), 0x7ff0u & ~(1u << 12));
  EXPECT_EQ(Number(rows[0][5]), 1u);
  // No measurement: every one of these fields reads 127.
  for (size_t f = 6; f <= 12; ++f) EXPECT_EQ(rows[1][f], "127") << f;
}

// A sender whose timestamps jump back mid-stream (same source, sequence
// numbers going on) makes the playout resynchronise. The report after it
// still knows every packet that came before: lost and duplicated count
// exactly what the network dropped and repeated, on both sides of the jump.
TEST_F(RtcpCapture, ResynchronisationKeepsTheReceivedPacketsOfTheReport) {
  const uint32_t blocks = DSP_TX_RTCP_XR_BT1 * (1 | 2 | 32);  // 1, 2 and 6
  ProgramTx t(16000);
  t.tx->options2 = blocks;
  ASSERT_EQ(t.Open(), DSP_OK);
  ProgramRx r(16000, 0, DSP_RX_XR_STATS);
  ASSERT_EQ(r.Open(), DSP_OK);
  t.tx->report_sources[0] = r.rx.get();
  // 1000 to 1119, one per block; from 1060 on the stamps lie 2^20 below.
  const std::vector<int> dropped = {1010, 1011, 1030, 1058, 1065, 1066, 1067, 1090, 1118};
  const std::vector<int> repeated = {1020, 1059, 1061, 1100};
  const std::vector<uint8_t> payload = channel_fixture::Payload(320);
  const auto packet = [&](int seq) {
    uint32_t ts = static_cast<uint32_t>(seq) * 160;
    if (seq >= 1060) ts -= 1u << 20;
    return channel_fixture::RtpPacket(108, static_cast<uint16_t>(seq), ts, kRemoteSsrc, payload);
  };
  for (int seq = 1000; seq < 1120; ++seq) {
    if (std::find(dropped.begin(), dropped.end(), seq) == dropped.end()) {
      r.Write(packet(seq));
      if (std::find(repeated.begin(), repeated.end(), seq) != repeated.end()) r.Write(packet(seq));
    }
    r.Step();
  }
  // The jump did resynchronise the playout: it plays the new stamps.
  const uint32_t last_stamp = 1119u * 160 - (1u << 20);
  const auto behind_last = static_cast<int32_t>(last_stamp - r.rx->playout.playout_ts);
  EXPECT_GE(behind_last, -160);
  EXPECT_LE(behind_last, 1600);
  std::vector<uint8_t> xr(RTCP_MAX_COMPOUND);
  xr.resize(static_cast<size_t>(rtcp_build_rr(xr.data(), t.tx.get(), 0, 1)));

  const std::vector<std::vector<uint8_t>> packets = {xr};
  const std::vector<std::string> notes = ExpertNotes(packets, "rtcp", kRtcpPort);
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
  const auto rows = Dissect(packets,
                            {"rtcp.xr.bt", "rtcp.xr.beginseq", "rtcp.xr.endseq", "rtcp.xr.stats.lost",
                             "rtcp.xr.stats.dups"},
                            "rtcp", kRtcpPort, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1,2,6");
  for (const std::string& b : Split(rows[0][1])) EXPECT_EQ(Number(b), 1001u);
  for (const std::string& e : Split(rows[0][2])) EXPECT_EQ(Number(e), 1120u);
  EXPECT_EQ(Number(rows[0][3]), dropped.size());
  EXPECT_EQ(Number(rows[0][4]), repeated.size());
}

}  // namespace
