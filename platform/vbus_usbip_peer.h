// Who is at the other end of a loopback TCP connection: the user owning the
// peer's socket, which lives on this machine. Asked of the kernel's socket
// diagnostics (sock_diag netlink, an exact lookup by the connection's four
// addresses); where that is not available, read from /proc/net/tcp.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The connection as the server sees it, addresses and ports in host order.
struct TcpConnectionId {
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
  uint32_t local_addr = 0;
  uint16_t local_port = 0;
};

// The uid owning the peer's end of the connection: true with *uid, false
// when no local socket matches (the peer is on another machine or has gone).
bool LoopbackPeerUid(const TcpConnectionId& id, uint32_t* uid);

// The uid of the /proc/net/tcp line whose local address is the peer's and
// whose remote address is ours; text is the file's whole content.
bool PeerUidFromProcNetTcp(const std::string& text, const TcpConnectionId& id, uint32_t* uid);

}  // namespace platform
