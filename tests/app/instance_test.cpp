// The platform pieces of the program's start and end: the single-instance
// locks, the "exit" request with its peer check, termination signals through
// the self-pipe, and the URL opener's argument vector.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/signal_pipe.h"
#include "platform/url_open.h"
#include "tests/common/test_support.h"

namespace {

using platform::InstanceLock;
using platform::LockResult;

std::string UniqueName() { return "pleq-test-" + std::to_string(getpid()) + "-" + std::to_string(rand()); }

// Connects to the abstract socket and sends text; the socket is returned so
// the caller decides when it closes.
int SendRequest(const std::string& name, const std::string& text) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  if (!text.empty()) {
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  return fd;
}

TEST(InstanceLock, MachineLockIsExclusiveAndFreedWithItsHolder) {
  const std::string name = UniqueName();
  {
    InstanceLock first;
    ASSERT_EQ(first.LockMachine(name), LockResult::kTaken);
    InstanceLock second;
    EXPECT_EQ(second.LockMachine(name), LockResult::kHeldElsewhere);
  }
  InstanceLock again;
  EXPECT_EQ(again.LockMachine(name), LockResult::kTaken);
}

TEST(InstanceLock, SessionLockInRuntimeFolder) {
  test_support::TempDir dir;
  const std::string name = UniqueName();
  {
    test_support::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path());
    InstanceLock first;
    ASSERT_EQ(first.LockSession(name), LockResult::kTaken);
    InstanceLock second;
    EXPECT_EQ(second.LockSession(name), LockResult::kHeldElsewhere);
    EXPECT_EQ(second.LockSession("../escape"), LockResult::kUnavailable);
  }
  test_support::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  InstanceLock third;
  EXPECT_EQ(third.LockSession(name), LockResult::kUnavailable);
}

// Only "exit" counts; anything else, or a peer that says nothing, does not.
TEST(InstanceLock, ExitRequestTable) {
  const std::string name = UniqueName();
  InstanceLock lock;
  ASSERT_EQ(lock.LockMachine(name), LockResult::kTaken);
  struct Case {
    const char* text;
    bool exits;
  };
  for (const Case c : {Case{"exit", true}, Case{"exit\n", true}, Case{"exit\r\n", true}, Case{"quit\n", false},
                       Case{"exit now\n", false}, Case{"", false}}) {
    const int fd = SendRequest(name, c.text);
    ASSERT_GE(fd, 0);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(lock.TakeExitRequest(), c.exits) << c.text;
    close(fd);
  }
}

// A process of another user is closed unread (needs root to become another
// user).
TEST(InstanceLock, ExitRequestOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string name = UniqueName();
  InstanceLock lock;
  ASSERT_EQ(lock.LockMachine(name), LockResult::kTaken);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // it can never hang the test
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = SendRequest(name, "exit\n");
    if (fd < 0) _exit(3);
    char b;
    // Wait for the server to close the connection.
    [[maybe_unused]] ssize_t n = recv(fd, &b, 1, 0);
    _exit(0);
  }
  bool exit = false;
  bool reaped = false;
  // A child still running on the way out is ended and reaped.
  test_support::AtScopeExit reap([&] {
    if (!reaped) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  });
  // Until the child has its answer (the connection closed), bounded.
  test_support::WaitUntil([&] {
    exit = exit || lock.TakeExitRequest();
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    return exit || reaped;
  });
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(exit);
}

TEST(TerminationPipe, SignalsArriveAsBytes) {
  const int fd = platform::InstallTerminationPipe();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::TakeTerminationSignal(fd), 0);
  raise(SIGTERM);
  EXPECT_EQ(platform::TakeTerminationSignal(fd), SIGTERM);
  raise(SIGINT);
  EXPECT_EQ(platform::TakeTerminationSignal(fd), SIGINT);
  EXPECT_EQ(platform::InstallTerminationPipe(), -1);  // once per process
}

// The URL reaches xdg-open as one argument, whatever it holds; nothing that
// could read as an option is handed over.
TEST(UrlOpen, OneArgumentNoShell) {
  test_support::TempDir dir;
  const std::string out = dir / "args";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" << out << ".tmp'\nmv '" << out
           << ".tmp' '" << out << "'\n";
  }
  chmod((dir / "xdg-open").c_str(), 0755);
  test_support::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  const std::string url = "http://u.example/a;touch${IFS}x$(id)`id`&b=1 c";
  ASSERT_TRUE(platform::OpenUrl(url));
  for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test_support::ReadFile(out), url + "|");
  EXPECT_FALSE(platform::OpenUrl("-a"));
  EXPECT_FALSE(platform::OpenUrl(""));
}

}  // namespace
