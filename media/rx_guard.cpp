#include "media/rx_guard.h"

int64_t log_limit_take(log_limit* limit, uint64_t now_ms) {
  if (!limit->started || now_ms - limit->window_start_ms >= kLogLimitWindowMs) {
    limit->started = true;
    limit->window_start_ms = now_ms;
    limit->in_window = 0;
  }
  if (limit->in_window >= kLogLimitLines) {
    ++limit->suppressed;
    return -1;
  }
  ++limit->in_window;
  const int64_t dropped = limit->suppressed;
  limit->suppressed = 0;
  return dropped;
}

void rx_guard_reset(rx_guard* guard) { *guard = rx_guard{}; }

bool rx_guard_knows(const rx_guard* guard, uint32_t ssrc) {
  for (int i = 0; i < guard->ssrc_count; ++i) {
    if (guard->ssrcs[i] == ssrc) return true;
  }
  return false;
}

bool rx_guard_has_room(const rx_guard* guard) { return guard->ssrc_count < kRxMaxUnauthSsrcs; }

void rx_guard_note(rx_guard* guard, uint32_t ssrc) {
  if (rx_guard_knows(guard, ssrc) || !rx_guard_has_room(guard)) return;
  guard->ssrcs[guard->ssrc_count++] = ssrc;
}
