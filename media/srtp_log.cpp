/*
 * Formats a log line on the stack and passes it to the installed callback, if its level is within
 * the threshold.
 */
#include "media/srtp_log.h"

#include <cstdarg>
#include <cstdio>

namespace pleq {

std::atomic<int> srtp_dbg_level{0};
std::atomic<srtp_dbg_callback> srtp_dbg_cb{nullptr};

void srtp_debug_print(int level, const char* format, ...) {
  // Loaded once, so clearing the callback meanwhile cannot make the call below go through null.
  srtp_dbg_callback cb = srtp_dbg_cb.load(std::memory_order_acquire);
  if (!cb || level > srtp_dbg_level.load(std::memory_order_relaxed)) return;
  char text[kSrtpDebugTextMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  cb(text);
}

}  // namespace pleq
