/*
 * Wraps the socket calls so that callers see small result codes in place of errno cases that only
 * mean to try again. A pending connection goes from StartConnect through a WaitFd for POLLOUT to
 * ConnectError; SendAll waits through WaitFd on its own, while RecvSome leaves the waiting to the
 * caller. Waits are measured against a fixed steady-clock deadline, so interruptions and slices do
 * not add up to a longer one.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace platform {
namespace {

// How often a wait with a stop flag looks at the flag.
constexpr int kStopSliceMs = 10;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  // The cast drops fractions: 0.9 ms left counts as 0, and so does a deadline already passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool Stopped(const std::atomic<int32_t>* stop) {
  // Relaxed order carries only the flag's own value: a waiter that sees it set may not rely on
  // other data written before it.
  return stop && stop->load(std::memory_order_relaxed) != 0;
}

sockaddr_in Ipv4Address(uint32_t ip, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(ip);
  return addr;
}

}  // namespace

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
    // The flags are tested first, because with SA_SIGINFO the handler is held in sa_sigaction and
    // sa_handler has no meaning.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  });
}

int TcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

int UdpSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

void CloseSocket(int& fd) {
  if (fd >= 0) close(fd);
  fd = kNoSocket;
}

int SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int SetTcpNoDelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ? -1 : 0;
}

int BindAnyAddress(int fd, uint16_t port) {
  sockaddr_in addr = Ipv4Address(INADDR_ANY, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ? -1 : 0;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

ConnectStart StartConnect(int fd, uint32_t ip, uint16_t port) {
  sockaddr_in addr = Ipv4Address(ip, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return kConnectDone;
  // An interrupted connect goes on in the background, so EINTR is waited for like EINPROGRESS.
  if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) return kConnectPending;
  if (errno == EISCONN) return kConnectDone;
  return kConnectFailed;
}

int ConnectError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the cause of a failure is delivered once.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  if (err != 0) return err;
  // Writable without a pending error is not proof on its own: make sure the
  // socket really has a peer.
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return errno;
  return 0;
}

FdWaitResult WaitFd(int fd, short events, int timeout_ms, const std::atomic<int32_t>* stop) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Stopped(stop)) return kFdWaitStopped;
    int left = RemainingMs(deadline);
    // With a flag, a 25 ms wait runs as slices of about 10, 10 and 5 ms; without one, a single
    // poll covers it unless interrupted. A timeout of 0 still polls once.
    int slice = stop && left > kStopSliceMs ? kStopSliceMs : left;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, slice);
    // Ready also covers POLLERR and POLLHUP, which poll reports unasked, so the caller's next
    // socket call may return an error.
    if (n > 0) return kFdWaitReady;
    if (n < 0 && errno != EINTR) return kFdWaitError;
    if (RemainingMs(deadline) == 0) return Stopped(stop) ? kFdWaitStopped : kFdWaitTimeout;
  }
}

bool SleepUnlessStopped(int timeout_ms, const std::atomic<int32_t>* stop) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the time, so a set flag gives true even with a timeout of 0.
    if (Stopped(stop)) return true;
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    int slice = stop && left > kStopSliceMs ? kStopSliceMs : left;
    timespec ts{slice / 1000, (slice % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

ssize_t SendAll(int fd, const void* data, size_t len, int max_waits, int wait_ms) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t sent = 0;
  int waits = 0;
  while (sent < len) {
    ssize_t n = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Waits are counted over the whole call, and progress does not reset them: with max_waits 2,
    // the third full buffer gives ETIMEDOUT. After -1, part of the data may already be sent.
    if (waits++ >= max_waits) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Only a poll error ends the call here; after a timeout the send is tried again.
    if (WaitFd(fd, POLLOUT, wait_ms) == kFdWaitError) return -1;
  }
  return static_cast<ssize_t>(len);
}

ssize_t RecvSome(int fd, void* buf, size_t size) {
  ssize_t n = recv(fd, buf, size, 0);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kRecvNothingYet;
  return kRecvFailed;
}

std::string Ipv4Text(uint32_t ip) {
  in_addr a{htonl(ip)};
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return {};
  return text;
}

}  // namespace platform
