#include "platform/vbus_usbip_peer.h"

#include <arpa/inet.h>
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
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// One exact lookup; -1 when the kernel cannot answer it (no sock_diag),
// 0 when it knows no such socket, 1 with *uid.
int SockDiagUid(const TcpConnectionId& id, uint32_t* uid) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination is us.
  msg.req.id.idiag_sport = htons(id.peer_port);
  msg.req.id.idiag_dport = htons(id.local_port);
  msg.req.id.idiag_src[0] = htonl(id.peer_addr);
  msg.req.id.idiag_dst[0] = htonl(id.local_addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    close(fd);
    return -1;
  }
  alignas(nlmsghdr) char buf[8192];
  int result = -1;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) == 1) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      uint32_t len = static_cast<uint32_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // ENOENT: the kernel knows no such socket.
          result = h->nlmsg_len >= NLMSG_LENGTH(sizeof *err) && err->error == -ENOENT ? 0 : -1;
          break;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          *uid = m->idiag_uid;
          result = 1;
          break;
        }
      }
    }
  }
  close(fd);
  return result;
}

// "AAAAAAAA:PPPP" with the address as the kernel prints its network-order
// word and the port in host order.
bool ParseEndpoint(const std::string& field, uint32_t* addr, uint16_t* port) {
  const size_t colon = field.find(':');
  if (colon != 8 || field.size() != 13) return false;
  const std::string addr_text = field.substr(0, 8);
  const std::string port_text = field.substr(9);
  char* end = nullptr;
  const unsigned long a = std::strtoul(addr_text.c_str(), &end, 16);
  if (*end != '\0') return false;
  const unsigned long p = std::strtoul(port_text.c_str(), &end, 16);
  if (*end != '\0' || p > 0xFFFF) return false;
  *addr = ntohl(static_cast<uint32_t>(a));
  *port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

bool PeerUidFromProcNetTcp(const std::string& text, const TcpConnectionId& id, uint32_t* uid) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retrnsmt, owner;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retrnsmt >> owner)) continue;
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    if (!ParseEndpoint(local, &la, &lp) || !ParseEndpoint(remote, &ra, &rp)) continue;
    if (la != id.peer_addr || lp != id.peer_port || ra != id.local_addr || rp != id.local_port) continue;
    char* end = nullptr;
    const unsigned long u = std::strtoul(owner.c_str(), &end, 10);
    if (*end != '\0') return false;
    *uid = static_cast<uint32_t>(u);
    return true;
  }
  return false;
}

bool LoopbackPeerUid(const TcpConnectionId& id, uint32_t* uid) {
  const int r = SockDiagUid(id, uid);
  if (r >= 0) return r == 1;
  std::ifstream f("/proc/net/tcp");
  if (!f) return false;
  std::stringstream text;
  text << f.rdbuf();
  return PeerUidFromProcNetTcp(text.str(), id, uid);
}

}  // namespace platform
