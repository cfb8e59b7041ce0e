// pleq-connector-attach: attaches an ordinary user's own USB/IP device to
// vhci-hcd on that user's behalf (see platform/vhci_attach_helper.h for what
// it allows). Its socket unit starts one instance per connection (Accept=yes)
// with the connection as fd 3 (LISTEN_FDS) or, started by inetd-style
// tools, as standard input.
//
//   --listen PATH            serve connections on a socket of its own, one
//                            after another (tests and manual runs)
//   --sysfs DIR              the vhci sysfs folder
//   --state DIR              where attached ports are recorded
//   --test-authorization yes|no
//                            a fixed answer in place of polkit, for tests;
//                            refused when started by systemd
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vhci_attach_helper.h"

namespace {

constexpr char kPolkitAction[] = "org.corvane.pleq-connector.attach";

void Log(const std::string& text) { fprintf(stderr, "pleq-connector-attach: %s\n", text.c_str()); }

int Usage() {
  Log("usage: pleq-connector-attach [--listen PATH] [--sysfs DIR] [--state DIR] [--test-authorization yes|no]");
  return 2;
}

// The connection systemd passed (LISTEN_FDS, for this very process), else
// standard input.
int ConnectionFd() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  if (pid != nullptr && fds != nullptr && atol(pid) == static_cast<long>(getpid()) && strcmp(fds, "1") == 0) {
    return 3;
  }
  return 0;
}

int Listen(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) return -1;
  // Anyone may ask, as through the socket unit: the helper decides.
  chmod(path.c_str(), 0666);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  platform::HelperOptions opt;
  std::string listen_path;
  std::string fixed_answer;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--listen") {
      listen_path = v;
    } else if (a == "--sysfs") {
      opt.sysfs_dir = v;
    } else if (a == "--state") {
      opt.state_dir = v;
    } else if (a == "--test-authorization" && (v == "yes" || v == "no")) {
      fixed_answer = v;
    } else {
      return Usage();
    }
  }
  if (!fixed_answer.empty()) {
    // A service of systemd's never takes a fixed answer in place of polkit.
    if (getenv("INVOCATION_ID") != nullptr || getenv("LISTEN_PID") != nullptr) {
      Log("--test-authorization is refused in a systemd service");
      return 2;
    }
    opt.authorise = [fixed_answer](const platform::HelperCaller&, std::string* why) {
      *why = "fixed test answer";
      return fixed_answer == "yes";
    };
  } else {
    opt.authorise = [](const platform::HelperCaller& caller, std::string* why) {
      return platform::PolkitAuthorise(kPolkitAction, caller, why);
    };
  }
  opt.load_module = platform::LoadVhciModule;
  opt.server_owner = platform::LoopbackServerUid;
  opt.log = Log;
  umask(077);

  if (listen_path.empty()) {
    platform::ServeHelperConnection(ConnectionFd(), opt);
    return 0;
  }
  const int server = Listen(listen_path);
  if (server < 0) {
    Log("cannot listen on " + listen_path + ": " + strerror(errno));
    return 1;
  }
  for (;;) {
    const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    platform::ServeHelperConnection(fd, opt);
    close(fd);
  }
}
