#include "platform/periodic_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/crash_signal.h"

namespace platform {
namespace {

class TimerfdTimer final : public PeriodicTimer {
 public:
  ~TimerfdTimer() override { Stop(); }

  int Start(uint32_t period_ms, Callback cb) override {
    if (thread_.joinable() || period_ms == 0 || !cb) return -1;
    // Blocking: the thread sleeps in read() and needs no second wait per
    // period (it runs 500 times a second for the life of a device).
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd_ < 0) return -1;
    itimerspec period{};
    period.it_interval.tv_sec = period_ms / 1000;
    period.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    period.it_value = period.it_interval;
    if (timerfd_settime(fd_, 0, &period, nullptr) != 0) {
      Release();
      return -1;
    }
    cb_ = std::move(cb);
    stop_.store(false, std::memory_order_release);
    try {
      thread_ = std::thread([this] {
        CrashStackGuard crash_stack;
        Run();
      });
    } catch (...) {
      Release();
      return -1;
    }
    return 0;
  }

  void Stop() override {
    if (thread_.joinable()) {
      stop_.store(true, std::memory_order_release);
      // One expiration right now ends the thread's read without waiting for
      // the rest of the period.
      itimerspec now{};
      now.it_value.tv_nsec = 1;
      timerfd_settime(fd_, 0, &now, nullptr);
      thread_.join();
    }
    Release();
  }

 private:
  void Run() {
    for (;;) {
      // The count of expirations since the last read: every period that
      // passed while this thread was held up is in it.
      uint64_t periods = 0;
      const ssize_t n = read(fd_, &periods, sizeof periods);
      if (stop_.load(std::memory_order_acquire)) return;
      if (n != static_cast<ssize_t>(sizeof periods)) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      if (periods > 0) cb_(periods);
    }
  }

  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    cb_ = nullptr;
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  Callback cb_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PeriodicTimer> MakeTimerfdTimer() { return std::make_unique<TimerfdTimer>(); }

}  // namespace platform
