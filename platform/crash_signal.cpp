#include "platform/crash_signal.h"

#include <execinfo.h>
#include <sys/uio.h>
#include <unwind.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the handler, the report's formatting and backtrace's unwinding.
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr int kMaxFrames = 64;

std::atomic<CrashHandler> g_handler{nullptr};
std::atomic<pid_t> g_reporting_tid{0};  // the thread writing the report
// Where a fault inside the report's backtrace returns to; only the
// reporting thread arms it.
sigjmp_buf g_backtrace_exit;
volatile sig_atomic_t g_backtrace_armed = 0;
// The frames the unwinder has reached so far: kept outside its stack, so a
// fault in the middle of the walk loses only what lay beyond.
void* g_frames[kMaxFrames];
volatile int g_frame_count = 0;

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void*) {
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0 || g_frame_count >= kMaxFrames) return _URC_END_OF_STACK;
  g_frames[g_frame_count] = reinterpret_cast<void*>(ip);
  g_frame_count = g_frame_count + 1;
  return _URC_NO_REASON;
}

// Reads a word of this process's memory without faulting: an address that
// is not mapped readable gives false.
bool ReadWord(uintptr_t addr, uintptr_t* out) {
  struct iovec local {out, sizeof *out};
  struct iovec remote {reinterpret_cast<void*>(addr), sizeof *out};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof *out);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void OnCrashSignal(int sig, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  pid_t expected = 0;
  if (!g_reporting_tid.compare_exchange_strong(expected, gettid())) {
    if (expected != gettid()) {
      // Another thread is writing its report and will end the process.
      for (;;) pause();
    }
    if (g_backtrace_armed) {
      // Unwinding a corrupt stack faulted: back to the report, which goes
      // on without the rest of the backtrace.
      g_backtrace_armed = 0;
      siglongjmp(g_backtrace_exit, 1);
    }
    // The report itself failed: end now, by this signal, rather than hang.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    return;
  }
  if (CrashHandler handler = g_handler.load()) handler(sig, info, ucontext);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  errno = saved_errno;
  // The signal stays blocked until the handler returns; then it is
  // delivered with its default action and ends the process in the context
  // of the fault.
  raise(sig);
}

// Gives the calling thread an alternate stack of kAltStackBytes unless it
// has one that large. mem receives the new stack (null when none was made)
// and previous the one it replaced.
bool SetAltStack(void** mem, stack_t* previous) {
  *mem = nullptr;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return false;
  *previous = current;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackBytes) return true;
  void* stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return false;
  stack_t st{};
  st.ss_sp = stack;
  st.ss_size = kAltStackBytes;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(stack, kAltStackBytes);
    return false;
  }
  *mem = stack;
  return true;
}

void AddRegister(SignalSafeText& t, const char* name, uint64_t value, int& column) {
  t.Add(name).Add("=").Hex(value);
  t.Add(++column % 4 == 0 ? "\n" : "  ");
}

void WriteRegisters(SignalSafeText& t, const void* ucontext) {
  t.Add("registers:\n");
  if (ucontext == nullptr) {
    t.Add("  (none)\n");
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  int column = 0;
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int index;
  } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"efl", REG_EFL},
               {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
               {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8 ", REG_R8},  {"r9 ", REG_R9},
               {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
               {"r14", REG_R14}, {"r15", REG_R15}, {"err", REG_ERR}, {"trp", REG_TRAPNO}};
  for (const auto& r : kRegs) {
    AddRegister(t, r.name, static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index]), column);
  }
#elif defined(__aarch64__)
  AddRegister(t, "pc", uc->uc_mcontext.pc, column);
  AddRegister(t, "sp", uc->uc_mcontext.sp, column);
  AddRegister(t, "pstate", uc->uc_mcontext.pstate, column);
  static const char* const kNames[31] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                         "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                         "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                         "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
  for (int i = 0; i < 31; ++i) AddRegister(t, kNames[i], uc->uc_mcontext.regs[i], column);
#else
  t.Add("  (not recorded on this architecture)");
#endif
  if (column % 4 != 0) t.Add("\n");
}

void CopyFile(int out, const char* path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!SignalSafeWrite(out, buf, static_cast<size_t>(n))) break;
  }
  close(in);
}

// The unwinder starts from the handler and crosses into the crashed code
// through the signal frame; it stops there when the fault's instruction
// pointer lies in no code (a call through a null or stale pointer), leaving
// not one frame of the crashed code. Then the frames come from the fault's
// registers: the return address the call left at the stack pointer, and
// the frame-pointer chain above it, each word read with a checked read.
void WriteFaultFrames(SignalSafeText& t, int fd, const siginfo_t* info, const void* ucontext) {
  if (ucontext == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  const uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  uintptr_t fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  const uintptr_t pc = uc->uc_mcontext.pc;
  const uintptr_t sp = uc->uc_mcontext.sp;
  uintptr_t fp = uc->uc_mcontext.regs[29];
#else
  (void)t, (void)fd, (void)info;
  return;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  uintptr_t word = 0;
  const bool fetch_fault = info != nullptr && info->si_code > 0 && reinterpret_cast<uintptr_t>(info->si_addr) == pc;
  if (ReadWord(pc, &word) && !fetch_fault) return;  // the unwinder had code to start from
  void* frames[kMaxFrames];
  int n = 0;
  frames[n++] = reinterpret_cast<void*>(pc);
#if defined(__x86_64__)
  // The call pushed its return address and jumped: it is the word at sp.
  if (ReadWord(sp, &word) && word != 0) frames[n++] = reinterpret_cast<void*>(word);
#else
  // The call left its return address in the link register.
  if (uc->uc_mcontext.regs[30] != 0) frames[n++] = reinterpret_cast<void*>(uc->uc_mcontext.regs[30]);
#endif
  // Frame records {previous frame pointer, return address}, each higher on
  // the stack than the last and not far above the fault's stack pointer.
  constexpr uintptr_t kStackReach = uintptr_t{64} << 20;
  while (n < kMaxFrames && fp >= sp && fp - sp < kStackReach && fp % sizeof(uintptr_t) == 0) {
    uintptr_t next = 0;
    uintptr_t ret = 0;
    if (!ReadWord(fp, &next) || !ReadWord(fp + sizeof(uintptr_t), &ret) || ret == 0) break;
    frames[n++] = reinterpret_cast<void*>(ret);
    if (next <= fp) break;
    fp = next;
  }
  t.Add("the fault's instruction pointer is in no code; frames from its stack:\n");
  t.Flush(fd);
  backtrace_symbols_fd(frames, n, fd);
#endif
}

}  // namespace

bool SignalSafeWrite(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

SignalSafeText& SignalSafeText::Add(const char* text, size_t len) {
  if (len > sizeof buf_ - len_) {
    len = sizeof buf_ - len_;
    cut_ = true;
  }
  memcpy(buf_ + len_, text, len);
  len_ += len;
  return *this;
}

SignalSafeText& SignalSafeText::Add(const char* text) { return Add(text, strlen(text)); }

SignalSafeText& SignalSafeText::Dec(uint64_t value, int min_digits) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 24);
  while (n < min_digits && n < 24) digits[n++] = '0';
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return Add(out, static_cast<size_t>(n));
}

SignalSafeText& SignalSafeText::SignedDec(int64_t value) {
  if (value < 0) Add("-");
  return Dec(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
}

SignalSafeText& SignalSafeText::Hex(uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  char out[2 + 16] = {'0', 'x'};
  if (digits < 1) digits = 1;
  if (digits > 16) digits = 16;
  for (int i = 0; i < digits; ++i) out[2 + i] = kHex[(value >> (4 * (digits - 1 - i))) & 0xf];
  return Add(out, static_cast<size_t>(2 + digits));
}

void SignalSafeText::Flush(int fd) {
  SignalSafeWrite(fd, buf_, len_);
  len_ = 0;
}

bool InstallCrashSignals(CrashHandler handler) {
  // backtrace() loads its unwinder on first use; do that now, not in the
  // handler, where loading a library is not safe.
  void* warm[2];
  backtrace(warm, 2);
  g_frame_count = 0;
  _Unwind_Backtrace(CollectFrame, nullptr);
  g_frame_count = 0;
  g_handler.store(handler);
  // The installing (main) thread keeps its stack for the process's life.
  void* mem = nullptr;
  stack_t previous{};
  bool ok = SetAltStack(&mem, &previous);
  for (int sig : kCrashSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = OnCrashSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) ok = false;
  }
  return ok;
}

void WriteCrashReport(int fd, int sig, const siginfo_t* info, const void* ucontext) {
  SignalSafeText t;
  t.Add("signal: ").Dec(static_cast<uint64_t>(sig)).Add(" (").Add(SignalName(sig)).Add(")\n");
  if (info != nullptr) {
    t.Add("code: ").SignedDec(info->si_code).Add("\n");
    if (info->si_code <= 0) {
      // Sent by kill, tgkill, sigqueue or abort: there is no fault address,
      // and the fields that would hold it name the sender.
      t.Add("sent by pid ").Dec(static_cast<uint64_t>(info->si_pid)).Add(" uid ");
      t.Dec(static_cast<uint64_t>(info->si_uid)).Add("\n");
    } else {
      t.Add("fault address: ").Hex(reinterpret_cast<uintptr_t>(info->si_addr)).Add("\n");
    }
  }
  t.Add("pid: ").Dec(static_cast<uint64_t>(getpid())).Add("  thread: ").Dec(static_cast<uint64_t>(gettid()));
  t.Add("\n");
  WriteRegisters(t, ucontext);
  t.Add("backtrace:\n");
  t.Flush(fd);
  // The crash signals are blocked while their handler runs; a fault while
  // unwinding must reach the handler again to come back here.
  sigset_t crash_set;
  sigemptyset(&crash_set);
  for (int s : kCrashSignals) sigaddset(&crash_set, s);
  g_frame_count = 0;
  bool cut = false;
  if (sigsetjmp(g_backtrace_exit, 1) == 0) {
    g_backtrace_armed = 1;
    pthread_sigmask(SIG_UNBLOCK, &crash_set, nullptr);
    _Unwind_Backtrace(CollectFrame, nullptr);
    g_backtrace_armed = 0;
    pthread_sigmask(SIG_BLOCK, &crash_set, nullptr);
  } else {
    cut = true;  // siglongjmp has put the signal mask back
  }
  backtrace_symbols_fd(g_frames, g_frame_count, fd);
  if (cut) t.Add("(backtrace cut short: the stack could not be read)\n");
  WriteFaultFrames(t, fd, info, ucontext);
  t.Add("maps:\n");
  t.Flush(fd);
  CopyFile(fd, "/proc/self/maps");
}

CrashStackGuard::CrashStackGuard() {
  if (!SetAltStack(&mem_, &previous_)) mem_ = nullptr;
}

CrashStackGuard::~CrashStackGuard() {
  if (mem_ == nullptr) return;
  // Put back what was there before (a sanitizer frees its own stack at
  // thread exit and must find it), then free this one.
  sigaltstack(&previous_, nullptr);
  munmap(mem_, kAltStackBytes);
}

}  // namespace platform
