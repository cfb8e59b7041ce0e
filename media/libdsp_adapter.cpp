/*
 * Sets up one global pair of libdsp channels and moves the TX side's RTP packets out to the
 * caller. libdsp_init must come first, because the resets and the packet reader reach the channels
 * through pointers it sets. Each reset picks a rate, rewires that channel's buffers, fills in its
 * settings and reopens it. The block sizes and PCM pointers stored on the way are what the audio
 * steps use to feed and drain the channels.
 */
#include "media/libdsp_adapter.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "libdsp/codecs/registry.h"

libdsp_state g_libdsp;

namespace {

// Every packet read from the TX channel is one fewer due, so the read loop
// ends; the bound only guards against a channel that misbehaves.
constexpr int kMaxReadsPerPacket = 16;

// The settings both channels share at a rate; any rate but 16000 counts as
// 32000.
struct rate_setup {
  int hz;
  uint32_t rate_code;
  uint32_t codec_id;
  // One 10 ms block of 16-bit samples: 160 samples at 16000 Hz make 320 bytes.
  int32_t block_bytes;
};

rate_setup SetupFor(int hz) {
  if (hz == 16000) return {16000, 160, DSP_CODEC_L16_16K, 320};
  return {32000, 320, DSP_CODEC_L16_32K, 640};
}

// An unsupported rate, such as the 0 of a phone that sent none, keeps the channel's current one: 0
// after 16000 stays 16000.
int KeptRate(int wanted, int current) { return wanted == 16000 || wanted == 32000 ? wanted : current; }

void PointBuffers(dsp_object* hdr, dsp_pcm_buffer* in, dsp_pcm_buffer* out, uint32_t rate_code) {
  hdr->input = in;
  hdr->output = out;
  hdr->input_high = nullptr;
  hdr->output_high = nullptr;
  hdr->reserved1 = 0;
  hdr->channel = 0;
  in->rate_code = rate_code;
  out->rate_code = rate_code;
}

}  // namespace

// Reports 0 and leaves its output unwritten; the type of the hook being assigned selects the
// overload.
int libdsp_clock_stub(uint32_t* /*now*/) { return 0; }
int libdsp_clock_stub(uint32_t* /*seconds*/, uint32_t* /*fraction*/) { return 0; }

int libdsp_init() {
  dsp_config = dsp_lib_config{};
  dsp_config.reserved0 = 4;
  dsp_config.seed = static_cast<uint32_t>(std::rand());
  for (dsp_hook& hook : dsp_config.hooks) hook = dsp_nop;
  for (dsp_time_hook& hook : dsp_config.clock_hooks) hook = libdsp_clock_stub;
  dsp_config.get_ntp_time = libdsp_clock_stub;
  dsp_config.get_time = libdsp_clock_stub;

  static_assert(std::is_trivially_copyable_v<libdsp_state>);
  std::memset(&g_libdsp, 0, sizeof g_libdsp);
  // Set after the memset, which would wipe them, and before the resets, which dereference them.
  g_libdsp.tx = &g_libdsp.tx_channel;
  g_libdsp.rx = &g_libdsp.rx_channel;
  dsp_tx_init(&g_libdsp.tx->hdr);
  dsp_rx_init(&g_libdsp.rx->hdr);
  // Replaces the zeroed rates, so a later reset with an unsupported rate has a valid one to fall
  // back on.
  libdsp_RX_reset(16000);
  libdsp_TX_reset(16000);
  return 0;
}

int libdsp_TX_reset(int rate_hz) {
  libdsp_state& st = g_libdsp;
  const rate_setup r = SetupFor(KeptRate(rate_hz, st.tx_rate));
  dsp_tx* tx = st.tx;
  PointBuffers(&tx->hdr, &st.tx_in, &st.tx_out, r.rate_code);
  tx->changes = DSP_CHANGE_START;
  tx->options = 0;
  tx->codec_id = r.codec_id;
  tx->payload_type = kCallPayloadType;
  tx->ptime_ms = kCallPacketMs;
  st.tx_block_bytes = r.block_bytes;
  st.tx_pcm = st.tx_in.samples;
  st.tx_rate = r.hz;
  // Opened last, once the buffers, codec and packet time for the new rate are in place.
  tx->hdr.open(&tx->hdr);
  return 0;
}

int libdsp_RX_reset(int rate_hz) {
  libdsp_state& st = g_libdsp;
  const rate_setup r = SetupFor(KeptRate(rate_hz, st.rx_rate));
  dsp_rx* rx = st.rx;
  PointBuffers(&rx->hdr, &st.rx_in, &st.rx_out, r.rate_code);
  rx->changes = DSP_CHANGE_START;
  rx->options = 0;
  rx->codec_id = r.codec_id;
  rx->payload_type = kCallPayloadType;
  rx->min_delay_ms = kJitterMinMs;
  rx->max_delay_ms = kJitterMaxMs;
  rx->start_delay_ms = kJitterStartMs;
  st.rx_block_bytes = r.block_bytes;
  // The caller reads the output side here, whereas tx_pcm points at the input side it writes.
  st.rx_pcm = st.rx_out.samples;
  st.rx_rate = r.hz;
  rx->hdr.open(&rx->hdr);
  return 0;
}

int libdsp_TX_RTP(uint8_t* packet, int capacity) {
  dsp_tx* tx = g_libdsp.tx;
  if (tx == nullptr || tx->hdr.read == nullptr) return 0;
  for (int i = 0; i < kMaxReadsPerPacket; ++i) {
    int type = 0;
    // Restored on every pass, since read overwrites it with the packet's length; a packet that is
    // not RTP is skipped and its bytes are overwritten by the next read.
    int length = capacity;
    if (tx->hdr.read(&tx->hdr, packet, &type, &length) <= 0) return 0;
    if (type == DSP_PACKET_RTP) return length;
  }
  return 0;
}
