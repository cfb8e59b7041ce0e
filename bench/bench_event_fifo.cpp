// Cost of one message through a thread's input queue (put, then get and
// free), beside a std::deque under a std::mutex carrying the same messages.
// The argument is the number of messages already queued: appending keeps a
// tail, so the cost must not grow with it.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "common/event_fifo.h"
#include "bench/bench_main.h"

namespace {

constexpr char kPayload[] = "twenty bytes payload";

void BM_EventFifoPutGet(benchmark::State& state) {
  event_fifo* fifo = nullptr;
  if (event_init(&fifo, nullptr) != 0) {
    state.SkipWithError("event_init failed");
    return;
  }
  for (int64_t i = 0; i < state.range(0); ++i) event_send(fifo, 0x15001, 0x68, 0, nullptr, 0);
  for (auto _ : state) {
    event_send(fifo, 0x15001, 0x42, 1, kPayload, sizeof kPayload - 1);
    event_msg* m = event_get(fifo);
    benchmark::DoNotOptimize(m);
    event_msg_free(m);
  }
  event_destroy(fifo);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventFifoPutGet)->Arg(0)->Arg(100)->Arg(990);

void BM_StdDequePutGet(benchmark::State& state) {
  std::mutex lock;
  std::deque<event_msg*> queue;
  for (int64_t i = 0; i < state.range(0); ++i) queue.push_back(event_msg_new(0x15001, 0x68, 0, nullptr, 0));
  for (auto _ : state) {
    event_msg* in = event_msg_new(0x15001, 0x42, 1, kPayload, sizeof kPayload - 1);
    {
      std::lock_guard<std::mutex> g(lock);
      queue.push_back(in);
    }
    event_msg* m;
    {
      std::lock_guard<std::mutex> g(lock);
      m = queue.front();
      queue.pop_front();
    }
    benchmark::DoNotOptimize(m);
    event_msg_free(m);
  }
  for (event_msg* m : queue) event_msg_free(m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdDequePutGet)->Arg(0)->Arg(100)->Arg(990);

}  // namespace

PLEQ_BENCH_MAIN()
