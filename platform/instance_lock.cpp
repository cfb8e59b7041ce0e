/*
 * Claims a name for one process by holding a kernel object through an open descriptor: a bound
 * abstract socket or a locked file. Each lock method stores its descriptor only after full
 * success, and the destructor closes it, which gives the lock up. Once the machine lock is taken,
 * TakeExitRequest drains the connections waiting on its socket.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

InstanceLock::~InstanceLock() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (session_fd_ >= 0) close(session_fd_);
}

LockResult InstanceLock::LockMachine(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading zero byte of an abstract name takes one place, so with the 108 bytes Linux gives
  // sun_path a name may have up to 107.
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return LockResult::kUnavailable;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length ends right after the name, as each byte counted is part of an abstract name:
  // trailing zeros would make a different one.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return LockResult::kUnavailable;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    return err == EADDRINUSE ? LockResult::kHeldElsewhere : LockResult::kUnavailable;
  }
  if (listen(fd, 4) != 0) {
    close(fd);
    return LockResult::kUnavailable;
  }
  listen_fd_ = fd;
  return LockResult::kTaken;
}

LockResult InstanceLock::LockSession(const std::string& name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0' || name.empty() || name.find('/') != std::string::npos) {
    return LockResult::kUnavailable;
  }
  const std::string path = std::string(dir) + "/" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return LockResult::kUnavailable;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? LockResult::kHeldElsewhere : LockResult::kUnavailable;
  }
  // The flock lasts as long as this open file, so the descriptor is kept; the file itself stays on
  // disk afterwards.
  session_fd_ = fd;
  return LockResult::kTaken;
}

namespace {

// Reads the request of one accepted peer of this user: "exit", with or
// without a line end.
bool ReadExitRequest(int fd) {
  char buf[16];
  size_t got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, InstanceLock::kRequestWaitMs) <= 0) break;
    const ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buf || std::memchr(buf, '\n', got) != nullptr) break;
  }
  std::string req(buf, got);
  while (!req.empty() && (req.back() == '\n' || req.back() == '\r')) req.pop_back();
  return req == "exit";
}

}  // namespace

bool InstanceLock::TakeExitRequest() {
  bool exit = false;
  for (;;) {
    // The listener is non-blocking, so an empty queue ends the loop instead of waiting.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only the program's own user may end it; anyone else is closed unread.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == getuid()) {
      // The read stands left of || so that it runs for this peer even after an earlier one asked
      // to exit.
      exit = ReadExitRequest(fd) || exit;
    }
    close(fd);
  }
  return exit;
}

}  // namespace platform
