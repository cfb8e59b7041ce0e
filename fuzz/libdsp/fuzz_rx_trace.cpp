// A received call as a trace of network events: the RX channel takes L16
// packets that are lost, held back and released out of order, duplicated,
// cut short, sent from a new source or with a jump (or wrap) of their
// timestamps, interleaved with blocks. The playout must stay inside its
// buffers, keep its positions in range and give one block per process call
// whatever the trace; every loop it runs must end (libFuzzer's timeout
// catches a hang, and the positions are checked after each block); and 5 s
// of regular packets after the trace bring the buffer below the maximum
// delay.
//
// Input: one set-up byte (bit 0: 32 kHz, bit 1: loss mode 3, bit 2:
// telephone events, bit 3: comfort noise from the noise model, bit 4: noise
// instead of a voiced signal, bits 5-6: background-noise mode), then
// records of one event byte (low 3 bits the event, the rest its argument).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libdsp/codecs/registry.h"
#include "libdsp/rx_channel.h"

namespace {

dsp_rx rx;
dsp_pcm_buffer out;

constexpr int kHeld = 8;
constexpr size_t kMaxPacket = 12 + 2 * 640;

struct packet {
  uint8_t bytes[kMaxPacket];
  size_t len;
};

struct trace_state {
  uint16_t seq = 100;
  uint32_t ts = 0xfffff000u;  // the first wrap comes early
  uint32_t ssrc = 0x51;
  uint32_t sample = 0;
  uint32_t seed = 1;
  bool noise = false;
  int n = 160;
  packet held[kHeld];
  int held_count = 0;
  packet last{};
};

void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}

int16_t next_sample(trace_state* t) {
  t->seed = t->seed * 1664525u + 1013904223u;
  ++t->sample;
  if (t->noise) return static_cast<int16_t>(t->seed >> 16);
  // A 125 Hz pulse through a decaying resonance, slightly noisy.
  const int32_t phase = static_cast<int32_t>(t->sample % 128);
  const int32_t v = (phase < 64 ? phase : 128 - phase) * 300 - 9600;
  return static_cast<int16_t>(v + static_cast<int32_t>((t->seed >> 24) & 0x3f));
}

// The next packet of the stream with `samples` samples (fewer than a block
// makes a tiny packet).
packet build(trace_state* t, int samples) {
  packet p{};
  p.bytes[0] = 0x80;
  p.bytes[1] = 108;
  put_be16(p.bytes + 2, t->seq);
  put_be32(p.bytes + 4, t->ts);
  put_be32(p.bytes + 8, t->ssrc);
  for (int i = 0; i < samples; ++i) put_be16(p.bytes + 12 + 2 * i, static_cast<uint16_t>(next_sample(t)));
  p.len = 12 + 2 * static_cast<size_t>(samples);
  t->seq = static_cast<uint16_t>(t->seq + 1);
  t->ts += static_cast<uint32_t>(t->n);
  return p;
}

void write(const packet& p) { rx.hdr.write(&rx.hdr, p.bytes, DSP_PACKET_RTP, static_cast<int>(p.len)); }

void step() {
  rx.hdr.process(&rx.hdr);
  const rx_playout* p = &rx.playout;
  const expand_state* x = &p->expand;
  // The positions the playout keeps must stay inside the history.
  if (p->cur_pos < -p->block_len || p->cur_pos > p->hist_len) std::abort();
  if (x->lag_index < -1 || x->lag_index > 2) std::abort();
  if (x->max_lag < 0 || x->max_lag > 120 * p->fs_mult) std::abort();
  if (x->expand_count < 0 || p->hist_len > PLAYOUT_HIST_MAX) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  const bool wide = (setup & 1) != 0;
  dsp_rx_init(&rx.hdr);
  rx.codec_id = wide ? DSP_CODEC_L16_32K : DSP_CODEC_L16_16K;
  rx.payload_type = 108;
  rx.min_delay_ms = 20;
  rx.max_delay_ms = 120;
  rx.start_delay_ms = 60;
  rx.loss_mode = (setup & 2) != 0 ? 3 : 0;
  rx.options = DSP_RX_OPT_PLAY_MASK & 0;
  if ((setup & 4) != 0) rx.options |= DSP_RX_OPT_DTMF | DSP_RX_OPT_DTMF_VOLUME;
  if ((setup & 8) != 0) rx.options |= DSP_RX_OPT_CN_BGN;
  rx.bgn_mode = (setup >> 5) & 3;
  rx.changes = DSP_CHANGE_START;
  out.rate_code = wide ? 320 : 160;
  rx.hdr.output = &out;
  if (rx.hdr.open(&rx.hdr) != DSP_OK) return 0;

  static trace_state t;
  t = trace_state{};
  t.noise = (setup & 16) != 0;
  t.n = wide ? 320 : 160;

  for (size_t at = 1; at < size; ++at) {
    const uint8_t ev = data[at];
    const uint32_t arg = ev >> 3;
    switch (ev & 7) {
      case 0:  // on time, then a block
        t.last = build(&t, t.n);
        write(t.last);
        step();
        break;
      case 1:  // lost
        build(&t, t.n);
        step();
        break;
      case 2:  // held back
        if (t.held_count < kHeld) {
          t.held[t.held_count++] = build(&t, t.n);
        }
        break;
      case 3:  // a held packet arrives, newest or oldest first
        if (t.held_count > 0) {
          const int i = (arg & 1) != 0 ? 0 : t.held_count - 1;
          write(t.held[i]);
          std::memmove(&t.held[i], &t.held[i + 1], static_cast<size_t>(t.held_count - 1 - i) * sizeof(packet));
          --t.held_count;
        }
        break;
      case 4:  // a duplicate of the last one sent
        if (t.last.len != 0) write(t.last);
        break;
      case 5:  // a new source, or a telephone event
        if ((arg & 1) != 0) {
          t.ssrc += 1;
        } else {
          packet p{};
          p.bytes[0] = 0x80;
          p.bytes[1] = 101;
          put_be16(p.bytes + 2, t.seq++);
          put_be32(p.bytes + 4, t.ts);
          put_be32(p.bytes + 8, t.ssrc);
          p.bytes[12] = static_cast<uint8_t>(arg >> 1);
          p.bytes[13] = static_cast<uint8_t>((arg & 2) != 0 ? 0x8a : 0x0a);
          put_be16(p.bytes + 14, (arg & 7) * 160);
          p.len = 16;
          write(p);
        }
        break;
      case 6:  // the timestamps jump forwards or back, across the wrap too
        t.ts += (arg & 1) != 0 ? 0u - (arg << 20) : arg << 25;
        break;
      default:  // a tiny packet, then blocks
        t.last = build(&t, static_cast<int>(arg % 4) + 1);
        write(t.last);
        for (uint32_t k = 0; k < (arg >> 2) + 1; ++k) step();
        break;
    }
  }
  for (int i = 0; i < 20; ++i) step();
  // Whatever came before, 5 s of regular packets bring the buffer below
  // the maximum delay: nothing may keep the delay up for good.
  for (int i = 0; i < 500; ++i) {
    write(build(&t, t.n));
    step();
  }
  const rx_playout* p = &rx.playout;
  const int held = jitter_buffered_samples(&rx.jitter.store, rx.accept_sync) + p->hist_len - p->cur_pos;
  const int per_ms = static_cast<int>(rx.jitter.dec_rate / 1000);
  if (per_ms > 0 && held >= static_cast<int>(rx.max_delay_ms) * per_ms) std::abort();
  return 0;
}
