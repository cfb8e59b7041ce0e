// RTP header parsing (every way a received packet can be malformed) and
// building.
#include "libdsp/rtp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One packet and what the parser should make of it. The offset and length count only when `result`
// is 0; refused cases leave them at 0.
struct ParseCase {
  const char* name;
  std::vector<uint8_t> packet;
  int result;
  int payload_offset;  // where the payload starts, when parsed
  int payload_len;
};

// A packet of `len` bytes whose first byte is b0, pt 108, seq 0x1234,
// timestamp 0x01020304, SSRC 0xa1b2c3d4; the rest filled with 0x11.
std::vector<uint8_t> Packet(uint8_t b0, int len) {
  std::vector<uint8_t> p(static_cast<size_t>(len), 0x11);
  const uint8_t head[12] = {b0, 108, 0x12, 0x34, 1, 2, 3, 4, 0xa1, 0xb2, 0xc3, 0xd4};
  // The second bound cuts the header short for packets under 12 bytes, as the 11-byte case needs.
  for (int i = 0; i < 12 && i < len; ++i) p[static_cast<size_t>(i)] = head[i];
  return p;
}

// An extension header at `at` with a length of `words` words.
std::vector<uint8_t> WithExtension(std::vector<uint8_t> p, size_t at, uint16_t words) {
  p[at] = 0xbe;
  p[at + 1] = 0xde;
  // The length counts the words after the 4-byte extension header, so 0 is valid. With 2 words at
  // offset 12 the payload starts at 12 + 4 + 8 = 24.
  p[at + 2] = static_cast<uint8_t>(words >> 8);
  p[at + 3] = static_cast<uint8_t>(words);
  return p;
}

// In a packet with the padding bit set, the last byte is the number of padding bytes, itself
// included: 4 on a 20-byte payload leaves 16.
std::vector<uint8_t> WithLastByte(std::vector<uint8_t> p, uint8_t v) {
  p.back() = v;
  return p;
}

class RtpParse : public testing::TestWithParam<ParseCase> {};

TEST_P(RtpParse, Case) {
  const ParseCase& c = GetParam();
  rtp_packet_info info{};
  // A nonzero start value shows that the parser clears the field itself.
  info.reserved = 9;
  const int r = rtp_parse_header(c.packet.data(), &info, static_cast<int>(c.packet.size()));
  ASSERT_EQ(r, c.result);
  if (r != 0) return;
  EXPECT_EQ(info.reserved, 0);
  EXPECT_EQ(info.pt, 108);
  EXPECT_EQ(info.seq, 0x1234);
  EXPECT_EQ(info.timestamp, 0x01020304u);
  EXPECT_EQ(info.ssrc, 0xa1b2c3d4u);
  // The payload pointer must lead into the caller's packet, so the packet has to outlive the
  // parsed info.
  EXPECT_EQ(info.payload, c.packet.data() + c.payload_offset);
  EXPECT_EQ(info.payload_len, c.payload_len);
}

// In the first byte, 0x80 is version 2, 0x20 padding, 0x10 an extension, and the low four bits
// count CSRC entries of 4 bytes. 0x8f thus needs 12 + 60 = 72 bytes and fails in 40. Seven
// extension words end at 44, also past 40. A payload must keep 1 to 15999 bytes, so cases that
// leave exactly none are refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpParse,
    testing::Values(
        ParseCase{"plain", Packet(0x80, 12 + 320), 0, 12, 320},
        ParseCase{"short_packet", Packet(0x80, 11), -1, 0, 0},
        ParseCase{"header_only", Packet(0x80, 12), -1, 0, 0},
        ParseCase{"version_1", Packet(0x40, 100), -1, 0, 0},
        ParseCase{"version_3", Packet(0xc0, 100), -1, 0, 0},
        ParseCase{"two_csrc", Packet(0x82, 12 + 8 + 10), 0, 20, 10},
        ParseCase{"csrc_list_fills_packet", Packet(0x82, 20), -1, 0, 0},
        ParseCase{"csrc_list_past_end", Packet(0x8f, 40), -1, 0, 0},
        ParseCase{"extension", WithExtension(Packet(0x90, 12 + 4 + 8 + 5), 12, 2), 0, 24, 5},
        ParseCase{"csrc_and_extension", WithExtension(Packet(0x91, 12 + 4 + 4 + 3), 16, 0), 0, 20, 3},
        ParseCase{"extension_header_past_end", Packet(0x90, 14), -1, 0, 0},
        ParseCase{"extension_length_past_end", WithExtension(Packet(0x90, 40), 12, 7), -1, 0, 0},
        ParseCase{"extension_fills_packet", WithExtension(Packet(0x90, 24), 12, 2), -1, 0, 0},
        ParseCase{"padding", WithLastByte(Packet(0xa0, 12 + 20), 4), 0, 12, 16},
        ParseCase{"padding_whole_payload", WithLastByte(Packet(0xa0, 12 + 8), 8), -1, 0, 0},
        ParseCase{"padding_past_header", WithLastByte(Packet(0xa0, 12 + 8), 200), -1, 0, 0},
        ParseCase{"padding_after_extension", WithLastByte(WithExtension(Packet(0xb0, 12 + 4 + 9), 12, 0), 9), -1, 0,
                  0},
        ParseCase{"largest_payload", Packet(0x80, 12 + 15999), 0, 12, 15999},
        ParseCase{"oversize_payload", Packet(0x80, 12 + 16000), -1, 0, 0}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(RtpParse, NegativeLengthAndNullPacket) {
  rtp_packet_info info{};
  const std::vector<uint8_t> p = Packet(0x80, 40);
  EXPECT_EQ(rtp_parse_header(p.data(), &info, -5), -1);
  // The length is plausible here, so only the null pointer can cause the refusal.
  EXPECT_EQ(rtp_parse_header(nullptr, &info, 40), -1);
}

TEST(RtpHeader, WritesTheFixedHeaderBigEndian) {
  uint8_t h[12];
  rtp_write_header(h, 108, true, 0xfffe, 0x89abcdef, 0x01020304);
  // The marker is the top bit of the second byte, above the payload type: 0x80 | 108 is 0xec.
  const uint8_t want[12] = {0x80, 0x80 | 108, 0xff, 0xfe, 0x89, 0xab, 0xcd, 0xef, 1, 2, 3, 4};
  EXPECT_EQ(std::vector<uint8_t>(h, h + 12), std::vector<uint8_t>(want, want + 12));
  // All eight bits are set in the type while the marker is off, so a type that is too large must
  // not switch the marker on.
  rtp_write_header(h, 0xff, false, 1, 2, 3);
  EXPECT_EQ(h[1], 0x7f);  // the payload type keeps its 7 bits
}

TEST(RtpSync, MarkerIsAvsyncWithItsNul) {
  const uint8_t marker[7] = {'a', 'v', 's', 'y', 'n', 'c', 0};
  // Differs from the marker in the seventh byte alone, so a comparison of the six letters would
  // wrongly accept it.
  const uint8_t other[7] = {'a', 'v', 's', 'y', 'n', 'c', '!'};
  EXPECT_EQ(is_sync_payload(marker), 1);
  EXPECT_EQ(is_sync_payload(other), 0);
}

}  // namespace
