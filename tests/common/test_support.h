// Small helpers shared by the tests: temporary folders, environment
// overrides, whole-file reads, bounded waits and the guard that stops what a
// test started.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

// A temporary folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pleq-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Whether this process may set SCHED_FIFO itself; probed on a thread of
// its own, which ends with it.
inline bool MayUseFifo() {
  bool ok = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
  }).join();
  return ok;
}

// How often this process's threads named `name` have gone to sleep so far:
// the sum of their voluntary context switches, each one a wait that ended
// in a wake. -1 when no thread has the name.
inline long ThreadSleeps(const std::string& name) {
  long total = -1;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = ReadFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    std::istringstream status(ReadFile(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total = (total < 0 ? 0 : total) + std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// How long a test waits for something that must happen. Only a bound on a
// hang: every wait ends as soon as its condition holds, so the bound is set
// for a heavily loaded machine, not for a fast one.
inline constexpr int kHangBoundMs = 30000;
inline constexpr std::chrono::milliseconds kHangBound{kHangBoundMs};

// Polls pred every millisecond until it holds; false once bound has passed.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds bound = kHangBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs its function when the scope ends, however it ends (a failed ASSERT
// returns from the test body): this is how a test stops and joins the
// threads and processes it started. Declared after everything those use,
// so that it runs before any of it goes.
class AtScopeExit {
 public:
  explicit AtScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtScopeExit() {
    if (fn_) fn_();
  }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace test_support
