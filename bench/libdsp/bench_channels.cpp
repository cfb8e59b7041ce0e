// One 10 ms step of each channel as the program runs them (L16, payload
// type 108, 10 ms packets, the same rate on both sides): the TX step puts a
// block in and reads its packet, the RX step writes the packets that arrived
// and takes one block out; and both together. At 16000 and 32000 Hz, on
// speech-like audio (speech_like.h). The RX step is timed on an undisturbed
// stream and on one with network jitter (0 to 60 ms) and loss (3 %, some in
// bursts), where the playout waits, stretches, expands and merges.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/libdsp/speech_like.h"
#include "channel_fixture.h"
#include "libdsp/rtp.h"
#include "bench/bench_main.h"

namespace {

using channel_fixture::BlockSamples;
using channel_fixture::ProgramRx;
using channel_fixture::ProgramTx;

constexpr int kBlocks = 300;  // 3 s of speech-like audio cycled through

std::vector<std::vector<int16_t>> Blocks(int n) {
  const std::vector<int16_t> audio = speech_like::Audio(n * 100, n * kBlocks);
  std::vector<std::vector<int16_t>> out;
  for (int k = 0; k < kBlocks; ++k) out.emplace_back(audio.begin() + k * n, audio.begin() + (k + 1) * n);
  return out;
}

// One TX step: process a block, read until nothing is due.
int TxStep(ProgramTx& t, const int16_t* block, uint8_t* buf) {
  std::memcpy(t.in.samples, block, static_cast<size_t>(BlockSamples(t.rate)) * sizeof *block);
  t.tx->hdr.process(&t.tx->hdr);
  int total = 0;
  for (;;) {
    int type = 0;
    int length = 1600;
    const int r = t.tx->hdr.read(&t.tx->hdr, buf, &type, &length);
    if (r <= 0) break;
    total += r;
  }
  return total;
}

// The phone's stream: packet k carries sequence number k, timestamp k
// blocks on, and block k of the audio as L16.
struct Stream {
  explicit Stream(int rate) : n(BlockSamples(rate)) {
    for (const std::vector<int16_t>& block : Blocks(n)) {
      std::vector<uint8_t> payload(static_cast<size_t>(2 * n));
      for (int i = 0; i < n; ++i) put_be16(&payload[static_cast<size_t>(2 * i)], static_cast<uint16_t>(block[i]));
      packets.push_back(channel_fixture::RtpPacket(108, 0, 0, 0x5eed, payload));
    }
  }
  const std::vector<uint8_t>& Packet(uint32_t k) {
    std::vector<uint8_t>& packet = packets[k % kBlocks];
    put_be16(&packet[2], static_cast<uint16_t>(k));
    put_be32(&packet[4], k * static_cast<uint32_t>(n));
    return packet;
  }
  const std::vector<uint8_t>& Next() { return Packet(k++); }
  int n;
  uint32_t k = 0;
  std::vector<std::vector<uint8_t>> packets;
};

// When each packet of a disturbed stream arrives: packet k is sent at tick k
// and arrives 0 to 6 ticks later (mostly soon, now and then late, so packets
// also overtake each other), or never: 3 % are lost, a third of those with
// the next two. The schedule repeats after kSchedule ticks; the stream's
// numbers go on.
constexpr int kSchedule = 3000;
constexpr int kMaxDelay = 6;

std::vector<std::vector<uint32_t>> ArrivalSchedule() {
  std::vector<std::vector<uint32_t>> at(kSchedule);
  speech_like::Rng rng(42);
  for (uint32_t k = 0; k < kSchedule; ++k) {
    if (rng.Next() < 0.03) {
      if (rng.Next() < 0.33) k += 2;  // a burst of three
      continue;
    }
    const double u = rng.Next();
    const int delay = u < 0.6 ? 0 : (u < 0.85 ? 1 : (u < 0.95 ? 2 + static_cast<int>(rng.Next() * 2) : 4 + static_cast<int>(rng.Next() * (kMaxDelay - 3))));
    at[(k + static_cast<uint32_t>(delay)) % kSchedule].push_back(k);
  }
  return at;
}

void RxStep(ProgramRx& r, const std::vector<uint8_t>& packet) {
  r.rx->hdr.write(&r.rx->hdr, packet.data(), DSP_PACKET_RTP, static_cast<int>(packet.size()));
  r.rx->hdr.process(&r.rx->hdr);
}

void BM_TxStep(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  ProgramTx t(rate);
  t.Open();
  const auto blocks = Blocks(BlockSamples(rate));
  uint8_t buf[1600];
  int b = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TxStep(t, blocks[static_cast<size_t>(b)].data(), buf));
    b = (b + 1) % kBlocks;
  }
  state.counters["packets"] = static_cast<double>(t.tx->counters.packets_sent);
}

void BM_RxStep(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  ProgramRx r(rate);
  r.Open();
  Stream s(rate);
  for (auto _ : state) {
    RxStep(r, s.Next());
    benchmark::DoNotOptimize(r.out.samples);
  }
  if (r.rx->counters.late + r.rx->counters.duplicates + r.rx->counters.store_full != 0) {
    state.SkipWithError("the stream was disturbed");
  }
}

// The RX step on a stream with jitter and loss: each tick writes the packets
// that arrive then, in their order of arrival, and takes one block out.
void BM_RxStepJitterLoss(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  ProgramRx r(rate);
  r.Open();
  Stream s(rate);
  const std::vector<std::vector<uint32_t>> schedule = ArrivalSchedule();
  uint32_t tick = 0;
  for (auto _ : state) {
    const uint32_t round = tick / kSchedule * kSchedule;
    for (uint32_t k : schedule[tick % kSchedule]) {
      const std::vector<uint8_t>& packet = s.Packet(round + k);
      r.rx->hdr.write(&r.rx->hdr, packet.data(), DSP_PACKET_RTP, static_cast<int>(packet.size()));
    }
    r.rx->hdr.process(&r.rx->hdr);
    benchmark::DoNotOptimize(r.out.samples);
    ++tick;
  }
  // The disturbance reached the playout: it expanded over what was missing.
  const uint32_t expanded = r.rx->playout_counters.op_samples[0];
  state.counters["expanded"] = static_cast<double>(expanded);
  state.counters["late"] = static_cast<double>(r.rx->counters.late);
  if (tick > 1000 && expanded == 0) state.SkipWithError("nothing was expanded");
}

// The program's whole 10 ms: the TX step, its packet into the RX step.
void BM_TxRxStep(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  ProgramTx t(rate);
  ProgramRx r(rate);
  t.Open();
  r.Open();
  const auto blocks = Blocks(BlockSamples(rate));
  std::vector<uint8_t> buf(1600);
  int b = 0;
  for (auto _ : state) {
    const int len = TxStep(t, blocks[static_cast<size_t>(b)].data(), buf.data());
    r.rx->hdr.write(&r.rx->hdr, buf.data(), DSP_PACKET_RTP, len);
    r.rx->hdr.process(&r.rx->hdr);
    benchmark::DoNotOptimize(r.out.samples);
    b = (b + 1) % kBlocks;
  }
}

BENCHMARK(BM_TxStep)->Arg(16000)->Arg(32000);
BENCHMARK(BM_RxStep)->Arg(16000)->Arg(32000);
BENCHMARK(BM_RxStepJitterLoss)->Arg(16000)->Arg(32000);
BENCHMARK(BM_TxRxStep)->Arg(16000)->Arg(32000);

}  // namespace

PLEQ_BENCH_MAIN()
