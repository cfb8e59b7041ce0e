// Collects what the code under test writes through log_print, for tests that
// check log lines. Captures nest: while an inner one lives it takes the
// lines, and the enclosing one takes them again once it is gone; the last one
// restores the hook that was installed before.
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
    std::string text;  // as formatted, line end included
  };

  LogCapture() {
    std::lock_guard<std::mutex> g(active_mutex());
    outer_ = active();
    active() = this;
    prev_ = g_log_hook.exchange(&Hook);
  }
  ~LogCapture() {
    std::lock_guard<std::mutex> g(active_mutex());
    active() = outer_;
    g_log_hook.store(prev_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  // Lines equal to text.
  int Count(const std::string& text) const {
    int n = 0;
    for (const Line& l : Lines()) n += l.text == text;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  // Lines holding the fragment anywhere.
  bool Contains(const std::string& part) const {
    for (const Line& l : Lines()) {
      if (l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool HasFragment(const std::string& part) const { return Contains(part); }
  // Every line with its level, one after the other, for failure messages.
  std::string All() const {
    std::string all;
    for (const Line& l : Lines()) all += std::to_string(l.level) + ": " + l.text;
    return all;
  }

 private:
  static std::mutex& active_mutex() {
    static std::mutex m;
    return m;
  }
  static LogCapture*& active() {
    static LogCapture* a = nullptr;
    return a;
  }
  PLEQ_PRINTF(3, 0) static int Hook(int, int level, const char* fmt, va_list args) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    std::lock_guard<std::mutex> g(active_mutex());
    if (LogCapture* c = active()) {
      std::lock_guard<std::mutex> l(c->mutex_);
      c->lines_.push_back({level, buf});
    }
    return 0;
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  LogCapture* outer_ = nullptr;
  log_hook prev_ = nullptr;
};
