// The crash signals: a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// on an alternate stack, and a text report of the fault written with
// async-signal-safe calls only (no allocation, no locks, no stdio), so it
// works whatever state the crashed thread left the heap or the log in.
//
// The report never holds a memory image: only the signal, the fault
// address, the registers, a backtrace and the process's memory map. Secrets
// that live in memory (keys, pass phrases, passwords) stay out of it.
#pragma once

#include <limits.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Runs inside the signal handler, on the alternate stack, before the signal
// is raised again. It may use async-signal-safe calls only.
using CrashHandler = void (*)(int sig, const siginfo_t* info, const void* ucontext);

// Installs the handler for the five crash signals, and an alternate stack for
// the calling thread (a stack overflow can then still be reported). Calling
// it again replaces the handler. After the handler returns, the signal's
// default action is restored and the signal raised again, so the process
// still ends by it (and leaves a core where the system keeps them). When a
// second thread crashes while one report is written, it waits for that one.
// False when a signal could not be set up.
bool InstallCrashSignals(CrashHandler handler);

// Gives the calling thread an alternate signal stack for its lifetime, so a
// stack overflow on it still reaches the crash handler. Every thread the
// program starts makes one first thing; the previous stack (none, or a
// smaller one of a sanitizer's) is put back when it goes out of scope.
class CrashStackGuard {
 public:
  CrashStackGuard();
  ~CrashStackGuard();
  CrashStackGuard(const CrashStackGuard&) = delete;
  CrashStackGuard& operator=(const CrashStackGuard&) = delete;

 private:
  void* mem_ = nullptr;
  stack_t previous_{};
};

// Writes the report to fd: signal name and number, its code, the fault
// address (or, for a signal another process sent, its pid and uid), the
// registers, a backtrace and /proc/self/maps. A fault while the backtrace
// is unwound (a corrupt stack) cuts the backtrace short; the rest is still
// written.
void WriteCrashReport(int fd, int sig, const siginfo_t* info, const void* ucontext);

// A fixed buffer that formats text for write(2) without allocating. It holds
// any path (PATH_MAX) with room to spare.
class SignalSafeText {
 public:
  SignalSafeText& Add(const char* text);
  SignalSafeText& Add(const char* text, size_t len);
  SignalSafeText& Dec(uint64_t value, int min_digits = 1);
  SignalSafeText& SignedDec(int64_t value);
  SignalSafeText& Hex(uint64_t value, int digits = 16);
  const char* data() const { return buf_; }
  size_t size() const { return len_; }
  // True when some text did not fit and was dropped.
  bool cut() const { return cut_; }
  // Writes what the buffer holds and empties it.
  void Flush(int fd);

 private:
  char buf_[PATH_MAX + 256];
  size_t len_ = 0;
  bool cut_ = false;
};

// Writes all of len bytes, retrying interruptions; async-signal-safe.
bool SignalSafeWrite(int fd, const char* data, size_t len);

}  // namespace platform
