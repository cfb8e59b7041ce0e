// Who owns a loopback socket: only live sockets with an owner count, from
// the kernel's socket diagnostics and from /proc/net/tcp alike.
#include "platform/vbus_usbip_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/vbus_usbip.h"
#include "tests/common/test_support.h"

namespace platform {
namespace {

// A TCP socket on 127.0.0.1 (port 0: any), listening when asked.
int LoopbackSocket(uint16_t port, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listening && listen(fd, 8) != 0)) {
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

// /proc/net/tcp as the kernel writes it: a live socket names its owner; a
// TIME_WAIT socket, a connection request and an orphan (inode 0) read as
// uid 0 and are nobody's.
TEST(PeerOwner, OnlyLiveOwnedLinesOfProcNetTcp) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0CA8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 0100007F:D431 0100007F:0CA8 01 00000000:00000000 00:00000000 00000000 65534        0 12 1\n"
      "   2: 0100007F:D432 0100007F:0CA8 06 00000000:00000000 03:00001000 00000000     0        0 0 3\n"
      "   3: 0100007F:D433 0100007F:0CA8 05 00000000:00000000 00:00000000 00000000     0        0 0 3\n"
      "   4: 0100007F:D434 0100007F:0CA8 01 00000000:00000000 00:00000000 00000000 1668600001  0 14 1\n"
      "   5: 0100007F:D435 0100007F:0CA8 0C 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
      "   6: 0100007F:D436 0100007F:0CA8 08 00000000:00000000 00:00000000 00000000     0        0 16 1\n";
  const struct {
    uint16_t peer_port;
    bool found;
    uint32_t uid;
  } cases[] = {{0xD431, true, 65534}, {0xD432, false, 0}, {0xD433, false, 0}, {0xD434, true, 1668600001},
               {0xD435, false, 0},    {0xD436, true, 0},  {0xD437, false, 0}};
  for (const auto& c : cases) {
    uint32_t uid = 777;
    const bool found = PeerUidFromProcNetTcp(text, TcpConnectionId{0x7F000001, c.peer_port, 0x7F000001, 3240}, &uid);
    EXPECT_EQ(found, c.found) << std::hex << c.peer_port;
    if (c.found) {
      EXPECT_EQ(uid, c.uid) << std::hex << c.peer_port;
    }
  }
}

// The listener for 127.0.0.1:port, bound there or to a wildcard address of
// either family; listeners of two owners, or one without an owner, name
// nobody.
TEST(PeerOwner, ListenerLinesOfProcNetTcp) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string v4_loopback = "   0: 0100007F:0CA8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 11 1\n";
  const std::string v4_any = "   1: 00000000:0CA8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 12 1\n";
  const std::string v4_other_addr = "   2: 0200007F:0CA8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002 0 13 1\n";
  const std::string v4_conn = "   3: 0100007F:0CA8 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1003 0 14 1\n";
  const std::string v6_any =
      "   0: 00000000000000000000000000000000:0CA8 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1004 0 15 1\n";
  const std::string v6_loopback =
      "   1: 00000000000000000000000001000000:0CA8 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1005 0 16 1\n";
  const std::string v4_no_inode = "   4: 0100007F:0CA8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 0 1\n";
  const struct {
    const char* name;
    std::string tcp;
    std::string tcp6;
    bool found;
    uint32_t uid;
  } cases[] = {
      {"on 127.0.0.1", v4_loopback + v4_conn, "", true, 1000},
      {"on 0.0.0.0", v4_any, "", true, 1001},
      {"on ::", "", v6_any, true, 1004},
      {"only on 127.0.0.2 and ::1", v4_other_addr, v6_loopback, false, 0},
      {"a connection is no listener", v4_conn, "", false, 0},
      {"two owners", v4_loopback + v4_any, "", false, 0},
      {"no inode", v4_no_inode, "", false, 0},
      {"none", "", "", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t uid = 777;
    EXPECT_EQ(ListenerUidFromProcNetTcp(head + c.tcp, head + c.tcp6, 3240, &uid), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(uid, c.uid) << c.name;
    }
  }
}

// The kernel's own answers: an established peer is ours; a peer that closed
// first leaves a TIME_WAIT remnant reading uid 0, which is nobody's.
TEST(PeerOwner, ClosedPeerIsNobodys) {
  const int listener = LoopbackSocket(0, true);
  ASSERT_GE(listener, 0);
  const uint16_t port = PortOf(listener);
  uint32_t uid = 777;
  ASSERT_TRUE(LoopbackListenerUid(port, &uid));
  EXPECT_EQ(uid, geteuid());

  const int client = ConnectTo(port);
  ASSERT_GE(client, 0);
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  const TcpConnectionId id{0x7F000001, PortOf(client), 0x7F000001, port};
  uid = 777;
  ASSERT_TRUE(LoopbackPeerUid(id, &uid));
  EXPECT_EQ(uid, geteuid());

  close(client);
  char byte;
  ASSERT_EQ(recv(served, &byte, 1, 0), 0);  // the peer's FIN
  close(served);                            // the peer goes to TIME_WAIT
  EXPECT_FALSE(LoopbackPeerUid(id, &uid));
  close(listener);
  // Nobody listens any more, though connections linger.
  EXPECT_FALSE(LoopbackListenerUid(port, &uid));
}

// Runs fn as uid in a child; its exit status, or -1.
template <class Fn>
int AsUid(uid_t uid, Fn fn) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);  // it can never hang the test
    if (syscall(SYS_setgid, uid) != 0 || syscall(SYS_setuid, uid) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another user's listener is theirs, even beside connections of ours.
TEST(PeerOwner, ListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  for (const uid_t other : {65534u, 1668600001u}) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);
      close(ready[0]);
      close(done[1]);
      if (syscall(SYS_setgid, other) != 0 || syscall(SYS_setuid, other) != 0) _exit(100);
      const int fd = LoopbackSocket(0, true);
      const uint16_t port = fd >= 0 ? PortOf(fd) : 0;
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(101);
      char byte;
      if (read(done[0], &byte, 1) < 0) _exit(102);
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_NE(port, 0);
    uint32_t uid = 777;
    EXPECT_TRUE(LoopbackListenerUid(port, &uid));
    EXPECT_EQ(uid, other);
    close(done[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Another user's connections that close at once: their remnants read as
// uid 0, and the USB/IP server takes none of them for root's. Each round
// holds the server inside the log line of one of our own connections while
// the other user connects and closes, so every one of theirs has closed
// before the server looks at it.
TEST(PeerOwner, ServerAcceptsNoPeerThatClosedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  constexpr int kRounds = 50;
  constexpr int kPerRound = 8;  // well inside the server's accept queue
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> accepted;
  std::string hold_on;  // the line the server waits in, until released
  std::string held;  // the line the server waits in now
  VbusUsbipOptions o;
  o.port = 0;
  const std::regex accept_line(R"(usbip: connection of 127\.0\.0\.1:\d+)");
  o.log = [&](int, const std::string& text) {
    std::unique_lock<std::mutex> lock(mu);
    if (!std::regex_match(text, accept_line)) return;
    accepted.push_back(text);
    cv.notify_all();
    if (text != hold_on) return;
    held = text;
    cv.notify_all();
    cv.wait_for(lock, test_support::kHangBound, [&] { return hold_on != text; });
    held.clear();
  };
  VbusUsbipServer server(o);
  ASSERT_EQ(server.Start(), 0);
  const uint16_t port = server.bound_port();

  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // it can never hang the test
    close(go[1]);
    close(done[0]);
    if (syscall(SYS_setgid, 65534) != 0 || syscall(SYS_setuid, 65534) != 0) _exit(100);
    char byte;
    while (read(go[0], &byte, 1) == 1) {
      for (int i = 0; i < kPerRound; ++i) {
        const int fd = ConnectTo(port);
        if (fd < 0) _exit(1);
        close(fd);
      }
      if (write(done[1], &byte, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  std::vector<int> fds;
  // On every way out: the server let go, the other user's process ended
  // and reaped, our sockets closed.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      hold_on.clear();
      cv.notify_all();
    }
    if (go[1] >= 0) close(go[1]);
    close(done[0]);
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    for (const int fd : fds) close(fd);
  }};

  std::set<std::string> mine;
  // Our connection, its line awaited; held there when asked. Its port is
  // bound first, so the hold is in place before the server can log it.
  auto connect_mine = [&](bool hold) {
    const int fd = LoopbackSocket(0, false);
    if (fd < 0) return -1;
    const std::string me = "usbip: connection of 127.0.0.1:" + std::to_string(PortOf(fd));
    mine.insert(me);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (hold) hold_on = me;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::unique_lock<std::mutex> lock(mu);
    const bool seen = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                      cv.wait_for(lock, test_support::kHangBound, [&] {
                        return hold ? held == me : std::find(accepted.begin(), accepted.end(), me) != accepted.end();
                      });
    return seen ? fd : (close(fd), -1);
  };
  for (int round = 0; round < kRounds; ++round) {
    const int fd = connect_mine(true);
    ASSERT_GE(fd, 0) << "round " << round << ": " << std::strerror(errno);
    fds.push_back(fd);
    char byte = 0;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    ASSERT_EQ(read(done[0], &byte, 1), 1) << "round " << round;
    std::lock_guard<std::mutex> lock(mu);
    hold_on.clear();
    cv.notify_all();
  }
  close(go[1]);
  go[1] = -1;
  int status = 0;
  const pid_t reaped = waitpid(child, &status, 0);
  child = -1;
  ASSERT_GT(reaped, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Our own connection after them is taken: the server has seen all of the
  // others by the time it logs this one.
  const int last = connect_mine(false);
  ASSERT_GE(last, 0);
  fds.push_back(last);
  std::lock_guard<std::mutex> lock(mu);
  std::string theirs;
  for (const std::string& line : accepted) {
    if (mine.count(line) == 0) theirs += line + "\n";
  }
  EXPECT_EQ(theirs, "");
  EXPECT_EQ(accepted.size(), mine.size());
}

}  // namespace
}  // namespace platform
