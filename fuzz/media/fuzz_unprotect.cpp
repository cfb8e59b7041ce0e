// SRTP packets from the network. Byte 0 picks the session, byte 1 whether
// the rest is first protected by a matching sender (so that the checks past
// the tag are reached) and then has one bit flipped where bytes 2-3 say.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/srtp/engine.h"

namespace {

const uint8_t kKey[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

pleq::srtp_session* Session(uint8_t config, pleq::srtp_stream_kind kind) {
  pleq::srtp_policy p{};
  p.ssrc_type = kind;
  switch (config % 5) {
    case 0:
      pleq::policy_aes_cm_128_sha1_80(&p.rtp);
      break;
    case 1:
      pleq::policy_aes_cm_128_sha1_80(&p.rtp);
      p.rtp.tag_bytes = 4;
      break;
    case 2:
      pleq::policy_aes_cbc_128_no_auth(&p.rtp);
      p.direct_key = 1;
      break;
    case 3:
      pleq::policy_aes_cm_128_sha1_80(&p.rtp);
      p.mki_len = 4;
      std::memcpy(p.mki, "\x00\x00\x00\x01", 4);
      break;
    case 4:
      pleq::policy_aes_cm_128_sha1_80(&p.rtp);
      p.rtp.services = pleq::SERVICE_AUTH;
      p.mki_len = 1;
      p.mki[0] = 9;
      break;
  }
  p.rtcp = p.rtp;
  p.key = kKey;
  pleq::srtp_session* s = nullptr;
  if (pleq::srtp_create(&s, &p) != pleq::SRTP_OK) std::abort();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t config = data[0];
  const bool protect_first = data[1] & 1;
  const bool flip = data[1] & 2;
  const size_t flip_at = static_cast<size_t>(data[2]) << 8 | data[3];
  data += 4;
  size -= 4;
  if (size > 2000) return 0;

  pleq::srtp_session* rx = Session(config, pleq::STREAM_ANY_RECEIVED);
  std::vector<uint8_t> packet(data, data + size);
  int len = static_cast<int>(size);
  bool sealed = false;
  if (protect_first) {
    pleq::srtp_session* tx = Session(config, pleq::STREAM_ANY_SENT);
    packet.resize(size + 64);
    const pleq::srtp_result r = pleq::srtp_protect(tx, packet.data(), &len, static_cast<int>(packet.size()));
    pleq::srtp_free_session(tx);
    sealed = r == pleq::SRTP_OK_NEW_STREAM;
    packet.resize(static_cast<size_t>(len));  // exact size: reading past it is caught
    if (flip && len > 0) packet[flip_at % packet.size()] ^= static_cast<uint8_t>(1u << (flip_at >> 13));
  }
  const pleq::srtp_result r = pleq::srtp_unprotect(rx, packet.data(), &len);
  // What a matching sender sealed comes back whole, unless AES-CBC met
  // RTP padding of the packet's own (its P bit is read as the cipher's).
  const bool whole = sealed && !flip && !(config % 5 == 2 && (data[0] & 0x20));
  if (r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM) {
    if (len < 12 || len > static_cast<int>(packet.size())) std::abort();
    if (whole && (len != static_cast<int>(size) || std::memcmp(packet.data(), data, size) != 0)) std::abort();
  } else if (whole) {
    std::abort();
  }
  pleq::srtp_free_session(rx);
  return 0;
}
