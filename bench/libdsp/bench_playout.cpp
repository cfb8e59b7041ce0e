// Cost of each playout operation per 10 ms block at 16, 32 and 48 kHz, with
// spandsp's packet-loss concealment per block beside them; and one received
// packet played per 10 ms, ours against speexdsp's jitter buffer with
// spandsp's concealment doing the same work (see BM_RxPacket_Ours). The
// benchmarks run interleaved at random and repeated (bench_main.h): read the
// medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libdsp/dtmf_tone.h"
#include "libdsp/expand.h"
#include "libdsp/merge.h"
#include "libdsp/codecs/g711.h"
#include "libdsp/codecs/g722.h"
#include "libdsp/codecs/registry.h"
#include "libdsp/rtp.h"
#include "libdsp/rx_channel.h"
#include "bench/bench_main.h"
#include "bench/libdsp/speech_like.h"
#include "channel_fixture.h"

// spandsp's headers come after the standard ones, telephony.h first.
// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/plc.h>
// clang-format on
#include <speex/speex_jitter.h>

namespace {

// A voiced, speech-like signal: a 125 Hz pulse train through a resonance.
std::vector<int16_t> Voiced(int rate, int n) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  double y1 = 0, y2 = 0;
  const double w = 2 * M_PI * 700.0 / rate;
  const double r = std::exp(-2 * M_PI * 120.0 / rate);
  uint32_t seed = 1;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double x = (i % (rate / 125) == 0 ? 4000.0 : 0.0) + static_cast<double>(seed >> 25) - 64;
    const double y = x + 2 * r * std::cos(w) * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    s[static_cast<size_t>(i)] = static_cast<int16_t>(std::max(-32000.0, std::min(32000.0, y)));
  }
  return s;
}

// A playout set up at the rate with a voiced history.
std::unique_ptr<dsp_rx> Playout(int rate) {
  auto rx = std::make_unique<dsp_rx>();
  dsp_rx_init(&rx->hdr);
  rx->out_rate = static_cast<uint32_t>(rate);
  playout_init(rate, rx.get(), 0);
  const std::vector<int16_t> h = Voiced(rate, rx->playout.hist_len);
  std::memcpy(rx->playout.hist, h.data(), h.size() * sizeof h[0]);
  return rx;
}

int Rate(const benchmark::State& s) { return static_cast<int>(s.range(0)); }

// Expand until a block is made, as PLAYOUT_EXPAND does; `first` starts a
// new run (with its analysis) each block.
void BM_ExpandBlock(benchmark::State& state, bool first) {
  auto rx = Playout(Rate(state));
  const int block = rx->playout.block_len;
  std::vector<int16_t> out(PLAYOUT_OP_SAMPLES);
  for (auto _ : state) {
    if (first) rx->playout.expand.expand_count = 0;
    int made = 0;
    while (made < block) {
      int n = 0;
      playout_expand(&n, rx.get(), out.data(), 0);
      made += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_ExpandFirstBlock(benchmark::State& s) { BM_ExpandBlock(s, true); }
void BM_ExpandLaterBlock(benchmark::State& s) { BM_ExpandBlock(s, false); }

void BM_Merge(benchmark::State& state) {
  auto rx = Playout(Rate(state));
  rx_playout* p = &rx->playout;
  const int block = p->block_len;
  const std::vector<int16_t> dec = Voiced(Rate(state), block);
  std::vector<int16_t> in(dec);
  std::vector<int16_t> out(PLAYOUT_OP_SAMPLES);
  int n = 0;
  playout_expand(&n, rx.get(), out.data(), 0);
  const int cur = p->hist_len - p->expand.overlap_len - block;
  for (auto _ : state) {
    p->cur_pos = cur;
    p->expand.expand_count = 1;
    std::memcpy(in.data(), dec.data(), dec.size() * sizeof dec[0]);
    int len = 0;
    playout_merge(out.data(), &len, rx.get(), in.data(), block);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Accelerate(benchmark::State& state) {
  auto rx = Playout(Rate(state));
  const std::vector<int16_t> in = Voiced(Rate(state), 3 * rx->playout.block_len);
  std::vector<int16_t> out(PLAYOUT_OP_SAMPLES);
  for (auto _ : state) {
    int len = 0;
    playout_compress(&len, static_cast<int>(in.size()), rx.get(), in.data(), out.data(), 0);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_PreemptiveExpand(benchmark::State& state) {
  auto rx = Playout(Rate(state));
  const std::vector<int16_t> in = Voiced(Rate(state), 3 * rx->playout.block_len);
  std::vector<int16_t> out(PLAYOUT_OP_SAMPLES);
  for (auto _ : state) {
    int len = 0;
    playout_stretch(&len, rx.get(), in.data(), static_cast<int>(in.size()), 0, out.data(), 0);
    benchmark::DoNotOptimize(out.data());
  }
}

// Normal play just after concealment: the continuation, gain and fade.
void BM_NormalAfterExpand(benchmark::State& state) {
  auto rx = Playout(Rate(state));
  rx_playout* p = &rx->playout;
  std::vector<int16_t> in = Voiced(Rate(state), p->block_len);
  std::vector<int16_t> out(PLAYOUT_OP_SAMPLES);
  int n = 0;
  playout_expand(&n, rx.get(), out.data(), 0);
  for (auto _ : state) {
    p->last_op = LAST_OP_EXPAND;
    p->expand.expand_count = 1;
    int len = 0;
    playout_normal(in.data(), rx.get(), p->block_len, out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_BackgroundNoiseUpdate(benchmark::State& state) {
  auto rx = Playout(Rate(state));
  for (auto _ : state) {
    rx->playout.bgn.bgn_threshold = 1 << 30;  // every segment measured as noise
    background_noise_update(rx.get());
    benchmark::DoNotOptimize(rx->playout.bgn.bgn_energy);
  }
}

void BM_DtmfToneBlock(benchmark::State& state) {
  dtmf_tone_gen g;
  dtmf_tone_init(Rate(state), &g);
  dtmf_tone_set(&g, 5, 6);
  std::vector<int16_t> out(static_cast<size_t>(Rate(state) / 100));
  for (auto _ : state) {
    dtmf_tone_generate(&g, out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
}

// spandsp's concealment of one lost block of the same length, after a
// received one (it is built for 8 kHz; the block length is what it costs).
void BM_SpandspPlcBlock(benchmark::State& state) {
  const int n = Rate(state) / 100;
  plc_state_t* plc = plc_init(nullptr);
  std::vector<int16_t> rxd = Voiced(Rate(state), n);
  std::vector<int16_t> fill(static_cast<size_t>(n));
  for (auto _ : state) {
    plc_rx(plc, rxd.data(), n);
    plc_fillin(plc, fill.data(), n);
    benchmark::DoNotOptimize(fill.data());
  }
  plc_free(plc);
}

// ---- One packet in, one block out: ours and a peer doing the same work ----
//
// Both sides get the same stream: speech-like audio (speech_like.h) coded
// with G.711 mu-law at 8 kHz or G.722 at 64 kbit/s and 16 kHz, one packet
// per 10 ms, in order, 3 % of them lost (a third of those in bursts of
// three). Per tick each side takes the packet that arrived (if any) and
// plays one block: ours through the RX channel (write, then process: store,
// decision, decode, normal play or concealment); the peer through
// speexdsp's jitter buffer (put, get, tick), then the same decoder as ours
// called directly for a packet it gives, or spandsp's concealment for one it
// reports missing. Each side checks afterwards that what it played carries
// the stream's level and that it concealed the losses.

struct Coding {
  uint32_t codec_id;
  uint8_t pt;
  int rate;
  int ts_per_block;  // RTP clock: 8000 Hz for both
};

Coding CodingOf(const benchmark::State& state) {
  return state.range(0) == 0 ? Coding{DSP_CODEC_PCMU, 0, 8000, 80} : Coding{DSP_CODEC_G722_64K, 9, 16000, 80};
}

constexpr int kStreamBlocks = 300;  // 3 s of speech-like audio, cycled through

struct CodedStream {
  explicit CodedStream(const Coding& c) : n(c.rate / 100) {
    const std::vector<int16_t> audio = speech_like::Audio(c.rate, n * kStreamBlocks);
    double e = 0;
    for (int16_t x : audio) e += static_cast<double>(x) * x;
    rms = std::sqrt(e / static_cast<double>(audio.size()));
    encoder_instance enc{};
    enc.codec_id = c.codec_id;  // the open hook resets the state for this
    if (c.codec_id == DSP_CODEC_G722_64K) g722_encoder_open(&enc, c.codec_id, 0, 0, 0);
    for (int k = 0; k < kStreamBlocks; ++k) {
      std::vector<uint8_t> payload(static_cast<size_t>(n));
      const int16_t* block = audio.data() + k * n;
      const int bytes = c.codec_id == DSP_CODEC_PCMU ? g711u_encode(&enc, block, n, payload.data())
                                                     : g722_encode(&enc, block, n, payload.data());
      payload.resize(static_cast<size_t>(bytes));
      payloads.push_back(payload);
      packets.push_back(channel_fixture::RtpPacket(c.pt, 0, 0, 0x5eed, payload));
    }
    speech_like::Rng rng(7);
    lost.assign(kLossSchedule, false);
    for (size_t k = 0; k < lost.size(); ++k) {
      if (rng.Next() >= 0.03) continue;
      const size_t burst = rng.Next() < 0.33 ? 3 : 1;
      for (size_t j = k; j < k + burst && j < lost.size(); ++j) lost[j] = true;
      k += burst;
    }
  }
  bool Lost(uint32_t k) const { return lost[k % kLossSchedule]; }
  const std::vector<uint8_t>& Payload(uint32_t k) const { return payloads[k % kStreamBlocks]; }
  const std::vector<uint8_t>& Packet(uint32_t k, int ts_per_block) {
    std::vector<uint8_t>& packet = packets[k % kStreamBlocks];
    put_be16(&packet[2], static_cast<uint16_t>(k));
    put_be32(&packet[4], k * static_cast<uint32_t>(ts_per_block));
    return packet;
  }

  static constexpr size_t kLossSchedule = 1000;
  int n;
  double rms = 0;
  std::vector<std::vector<uint8_t>> payloads, packets;
  std::vector<bool> lost;
};

// What a side played: its level against the stream's, and the blocks it
// concealed; an error when it did not do the work.
void CheckPlayed(benchmark::State& state, const CodedStream& s, double energy, uint64_t samples, double concealed,
                 uint64_t lost) {
  const double ratio = std::sqrt(energy / static_cast<double>(std::max<uint64_t>(samples, 1))) / s.rms;
  state.counters["level"] = ratio;
  state.counters["concealed"] = concealed;
  state.counters["lost"] = static_cast<double>(lost);
  if (samples > static_cast<uint64_t>(50 * s.n) && (ratio < 0.5 || ratio > 1.5)) {
    state.SkipWithError("what was played does not carry the stream's level");
  } else if (lost > 0 && concealed == 0) {
    state.SkipWithError("nothing was concealed");
  }
}

double Energy(const int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

void BM_RxPacket_Ours(benchmark::State& state) {
  const Coding c = CodingOf(state);
  CodedStream s(c);
  channel_fixture::ProgramRx r(c.rate);
  r.rx->codec_id = c.codec_id;
  r.rx->payload_type = c.pt;
  if (r.Open() != DSP_OK) {
    state.SkipWithError("the RX channel did not open");
    return;
  }
  uint32_t k = 0;
  uint64_t lost = 0;
  double energy = 0;
  for (auto _ : state) {
    if (!s.Lost(k)) {
      const std::vector<uint8_t>& packet = s.Packet(k, c.ts_per_block);
      r.rx->hdr.write(&r.rx->hdr, packet.data(), DSP_PACKET_RTP, static_cast<int>(packet.size()));
    } else {
      ++lost;
    }
    r.rx->hdr.process(&r.rx->hdr);
    energy += Energy(r.out.samples, s.n);
    ++k;
  }
  CheckPlayed(state, s, energy, static_cast<uint64_t>(k) * static_cast<uint64_t>(s.n),
              static_cast<double>(r.rx->playout_counters.op_samples[0]) / s.n, lost);
}

void BM_RxPacket_SpeexdspSpandsp(benchmark::State& state) {
  const Coding c = CodingOf(state);
  CodedStream s(c);
  const int n = s.n;
  JitterBuffer* jb = jitter_buffer_init(n);
  plc_state_t* plc = plc_init(nullptr);
  decoder_instance dec{};
  dec.codec_id = c.codec_id;
  if (c.codec_id == DSP_CODEC_G722_64K) g722_decoder_open(&dec, c.codec_id, 0, 0, 0);
  std::vector<char> got(1600);
  std::vector<int16_t> pcm(static_cast<size_t>(n));
  uint32_t k = 0;
  uint64_t lost = 0, concealed = 0;
  double energy = 0;
  for (auto _ : state) {
    if (!s.Lost(k)) {
      const std::vector<uint8_t>& payload = s.Payload(k);
      JitterBufferPacket in{reinterpret_cast<char*>(const_cast<uint8_t*>(payload.data())),
                            static_cast<spx_uint32_t>(payload.size()), k * static_cast<spx_uint32_t>(n),
                            static_cast<spx_uint32_t>(n), static_cast<spx_uint16_t>(k), 0};
      jitter_buffer_put(jb, &in);
    } else {
      ++lost;
    }
    JitterBufferPacket out{got.data(), static_cast<spx_uint32_t>(got.size()), 0, 0, 0, 0};
    spx_int32_t offset = 0;
    if (jitter_buffer_get(jb, &out, n, &offset) == JITTER_BUFFER_OK) {
      int speech = 0;
      const auto* bytes = reinterpret_cast<const uint8_t*>(out.data);
      const int len = static_cast<int>(out.len);
      if (c.codec_id == DSP_CODEC_PCMU) {
        g711u_decode(&dec, bytes, len, pcm.data(), &speech);
      } else {
        g722_decode(&dec, bytes, len, pcm.data(), &speech);
      }
      plc_rx(plc, pcm.data(), n);
    } else {
      plc_fillin(plc, pcm.data(), n);
      ++concealed;
    }
    jitter_buffer_tick(jb);
    energy += Energy(pcm.data(), n);
    ++k;
  }
  plc_free(plc);
  jitter_buffer_destroy(jb);
  CheckPlayed(state, s, energy, static_cast<uint64_t>(k) * static_cast<uint64_t>(n), static_cast<double>(concealed),
              lost);
}

#define RATES ->Arg(16000)->Arg(32000)->Arg(48000)
BENCHMARK(BM_ExpandFirstBlock) RATES;
BENCHMARK(BM_ExpandLaterBlock) RATES;
BENCHMARK(BM_Merge) RATES;
BENCHMARK(BM_Accelerate) RATES;
BENCHMARK(BM_PreemptiveExpand) RATES;
BENCHMARK(BM_NormalAfterExpand) RATES;
BENCHMARK(BM_BackgroundNoiseUpdate) RATES;
BENCHMARK(BM_DtmfToneBlock) RATES;
BENCHMARK(BM_SpandspPlcBlock) RATES;
// 0: G.711 mu-law at 8 kHz, 1: G.722 64 kbit/s at 16 kHz.
BENCHMARK(BM_RxPacket_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_RxPacket_SpeexdspSpandsp)->Arg(0)->Arg(1);

}  // namespace

PLEQ_BENCH_MAIN()
