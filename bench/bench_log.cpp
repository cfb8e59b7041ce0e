// Cost of log_print: a message the level filter drops, and a written line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "bench/bench_main.h"

namespace {

// Times log_print through the global g_Log, which each benchmark sets to level 6 and its own
// temporary path before its timed loop.
std::string TempLogPath() {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/pleq-bench-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  return std::string(dir) + "/Pleq.log";
}

void BM_LogFilteredOut(benchmark::State& state) {
  static std::string path = TempLogPath();
  g_Log.Init(6, path, "");
  for (auto _ : state) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "filtered %d %s\n", 42, "text");
  }
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogWrittenLine(benchmark::State& state) {
  // Static because the library calls this function again for every trial run and repetition; all
  // of them share one directory.
  static std::string path = TempLogPath();
  g_Log.Init(6, path, "");
  for (auto _ : state) {
    log_print(LOG_FILE_APP, LOG_INFO, "written %d %s\n", 42, "a line of ordinary length for the log");
  }
  // Outside the timed loop, so closing and deleting are not measured; the next run starts without
  // the old lines.
  g_Log.CloseFiles();
  unlink(path.c_str());
}
BENCHMARK(BM_LogWrittenLine);

}  // namespace

PLEQ_BENCH_MAIN()
