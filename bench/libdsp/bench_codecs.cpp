// G.711 and G.722 encode and decode of one 10 ms block, ours and spandsp's
// side by side: 80 samples at 8000 Hz for G.711, 160 samples at 16000 Hz for
// G.722 (80, 70 or 60 bytes at 64, 56 and 48 kbit/s). The input is 3 s of
// speech-like audio, block after block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libdsp/codecs/g711.h"
#include "libdsp/codecs/registry.h"
#include "spandsp_peer.h"
#include "bench/libdsp/speech_like.h"
#include "bench/bench_main.h"

namespace {

// The codecs see speech-like audio (speech_like.h): talk spurts and pauses,
// moving pitch and formants; an adaptive coder's cost depends on them.
std::vector<int16_t> Audio(int rate, int samples) { return speech_like::Audio(rate, samples); }

constexpr int kBlocks = 300;  // 3 s cycled through: syllables, pauses and onsets

// Runs `step` on block 0, 1, ... kBlocks - 1, 0, ... once per iteration.
template <typename Step>
void CycleBlocks(benchmark::State& state, Step step) {
  int b = 0;
  for (auto _ : state) {
    step(b);
    b = (b + 1) % kBlocks;
  }
}

// Argument of the G.711 benchmarks: 1 A-law, 0 mu-law.
bool Alaw(const benchmark::State& state) { return state.range(0) != 0; }

std::vector<uint8_t> G711Codes(bool alaw, const std::vector<int16_t>& x) {
  std::vector<uint8_t> codes(x.size());
  (alaw ? g711a_encode : g711u_encode)(nullptr, x.data(), static_cast<int>(x.size()), codes.data());
  return codes;
}

void BM_G711Encode_Ours(benchmark::State& state) {
  const auto encode = Alaw(state) ? g711a_encode : g711u_encode;
  const std::vector<int16_t> x = Audio(8000, 80 * kBlocks);
  uint8_t out[80];
  CycleBlocks(state, [&](int b) {
    encode(nullptr, x.data() + 80 * b, 80, out);
    benchmark::DoNotOptimize(out);
  });
}

void BM_G711Encode_Spandsp(benchmark::State& state) {
  const std::vector<int16_t> x = Audio(8000, 80 * kBlocks);
  spandsp_peer::G711 peer(Alaw(state));
  uint8_t out[80];
  CycleBlocks(state, [&](int b) {
    peer.Encode(out, x.data() + 80 * b, 80);
    benchmark::DoNotOptimize(out);
  });
}

void BM_G711Decode_Ours(benchmark::State& state) {
  const auto decode = Alaw(state) ? g711a_decode : g711u_decode;
  const std::vector<uint8_t> codes = G711Codes(Alaw(state), Audio(8000, 80 * kBlocks));
  int16_t out[80];
  int speech;
  CycleBlocks(state, [&](int b) {
    decode(nullptr, codes.data() + 80 * b, 80, out, &speech);
    benchmark::DoNotOptimize(out);
  });
}

void BM_G711Decode_Spandsp(benchmark::State& state) {
  const std::vector<uint8_t> codes = G711Codes(Alaw(state), Audio(8000, 80 * kBlocks));
  spandsp_peer::G711 peer(Alaw(state));
  int16_t out[80];
  CycleBlocks(state, [&](int b) {
    peer.Decode(out, codes.data() + 80 * b, 80);
    benchmark::DoNotOptimize(out);
  });
}

// Argument of the G.722 benchmarks: the bit rate.
int BitRate(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
int Payload(const benchmark::State& state) { return BitRate(state) / 800; }

int G722Codec(const benchmark::State& state) {
  const int rate = BitRate(state);
  return static_cast<int>(rate == 64000 ? DSP_CODEC_G722_64K
                                        : (rate == 56000 ? DSP_CODEC_G722_56K : DSP_CODEC_G722_48K));
}

void BM_G722Encode_Ours(benchmark::State& state) {
  const std::vector<int16_t> x = Audio(16000, 160 * kBlocks);
  encoder_instance enc{};
  if (encoder_lookup(G722Codec(state), &enc) != 0) std::abort();
  enc.desc->open(&enc, enc.codec_id, 0, 0, -1);
  uint8_t out[80];
  CycleBlocks(state, [&](int b) {
    enc.desc->encode(&enc, x.data() + 160 * b, 160, out);
    benchmark::DoNotOptimize(out);
  });
}

void BM_G722Encode_Spandsp(benchmark::State& state) {
  const std::vector<int16_t> x = Audio(16000, 160 * kBlocks);
  spandsp_peer::G722Encoder peer(BitRate(state));
  uint8_t out[80];
  CycleBlocks(state, [&](int b) {
    peer.Encode(out, x.data() + 160 * b, 160);
    benchmark::DoNotOptimize(out);
  });
}

// The payloads both decoders read: spandsp's encoding of the test audio.
std::vector<uint8_t> G722Payloads(int bit_rate) {
  const std::vector<int16_t> x = Audio(16000, 160 * kBlocks);
  spandsp_peer::G722Encoder peer(bit_rate);
  std::vector<uint8_t> bytes(80 * kBlocks);
  int n = 0;
  for (int b = 0; b < kBlocks; ++b) n += peer.Encode(bytes.data() + n, x.data() + 160 * b, 160);
  bytes.resize(n);
  return bytes;
}

void BM_G722Decode_Ours(benchmark::State& state) {
  const std::vector<uint8_t> bytes = G722Payloads(BitRate(state));
  const int payload = Payload(state);
  decoder_instance dec{};
  if (decoder_lookup(-1, &dec, G722Codec(state)) != 0) std::abort();
  dec.desc->open(&dec, dec.codec_id, 0, 0, -1);
  int16_t out[160];
  int speech;
  CycleBlocks(state, [&](int b) {
    dec.desc->decode(&dec, bytes.data() + payload * b, payload, out, &speech);
    benchmark::DoNotOptimize(out);
  });
}

void BM_G722Decode_Spandsp(benchmark::State& state) {
  const std::vector<uint8_t> bytes = G722Payloads(BitRate(state));
  const int payload = Payload(state);
  spandsp_peer::G722Decoder peer(BitRate(state));
  int16_t out[170];
  CycleBlocks(state, [&](int b) {
    peer.Decode(out, bytes.data() + payload * b, payload);
    benchmark::DoNotOptimize(out);
  });
}

// The fastest repetition beside the median: on a shared machine the minimum
// is the figure least disturbed by other work.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Argument: 1 A-law, 0 mu-law.
BENCHMARK(BM_G711Encode_Ours)->Arg(1)->Arg(0)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_G711Encode_Spandsp)->Arg(1)->Arg(0)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_G711Decode_Ours)->Arg(1)->Arg(0)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_G711Decode_Spandsp)->Arg(1)->Arg(0)->ComputeStatistics("min", Fastest);
// Argument: bit rate.
BENCHMARK(BM_G722Encode_Ours)->Arg(64000)->Arg(56000)->Arg(48000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_G722Encode_Spandsp)->Arg(64000)->Arg(56000)->Arg(48000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_G722Decode_Ours)->Arg(64000)->Arg(56000)->Arg(48000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_G722Decode_Spandsp)->Arg(64000)->Arg(56000)->Arg(48000)->ComputeStatistics("min", Fastest);

}  // namespace

PLEQ_BENCH_MAIN()
