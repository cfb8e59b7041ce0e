// A mutex whose holder inherits the priority of the threads waiting for it.
// A real-time thread that finds it held by a normal-priority thread then
// waits only for that thread's critical section, not also for whatever
// else of normal priority the machine runs meanwhile (a busy desktop could
// otherwise keep the holder off the CPU for as long as it likes).
//
// It meets the standard's Lockable requirements, so std::lock_guard and
// std::unique_lock take it as they take std::mutex. Where the system
// refuses priority inheritance it is a plain mutex (inherits() says which).
#pragma once

#include <pthread.h>

namespace platform {

class PiMutex {
 public:
  PiMutex();
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // Whether the holder inherits its waiters' priority; when not, the
  // system's error (an errno value) says why.
  bool inherits() const { return error_ == 0; }
  int inheritance_error() const { return error_; }

 private:
  pthread_mutex_t m_;
  int error_ = 0;
};

}  // namespace platform
