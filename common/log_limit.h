// A limit on a kind of log line that outside traffic can repeat: at most
// `lines` in a window, then one line that counts the ones left out. Not
// locked: each limit belongs to one thread (or to a caller's lock).
#pragma once

#include <cstdint>

inline constexpr uint32_t kLogLimitLines = 5;
inline constexpr uint64_t kLogLimitWindowMs = 1000;

struct log_limit {
  uint32_t lines = kLogLimitLines;  // per window
  uint64_t window_start_ms = 0;
  uint32_t in_window = 0;
  uint32_t suppressed = 0;
  bool started = false;
};

// -1 when the line must be dropped now; otherwise the line may be written,
// and the result is how many lines of its kind were dropped before it.
int64_t log_limit_take(log_limit* limit, uint64_t now_ms);
// log_limit_take on the monotonic clock; when lines were dropped, says how
// many ("N more <kind> lines not logged") before the caller's line.
bool log_limit_may_log(log_limit* limit, const char* kind);
