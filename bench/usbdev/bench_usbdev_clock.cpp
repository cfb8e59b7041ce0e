// The device's 2 ms clock: how evenly the timerfd timer wakes, measured at
// the device's own callback (usb_timer_cb on a device record), over a run of
// --clock_seconds (default 60). Reported: the gaps between wakes (p50, p99,
// max, in microseconds), wakes that covered more than one period, and the
// drift between the periods counted and the time that passed.
// Beside it, the public peer: a thread sleeping until absolute 2 ms
// deadlines (std::this_thread::sleep_until on the steady clock).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "usbdev/usb_device.h"
#include "bench/bench_main.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_seconds = 60;

void Report(benchmark::State& state, std::vector<double>& gaps_us, uint64_t periods, double elapsed_ms,
            uint64_t late_wakes) {
  if (gaps_us.empty()) return;
  std::sort(gaps_us.begin(), gaps_us.end());
  state.counters["wakes"] = static_cast<double>(gaps_us.size() + 1);
  state.counters["gap_p50_us"] = gaps_us[gaps_us.size() / 2];
  state.counters["gap_p99_us"] = gaps_us[std::min(gaps_us.size() - 1, gaps_us.size() * 99 / 100)];
  state.counters["gap_max_us"] = gaps_us.back();
  state.counters["late_wakes"] = static_cast<double>(late_wakes);
  // Counted clock minus real time: the clock must not lose periods.
  state.counters["drift_ms"] = static_cast<double>(periods) * 2.0 - elapsed_ms;
}

void BM_DeviceClock(benchmark::State& state) {
  for (auto _ : state) {
    auto* dev = new usb_handle;
    usb_handle_init(dev);
    std::mutex mu;
    std::vector<double> gaps;
    gaps.reserve(static_cast<size_t>(g_seconds) * 600);
    uint64_t periods = 0;
    uint64_t late = 0;
    Clock::time_point last{};
    Clock::time_point first{};
    auto timer = platform::MakeTimerfdTimer();
    timer->Start(kDeviceTimerPeriodMs, [&](uint64_t n) {
      const auto now = Clock::now();
      usb_timer_cb(dev, n);
      std::lock_guard<std::mutex> g(mu);
      if (periods == 0) {
        first = now;
      } else {
        gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      }
      last = now;
      periods += n;
      late += n > 1;
    });
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    timer->Stop();
    std::lock_guard<std::mutex> g(mu);
    // The first wake's period counts from the start, the rest from it.
    const double elapsed = std::chrono::duration<double, std::milli>(last - first).count() + 2.0;
    Report(state, gaps, periods, elapsed, late);
    usb_handle_release(dev);
    delete dev;
  }
}
// One long run: its drift over --clock_seconds is the figure, not a median of
// short runs.
BENCHMARK(BM_DeviceClock)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SleepUntilPeer(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> gaps;
    gaps.reserve(static_cast<size_t>(g_seconds) * 600);
    uint64_t periods = 0;
    uint64_t late = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(g_seconds);
    auto deadline = start;
    auto last = start;
    while (Clock::now() < end) {
      deadline += std::chrono::milliseconds(2);
      std::this_thread::sleep_until(deadline);
      const auto now = Clock::now();
      // Deadlines already behind count as periods of this wake, as the
      // timerfd counts them.
      uint64_t n = 1;
      while (deadline + std::chrono::milliseconds(2) <= now) {
        deadline += std::chrono::milliseconds(2);
        ++n;
      }
      if (periods > 0) gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      last = now;
      periods += n;
      late += n > 1;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(deadline - start).count();
    Report(state, gaps, periods, elapsed, late);
  }
}
// One long run: its drift over --clock_seconds is the figure, not a median of
// short runs.
BENCHMARK(BM_SleepUntilPeer)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --clock_seconds=N: how long each clock runs.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--clock_seconds=", 16) == 0) {
      g_seconds = std::max(1, std::atoi(argv[i] + 16));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return pleq_bench::Main(argc, argv);
}
