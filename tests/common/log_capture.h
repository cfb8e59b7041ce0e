// Collects what the code under test writes through log_print, for tests that
// check log lines. One capture at a time; it restores the previous hook.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };

  LogCapture() : prev_(g_log_hook.exchange(&Hook)) {
    std::lock_guard<std::mutex> g(mutex());
    lines().clear();
  }
  ~LogCapture() { g_log_hook.store(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> g(mutex());
    return lines();
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const Line& l : Lines()) n += l.text == text;
    return n;
  }
  bool Contains(const std::string& part) const {
    for (const Line& l : Lines()) {
      if (l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines() {
    static std::vector<Line> l;
    return l;
  }
  PLEQ_PRINTF(3, 0) static int Hook(int, int level, const char* fmt, va_list args) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    std::lock_guard<std::mutex> g(mutex());
    lines().push_back({level, buf});
    return 0;
  }

  log_hook prev_;
};
