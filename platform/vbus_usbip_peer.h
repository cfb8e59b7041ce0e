// Who owns a loopback TCP socket of this machine: asked of the kernel's
// socket diagnostics (sock_diag netlink); where that is not available, read
// from /proc/net/tcp. Only a live socket with an owner counts: a TIME_WAIT
// socket, a connection the server has not accepted yet and an orphan left
// after close() all read as uid 0 without being root's, so they answer "no
// owner" (the caller refuses).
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
// when no live local socket with an owner matches (the peer is on another
// machine, has gone, or left only a TIME_WAIT socket).
bool LoopbackPeerUid(const TcpConnectionId& id, uint32_t* uid);

// The uid of the /proc/net/tcp line whose local address is the peer's and
// whose remote address is ours; text is the file's whole content. A line
// whose socket is not live or has no inode is no owner.
bool PeerUidFromProcNetTcp(const std::string& text, const TcpConnectionId& id, uint32_t* uid);

// The uid owning the TCP listener that takes connections to 127.0.0.1:port
// (bound to 127.0.0.1 or to the wildcard address, IPv4 or IPv6): false when
// there is none, or when listeners of different owners share the port.
bool LoopbackListenerUid(uint16_t port, uint32_t* uid);

// The same from the text of /proc/net/tcp and /proc/net/tcp6.
bool ListenerUidFromProcNetTcp(const std::string& tcp, const std::string& tcp6, uint16_t port, uint32_t* uid);

}  // namespace platform
