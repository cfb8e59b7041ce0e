#include "pairing/addr_listener.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

#include "common/log.h"
#include "pairing/phone_link.h"
#include "platform/net.h"

namespace {

std::atomic<uint16_t> g_port{kAddrListenerDefaultPort};
std::atomic<uint16_t> g_bound_port{0};
// Whether the next bind failure is logged: true at start and after every
// successful bind, so a port held by another program is logged once.
std::atomic<bool> g_log_bind_failure{true};

constexpr int kWaitMs = 100;
// Timed-out waits allowed; the next one ends the wait.
constexpr int kTimeoutsAllowed = 40;
// Longest datagram read; anything longer is cut and so ignored.
constexpr size_t kReceiveSize = 100;

// Closes the socket on every way out of the wait.
class ListenSocket {
 public:
  explicit ListenSocket(int fd) : fd_(fd) {}
  ~ListenSocket() {
    g_bound_port.store(0, std::memory_order_relaxed);
    platform::CloseSocket(fd_);
  }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool Stopped(const phone_link* link) { return link->stop.load(std::memory_order_relaxed) != 0; }

}  // namespace

void addr_listener_set_port(uint16_t port) { g_port.store(port, std::memory_order_relaxed); }

uint16_t addr_listener_bound_port() { return g_bound_port.load(std::memory_order_relaxed); }

int addr_datagram_parse(const uint8_t* data, size_t len, uint32_t* ip) {
  if (!data || !ip || len != kAddrDatagramSize) return -1;
  unsigned sum = unsigned{data[0]} + data[1] + data[2] + data[3];
  unsigned announced = (unsigned{data[4]} << 8) | data[5];
  if (sum != announced) return -1;
  *ip = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  return 0;
}

int get_ip_by_pc(uint32_t* ip, phone_link* link) {
  if (!ip || !link) return -1;
  int fd = platform::UdpSocket();
  if (fd < 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "socket error\n");
    return -1;
  }
  ListenSocket sock(fd);
  if (platform::BindAnyAddress(fd, g_port.load(std::memory_order_relaxed)) != 0) {
    int err = errno;
    if (g_log_bind_failure.exchange(false)) log_print(LOG_FILE_APP, LOG_ERR, "bind error, code:%d\n", err);
    return -1;
  }
  g_log_bind_failure.store(true);
  if (platform::SetNonBlocking(fd) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "set get ip by pc socket FIONBIO fail, code:%d\n", errno);
    return -1;
  }
  g_bound_port.store(platform::LocalPort(fd), std::memory_order_relaxed);
  if (Stopped(link)) return -4;

  uint8_t datagram[kReceiveSize];
  int timeouts = 0;
  for (;;) {
    platform::FdWaitResult w = platform::WaitFd(fd, POLLIN, kWaitMs, &link->stop);
    if (w == platform::kFdWaitStopped || Stopped(link)) return -4;
    if (w == platform::kFdWaitError) {
      // Not counted; the rest of the wait is slept so a failing wait cannot spin.
      log_print(LOG_FILE_APP, LOG_ERR, "select error\n");
      if (platform::SleepUnlessStopped(kWaitMs, &link->stop)) return -4;
      continue;
    }
    if (w == platform::kFdWaitTimeout) {
      if (++timeouts > kTimeoutsAllowed) return -3;
      continue;
    }
    // Datagrams of another size and failed receives are ignored.
    if (platform::RecvSome(fd, datagram, sizeof datagram) == static_cast<ssize_t>(kAddrDatagramSize)) break;
  }
  // One 6-byte datagram with a wrong sum ends the wait.
  uint32_t address = 0;
  if (addr_datagram_parse(datagram, kAddrDatagramSize, &address) != 0) return -1;
  *ip = address;
  log_print(LOG_FILE_APP, LOG_INFO, "get ip by pc socket success\n");
  return 0;
}
