// Wake events: a thread sleeps on one or several of them, another thread
// signals one. An auto-reset event lets exactly one wait through and then
// falls back to unsignalled; a manual-reset event stays signalled until it is
// reset. Backed by eventfd, so an event can also join a poll() on sockets.
#pragma once

#include <time.h>

#include <cstddef>
#include <initializer_list>
#include <memory>

namespace platform {

enum class ResetMode { kAuto, kManual };

// Results of the waits besides the index of a signalled event.
inline constexpr int kWaitFailed = -1;
inline constexpr int kWaitTimeout = -2;
// A timeout that never expires.
inline constexpr int kWaitForever = -1;

class Event {
 public:
  // Null when the kernel object cannot be made.
  static std::unique_ptr<Event> Create(ResetMode mode, bool signalled = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event; setting a signalled event changes nothing. False only
  // when the kernel refuses.
  bool Set();
  // Makes the event unsignalled.
  bool Reset();
  // Never blocks: true when the event is signalled, and an auto-reset event
  // is reset by being taken.
  bool TryWait();
  // Waits up to timeout_ms (kWaitForever: no limit): 0 when the event was
  // signalled, kWaitTimeout or kWaitFailed.
  int Wait(int timeout_ms);

  ResetMode mode() const { return mode_; }
  // Readable while the event is signalled. A loop that polls it together
  // with other descriptors takes the signal with TryWait afterwards.
  int fd() const { return fd_; }

 private:
  Event(int fd, ResetMode mode) : fd_(fd), mode_(mode) {}

  int fd_;
  ResetMode mode_;
};

// Waits up to timeout_ms (kWaitForever: no limit) until one of the events is
// signalled. Returns the index of the signalled event that comes first in the
// list (an auto-reset one is taken, the others are left as they are),
// kWaitTimeout, or kWaitFailed when an event is null or the wait itself fails.
int WaitForAny(Event* const* events, size_t count, int timeout_ms);

inline int WaitForAny(std::initializer_list<Event*> events, int timeout_ms) {
  return WaitForAny(events.begin(), events.size(), timeout_ms);
}

// The same with an absolute CLOCK_MONOTONIC deadline, to the nanosecond:
// kWaitTimeout once the clock has reached it (at once when it has already).
// For a thread that must wake on a boundary of a monotonic grid, which a
// relative timeout in milliseconds would miss by up to one.
int WaitForAnyUntil(Event* const* events, size_t count, const timespec& deadline);

}  // namespace platform
