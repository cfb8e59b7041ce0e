/*
 * Builds the surroundings a channel test needs and drives the channels through the function
 * pointers in their headers. An event queue is published in the global dsp_event_queues table for
 * as long as its fixture lives. The channel constructors only fill in the configuration, so a test
 * can still change it before Open. After that, Step moves one block through the PCM buffer held in
 * the fixture, while Read and Write carry packets.
 */
#include "channel_fixture.h"

#include <cstring>

#include "libdsp/codecs/registry.h"
#include "libdsp/rtp.h"

namespace channel_fixture {

InstalledQueue::InstalledQueue(uint32_t channel, int nodes) : channel_(channel), nodes_(static_cast<size_t>(nodes)) {
  // Clearing must come before the list set-up, or it would wipe the links. The lists then point
  // into nodes_, which must not be resized.
  queue_ = {};
  dsp_list_init(&queue_.free_list);
  dsp_list_init(&queue_.used_list);
  for (dsp_event& e : nodes_) {
    dsp_list_append(&queue_.free_list, &e.link);
    queue_.free_count += 1;
  }
  dsp_event_queues[channel_] = &queue_;
}

// This clears the slot rather than restoring an earlier entry, so two fixtures should not share a
// channel number.
InstalledQueue::~InstalledQueue() { dsp_event_queues[channel_] = nullptr; }

std::vector<dsp_event> InstalledQueue::Posted() {
  std::vector<dsp_event> out;
  // The list is circular with its head as sentinel. Events are copied and stay queued, so a later
  // call returns them again.
  for (dsp_list* n = queue_.used_list.next; n != &queue_.used_list; n = n->next) out.push_back(*dsp_event_of(n));
  return out;
}

std::vector<dsp_event> InstalledQueue::Posted(uint32_t code) {
  std::vector<dsp_event> out;
  for (const dsp_event& e : Posted()) {
    if (e.code == code) out.push_back(e);
  }
  return out;
}

ProgramTx::ProgramTx(int rate_hz, uint32_t options) : tx(std::make_unique<dsp_tx>()), rate(rate_hz) {
  dsp_tx_init(&tx->hdr);
  // The channel points at this object's own buffer, so the object must stay where it was built.
  tx->hdr.input = &in;
  in.rate_code = static_cast<uint32_t>(hz_to_rate_code(rate_hz));
  tx->changes = DSP_CHANGE_START;
  tx->options = options;
  tx->codec_id = rate_hz == 16000 ? DSP_CODEC_L16_16K : DSP_CODEC_L16_32K;
  tx->payload_type = kProgramPt;
  tx->ptime_ms = 10;
}

void ProgramTx::Step(const int16_t* samples) {
  std::memcpy(in.samples, samples, static_cast<size_t>(BlockSamples(rate)) * sizeof *samples);
  tx->hdr.process(&tx->hdr);
}

std::vector<uint8_t> ProgramTx::Read(int* type, int* result, int capacity) {
  // At least one byte is allocated, while read still receives the capacity as given, even zero or
  // negative.
  std::vector<uint8_t> buf(static_cast<size_t>(capacity > 0 ? capacity : 1));
  int t = 0;
  int length = capacity;
  const int r = tx->hdr.read(&tx->hdr, buf.data(), &t, &length);
  if (type != nullptr) *type = t;
  if (result != nullptr) *result = r;
  if (r <= 0) return {};
  buf.resize(static_cast<size_t>(r));
  return buf;
}

ProgramRx::ProgramRx(int rate_hz, uint32_t options, uint32_t options2)
    : rx(std::make_unique<dsp_rx>()), rate(rate_hz) {
  dsp_rx_init(&rx->hdr);
  rx->hdr.output = &out;
  out.rate_code = static_cast<uint32_t>(hz_to_rate_code(rate_hz));
  rx->changes = DSP_CHANGE_START;
  rx->options = options;
  rx->options2 = options2;
  rx->codec_id = rate_hz == 16000 ? DSP_CODEC_L16_16K : DSP_CODEC_L16_32K;
  rx->payload_type = kProgramPt;
  rx->min_delay_ms = 20;
  rx->max_delay_ms = 120;
  rx->start_delay_ms = 60;
}

int ProgramRx::Write(const std::vector<uint8_t>& packet, int type) {
  return rx->hdr.write(&rx->hdr, packet.data(), type, static_cast<int>(packet.size()));
}

std::vector<int16_t> ProgramRx::Step() {
  rx->hdr.process(&rx->hdr);
  return std::vector<int16_t>(out.samples, out.samples + BlockSamples(rate));
}

std::vector<uint8_t> RtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                               const std::vector<uint8_t>& payload, bool marker) {
  std::vector<uint8_t> p(RTP_HEADER_BYTES + payload.size());
  rtp_write_header(p.data(), pt, marker, seq, ts, ssrc);
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(p.data() + RTP_HEADER_BYTES, payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> Payload(int n, uint8_t seed) {
  std::vector<uint8_t> p(static_cast<size_t>(n));
  // The cast wraps modulo 256: with seed 1, byte 37 is 260 - 256 = 4.
  for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + 7 * i);
  return p;
}

int16_t SignalSample(uint32_t i) {
  // Unsigned arithmetic wraps predictably. For i = 1, a is 1021 and b is 77, and their XOR is 944.
  const uint32_t a = (i * 1021u) & 0xffffu;
  const uint32_t b = (i * 77u + (i >> 9) * 13u) & 0x3fffu;
  return static_cast<int16_t>(static_cast<uint16_t>(a ^ b));
}

std::vector<int16_t> SignalBlock(uint32_t k, int n) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  // Blocks join without a gap only when n stays the same: block 2 of 160 samples starts at sample
  // 320.
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = SignalSample(k * static_cast<uint32_t>(n) + i);
  return s;
}

}  // namespace channel_fixture
