// Thread names and real-time scheduling for the threads that carry call
// audio and its timing.
//
// A thread of the audio path asks for SCHED_FIFO at a priority below the
// sound server's, the way Linux audio programs get it: directly when the
// process may (root, CAP_SYS_NICE, an rtprio limit), else from RTKit on the
// system bus (org.freedesktop.RealtimeKit1: MakeThreadRealtime, then
// MakeThreadHighPriority), else it runs on at normal priority. Before any
// thread turns real-time the process's RLIMIT_RTTIME is set, and a thread
// that runs past the soft limit without sleeping is put back to normal
// scheduling by its SIGXCPU, so a runaway cannot freeze the desktop; the
// thread says so itself later and asks again at its next call
// (RenewAudioPath).
#pragma once

#include <functional>
#include <string>

namespace platform {

// SCHED_FIFO priority of the audio path: below a sound server's (RTKit
// grants up to 20 by default; sound servers take the top of that range).
inline constexpr int kAudioRealtimePriority = 12;
// The nice level asked of RTKit when it refuses real-time.
inline constexpr int kAudioHighPriorityNice = -10;
// CPU time a real-time thread may use without blocking: soft (SIGXCPU,
// the thread is demoted) and hard (the kernel ends the process). RTKit
// serves only processes whose hard limit is at most 200 ms.
inline constexpr long kRealtimeSoftLimitUs = 150000;
inline constexpr long kRealtimeHardLimitUs = 200000;

// Names the calling thread for ps, top and /proc (at most 15 characters
// are kept).
void SetThreadName(const char* name);

enum class RealtimeOutcome {
  kFifoDirect,    // SCHED_FIFO set by the process itself
  kFifoRtkit,     // SCHED_FIFO granted by RTKit
  kNiceRtkit,     // RTKit refused real-time but raised the nice level
  kNormal,        // neither: normal scheduling
};

// Where and how the request goes; the defaults are the program's.
struct RealtimeOptions {
  int priority = kAudioRealtimePriority;
  // Off: the direct way is not tried (tests of RTKit as root).
  bool try_direct = true;
  // Milliseconds a call to RTKit may take.
  int rtkit_timeout_ms = 2000;
};

using RealtimeLog = std::function<void(int level, const std::string& text)>;

// Names the calling thread, then asks for real-time scheduling for it.
// The first time each outcome happens in the process it is logged (level
// 6 when real-time was had, 4 otherwise), with the thread's name; later
// threads with the same outcome add no line.
RealtimeOutcome EnterAudioPath(const char* thread_name, const RealtimeLog& log,
                               const RealtimeOptions& options = RealtimeOptions());

// For a thread that entered the audio path with real-time granted: when
// it has been put back to normal scheduling since (it ran past the soft
// limit), says so once (level 4, with the thread's name) and, with ask,
// asks for real-time again as EnterAudioPath does, logging what it got.
// A demoted thread not allowed to ask yet keeps its mark for a later call
// with ask. Cheap while no thread of the process has been demoted: a
// thread may call it at every wake. True when the thread runs real-time
// again after asking.
bool RenewAudioPath(const RealtimeLog& log, bool ask, const RealtimeOptions& options = RealtimeOptions());

// The calling thread's kernel id.
long CurrentThreadId();

}  // namespace platform
