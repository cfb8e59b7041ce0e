// The TX channel's packets as a real RTP dissector sees them: written to a
// capture file and read back with tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/rtp.h"

namespace {

using channel_fixture::ProgramTx;
using channel_fixture::SignalBlock;

// The program's local RTP port; the dissector is told it carries RTP.
constexpr uint16_t kPort = 18747;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A classic capture file of Ethernet frames carrying each packet as one UDP
// datagram from 127.0.0.1:kPort to 127.0.0.2:kPort.
std::string Capture(const std::vector<std::vector<uint8_t>>& packets) {
  std::string out;
  PutLe32(out, 0xa1b2c3d4);
  out.append("\x02\x00\x04\x00", 4);  // version 2.4
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 65535);
  PutLe32(out, 1);  // Ethernet
  uint32_t usec = 0;
  for (const auto& p : packets) {
    std::string frame(12, '\0');
    Put16(frame, 0x0800);
    const auto ip_len = static_cast<uint16_t>(20 + 8 + p.size());
    frame.append("\x45\x00", 2);
    Put16(frame, ip_len);
    frame.append("\x00\x00\x40\x00\x40\x11\x00\x00", 8);
    frame.append("\x7f\x00\x00\x01\x7f\x00\x00\x02", 8);
    Put16(frame, kPort);
    Put16(frame, kPort);
    Put16(frame, static_cast<uint16_t>(8 + p.size()));
    Put16(frame, 0);
    frame.append(reinterpret_cast<const char*>(p.data()), p.size());
    PutLe32(out, 0);
    PutLe32(out, usec);
    PutLe32(out, static_cast<uint32_t>(frame.size()));
    PutLe32(out, static_cast<uint32_t>(frame.size()));
    out += frame;
    usec += 10000;
  }
  return out;
}

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The listed fields of every frame, one row per frame, read by tshark with
// a bounded run time.
std::vector<std::vector<std::string>> Dissect(const std::vector<std::vector<uint8_t>>& packets,
                                              const std::vector<std::string>& fields) {
  const std::string path =
      testing::TempDir() + "libdsp_tx_" + std::to_string(getpid()) + "_" + std::to_string(packets.size()) + ".pcap";
  {
    std::ofstream f(path, std::ios::binary);
    f << Capture(packets);
  }
  std::string cmd = "timeout 60 tshark -n -r '" + path + "' -d udp.port==" + std::to_string(kPort) +
                    ",rtp -T fields -E separator=/t -E occurrence=f";
  for (const std::string& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::vector<std::vector<std::string>> rows;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return rows;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  pclose(pipe);
  std::remove(path.c_str());
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

uint32_t Number(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 0)); }

bool Flag(const std::string& s) { return s == "1" || s == "True" || s == "true"; }

// Hex digits of a bytes field, whatever separators tshark puts between them.
std::string HexOf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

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
    ASSERT_FALSE(p.empty());
    packets.push_back(p);
    EXPECT_TRUE(t.Read().empty());
  }

  const auto rows = Dissect(packets, {"rtp.version", "rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp",
                                      "rtp.ssrc", "rtp.payload"});
  ASSERT_EQ(rows.size(), packets.size());
  const uint32_t first_ts = 0x12345678u / static_cast<uint32_t>(n) * static_cast<uint32_t>(n) + static_cast<uint32_t>(n);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(Number(r[0]), 2u) << i;
    EXPECT_EQ(Number(r[1]), 108u) << i;
    EXPECT_EQ(Flag(r[2]), i == 0) << i;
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
  t.tx->dtmf_clock = 16000;
  t.tx->dtmf_pause_packets = 1;
  t.tx->dtmf_event = 11;  // '#'
  t.tx->dtmf_volume = 7;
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
    EXPECT_EQ(Number(r[2]), i) << i;
    EXPECT_EQ(Number(r[3]), event_ts) << i;
    EXPECT_EQ(Number(r[4]), 11u) << i;
    EXPECT_EQ(Flag(r[5]), i >= 9) << i;
    EXPECT_EQ(Number(r[6]), 7u) << i;
    EXPECT_EQ(Number(r[7]), i <= 8 ? 160u * (i - 1) : 8u * 160u) << i;
  }
  EXPECT_EQ(Number(rows[12][0]), 108u);
  EXPECT_TRUE(Flag(rows[12][1]));
}

}  // namespace
