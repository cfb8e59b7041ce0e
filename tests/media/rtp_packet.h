// Builds RTP packets for the SRTP tests.
#pragma once

#include <cstdint>
#include <vector>

namespace media_test {

// The defaults describe a packet of 172 bytes: a 12-byte header and 160 of payload.
struct RtpShape {
  uint16_t seq = 1;
  uint32_t ssrc = 0x11223344;
  uint32_t timestamp = 0x01020304;
  int csrc_count = 0;
  int extension_words = -1;  // -1: no extension; else its length word
  int payload_bytes = 160;
  uint8_t fill = 0;          // first payload byte; the rest count up from it
};

// csrc_count is ORed into the first byte as it is, so it must stay within 0 to 15 or it would
// spill into the extension bit.
inline std::vector<uint8_t> MakeRtp(const RtpShape& s) {
  std::vector<uint8_t> p;
  p.push_back(static_cast<uint8_t>(0x80 | (s.extension_words >= 0 ? 0x10 : 0) | s.csrc_count));
  p.push_back(0);  // payload type 0
  p.push_back(static_cast<uint8_t>(s.seq >> 8));
  p.push_back(static_cast<uint8_t>(s.seq));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(s.timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(s.ssrc >> shift));
  for (int i = 0; i < s.csrc_count * 4; ++i) p.push_back(static_cast<uint8_t>(0xc0 + i));
  // Zero words still write the 4-byte extension header; only a negative count leaves it out.
  if (s.extension_words >= 0) {
    p.insert(p.end(), {0xbe, 0xde, static_cast<uint8_t>(s.extension_words >> 8),
                       static_cast<uint8_t>(s.extension_words)});
    for (int i = 0; i < s.extension_words * 4; ++i) p.push_back(static_cast<uint8_t>(0xe0 + i));
  }
  // The cast wraps the count, so a payload longer than 256 bytes repeats its pattern.
  for (int i = 0; i < s.payload_bytes; ++i) p.push_back(static_cast<uint8_t>(s.fill + i));
  return p;
}

// Must follow the layout MakeRtp writes: two CSRCs and one extension word give 12 + 8 + 8 = 28.
inline int HeaderBytes(const RtpShape& s) {
  return 12 + 4 * s.csrc_count + (s.extension_words >= 0 ? 4 + 4 * s.extension_words : 0);
}

}  // namespace media_test
