#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace platform {

std::unique_ptr<Event> Event::Create(ResetMode mode, bool signalled) {
  int fd = eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Event>(new Event(fd, mode));
}

Event::~Event() { close(fd_); }

bool Event::Set() {
  const uint64_t one = 1;
  for (;;) {
    if (write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno == EINTR) continue;
    // The counter is at its ceiling: the event is signalled already.
    return errno == EAGAIN;
  }
}

bool Event::Reset() {
  uint64_t value = 0;
  for (;;) {
    // One read takes the whole counter back to zero.
    if (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

bool Event::TryWait() {
  if (mode_ == ResetMode::kAuto) {
    uint64_t value = 0;
    for (;;) {
      if (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
      if (errno != EINTR) return false;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, 0);
    if (rc >= 0) return rc == 1 && (p.revents & POLLIN);
    if (errno != EINTR) return false;
  }
}

int Event::Wait(int timeout_ms) {
  Event* self = this;
  return WaitForAny(&self, 1, timeout_ms);
}

namespace {

// The threads wait on a handful of events many times a second: their waits
// take nothing from the heap. Longer lists are not used today.
constexpr size_t kOnStack = 8;

class PollList {
 public:
  // False when an event is null.
  bool Fill(Event* const* events, size_t count) {
    if (count > kOnStack) {
      on_heap_.resize(count);
      fds_ = on_heap_.data();
    }
    for (size_t i = 0; i < count; ++i) {
      if (events[i] == nullptr) return false;
      fds_[i] = pollfd{events[i]->fd(), POLLIN, 0};
    }
    return true;
  }
  pollfd* fds() { return fds_; }

 private:
  pollfd on_stack_[kOnStack];
  std::vector<pollfd> on_heap_;
  pollfd* fds_ = on_stack_;
};

// After a poll that found descriptors ready: the index of the first event
// taken, kWaitFailed, or kWaitTimeout when another waiter took every one
// (the wait goes on).
int TakeFirst(Event* const* events, const pollfd* fds, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].revents & (POLLERR | POLLNVAL)) return kWaitFailed;
    // Another waiter may have taken an auto-reset event in between; then
    // the next one in the list gets its chance, or the wait goes on.
    if ((fds[i].revents & POLLIN) && events[i]->TryWait()) return static_cast<int>(i);
  }
  return kWaitTimeout;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int WaitForAny(Event* const* events, size_t count, int timeout_ms) {
  if (events == nullptr || count == 0) return kWaitFailed;
  PollList list;
  if (!list.Fill(events, count)) return kWaitFailed;
  pollfd* fds = list.fds();
  // Real time, whatever clock the program's timers run on.
  const uint64_t deadline =
      timeout_ms < 0 ? 0 : SystemClock().NowMs() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    int wait_ms = kWaitForever;
    if (timeout_ms >= 0) {
      uint64_t now = SystemClock().NowMs();
      wait_ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    int rc = poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (rc == 0) {
      if (wait_ms == 0) return kWaitTimeout;
      continue;  // woke early: wait out the rest
    }
    const int taken = TakeFirst(events, fds, count);
    if (taken != kWaitTimeout) return taken;
    if (timeout_ms >= 0 && SystemClock().NowMs() >= deadline) return kWaitTimeout;
  }
}

int WaitForAnyUntil(Event* const* events, size_t count, const timespec& deadline) {
  if (events == nullptr || count == 0) return kWaitFailed;
  PollList list;
  if (!list.Fill(events, count)) return kWaitFailed;
  pollfd* fds = list.fds();
  const int64_t until_ns = static_cast<int64_t>(deadline.tv_sec) * 1000000000LL + deadline.tv_nsec;
  for (;;) {
    const int64_t left_ns = std::max<int64_t>(0, until_ns - MonotonicNs());
    const timespec left{static_cast<time_t>(left_ns / 1000000000LL), static_cast<long>(left_ns % 1000000000LL)};
    const int rc = ppoll(fds, static_cast<nfds_t>(count), &left, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (rc > 0) {
      const int taken = TakeFirst(events, fds, count);
      if (taken != kWaitTimeout) return taken;
    }
    // A timeout is never early, but the clock has the last word.
    if (MonotonicNs() >= until_ns) return kWaitTimeout;
  }
}

}  // namespace platform
