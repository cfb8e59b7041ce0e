// Cost of each playout operation per 10 ms block at 16, 32 and 48 kHz,
// side by side with spandsp's packet-loss concealment per block and
// speexdsp's jitter buffer per packet (put, get and tick). Run with
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// and read the medians.
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libdsp/dtmf_tone.h"
#include "libdsp/expand.h"
#include "libdsp/merge.h"
#include "libdsp/rx_channel.h"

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

// speexdsp's jitter buffer: one 10 ms packet put, one got, one tick.
void BM_SpeexJitterPacket(benchmark::State& state) {
  const int n = Rate(state) / 100;
  JitterBuffer* jb = jitter_buffer_init(n);
  std::vector<char> payload(static_cast<size_t>(2 * n), 1);
  std::vector<char> got(static_cast<size_t>(2 * n));
  spx_uint32_t ts = 0;
  for (auto _ : state) {
    JitterBufferPacket in{
        payload.data(), static_cast<spx_uint32_t>(payload.size()), ts, static_cast<spx_uint32_t>(n), 0, 0};
    jitter_buffer_put(jb, &in);
    JitterBufferPacket out{got.data(), static_cast<spx_uint32_t>(got.size()), 0, 0, 0, 0};
    spx_int32_t offset = 0;
    benchmark::DoNotOptimize(jitter_buffer_get(jb, &out, n, &offset));
    jitter_buffer_tick(jb);
    ts += static_cast<spx_uint32_t>(n);
  }
  jitter_buffer_destroy(jb);
}

// Our RX channel's whole step for one packet and one block, for the same
// comparison (decision, store, decode, normal play).
void BM_RxChannelPacket(benchmark::State& state) {
  const int rate = Rate(state);
  if (rate == 48000) {
    state.SkipWithError("the channel's L16 runs at 16 and 32 kHz");
    return;
  }
  const int n = rate / 100;
  auto rx = std::make_unique<dsp_rx>();
  dsp_pcm_buffer out{};
  dsp_rx_init(&rx->hdr);
  rx->hdr.output = &out;
  out.rate_code = static_cast<uint32_t>(n);
  rx->codec_id = rate == 16000 ? DSP_CODEC_L16_16K : DSP_CODEC_L16_32K;
  rx->payload_type = 108;
  rx->changes = DSP_CHANGE_START;
  rx->hdr.open(&rx->hdr);
  std::vector<uint8_t> pkt(static_cast<size_t>(12 + 2 * n), 0);
  pkt[0] = 0x80;
  pkt[1] = 108;
  const std::vector<int16_t> sig = Voiced(rate, n);
  for (int i = 0; i < n; ++i) {
    pkt[12 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(sig[i]) >> 8);
    pkt[13 + 2 * i] = static_cast<uint8_t>(sig[i]);
  }
  uint32_t k = 0;
  for (auto _ : state) {
    pkt[2] = static_cast<uint8_t>(k >> 8);
    pkt[3] = static_cast<uint8_t>(k);
    const uint32_t ts = k * static_cast<uint32_t>(n);
    pkt[4] = static_cast<uint8_t>(ts >> 24);
    pkt[5] = static_cast<uint8_t>(ts >> 16);
    pkt[6] = static_cast<uint8_t>(ts >> 8);
    pkt[7] = static_cast<uint8_t>(ts);
    rx->hdr.write(&rx->hdr, pkt.data(), DSP_PACKET_RTP, static_cast<int>(pkt.size()));
    rx->hdr.process(&rx->hdr);
    benchmark::DoNotOptimize(out.samples);
    ++k;
  }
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
BENCHMARK(BM_SpeexJitterPacket) RATES;
BENCHMARK(BM_RxChannelPacket) RATES;

}  // namespace

BENCHMARK_MAIN();
