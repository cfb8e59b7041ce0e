// Start-to-tray-ready: from exec until the program has made its tray icon
// (or found there is no tray), shown its first status and entered its event
// loop, timed as exec until it has ended on an "exit" request sent at once,
// which it can only answer from its event loop. pleq-connector (headless,
// offscreen, its own data and runtime folders) side by side with a bare Qt
// tray program doing the same (tray_peer.cpp).
//
// The program's single-instance lock is an abstract socket with a fixed,
// machine-wide name, and this bench sends "exit" to it over and over: run in
// the machine's own network namespace it would end the user's running copy.
// So the bench first moves into a network namespace of its own (abstract
// sockets live per namespace), with its own loopback, and every program it
// starts inherits it. Without the right to do so it does not run.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"

extern char** environ;

namespace {

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Moves this process into a new network namespace with its loopback up (as
// root directly; otherwise inside a new user namespace that maps only our
// own ids); false when neither is allowed.
bool OwnNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  close(fd);
  return up;
}

const char* kInstance = "CorvanePleqConnector-8BDAA526-CBE4-4797-8D3E-E63C8D362894";

bool SendExit(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && send(fd, "exit\n", 5, MSG_NOSIGNAL) == 5;
  close(fd);
  return ok;
}

// Runs argv with env until it ends after the exit request; false when it
// did not end within ten seconds or ended with an error.
bool RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& name) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  for (int i = 0; i < 100000; ++i) {
    SendExit(name);
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

std::vector<std::string> Env(const std::string& dir) {
  std::filesystem::create_directories(dir + "/run");
  std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
  return {"QT_QPA_PLATFORM=offscreen", "APPDATA=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run", "LC_ALL=C.UTF-8",
          "PLEQ_USBIP_PORT=0", "PLEQ_FAKE_BOXES=1", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no-bus",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus", "PATH=/usr/bin:/bin"};
}

void BM_StartToTrayReady_Pleq(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / ("pleq-bench-" + std::to_string(getpid()));
  // No pairing: no address and wired off, so nothing but the start is timed.
  std::filesystem::create_directories(dir + "/Corvane/Corvane Pleq Connector");
  FILE* ini = std::fopen((dir + "/Corvane/Corvane Pleq Connector/Pleq.ini").c_str(), "wb");
  std::fputs("[common]\r\nAutoIP=0\r\nPhoneIP=0.0.0.0\r\n", ini);
  std::fclose(ini);
  for (auto _ : state) {
    if (!RunOnce({PLEQ_CONNECTOR_PATH}, Env(dir), kInstance)) state.SkipWithError("pleq-connector failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartToTrayReady_Pleq)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->UseRealTime();

void BM_StartToTrayReady_QtPeer(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / ("pleq-bench-peer-" + std::to_string(getpid()));
  const std::string name = "pleq-bench-peer-" + std::to_string(getpid());
  for (auto _ : state) {
    if (!RunOnce({TRAY_PEER_PATH, name}, Env(dir), name)) state.SkipWithError("peer failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartToTrayReady_QtPeer)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!OwnNetworkNamespace()) {
    std::perror("bench_app_start: no network namespace of its own (run as root, or allow user namespaces)");
    return 1;
  }
  return pleq_bench::Main(argc, argv);
}
