// Received payloads are outside input: every built-in decoder decodes
// arbitrary bytes, and the packet store takes arbitrary packets (sequence
// numbers, timestamps, lengths) through storing, splitting, finding and
// counting.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libdsp/codecs/registry.h"
#include "libdsp/packet_store.h"
#include "libdsp/rx_channel.h"

namespace {

const uint32_t kCodecs[] = {DSP_CODEC_PCMU,    DSP_CODEC_PCMA,     DSP_CODEC_L16_32K,  DSP_CODEC_L16_16K,
                            DSP_CODEC_L16_8K, DSP_CODEC_G722_64K, DSP_CODEC_G722_56K, DSP_CODEC_G722_48K};

uint32_t Read32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t codec = kCodecs[data[0] % 8];
  // Durations come from an RX channel's decoder.
  static dsp_rx rx;
  rx.playout.decoder = decoder_instance{};
  decoder_instance& dec = rx.playout.decoder;
  if (decoder_lookup(-1, &dec, static_cast<int>(codec)) != 0) return 0;
  if (dec.desc->open != nullptr) dec.desc->open(&dec, codec, 0, 0, -1);

  static uint8_t pool[JITTER_POOL_BYTES];
  jitter_store store{};
  if (jitter_pool_init(960 + 2 * (data[1] % 8), &store, pool) != 0) return 0;
  store.frame_est = 160;
  const int accept_sync = data[1] >> 7;
  rx.accept_sync = static_cast<uint8_t>(accept_sync);

  // The rest is a series of packets: a 9-byte header (sequence number,
  // timestamp, flags, length) and the payload.
  static int16_t out[2 * 8 * 2048];
  size_t at = 2;
  uint32_t target = 0;
  while (at + 9 <= size) {
    rtp_packet_info info{};
    info.seq = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    info.timestamp = Read32(data + at + 2);
    info.is_sync = data[at + 6] & 1;
    info.is_cn = (data[at + 6] >> 1) & 1;
    info.pt = static_cast<uint16_t>(data[at + 6] >> 1);
    const size_t len = data[at + 7] | (data[at + 8] & 0x0f) << 8;
    at += 9;
    const size_t take = len < size - at ? len : size - at;
    info.payload = data + at;
    info.payload_len = static_cast<int>(take);
    at += take;

    int speech = 0;
    dec.desc->decode(&dec, info.payload, info.payload_len, out, &speech);
    jitter_split_payload(&info, static_cast<int>(dec.chunk_bytes), &store, target, dec.chunk_ts, accept_sync);
    jitter_buffered_samples(&store, accept_sync);
    uint32_t discarded = 0;
    target = info.timestamp - (data[at - 1] & 0x7f) * 160u;
    jitter_slot* p = jitter_find_packet(&store, (data[0] & 0x10) != 0 ? &discarded : nullptr, target);
    packet_duration(p, &rx, 160);
    if (p != nullptr && (data[0] & 0x20) != 0) jitter_free_packet(p, &store);
  }
  return 0;
}
