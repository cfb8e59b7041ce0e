// Captures what the SRTP code logs, for the tests of one thread.
#pragma once

#include <string>
#include <vector>

#include "media/srtp_log.h"

namespace media_test {

class LogCapture {
 public:
  explicit LogCapture(int level = 9) {
    lines().clear();
    pleq::srtp_dbg_level = level;
    pleq::srtp_dbg_cb = &Sink;
  }
  ~LogCapture() {
    pleq::srtp_dbg_cb = nullptr;
    pleq::srtp_dbg_level = 0;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  // True when any captured text contains the fragment.
  bool Mentions(const std::string& fragment) const {
    for (const auto& l : lines())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  static int Sink(const char* text) {
    lines().push_back(text);
    return 0;
  }
};

}  // namespace media_test
