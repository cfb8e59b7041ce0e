// The pair manager's callback to the desktop application: a call from the
// worker or the pairing-code thread is handed to the UI thread, and the
// caller waits until the UI thread has handled it (message boxes included).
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
#include <mutex>

class desktop;

class ui_bridge {
 public:
  // handler runs on the UI thread with (code, argument, queued); its result
  // goes back to the caller.
  using handler = std::function<int(int32_t code, int32_t arg, bool queued)>;

  ui_bridge(desktop& d, handler h) : desktop_(d), handler_(std::move(h)) {}
  ui_bridge(const ui_bridge&) = delete;
  ui_bridge& operator=(const ui_bridge&) = delete;

  // Any thread but the UI thread: delivers and waits. 0 for a call that was
  // left queued.
  int Call(int32_t code, int32_t arg);

  // UI thread: from now until EndWait, calls from pairing-code threads are
  // left queued; callers already waiting go on.
  void BeginWait();
  void EndWait();

  // Marks the calling thread as a pairing-code thread.
  static void MarkCodeThread();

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
};
