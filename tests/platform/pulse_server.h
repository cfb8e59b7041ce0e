// A private PulseAudio server for tests: started without its default
// modules on a socket in a temporary runtime folder (its own HOME,
// XDG_RUNTIME_DIR and PULSE_RUNTIME_PATH), so that it neither sees nor
// changes the desktop's sound. Endpoints are null sinks and sources loaded
// with pactl, which also reads the defaults back as an independent peer.
// Every wait is bounded; the server is ended by its process id.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace pulsetest {

inline bool HavePulse() {
  return std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") == 0;
}

class PulseServer {
 public:
  PulseServer() {
    char tmpl[] = "/tmp/pleq-pulse-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    socket_ = dir_ + "/run/native";
    server_ = "unix:" + socket_;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", (dir_ + "/home").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
      setenv("PULSE_RUNTIME_PATH", (dir_ + "/run").c_str(), 1);
      unsetenv("PULSE_SERVER");
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
      const std::string log = dir_ + "/server.log";
      std::freopen(log.c_str(), "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      // Started as root it must be told it is not a system-wide server.
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n", "--system=no", "--exit-idle-time=-1",
             "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--load", native.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once pactl gets an answer; at most 30 s, for a loaded machine.
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      if (Pactl("info").find("Server Name") != std::string::npos) {
        ready_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& server() const { return server_; }
  std::string Log() const {
    std::string out;
    if (FILE* f = std::fopen((dir_ + "/server.log").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
      std::fclose(f);
    }
    return out;
  }

  // Runs pactl against this server (arguments are the test's own, never
  // outside input) and returns what it printed, bounded by timeout(1).
  std::string Pactl(const std::string& args) const {
    const std::string cmd = "PULSE_SERVER=" + server_ + " timeout 10 pactl " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      pclose(p);
    }
    return out;
  }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string DefaultSink() const { return Trim(Pactl("get-default-sink")); }
  std::string DefaultSource() const { return Trim(Pactl("get-default-source")); }
  // A null sink or source named id, described as description (no spaces).
  void AddSink(const std::string& id, const std::string& description) const {
    Pactl("load-module module-null-sink sink_name=" + id + " sink_properties=device.description=" + description);
  }
  void AddSource(const std::string& id, const std::string& description) const {
    Pactl("load-module module-null-source source_name=" + id + " description=" + description);
  }
  // A "sink" or "source" named id with these properties (space-separated
  // key=value, values with blanks in escaped double quotes). A null source
  // takes no properties, so the source is a remap of a null sink's monitor
  // (the sink "<id>_base" comes with it).
  void AddWithProperties(const std::string& kind, const std::string& id, const std::string& properties) const {
    std::string module = "module-null-sink sink_name=" + id;
    if (kind == "source") {
      Pactl("load-module module-null-sink sink_name=" + id + "_base");
      module = "module-remap-source source_name=" + id + " master=" + id + "_base.monitor";
    }
    Pactl("load-module " + module + " \"" + kind + "_properties='" + properties + "'\"");
  }

 private:
  std::string dir_;
  std::string socket_;
  std::string server_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace pulsetest
