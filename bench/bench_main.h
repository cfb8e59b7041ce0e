// How every benchmark program here runs unless told otherwise on its command
// line: the benchmarks randomly interleaved (so a slow spell of a shared
// machine, or a slower core, does not fall on one side of a comparison),
// each repeated, and the aggregates reported, the median first among them.
// A flag given on the command line wins over the default.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace pleq_bench {

inline constexpr const char* kDefaults[] = {
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_repetitions=9",
    "--benchmark_report_aggregates_only=true",
};

// Initialises the library with the defaults added; false when an argument is
// not understood (reported already).
inline bool Initialize(int* argc, char** argv, std::vector<char*>* storage) {
  storage->assign(argv, argv + *argc);
  for (const char* d : kDefaults) {
    const size_t name = std::strchr(d, '=') - d;
    bool given = false;
    for (int i = 1; i < *argc; ++i) given = given || std::strncmp(argv[i], d, name + 1) == 0;
    if (!given) storage->push_back(const_cast<char*>(d));
  }
  int n = static_cast<int>(storage->size());
  storage->push_back(nullptr);
  benchmark::Initialize(&n, storage->data());
  *argc = n;
  return !benchmark::ReportUnrecognizedArguments(n, storage->data());
}

// The whole main of a benchmark program; `display` may be null for the
// console.
inline int Main(int argc, char** argv, benchmark::BenchmarkReporter* display = nullptr) {
  std::vector<char*> args;
  if (!Initialize(&argc, argv, &args)) return 1;
  if (display != nullptr) {
    benchmark::RunSpecifiedBenchmarks(display);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace pleq_bench

#define PLEQ_BENCH_MAIN() \
  int main(int argc, char** argv) { return pleq_bench::Main(argc, argv); }
