// IPv4 sockets: TCP and UDP over POSIX sockets, non-blocking, with poll-based
// waits that can be cut short by a stop flag another thread sets.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The value of a socket variable that holds no socket.
inline constexpr int kNoSocket = -1;

// Makes writes to a closed connection fail with EPIPE instead of ending the
// process. Process-wide and idempotent; a handler that someone else installed
// for SIGPIPE is left in place.
void IgnoreSigpipe();

// New IPv4 sockets (close-on-exec). kNoSocket on failure, errno set.
int TcpSocket();
int UdpSocket();

// Closes the socket, if any, and sets fd to kNoSocket.
void CloseSocket(int& fd);

// 0 on success, -1 with errno on failure.
int SetNonBlocking(int fd);
int SetTcpNoDelay(int fd);
// Binds to the port on all local addresses (port 0: any free port).
int BindAnyAddress(int fd, uint16_t port);

// The local port a socket is bound to, 0 when unknown.
uint16_t LocalPort(int fd);

// Starts a TCP connection to ip (host byte order) and port.
enum ConnectStart { kConnectDone = 0, kConnectPending = 1, kConnectFailed = -1 };
ConnectStart StartConnect(int fd, uint32_t ip, uint16_t port);

// After a pending connection made the socket writable: 0 when it is
// connected, otherwise the error that ended the attempt.
int ConnectError(int fd);

// Result of a wait for a socket.
enum FdWaitResult { kFdWaitError = -1, kFdWaitTimeout = 0, kFdWaitReady = 1, kFdWaitStopped = 2 };

// Waits up to timeout_ms for the poll events (POLLIN, POLLOUT) on fd. An
// interrupted wait goes on for the rest of the time. With a stop flag, the
// wait also ends (kFdWaitStopped) within about 10 ms of the flag becoming
// non-zero; the flag is read before the first slice too.
FdWaitResult WaitFd(int fd, short events, int timeout_ms,
                  const std::atomic<int32_t>* stop = nullptr);

// Sleeps timeout_ms, or less when the stop flag becomes non-zero. True when
// it was stopped.
bool SleepUnlessStopped(int timeout_ms, const std::atomic<int32_t>* stop);

// Sends all len bytes on a non-blocking stream socket, never raising
// SIGPIPE. A full send buffer is waited for, at most max_waits times wait_ms
// each. Returns len, or -1 (errno set; ETIMEDOUT when the waits ran out)
// when the bytes could not all be sent.
ssize_t SendAll(int fd, const void* data, size_t len, int max_waits, int wait_ms);

// One receive on a non-blocking socket (stream or datagram): the byte
// count (> 0), kRecvClosed when the peer ended the stream, kRecvNothingYet
// when nothing is there (EAGAIN, EINTR), kRecvFailed with errno otherwise.
inline constexpr ssize_t kRecvClosed = 0;
inline constexpr ssize_t kRecvFailed = -1;
inline constexpr ssize_t kRecvNothingYet = -2;
ssize_t RecvSome(int fd, void* buf, size_t size);

// Dotted text of an IPv4 address given in host byte order.
std::string Ipv4Text(uint32_t ip);

}  // namespace platform
