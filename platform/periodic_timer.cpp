#include "platform/periodic_timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/event.h"

namespace platform {
namespace {

class TimerfdTimer final : public PeriodicTimer {
 public:
  ~TimerfdTimer() override { Stop(); }

  int Start(uint32_t period_ms, Callback cb) override {
    if (thread_.joinable() || period_ms == 0 || !cb) return -1;
    stop_ = platform::Event::Create(platform::ResetMode::kManual);
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (!stop_ || fd_ < 0) {
      Release();
      return -1;
    }
    itimerspec period{};
    period.it_interval.tv_sec = period_ms / 1000;
    period.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    period.it_value = period.it_interval;
    if (timerfd_settime(fd_, 0, &period, nullptr) != 0) {
      Release();
      return -1;
    }
    cb_ = std::move(cb);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      Release();
      return -1;
    }
    return 0;
  }

  void Stop() override {
    if (stop_) stop_->Set();
    if (thread_.joinable()) thread_.join();
    Release();
  }

 private:
  void Run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
    for (;;) {
      const int rc = poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The count of expirations since the last read: every period that
      // passed while this thread was held up is in it.
      uint64_t periods = 0;
      if (read(fd_, &periods, sizeof periods) != static_cast<ssize_t>(sizeof periods)) continue;
      if (periods > 0) cb_(periods);
    }
  }

  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    stop_.reset();
    cb_ = nullptr;
  }

  int fd_ = -1;
  std::unique_ptr<platform::Event> stop_;
  Callback cb_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PeriodicTimer> MakeTimerfdTimer() { return std::make_unique<TimerfdTimer>(); }

}  // namespace platform
