// The pair manager's callback to the desktop application: a call from the
// worker or the pairing-code thread is handed to the UI thread, and the
// caller waits until the UI thread has handled it (message boxes included).
//
// The pair manager's worker keeps the phone's keepalive going: it waits at
// most a bound (kReportWaitMs). A report the UI thread has not handled by
// then (a box is open, or the UI thread is held up) stays queued, is handled
// later in its order, and the worker goes on; later reports queue behind it
// without waiting until the UI thread has caught up.
//
// One exception keeps the UI thread from waiting on a thread that waits on
// it: while the UI thread waits for the pairing-code threads to end
// (CPleqDlg::SwitchToIdle), a call from a pairing-code thread is left queued
// and its caller goes on; the UI thread handles it later, and a queued
// STATUS_PIN_CHECK report is dropped when the pair manager is no longer in
// STATUS_PIN_CHECK by then.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <chrono>
#include <mutex>

class desktop;

class ui_bridge {
 public:
  // handler runs on the UI thread with (code, argument, queued); its result
  // goes back to the caller.
  using handler = std::function<int(int32_t code, int32_t arg, bool queued)>;

  // How long a caller other than a pairing-code thread waits for its report.
  static constexpr int kReportWaitMs = 1000;

  ui_bridge(desktop& d, handler h) : desktop_(d), handler_(std::move(h)) {}
  ui_bridge(const ui_bridge&) = delete;
  ui_bridge& operator=(const ui_bridge&) = delete;

  // Any thread but the UI thread: delivers and waits (within the bound, for
  // all but the pairing-code threads). 0 for a call that was left queued.
  int Call(int32_t code, int32_t arg);

  // UI thread: from now until EndWait, calls from pairing-code threads are
  // left queued; callers already waiting go on.
  void BeginWait();
  void EndWait();

  // Marks the calling thread as a pairing-code thread.
  static void MarkCodeThread();
  // Tests: another bound for the callers that wait with one.
  void SetWaitBoundForTest(std::chrono::milliseconds bound) { wait_bound_ = bound; }

 private:
  struct item {
    int32_t code;
    int32_t arg;
    bool may_queue;
    bool done = false;
    bool queued = false;
    int result = 0;
  };
  // UI thread: handles every waiting item.
  void Drain();

  desktop& desktop_;
  handler handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<item>> items_;
  bool ui_waiting_ = false;
  // Reports whose caller has gone on before the UI thread handled them.
  size_t late_ = 0;
  std::chrono::milliseconds wait_bound_{kReportWaitMs};
};
