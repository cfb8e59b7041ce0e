/*
 * Carries termination signals from a handler to a reader through a non-blocking pipe, whose
 * writing end the handler finds in an atomic.
 */
#include "platform/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

std::atomic<int> g_write_fd{-1};

void OnTermination(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    // When the pipe is full this fails instead of blocking the interrupted thread; the bytes
    // already waiting still wake the reader.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

int InstallTerminationPipe() {
  if (g_write_fd.load() >= 0) return -1;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  // Stored before the handlers go in, so the first signal already finds the pipe.
  g_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnTermination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return fds[0];
}

int TakeTerminationSignal(int read_fd) {
  int last = 0;
  unsigned char buf[16];
  for (;;) {
    const ssize_t n = read(read_fd, buf, sizeof buf);
    if (n <= 0) break;
    last = buf[n - 1];
  }
  return last;
}

}  // namespace platform
