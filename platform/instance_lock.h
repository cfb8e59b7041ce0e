// One instance of the program per machine and per session.
//
// The machine lock is an abstract Unix socket named after the program: only
// one process can bind the name, the kernel frees it when that process ends
// however it ends, and every user of the machine sees the same name (within
// one network namespace). The session lock is an flock on a file in the
// session's runtime folder ($XDG_RUNTIME_DIR), for systems where the machine
// lock cannot be made.
//
// The machine lock's socket also takes requests from outside: a process of
// the same user may connect and send "exit" to end the program in order.
// Connections of other users are closed unread (the peer's credentials come
// from the kernel, SO_PEERCRED).
#pragma once

#include <string>

namespace platform {

enum class LockResult { kTaken, kHeldElsewhere, kUnavailable };

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Binds the abstract socket "\0<name>" and listens on it.
  LockResult LockMachine(const std::string& name);
  // Takes an exclusive flock on "$XDG_RUNTIME_DIR/<name>.lock" (mode 0600).
  // kUnavailable without a runtime folder.
  LockResult LockSession(const std::string& name);

  // The listening socket of the machine lock (non-blocking), -1 when none.
  int listen_fd() const { return listen_fd_; }

  // Accepts the waiting connections and reads their request. True when one
  // of them, from a process of this user, asked for "exit". Never blocks for
  // long: a peer gets kRequestWaitMs to send its request.
  bool TakeExitRequest();

  static constexpr int kRequestWaitMs = 200;

 private:
  int listen_fd_ = -1;
  int session_fd_ = -1;
};

}  // namespace platform
