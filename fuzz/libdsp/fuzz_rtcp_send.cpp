// The RTCP sender builds its compounds from what arrived: arbitrary
// sequence numbers (wraps, late packets, duplicates, gaps), any XR block
// choice and any thinning must give a compound within the largest one's
// size, which the receiver's parser then reads.
//
// Input: options byte (bits 0-6: XR block types 1 to 7, bit 7: SDES), a
// thinning byte, then sequence-number offsets of two bytes each for the
// packets the reported RX channel receives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libdsp/arrival_stats.h"
#include "libdsp/codecs/registry.h"
#include "libdsp/rtcp_send.h"
#include "libdsp/rtp.h"
#include "libdsp/rx_channel.h"
#include "libdsp/tx_channel.h"

namespace {

void OpenTx(dsp_tx* tx, dsp_pcm_buffer* in, uint32_t options2, uint32_t thinning) {
  dsp_tx_init(&tx->hdr);
  tx->hdr.input = in;
  in->rate_code = 160;
  tx->codec_id = DSP_CODEC_L16_16K;
  tx->payload_type = 108;
  tx->ptime_ms = 10;
  tx->options2 = options2;
  tx->xr_thinning = thinning;
  if (tx->hdr.open(&tx->hdr) != DSP_OK) std::abort();
}

void OpenRx(dsp_rx* rx, dsp_pcm_buffer* out) {
  dsp_rx_init(&rx->hdr);
  rx->hdr.output = out;
  out->rate_code = 160;
  rx->changes = DSP_CHANGE_START;
  rx->options2 = DSP_RX_XR_STATS;
  rx->codec_id = DSP_CODEC_L16_16K;
  rx->payload_type = 108;
  if (rx->hdr.open(&rx->hdr) != DSP_OK) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static dsp_tx tx;
  static dsp_rx rx;
  static dsp_pcm_buffer in, out;
  OpenTx(&tx, &in, static_cast<uint32_t>(data[0] & 0x7f) * DSP_TX_RTCP_XR_BT1, data[1]);
  OpenRx(&rx, &out);
  tx.report_sources[0] = &rx;
  tx.report_sources[1] = (data[0] & 0x80) != 0 ? &rx : nullptr;

  uint8_t packet[RTP_HEADER_BYTES + 320] = {};
  for (size_t at = 2; at + 2 <= size; at += 2) {
    const auto seq = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    rtp_write_header(packet, 108, false, seq, static_cast<uint32_t>(seq) * 160, 0x5eed0001);
    rx.hdr.write(&rx.hdr, packet, DSP_PACKET_RTP, sizeof packet);
  }

  // Exactly the largest compound's room, so that a sanitizer sees any byte
  // beyond it.
  std::vector<uint8_t> buf(RTCP_MAX_COMPOUND);
  const int with_sdes = (data[0] >> 7) & 1;
  const int n = rtcp_build_bye(1, with_sdes, buf.data(), &tx, 0);
  if (n <= 0 || n > RTCP_MAX_COMPOUND || n % 4 != 0) std::abort();

  rx_arrival_stats stats{};
  voip_metrics_state metrics{};
  rtcp_remote_report report{};
  rtcp_remote_xr xr{};
  uint32_t types = 0;
  rtcp_parse_compound(n, buf.data(), &stats, &metrics, &report, &xr, &types);
  return 0;
}
