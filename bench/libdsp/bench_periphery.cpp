// The sample-rate converter per 10 ms block, ours and speexdsp's (quality
// 3) side by side for 16 -> 48, 48 -> 16 and 32 -> 16 kHz; the voice
// activity detector and the comfort-noise codec per block. The benchmarks
// run interleaved at random and repeated (bench_main.h): compare the
// medians. Both converters check afterwards that they converted whole blocks
// at the input's level.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libdsp/cng.h"
#include "libdsp/resampler.h"
#include "libdsp/vad.h"
#include "bench/bench_main.h"

namespace {

constexpr int kBlocks = 64;  // the blocks cycled through, so the input is not one block

// Speech-like test audio: two tones with noise.
std::vector<int16_t> Audio(int rate, int samples, double noise = 1000) {
  std::vector<int16_t> x(static_cast<size_t>(samples));
  uint32_t seed = 7;
  for (int i = 0; i < samples; ++i) {
    seed = seed * 1103515245u + 12345u;
    const double t = static_cast<double>(i) / rate;
    x[static_cast<size_t>(i)] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330 * t) +
                                                     3000 * std::sin(2 * M_PI * 2100 * t) +
                                                     std::fmod(static_cast<double>(seed >> 16), noise));
  }
  return x;
}

template <typename Step>
void CycleBlocks(benchmark::State& state, Step step) {
  int b = 0;
  for (auto _ : state) {
    step(b);
    b = (b + 1) % kBlocks;
  }
}

double Energy(const int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// The converted level against the input's (the test audio lies well inside
// every pass band): a converter that dropped or scaled its output would
// not be doing the peer's work.
void CheckLevel(benchmark::State& state, const std::vector<int16_t>& in, double out_energy, uint64_t out_samples) {
  const double in_rms = std::sqrt(Energy(in.data(), static_cast<int>(in.size())) / static_cast<double>(in.size()));
  const double ratio = std::sqrt(out_energy / static_cast<double>(std::max<uint64_t>(out_samples, 1))) / in_rms;
  state.counters["level"] = ratio;
  if (ratio < 0.8 || ratio > 1.25) state.SkipWithError("the converted level is not the input's");
}

int InRate(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
int OutRate(const benchmark::State& state) { return static_cast<int>(state.range(1)); }

void BM_Resample_Ours(benchmark::State& state) {
  const int in_len = InRate(state) / 100;
  const int out_len = OutRate(state) / 100;
  const std::vector<int16_t> x = Audio(InRate(state), in_len * kBlocks);
  resampler conv{};
  if (resampler_lookup(InRate(state), &conv, OutRate(state)) != 0) std::abort();
  int32_t scratch[RESAMPLER_SCRATCH_WORDS];
  std::vector<int16_t> out(static_cast<size_t>(out_len) + 1, 0x5a5a);
  double energy = 0;
  uint64_t samples = 0;
  CycleBlocks(state, [&](int b) {
    conv.process(x.data() + in_len * b, conv.in_code, out.data(), conv.state, scratch);
    energy += Energy(out.data(), out_len);
    samples += static_cast<uint64_t>(out_len);
  });
  // The checked work: a whole block written and nothing beyond.
  if (out[static_cast<size_t>(out_len)] != 0x5a5a) std::abort();
  CheckLevel(state, x, energy, samples);
}

void BM_Resample_Speexdsp(benchmark::State& state) {
  const int in_len = InRate(state) / 100;
  const int out_len = OutRate(state) / 100;
  const std::vector<int16_t> x = Audio(InRate(state), in_len * kBlocks);
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, static_cast<spx_uint32_t>(InRate(state)),
                                                 static_cast<spx_uint32_t>(OutRate(state)), 3, &err);
  if (st == nullptr || err != RESAMPLER_ERR_SUCCESS) std::abort();
  std::vector<int16_t> out(static_cast<size_t>(out_len));
  bool whole = true;
  double energy = 0;
  uint64_t samples = 0;
  CycleBlocks(state, [&](int b) {
    spx_uint32_t in_n = static_cast<spx_uint32_t>(in_len);
    spx_uint32_t out_n = static_cast<spx_uint32_t>(out_len);
    speex_resampler_process_int(st, 0, x.data() + in_len * b, &in_n, out.data(), &out_n);
    whole = whole && in_n == static_cast<spx_uint32_t>(in_len);
    energy += Energy(out.data(), static_cast<int>(out_n));
    samples += out_n;
  });
  speex_resampler_destroy(st);
  if (!whole) std::abort();
  CheckLevel(state, x, energy, samples);
}

void BM_Vad(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = rate / 100;
  const std::vector<int16_t> x = Audio(rate, n * kBlocks);
  dsp_vad vad{};
  dsp_vad_init(&vad.hdr);
  vad.rate_code = static_cast<uint32_t>(n);
  vad.mode = 3;
  if (vad.hdr.open(&vad.hdr) != DSP_OK) std::abort();
  CycleBlocks(state, [&](int b) { benchmark::DoNotOptimize(vad.hdr.write(&vad.hdr, x.data() + n * b, 1, n)); });
}

void BM_CngEncode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)) / 100;
  const std::vector<int16_t> x = Audio(static_cast<int>(state.range(0)), n * kBlocks, 3000);
  cng_encoder enc;
  cng_encoder_init(&enc, static_cast<int16_t>(state.range(0) / 2));
  uint8_t sid[CNG_MAX_SID_BYTES];
  CycleBlocks(state, [&](int b) { benchmark::DoNotOptimize(cng_encode_sid(&enc, x.data() + n * b, n, sid)); });
}

void BM_CngGenerate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)) / 100;
  cng_decoder dec;
  cng_decoder_init(&dec);
  uint8_t sid[6] = {40, 140, 120, 130, 125, 127};
  cng_read_sid(&dec, sid, 6);
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (auto _ : state) {
    cng_generate(&dec, out.data(), n, 0);
    benchmark::DoNotOptimize(out.data());
  }
}

void Pairs(benchmark::internal::Benchmark* b) {
  b->Args({16000, 48000})->Args({48000, 16000})->Args({32000, 16000});
}

BENCHMARK(BM_Resample_Ours)->Apply(Pairs);
BENCHMARK(BM_Resample_Speexdsp)->Apply(Pairs);
BENCHMARK(BM_Vad)->Arg(8000)->Arg(16000)->Arg(32000)->Arg(48000);
BENCHMARK(BM_CngEncode)->Arg(8000)->Arg(16000)->Arg(32000);
BENCHMARK(BM_CngGenerate)->Arg(8000)->Arg(16000)->Arg(32000);

}  // namespace

PLEQ_BENCH_MAIN()
