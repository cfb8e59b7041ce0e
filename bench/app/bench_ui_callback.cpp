// The pair manager's synchronous callback to the desktop application: a
// worker thread hands an event to the UI thread and waits until it has been
// handled. Ours (pair_event_to_dlg_cb through the main dialog's bridge on the
// Qt desktop) side by side with Qt's own blocking cross-thread call
// (QMetaObject::invokeMethod with Qt::BlockingQueuedConnection) doing the
// same work: one event handled on the UI thread per round trip.
#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/pleq_dlg.h"
#include "app/qt/qt_desktop.h"
#include "common/log.h"

namespace {

int Silent(int, int, const char*, va_list) { return 0; }

// An event code the main dialog ignores: only the round trip is measured.
constexpr int32_t kNoOpEvent = 0x13999;

// Runs calls round trips on a worker thread while this thread runs the Qt
// event loop; each handled event bumps `handled`.
template <class Call>
void RoundTrips(benchmark::State& state, Call call) {
  for (auto _ : state) {
    const int64_t n = state.range(0);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      for (int64_t i = 0; i < n; ++i) call();
      done = true;
    });
    while (!done.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PairEventToDialog(benchmark::State& state) {
  QtDesktop desktop;
  pair_ops ops;
  CPleqDlg dlg(desktop, ops, app_services{});
  desktop.Attach(&dlg);
  RoundTrips(state, [&] { pair_event_to_dlg_cb(&dlg, kNoOpEvent, 0); });
  desktop.Attach(nullptr);
}
BENCHMARK(BM_PairEventToDialog)->Arg(1000)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_QtBlockingQueuedCall(benchmark::State& state) {
  QObject receiver;
  std::atomic<int> handled{0};
  RoundTrips(state, [&] {
    QMetaObject::invokeMethod(&receiver, [&] { handled.fetch_add(1); }, Qt::BlockingQueuedConnection);
  });
  if (handled.load() == 0) state.SkipWithError("no call handled");
}
BENCHMARK(BM_QtBlockingQueuedCall)->Arg(1000)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  g_log_hook.store(&Silent);
  QApplication app(argc, argv);
  // Repetitions of ours and the peer's are interleaved at random unless the
  // command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
