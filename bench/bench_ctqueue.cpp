// Cost of one frame through the device's request queue (push, then pop into
// the consumer's buffer), beside a std::deque of byte vectors under a
// std::mutex. The argument is the frame size: a 48-byte request header with
// 10 ms of 16 kHz or 32 kHz PCM, and the largest frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ticking.h"
#include "bench/bench_main.h"

namespace {

void BM_CTQueuePushPop(benchmark::State& state) {
  auto q = std::make_unique<CTQueue>();
  CTicking partner(0);
  q->Start(&partner);
  std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> out(4096);
  for (auto _ : state) {
    q->Push(static_cast<uint32_t>(frame.size()), frame.data());
    uint32_t copied = 0;
    q->Pop(out.data(), static_cast<uint32_t>(out.size()), &copied);
    benchmark::DoNotOptimize(copied);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CTQueuePushPop)->Arg(368)->Arg(688)->Arg(2048);

void BM_StdDequeFramePushPop(benchmark::State& state) {
  std::mutex lock;
  std::deque<std::vector<uint8_t>> queue;
  std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> out(4096);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(lock);
      queue.emplace_back(frame.begin(), frame.end());
    }
    size_t copied;
    {
      std::lock_guard<std::mutex> g(lock);
      const std::vector<uint8_t>& f = queue.front();
      copied = std::min(f.size(), out.size());
      std::memcpy(out.data(), f.data(), copied);
      queue.pop_front();
    }
    benchmark::DoNotOptimize(copied);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdDequeFramePushPop)->Arg(368)->Arg(688)->Arg(2048);

}  // namespace

PLEQ_BENCH_MAIN()
