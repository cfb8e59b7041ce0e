#include "platform/vbus_usbip_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

namespace platform {
namespace {

// The kernel's TCP states (include/net/tcp_states.h).
constexpr unsigned kTcpSynRecv = 3;
constexpr unsigned kTcpTimeWait = 6;
constexpr unsigned kTcpListen = 10;
constexpr unsigned kTcpNewSynRecv = 12;

// A socket that stands for a user: not a TIME_WAIT remnant or a connection
// request (both report uid 0), and still held by a process (an inode).
bool LiveOwnedSocket(unsigned state, uint64_t inode) {
  return state != kTcpTimeWait && state != kTcpSynRecv && state != kTcpNewSynRecv && inode != 0;
}

// One request to sock_diag, each answer given to on_message; -1 when the
// kernel cannot answer (no sock_diag), 0 when it knows no such socket, 1
// when answers came.
int SockDiag(uint8_t family, uint32_t states, const inet_diag_sockid& id, bool dump,
             const std::function<void(const inet_diag_msg&)>& on_message) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  msg.req.id = id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    close(fd);
    return -1;
  }
  // Dumps come in parts of up to 32 KiB.
  alignas(nlmsghdr) static thread_local char buf[32768];
  int result = -1;
  bool done = false;
  while (!done) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    uint32_t len = static_cast<uint32_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        if (result < 0) result = 0;
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT: the kernel knows no such socket.
        result = h->nlmsg_len >= NLMSG_LENGTH(sizeof *err) && err->error == -ENOENT ? 0 : -1;
        done = true;
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        on_message(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        result = 1;
        if (!dump) done = true;
      }
    }
  }
  close(fd);
  return result;
}

// The peer's socket by its four addresses; -1, 0 or 1 as SockDiag, 0 also
// for a socket that is not live or has no owner.
int SockDiagPeerUid(const TcpConnectionId& id, uint32_t* uid) {
  inet_diag_sockid sid{};
  // The peer's socket: its source is the peer, its destination is us.
  sid.idiag_sport = htons(id.peer_port);
  sid.idiag_dport = htons(id.local_port);
  sid.idiag_src[0] = htonl(id.peer_addr);
  sid.idiag_dst[0] = htonl(id.local_addr);
  sid.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  sid.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  bool owned = false;
  const int r = SockDiag(AF_INET, ~0u, sid, false, [&](const inet_diag_msg& m) {
    owned = LiveOwnedSocket(m.idiag_state, m.idiag_inode);
    *uid = m.idiag_uid;
  });
  return r == 1 && !owned ? 0 : r;
}

// Whether a listener's address takes connections to 127.0.0.1.
bool TakesLoopbackV4(const uint32_t addr[4], bool v6) {
  if (!v6) return addr[0] == htonl(INADDR_LOOPBACK) || addr[0] == 0;
  const bool wildcard = addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == 0;
  const bool mapped = addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xFFFF) && addr[3] == htonl(INADDR_LOOPBACK);
  return wildcard || mapped;
}

// Gathers listener owners: false once two differ or one has no owner.
struct ListenerOwners {
  bool found = false;
  bool clash = false;
  uint32_t uid = 0;
  void Add(bool owned, uint32_t u) {
    if (!owned || (found && u != uid)) clash = true;
    found = true;
    uid = u;
  }
  bool Result(uint32_t* out) const {
    if (!found || clash) return false;
    *out = uid;
    return true;
  }
};

// "AAAAAAAA:PPPP" (IPv4) or 32 hex digits and the port (IPv6), the address
// as the kernel prints its network-order words, the port in host order.
bool ParseEndpoint(const std::string& field, uint32_t addr[4], uint16_t* port, bool v6) {
  const size_t width = v6 ? 32 : 8;
  if (field.size() != width + 5 || field[width] != ':') return false;
  for (size_t w = 0; w < width / 8; ++w) {
    const std::string word = field.substr(w * 8, 8);
    char* end = nullptr;
    addr[w] = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
    if (*end != '\0') return false;
  }
  char* end = nullptr;
  const unsigned long p = std::strtoul(field.c_str() + width + 1, &end, 16);
  if (*end != '\0' || p > 0xFFFF) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

struct ProcTcpLine {
  uint32_t local[4] = {};
  uint16_t local_port = 0;
  uint32_t remote[4] = {};
  uint16_t remote_port = 0;
  unsigned state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// Calls on_line for every well-formed line of /proc/net/tcp or tcp6.
void ForEachProcTcpLine(const std::string& text, bool v6, const std::function<void(const ProcTcpLine&)>& on_line) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retrnsmt, owner, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retrnsmt >> owner >> timeout >> inode)) continue;
    ProcTcpLine l;
    if (!ParseEndpoint(local, l.local, &l.local_port, v6) || !ParseEndpoint(remote, l.remote, &l.remote_port, v6)) {
      continue;
    }
    char* end = nullptr;
    l.state = static_cast<unsigned>(std::strtoul(st.c_str(), &end, 16));
    if (*end != '\0') continue;
    const unsigned long long u = std::strtoull(owner.c_str(), &end, 10);
    if (*end != '\0' || owner.empty() || u > 0xFFFFFFFFull) continue;
    l.uid = static_cast<uint32_t>(u);
    l.inode = std::strtoull(inode.c_str(), &end, 10);
    if (*end != '\0') continue;
    on_line(l);
  }
}

std::string ReadWhole(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

bool PeerUidFromProcNetTcp(const std::string& text, const TcpConnectionId& id, uint32_t* uid) {
  bool found = false;
  bool owned = false;
  ForEachProcTcpLine(text, false, [&](const ProcTcpLine& l) {
    if (found || ntohl(l.local[0]) != id.peer_addr || l.local_port != id.peer_port ||
        ntohl(l.remote[0]) != id.local_addr || l.remote_port != id.local_port) {
      return;
    }
    found = true;
    owned = LiveOwnedSocket(l.state, l.inode);
    if (owned) *uid = l.uid;
  });
  return found && owned;
}

bool LoopbackPeerUid(const TcpConnectionId& id, uint32_t* uid) {
  const int r = SockDiagPeerUid(id, uid);
  if (r >= 0) return r == 1;
  return PeerUidFromProcNetTcp(ReadWhole("/proc/net/tcp"), id, uid);
}

bool ListenerUidFromProcNetTcp(const std::string& tcp, const std::string& tcp6, uint16_t port, uint32_t* uid) {
  ListenerOwners owners;
  for (const bool v6 : {false, true}) {
    ForEachProcTcpLine(v6 ? tcp6 : tcp, v6, [&](const ProcTcpLine& l) {
      if (l.state == kTcpListen && l.local_port == port && TakesLoopbackV4(l.local, v6)) {
        owners.Add(l.inode != 0, l.uid);
      }
    });
  }
  return owners.Result(uid);
}

bool LoopbackListenerUid(uint16_t port, uint32_t* uid) {
  ListenerOwners owners;
  bool answered = true;
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    inet_diag_sockid any{};
    any.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    any.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const int r = SockDiag(family, 1u << kTcpListen, any, true, [&](const inet_diag_msg& m) {
      if (m.idiag_state == kTcpListen && ntohs(m.id.idiag_sport) == port &&
          TakesLoopbackV4(m.id.idiag_src, family == AF_INET6)) {
        owners.Add(m.idiag_inode != 0, m.idiag_uid);
      }
    });
    if (r < 0) answered = false;
  }
  if (answered) return owners.Result(uid);
  return ListenerUidFromProcNetTcp(ReadWhole("/proc/net/tcp"), ReadWhole("/proc/net/tcp6"), port, uid);
}

}  // namespace platform
