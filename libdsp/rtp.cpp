#include "libdsp/rtp.h"

void rtp_write_header(uint8_t* out, uint8_t pt, bool marker, uint16_t seq, uint32_t timestamp, uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((pt & 0x7f) | (marker ? 0x80 : 0));
  put_be16(out + 2, seq);
  put_be32(out + 4, timestamp);
  put_be32(out + 8, ssrc);
}

int rtp_parse_header(const uint8_t* packet, rtp_packet_info* out, int length) {
  if (packet == nullptr || length < RTP_HEADER_BYTES) return -1;
  const int cc = packet[0] & 0x0f;
  const bool padding = (packet[0] & 0x20) != 0;
  const bool extension = (packet[0] & 0x10) != 0;
  out->reserved = 0;
  out->pt = packet[1] & 0x7f;
  out->seq = get_be16(packet + 2);
  out->timestamp = get_be32(packet + 4);
  out->ssrc = get_be32(packet + 8);

  // The CSRC list and the extension header must lie inside the packet before
  // the extension's length word is read.
  int h = RTP_HEADER_BYTES + 4 * cc;
  if (h > length) return -1;
  if (extension) {
    if (h + 4 > length) return -1;
    h += 4 + 4 * get_be16(packet + h + 2);
  }
  if ((packet[0] >> 6) != 2 || h > length) return -1;
  const int pad = padding ? packet[length - 1] : 0;
  out->payload = packet + h;
  out->payload_len = length - h - pad;
  // Compared unsigned: header and padding longer than the packet leave a
  // negative length, which is refused with the oversized ones.
  const auto len = static_cast<uint32_t>(out->payload_len);
  if (len < 1 || len >= static_cast<uint32_t>(RTP_PAYLOAD_LIMIT)) return -1;
  return 0;
}

int is_sync_payload(const uint8_t* payload) {
  // "avsync" with its terminating NUL.
  static constexpr char kMarker[7] = {'a', 'v', 's', 'y', 'n', 'c', '\0'};
  for (int i = 0; i < 7; ++i) {
    if (payload[i] != static_cast<uint8_t>(kMarker[i])) return 0;
  }
  return 1;
}
