// One 10 ms step of each channel as the program runs them (L16, payload
// type 108, 10 ms packets, the same rate on both sides): the TX step puts a
// block in and reads its packet, the RX step writes one packet and takes
// one block out; and both together. At 16000 and 32000 Hz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/rtp.h"

namespace {

using channel_fixture::BlockSamples;
using channel_fixture::ProgramRx;
using channel_fixture::ProgramTx;

constexpr int kBlocks = 64;  // blocks of the test signal cycled through

std::vector<std::vector<int16_t>> Blocks(int n) {
  std::vector<std::vector<int16_t>> out;
  for (uint32_t k = 0; k < kBlocks; ++k) out.push_back(channel_fixture::SignalBlock(k, n));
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

// An undisturbed stream: packet k carries sequence number k and timestamp
// k blocks on.
struct Stream {
  explicit Stream(int rate) : n(BlockSamples(rate)) {
    const std::vector<int16_t> block = channel_fixture::SignalBlock(0, n);
    std::vector<uint8_t> payload(static_cast<size_t>(2 * n));
    for (int i = 0; i < n; ++i) put_be16(&payload[static_cast<size_t>(2 * i)], static_cast<uint16_t>(block[i]));
    packet = channel_fixture::RtpPacket(108, 0, 0, 0x5eed, payload);
  }
  const std::vector<uint8_t>& Next() {
    put_be16(&packet[2], static_cast<uint16_t>(k));
    put_be32(&packet[4], k * static_cast<uint32_t>(n));
    ++k;
    return packet;
  }
  int n;
  uint32_t k = 0;
  std::vector<uint8_t> packet;
};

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
BENCHMARK(BM_TxRxStep)->Arg(16000)->Arg(32000);

}  // namespace

BENCHMARK_MAIN();
