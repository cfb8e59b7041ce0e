// Datagrams from the network are outside input: the RX channel's write takes
// arbitrary RTP and RTCP datagrams under arbitrary options, interleaved with
// blocks and pending changes, and must stay within its buffers.
//
// Input: two option bytes, then records of one kind byte (bits 0-1: 0 RTP,
// 1 RTCP, 2 process a block, 3 a change word from the next byte), and for
// RTP and RTCP a two-byte length (11 bits) and that many bytes.
#include <cstddef>
#include <cstdint>

#include "libdsp/codecs/registry.h"
#include "libdsp/rx_channel.h"

namespace {

constexpr uint32_t kOptions[8] = {DSP_RX_OPT_CN,     DSP_RX_OPT_DTMF,         DSP_RX_OPT_STRICT_PT,
                                  DSP_RX_OPT_SINGLE_SSRC, DSP_RX_OPT_PT_DECODER, DSP_RX_OPT_ACCEPT_OTHER_PT,
                                  DSP_RX_OPT_AVSYNC, DSP_RX_OPT_LEVEL};

constexpr uint32_t kChanges[8] = {DSP_CHANGE_FLUSH, DSP_CHANGE_START, DSP_CHANGE_STOP, DSP_CHANGE_HOLD,
                                  DSP_CHANGE_PAUSE, DSP_CHANGE_CLEAR_COUNTERS, DSP_CHANGE_DTMF, DSP_CHANGE_CODEC};

dsp_rx rx;
dsp_pcm_buffer out;
dsp_pcm_buffer out_high;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  dsp_rx_init(&rx.hdr);
  uint32_t options = 0;
  for (int b = 0; b < 8; ++b) {
    if ((data[0] >> b) & 1) options |= kOptions[b];
  }
  options |= static_cast<uint32_t>((data[1] >> 4) & 3) << 2;  // play state
  rx.options = options;
  rx.options2 = (data[1] & 1 ? DSP_RX_RTCP_ON : 0) | (data[1] & 2 ? DSP_RX_XR_STATS : 0);
  const bool wide = (data[1] & 4) != 0;
  rx.codec_id = (data[1] & 8) != 0 ? DSP_CODEC_G722_64K : (wide ? DSP_CODEC_L16_32K : DSP_CODEC_L16_16K);
  rx.payload_type = 108;
  rx.min_delay_ms = 20;
  rx.max_delay_ms = 120;
  rx.start_delay_ms = 60;
  rx.stats_period = (data[1] & 0x40) != 0 ? 1 : 0;
  rx.hdr.output = &out;
  // Two 16 kHz bands make the 32 kHz output when asked for.
  if (wide && (data[1] & 0x80) != 0) {
    out.rate_code = 160;
    out_high.rate_code = 160;
    rx.hdr.output_high = &out_high;
  } else {
    out.rate_code = wide ? 320 : 160;
    rx.hdr.output_high = nullptr;
  }
  if (rx.hdr.open(&rx.hdr) != DSP_OK) return 0;

  size_t at = 2;
  while (at < size) {
    const uint8_t kind = data[at++];
    switch (kind & 3) {
      case 2:
        rx.hdr.process(&rx.hdr);
        break;
      case 3:
        if (at < size) {
          uint32_t c = 0;
          for (int b = 0; b < 8; ++b) {
            if ((data[at] >> b) & 1) c |= kChanges[b];
          }
          rx.changes = c;
          ++at;
        }
        break;
      default: {
        if (at + 2 > size) return 0;
        size_t len = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) & 0x7ff;
        at += 2;
        if (len > size - at) len = size - at;
        rx.hdr.write(&rx.hdr, data + at, (kind & 3) == 0 ? DSP_PACKET_RTP : DSP_PACKET_RTCP, static_cast<int>(len));
        at += len;
        break;
      }
    }
  }
  for (int i = 0; i < 3; ++i) rx.hdr.process(&rx.hdr);
  return 0;
}
