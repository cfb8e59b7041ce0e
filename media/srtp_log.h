// The SRTP code's one log entry. Texts begin "SRTP:" and end with a line
// feed; no text carries key material or a whole crypto line.
#pragma once

#include <atomic>

namespace pleq {

using srtp_dbg_callback = int (*)(const char* text);

// Lines whose level is at most this value are passed on.
extern std::atomic<int> srtp_dbg_level;
// Receives the formatted lines; null: nothing is logged.
extern std::atomic<srtp_dbg_callback> srtp_dbg_cb;

// Longest text handed to the callback, without its NUL.
constexpr int kSrtpDebugTextMax = 255;

void srtp_debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pleq
