// Start-to-tray-ready: from exec until the program has made its tray icon
// (or found there is no tray), shown its first status and entered its event
// loop, timed as exec until it has ended on an "exit" request sent at once,
// which it can only answer from its event loop. pleq-connector (headless,
// offscreen, its own data and runtime folders) side by side with a bare Qt
// tray program doing the same (tray_peer.cpp).
#include <signal.h>
#include <spawn.h>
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

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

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

// Repetitions of ours and the peer's are interleaved at random unless the
// command line says otherwise.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
