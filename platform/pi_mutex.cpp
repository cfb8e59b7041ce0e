#include "platform/pi_mutex.h"

#include <cerrno>
#include <system_error>

namespace platform {

PiMutex::PiMutex() {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0) rc = pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    // No priority inheritance here (a kernel without PI futexes): a plain
    // mutex still keeps the data safe.
    error_ = rc;
    const int plain = pthread_mutex_init(&m_, nullptr);
    if (plain != 0) throw std::system_error(plain, std::generic_category(), "pthread_mutex_init");
  }
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&m_); }

void PiMutex::lock() {
  const int rc = pthread_mutex_lock(&m_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_mutex_lock");
}

bool PiMutex::try_lock() { return pthread_mutex_trylock(&m_) == 0; }

void PiMutex::unlock() { pthread_mutex_unlock(&m_); }

}  // namespace platform
