// The floor of a streaming call's audio thread on this machine: the same
// system calls and bytes per 10 ms step as the program's audio thread makes
// with the host keeping Linux's request shapes, and nothing else. Per step:
// a wait on four events until the step is due, one RTP-sized datagram to
// the phone's peer, the phone's datagrams taken in one batched read, one read
// of the host's requests, one send of the answers and one move of a timer.
// bench/wakeups.py runs it beside the program, against peers that behave as
// its phone simulator and host emulator do (blocking readers, 10 ms senders),
// and measures its CPU the way it measures the program's.
//
//   floor_call_io TCP_PEER_PORT UDP_PEER_PORT SECONDS
// Prints "udp PORT" once its datagram socket is bound, and at the end
// "steps S udp_sent N udp_received M tcp_sent B tcp_received C".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// What the program's audio thread moved per step in a 32 kHz SRTP call
// (strace of the thread): a 662-byte datagram each way, and about 1,500
// bytes of requests in and of answers out on the host's connection.
constexpr int kRtpBytes = 662;
constexpr int kAnswerBytes = 1500;
constexpr int64_t kStepNs = 10'000'000;
constexpr int kEvents = 4;
// The phone's datagrams are taken in batches of this many per call.
constexpr int kRxBatch = 8;

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Fail(const char* what) {
  std::fprintf(stderr, "floor_call_io: %s: errno %d\n", what, errno);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor_call_io TCP_PEER_PORT UDP_PEER_PORT SECONDS\n");
    return 2;
  }
  const int tcp_port = std::atoi(argv[1]);
  const int udp_port = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  if (tcp_port <= 0 || tcp_port > 65535 || udp_port <= 0 || udp_port > 65535 || !(seconds > 0)) {
    std::fprintf(stderr, "floor_call_io: bad arguments\n");
    return 2;
  }
  // As the program's audio thread runs when it may; refused, it runs as is.
  sched_param p{};
  p.sched_priority = 12;
  sched_setscheduler(0, SCHED_FIFO, &p);

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp < 0) return Fail("udp socket");
  sockaddr_in here = Loopback(0);
  if (bind(udp, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return Fail("udp bind");
  socklen_t here_len = sizeof here;
  if (getsockname(udp, reinterpret_cast<sockaddr*>(&here), &here_len) != 0) return Fail("getsockname");
  const sockaddr_in phone = Loopback(udp_port);

  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcp < 0) return Fail("tcp socket");
  const sockaddr_in host = Loopback(tcp_port);
  if (connect(tcp, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) return Fail("tcp connect");
  const int one = 1;
  setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fcntl(tcp, F_SETFL, fcntl(tcp, F_GETFL) | O_NONBLOCK) != 0) return Fail("fcntl");

  pollfd events[kEvents];
  for (pollfd& e : events) {
    e.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e.fd < 0) return Fail("eventfd");
    e.events = POLLIN;
  }
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) return Fail("timerfd");

  std::printf("udp %d\n", ntohs(here.sin_port));
  std::fflush(stdout);

  static uint8_t rtp[kRtpBytes];
  static uint8_t answers[kAnswerBytes];
  static uint8_t in[65536];
  static uint8_t rx[kRxBatch][1600];
  sockaddr_in froms[kRxBatch];
  iovec parts[kRxBatch];
  mmsghdr messages[kRxBatch];
  int64_t steps = 0, udp_sent = 0, udp_received = 0, tcp_sent = 0, tcp_received = 0;
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  for (int64_t due = start + kStepNs; due < end; due += kStepNs) {
    const int64_t left = due - NowNs();
    const timespec wait{0, left > 0 ? static_cast<long>(left) : 0};
    if (ppoll(events, kEvents, &wait, nullptr) < 0 && errno != EINTR) return Fail("ppoll");
    ++steps;
    if (sendto(udp, rtp, sizeof rtp, 0, reinterpret_cast<const sockaddr*>(&phone), sizeof phone) == kRtpBytes) {
      ++udp_sent;
    }
    for (;;) {
      for (int i = 0; i < kRxBatch; ++i) {
        parts[i] = iovec{rx[i], sizeof rx[i]};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &froms[i];
        messages[i].msg_hdr.msg_namelen = sizeof froms[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(udp, messages, kRxBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      udp_received += got;
      if (got < kRxBatch) break;
    }
    const ssize_t got = recv(tcp, in, sizeof in, 0);
    if (got > 0) tcp_received += got;
    const ssize_t sent = send(tcp, answers, sizeof answers, MSG_NOSIGNAL);
    if (sent > 0) tcp_sent += sent;
    const int64_t fallback = due + kStepNs + 12'000'000;
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(fallback / 1'000'000'000);
    at.it_value.tv_nsec = static_cast<long>(fallback % 1'000'000'000);
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr);
  }
  std::printf("steps %lld udp_sent %lld udp_received %lld tcp_sent %lld tcp_received %lld\n",
              static_cast<long long>(steps), static_cast<long long>(udp_sent),
              static_cast<long long>(udp_received), static_cast<long long>(tcp_sent),
              static_cast<long long>(tcp_received));
  return 0;
}
