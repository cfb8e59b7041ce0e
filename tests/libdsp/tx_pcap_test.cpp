// The TX channel's packets as a real RTP dissector sees them: written to a
// capture file and read back with tshark.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "pcap_dissect.h"
#include "libdsp/rtp.h"

namespace {

using channel_fixture::ProgramTx;
using channel_fixture::SignalBlock;

using pcap_dissect::Dissect;
using pcap_dissect::Flag;
using pcap_dissect::HaveTshark;
using pcap_dissect::HexOf;
using pcap_dissect::Number;

// Captures the TX channel's packets and compares the fields tshark dissects from them with the
// values set on the channel. Each test opens a channel, steps blocks in, collects what it reads
// and hands the whole list to Dissect, which gives one row per packet with columns in the order of
// the requested names. Payloads come back as hex text, so the expected samples are spelled out
// here as four digits each, high byte first. Without tshark the tests are skipped.
std::string BigEndianHex(const std::vector<int16_t>& block) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int16_t s : block) {
    const auto v = static_cast<uint16_t>(s);
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(v >> shift) & 0xf]);
  }
  return out;
}

class TxCapture : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Skipping during set-up keeps the test body from running at all.
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  }
};

TEST_P(TxCapture, AudioPacketsDissectAsTheProgramsRtp) {
  const int rate = GetParam();
  const int n = channel_fixture::BlockSamples(rate);
  ProgramTx t(rate);
  t.tx->initial_seq = 65530;  // the sequence number wraps inside the capture
  t.tx->initial_ts = 0x12345678;
  ASSERT_EQ(t.Open(), DSP_OK);
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t k = 0; k < 20; ++k) {
    t.Step(SignalBlock(k, n).data());
    std::vector<uint8_t> p = t.Read();
    // Packets are as long as blocks here, so each step must yield exactly one, and the second read
    // must find nothing.
    ASSERT_FALSE(p.empty());
    packets.push_back(p);
    EXPECT_TRUE(t.Read().empty());
  }

  const auto rows = Dissect(packets, {"rtp.version", "rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp",
                                      "rtp.ssrc", "rtp.payload"});
  ASSERT_EQ(rows.size(), packets.size());
  // Rounds the initial timestamp down to a whole packet and adds one. 0x12345678 is 305419896;
  // with 160 samples it rounds to 305419840 and the first packet carries 305420000.
  const uint32_t first_ts = 0x12345678u / static_cast<uint32_t>(n) * static_cast<uint32_t>(n) + static_cast<uint32_t>(n);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(Number(r[0]), 2u) << i;
    EXPECT_EQ(Number(r[1]), 108u) << i;
    EXPECT_EQ(Flag(r[2]), i == 0) << i;
    // The wrap falls at packet 6, where 65530 + 6 becomes 0.
    EXPECT_EQ(Number(r[3]), (65530u + i) % 65536u) << i;
    EXPECT_EQ(Number(r[4]), first_ts + static_cast<uint32_t>(n) * i) << i;
    EXPECT_EQ(Number(r[5]), t.tx->ssrc) << i;
    EXPECT_EQ(HexOf(r[6]), BigEndianHex(SignalBlock(static_cast<uint32_t>(i), n))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, TxCapture, testing::Values(16000, 32000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Hz"; });

TEST(TxEventCapture, TelephoneEventDissectsAsStartContinuationAndThreeEnds) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  ProgramTx t(16000);
  // Matches the audio's 16 kHz clock, so durations and RTP timestamps count in the same units.
  t.tx->dtmf_clock = 16000;
  t.tx->dtmf_pause_packets = 1;
  t.tx->dtmf_event = 11;  // '#'
  t.tx->dtmf_volume = 7;
  // Eight packets of 10 ms.
  t.tx->dtmf_duration_ms = 80;
  ASSERT_EQ(t.Open(), DSP_OK);
  t.tx->changes = DSP_CHANGE_DTMF;
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t k = 0; k < 14; ++k) {
    t.Step(SignalBlock(k, 160).data());
    for (std::vector<uint8_t> p = t.Read(); !p.empty(); p = t.Read()) packets.push_back(p);
  }
  // One audio packet (the pause), 8 event packets of 10 ms, three end
  // packets read after one block, then audio.
  ASSERT_GE(packets.size(), 13u);

  const auto rows = Dissect(packets, {"rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp", "rtpevent.event_id",
                                      "rtpevent.end_of_event", "rtpevent.volume", "rtpevent.duration"});
  ASSERT_EQ(rows.size(), packets.size());
  EXPECT_EQ(Number(rows[0][0]), 108u);
  const uint32_t event_ts = Number(rows[1][3]);
  EXPECT_EQ(event_ts, Number(rows[0][3]) + 160u);
  for (size_t i = 1; i <= 11; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(Number(r[0]), 101u) << i;
    EXPECT_EQ(Flag(r[1]), i == 1) << i;
    // The stream starts at sequence number 0, so a packet's number equals its row.
    EXPECT_EQ(Number(r[2]), i) << i;
    EXPECT_EQ(Number(r[3]), event_ts) << i;
    EXPECT_EQ(Number(r[4]), 11u) << i;
    EXPECT_EQ(Flag(r[5]), i >= 9) << i;
    EXPECT_EQ(Number(r[6]), 7u) << i;
    // Durations run from 0 to 1120 in steps of 160, then the three end packets, rows 9 to 11,
    // repeat the full 1280.
    EXPECT_EQ(Number(r[7]), i <= 8 ? 160u * (i - 1) : 8u * 160u) << i;
  }
  EXPECT_EQ(Number(rows[12][0]), 108u);
  // Audio resuming after an event carries the marker again.
  EXPECT_TRUE(Flag(rows[12][1]));
}

}  // namespace
