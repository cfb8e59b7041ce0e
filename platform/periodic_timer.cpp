#include "platform/periodic_timer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/crash_signal.h"

namespace platform {
namespace {

// A clock that slept this long had nothing to pace: a call starts.
constexpr int64_t kQuietSpellNs = 200000000;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The first period after period `after` whose number is a multiple of
// stride: where both the timer's thread and a caller that took its wakes
// over wake, so the two keep one grid.
int64_t NextGridPeriod(int64_t after, int64_t stride) { return (after / stride + 1) * stride; }

timespec ToTimespec(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return ts;
}

class TimerfdTimer final : public PeriodicTimer {
 public:
  TimerfdTimer(RealtimeLog log, bool realtime) : log_(std::move(log)), realtime_(realtime) {}
  ~TimerfdTimer() override { Stop(); }

  int Start(uint32_t period_ms, Callback cb) override {
    std::lock_guard<std::mutex> g(mu_);
    if (thread_.joinable() || period_ms == 0 || !cb) return -1;
    // Blocking: the thread sleeps in read() and needs no second wait per
    // period.
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd_ < 0) return -1;
    period_ns_ = static_cast<int64_t>(period_ms) * 1000000LL;
    origin_ns_ = MonotonicNs();
    delivered_ = 0;
    handed_stride_ = 0;
    if (ArmLocked(1) != 0) {
      ReleaseLocked();
      return -1;
    }
    cb_ = std::move(cb);
    stop_.store(false, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    try {
      thread_ = std::thread([this] {
        CrashStackGuard crash_stack;
        Run();
      });
    } catch (...) {
      running_.store(false, std::memory_order_release);
      ReleaseLocked();
      return -1;
    }
    return 0;
  }

  void Stop() override {
    {
      // From here on no CatchUp calls back, whoever calls it.
      std::lock_guard<std::mutex> d(deliver_mu_);
      running_.store(false, std::memory_order_release);
    }
    std::thread ending;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (thread_.joinable()) {
        stop_.store(true, std::memory_order_release);
        // One expiration right now ends the thread's read, disarmed or not.
        itimerspec now{};
        now.it_value.tv_nsec = 1;
        timerfd_settime(fd_, 0, &now, nullptr);
        ending = std::move(thread_);
      }
    }
    // Joined without the lock: the callback may be setting the stride.
    if (ending.joinable()) ending.join();
    std::lock_guard<std::mutex> g(mu_);
    if (!thread_.joinable()) ReleaseLocked();
  }

  void SetStride(uint64_t stride) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0 || stop_.load(std::memory_order_acquire)) return;
    ArmLocked(stride);
  }

  void CatchUp() override { Deliver(); }

  bool HandOverStride(uint64_t stride) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0 || stride == 0) return false;
    handed_stride_ = stride;
    // Already at that stride: the thread's next wake is the caller's now.
    if (stride_ == stride) ArmLocked(stride);
    return true;
  }

  bool NextWake(uint64_t stride, timespec* at) override {
    if (stride == 0 || at == nullptr) return false;
    std::lock_guard<std::mutex> d(deliver_mu_);
    if (!running_.load(std::memory_order_acquire)) return false;
    const int64_t next = NextGridPeriod(static_cast<int64_t>(delivered_), static_cast<int64_t>(stride));
    *at = ToTimespec(origin_ns_ + next * period_ns_);
    return true;
  }

 private:
  // Next wake at the first grid period after now whose number is a
  // multiple of stride, then every stride periods; 0, or the stride whose
  // wakes the caller took over, disarms.
  int ArmLocked(uint64_t stride) {
    stride_ = stride;
    itimerspec next_wake{};
    if (stride > 0 && stride != handed_stride_) {
      const auto s = static_cast<int64_t>(stride);
      const int64_t next = NextGridPeriod((MonotonicNs() - origin_ns_) / period_ns_, s);
      next_wake.it_value = ToTimespec(origin_ns_ + next * period_ns_);
      next_wake.it_interval = ToTimespec(s * period_ns_);
    }
    return timerfd_settime(fd_, TFD_TIMER_ABSTIME, &next_wake, nullptr);
  }

  void Run() {
    if (realtime_) {
      EnterAudioPath("pleq-clock", log_);
    } else {
      SetThreadName("pleq-clock");
    }
    int64_t last_wake_ns = MonotonicNs();
    for (;;) {
      uint64_t expirations = 0;
      const ssize_t n = read(fd_, &expirations, sizeof expirations);
      if (stop_.load(std::memory_order_acquire)) return;
      if (n != static_cast<ssize_t>(sizeof expirations)) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      if (realtime_) {
        // A demotion is said at once; real-time is asked for again only
        // after a quiet spell (the next call), never in the middle of one.
        const int64_t now_ns = MonotonicNs();
        RenewAudioPath(log_, now_ns - last_wake_ns >= kQuietSpellNs);
        last_wake_ns = now_ns;
      }
      Deliver();
    }
  }

  // The periods come from the clock, not from the expirations: every
  // period that passed while the thread was held up, or while the timer was
  // told to sleep, is in the count.
  void Deliver() {
    std::lock_guard<std::mutex> g(deliver_mu_);
    if (!running_.load(std::memory_order_acquire)) return;
    const auto k = static_cast<uint64_t>((MonotonicNs() - origin_ns_) / period_ns_);
    if (k > delivered_) {
      const uint64_t periods = k - delivered_;
      delivered_ = k;
      cb_(periods);
    }
  }

  void ReleaseLocked() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    cb_ = nullptr;
  }

  const RealtimeLog log_;
  const bool realtime_;
  std::mutex mu_;  // fd_ and its setting; taken by SetStride and Stop
  int fd_ = -1;
  uint64_t stride_ = 1;         // under mu_
  uint64_t handed_stride_ = 0;  // under mu_; 0: none
  int64_t period_ns_ = 0;
  int64_t origin_ns_ = 0;
  // Taken around each call; before mu_ (the callback may set the stride).
  std::mutex deliver_mu_;
  uint64_t delivered_ = 0;  // under deliver_mu_
  std::atomic<bool> stop_{false};
  // Set by Start, cleared under deliver_mu_ by Stop.
  std::atomic<bool> running_{false};
  Callback cb_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PeriodicTimer> MakeTimerfdTimer(RealtimeLog log, bool realtime) {
  return std::make_unique<TimerfdTimer>(std::move(log), realtime);
}

}  // namespace platform
