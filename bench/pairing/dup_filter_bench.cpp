// The phone's duplicate filter per frame: the check of a new request with
// the filter holding N requests, and the note of one more at the filter's
// cap (which lets the oldest go). Neither may grow with N, so that a phone
// flooding tiny frames costs the worker the same for each.
#include <benchmark/benchmark.h>

#include "pairing/msg_list.h"
#include "bench/bench_main.h"

namespace {

pleq_frame_header Request(uint32_t seq) {
  pleq_frame_header h;
  h.cmd = 0x57;
  h.version = 2;
  h.seq = seq;
  return h;
}

void BM_CheckWithNHeld(benchmark::State& state) {
  CMsgList list;
  for (int64_t i = 0; i < state.range(0); ++i) list.Add(Request(static_cast<uint32_t>(i)), nullptr, 0);
  uint32_t seq = 1u << 20;
  for (auto _ : state) benchmark::DoNotOptimize(list.Contains(0x57, seq++));
  state.counters["held"] = list.Count();
}

void BM_NoteAtTheCap(benchmark::State& state) {
  CMsgList list;
  uint32_t seq = 0;
  while (list.Count() < CMsgList::kMaxNodes) list.Add(Request(seq++), nullptr, 0);
  for (auto _ : state) list.Add(Request(seq++), nullptr, 0);
  state.counters["held"] = list.Count();
}

}  // namespace

BENCHMARK(BM_CheckWithNHeld)->ArgName("held")->Arg(16)->Arg(256)->Arg(1024);
BENCHMARK(BM_NoteAtTheCap);

PLEQ_BENCH_MAIN()
