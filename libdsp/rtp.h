// RTP (RFC 3550) fixed header: building it for the TX channel and parsing a
// received packet for the RX channel; big-endian field access for RTP and
// RTCP.
#pragma once

#include <cstdint>

#include "libdsp/packet_store.h"

constexpr int RTP_HEADER_BYTES = 12;
// A received payload must be shorter than this.
constexpr int RTP_PAYLOAD_LIMIT = 16000;

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The 12-byte header: version 2, no padding, extension or CSRC; the marker
// bit on top of the payload type when `marker` is set.
void rtp_write_header(uint8_t* out, uint8_t pt, bool marker, uint16_t seq, uint32_t timestamp, uint32_t ssrc);

// Parses a packet of `length` bytes into `out` (the payload points into the
// packet). 0, or -1 when the packet is shorter than the fixed header, its
// CSRC list or extension header does not fit, the version is not 2, or the
// header and padding leave a payload outside 1..15999 bytes.
int rtp_parse_header(const uint8_t* packet, rtp_packet_info* out, int length);

// 1 when the first 7 bytes of the payload are "avsync" and a NUL.
int is_sync_payload(const uint8_t* payload);
