// Datagrams from the network through the audio session's receive path:
// sender check, SRTP unprotect (or the RTP header check), the RX channel's
// write, and the playout blocks between them.
//
// Byte 0 picks the stream: SRTP off, or the phone's suite (80- or 32-bit
// tag, the untagged AES-CBC one). Then records: a flag byte, a 2-byte
// length, the datagram. Flag bit 0: first protect the datagram as the phone
// would (so the checks past the tag are reached); bit 1: it comes from
// another address; bit 2: a 10 ms block is played after it.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "media/audio_thread.h"
#include "media/libdsp_adapter.h"
#include "media/srtp_kit.h"

namespace {

const char kLocalLine[] = "1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e";
const char* const kPhoneLines[] = {
    "1 AES_CM_128_HMAC_SHA1_80 inline:HhwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE+",
    "1 AES_CM_128_HMAC_SHA1_32 inline:HhwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE+",
    "1 AEC_CBC_128 inline:HhwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE+",
};
constexpr uint32_t kPhoneIp = 0x7f000001;

int Quiet(int, int, const char*, va_list) { return 0; }

pleq::srtp_kit* MakeKit(const char* rx, const char* tx) {
  const pleq::srtp_kit_params p{rx, static_cast<int>(std::strlen(rx)), tx, static_cast<int>(std::strlen(tx))};
  pleq::srtp_kit* kit = nullptr;
  if (pleq::srtp_kit_create(&kit, &p) != 0) std::abort();
  return kit;
}

audio_session* Session() {
  static audio_session* s = [] {
    g_log_hook.store(&Quiet);
    auto* session = new audio_session;
    audio_session_init(session);
    session->sample_rate.store(16000);
    session->phone_addr.sin_family = AF_INET;
    session->phone_addr.sin_addr.s_addr = htonl(kPhoneIp);
    session->phone_addr.sin_port = htons(40000);
    libdsp_init();
    return session;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  audio_session* s = Session();
  const int mode = data[0] % 4;  // 0: SRTP off
  ++data;
  --size;
  pleq::srtp_kit* phone = nullptr;
  s->srtp_enable.store(mode != 0 ? 1 : 0);
  if (mode != 0) {
    s->srtp = MakeKit(kPhoneLines[mode - 1], kLocalLine);
    phone = MakeKit(kLocalLine, kPhoneLines[mode - 1]);
  }
  rx_guard_reset(&s->guard);
  s->stream_ready = 1;
  s->rx_reset = 0;
  libdsp_RX_reset(16000);

  uint8_t packet[kRtpPacketBytes];
  int16_t pcm[320];
  while (size >= 3) {
    const uint8_t flags = data[0];
    size_t length = static_cast<size_t>(data[1]) << 8 | data[2];
    data += 3;
    size -= 3;
    if (length > size) length = size;
    if (length > 1400) length = 1400;  // room for the tag, MKI and padding
    std::memcpy(packet, data, length);
    data += length;
    size -= length;
    int len = static_cast<int>(length);
    if ((flags & 1) && phone != nullptr) pleq::srtp_protect(phone->session, packet, &len, sizeof packet);
    sockaddr_in from = s->phone_addr;
    if (flags & 2) from.sin_addr.s_addr = htonl(kPhoneIp + 1);
    int result = 0;
    if (audio_rx_datagram(s, packet, len, from, &result) == 1 && mode != 0 && result != 0) std::abort();
    if (flags & 4) {
      g_libdsp.rx->hdr.process(&g_libdsp.rx->hdr);
      std::memcpy(pcm, g_libdsp.rx_pcm, sizeof pcm);
    }
  }
  g_libdsp.rx->hdr.process(&g_libdsp.rx->hdr);
  if (s->srtp != nullptr) pleq::srtp_kit_destroy(s->srtp);
  s->srtp = nullptr;
  if (phone != nullptr) pleq::srtp_kit_destroy(phone);
  return 0;
}
