/*
 * Admits log lines per window; a window opens at the first call after the last one ran out, not on
 * a fixed grid.
 */
#include "common/log_limit.h"

#include "common/log.h"
#include "platform/clock.h"

int64_t log_limit_take(log_limit* limit, uint64_t now_ms) {
  if (!limit->started || now_ms - limit->window_start_ms >= kLogLimitWindowMs) {
    limit->started = true;
    limit->window_start_ms = now_ms;
    limit->in_window = 0;
  }
  if (limit->in_window >= limit->lines) {
    ++limit->suppressed;
    return -1;
  }
  ++limit->in_window;
  // With the default five lines, eight calls in one window return -1 three times, and the next
  // window's first call returns 3.
  const int64_t dropped = limit->suppressed;
  limit->suppressed = 0;
  return dropped;
}

bool log_limit_may_log(log_limit* limit, const char* kind) {
  const int64_t dropped = log_limit_take(limit, platform::MonotonicMs());
  if (dropped < 0) return false;
  if (dropped > 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "%lld more %s lines not logged\n", static_cast<long long>(dropped), kind);
  }
  return true;
}
