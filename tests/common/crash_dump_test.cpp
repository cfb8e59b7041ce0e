// The crash handler in a forked child that really crashes: the report on
// disk, the banner in the program log, the box's helper run last, and the
// child still dying by its signal.
#include "common/crash_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_export.h"
#include "common/paths.h"
#include "platform/crash_signal.h"
#include "platform/periodic_timer.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;

// A fault at a known address, out of the compiler's sight, so it stays a
// plain load and is not turned into a trap instruction.
__attribute__((noinline)) void FaultAtSixteen() {
  volatile uintptr_t addr = 16;
  *reinterpret_cast<volatile int*>(addr) = 1;
}
void Abort() { abort(); }

// A fault with the stack and frame pointers pointing nowhere: the handler
// runs on its own stack, but unwinding the crashed one faults again, whether
// the unwinder finds the caller from the stack pointer (optimised code) or
// from the frame pointer (a debug build's).
void FaultWithCorruptStack() {
#if defined(__x86_64__)
  asm volatile("mov $0x10, %%rsp\n\tmov $0x10, %%rbp\n\tmovl $1, 0x10" ::: "memory");
#elif defined(__aarch64__)
  asm volatile("mov x9, #0x10\n\tmov sp, x9\n\tmov x29, x9\n\tstr wzr, [x9]" ::: "x9", "memory");
#else
  FaultAtSixteen();
#endif
}

// Recurse stops at this depth (never while it is -1), first noting the
// return address of its own recursive call: the address every frame of
// Recurse's caller (Recurse) holds.
volatile int g_stop_depth = -1;
uintptr_t g_recurse_call_return = 0;
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == g_stop_depth) {
    g_recurse_call_return = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    return pad[0];
  }
  return Recurse(depth + 1) + pad[0];
}
uintptr_t RecurseCallReturn() {
  g_stop_depth = 1;
  Recurse(0);
  g_stop_depth = -1;
  return g_recurse_call_return;
}

// A stack overflow on a thread that set up its crash stack as every thread
// of the program does.
void OverflowOnAWorker() {
  std::thread worker([] {
    platform::CrashStackGuard crash_stack;
    Recurse(0);
  });
  worker.join();
}

// The same on a thread the program starts: the device clock's.
void OverflowOnTheClockThread() {
  std::unique_ptr<platform::PeriodicTimer> timer = platform::MakeTimerfdTimer();
  if (timer->Start(1, [](uint64_t) { Recurse(0); }) != 0) _exit(4);
  for (;;) pause();
}

// The same on the log writer's own thread, which the program starts in
// CLog::Init with its crash stack. Nothing of the test runs there by itself:
// a signal with a handler of the test's, set without SA_ONSTACK, runs that
// handler on the thread's own stack, where it recurses until the stack ends.
// The tid of the thread is written to this file for the parent.
std::string g_writer_tid_path;
void RecurseOnTheLogWriter(int) {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  if (strcmp(name, "pleq-log") != 0) _exit(5);
  Recurse(0);
}
void OverflowOnTheLogWriter() {
  // The writer names itself once its crash stack is set.
  pid_t writer = 0;
  while (writer == 0) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      if (ReadFile(e.path() / "comm") == "pleq-log\n") writer = static_cast<pid_t>(std::stol(e.path().filename()));
    }
    if (writer == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string tid = std::to_string(writer);
  const int fd = open(g_writer_tid_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, tid.data(), tid.size()) != static_cast<ssize_t>(tid.size())) _exit(6);
  close(fd);
  struct sigaction sa {};
  sa.sa_handler = RecurseOnTheLogWriter;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) _exit(7);
  if (syscall(SYS_tgkill, getpid(), writer, SIGUSR1) != 0) _exit(8);
  for (;;) pause();
}

void Sleep() {}

// A call through a null pointer, as a device thread would make it: the
// fault's instruction pointer is 0, in no code at all.
__attribute__((noinline)) void CallThroughNull() {
  using Fn = void (*)();
  volatile Fn fn = nullptr;
  fn();
  asm volatile("" ::: "memory");  // no tail call: the return address stays on the stack
}
void CallThroughNullOnAThread() {
  std::thread device([] {
    platform::CrashStackGuard crash_stack;
    CallThroughNull();
  });
  device.join();
}

// The addresses the report's backtrace names ("[0x...]").
std::vector<uintptr_t> BacktraceAddresses(const std::string& dump) {
  std::vector<uintptr_t> out;
  const size_t from = dump.find("backtrace:\n");
  const size_t to = dump.find("maps:\n");
  if (from == std::string::npos || to == std::string::npos) return out;
  const std::string part = dump.substr(from, to - from);
  static const std::regex address(R"(\[0x([0-9a-f]+)\])");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), address); it != std::sregex_iterator(); ++it) {
    out.push_back(static_cast<uintptr_t>(std::stoull((*it)[1].str(), nullptr, 16)));
  }
  return out;
}

// Whether a frame of the backtrace lies in [from, to).
bool HasFrameBetween(const std::string& dump, uintptr_t from, uintptr_t to) {
  for (uintptr_t a : BacktraceAddresses(dump)) {
    if (a >= from && a < to) return true;
  }
  return false;
}
// Whether a frame of the backtrace lies in fn's first bytes (where the
// small functions of these tests make their call or fault).
bool HasFrameIn(const std::string& dump, void (*fn)()) {
  const auto start = reinterpret_cast<uintptr_t>(fn);
  return HasFrameBetween(dump, start, start + 256);
}

struct CrashRun {
  int term_signal = 0;
  std::string dump_name;
  std::string dump;
  mode_t dump_mode = 0;
  std::string log;
  time_t before = 0;
  time_t after = 0;
};

// Waits for the child at most 60 s; a child still there then is killed and
// the test fails. 0 when it had to be killed.
int WaitChild(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the crashing child did not end";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

struct CrashOptions {
  const char* display = nullptr;
  const std::vector<std::string>* box = nullptr;
  int box_wait_ms = 60000;
  std::string folder;  // where the log goes; the test's folder when empty
  // Run in the parent with the child's pid once the child is ready (it then
  // waits for a signal instead of crashing by itself).
  std::function<void(pid_t)> send;
};

// Forks a child that initialises the log and then crashes.
CrashRun CrashChild(const TempDir& dir, void (*crash)(), const CrashOptions& o = CrashOptions()) {
  const std::string folder = o.folder.empty() ? dir.path() : o.folder;
  CrashRun run;
  run.before = time(nullptr);
  int ready[2];
  if (pipe(ready) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    unsetenv("WAYLAND_DISPLAY");
    if (o.display) {
      setenv("DISPLAY", o.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    if (o.box) SetCrashBoxCommand(*o.box, o.box_wait_ms);
    g_Log.Init(6, folder + "/Pleq.log", folder + "/phone/");
    if (o.send) {
      if (write(ready[1], "r", 1) != 1) _exit(3);
      for (;;) pause();
    }
    crash();
    _exit(0);
  }
  close(ready[1]);
  if (o.send) {
    char c = 0;
    if (read(ready[0], &c, 1) == 1) o.send(pid);
  }
  close(ready[0]);
  const int status = WaitChild(pid);
  run.after = time(nullptr);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
  // The report is read by its name in the folder: its full path may be
  // longer than a path can be.
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".dmp") {
      run.dump_name = e.path().filename();
      const int fd = openat(dir_fd, run.dump_name.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[65536];
      for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) run.dump.append(buf, static_cast<size_t>(n));
      struct stat st {};
      if (fd >= 0) fstat(fd, &st);
      if (fd >= 0) close(fd);
      run.dump_mode = st.st_mode & 07777;
    }
  }
  if (dir_fd >= 0) close(dir_fd);
  run.log = ReadFile(folder + "/Pleq.log");
  return run;
}

// The names the dump may carry: one per second the child lived.
std::set<std::string> DumpNamesBetween(time_t from, time_t to) {
  std::set<std::string> names;
  for (time_t t = from; t <= to; ++t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    names.insert(CrashDumpFileName("Pleq.log", tm));
  }
  return names;
}

// The crash banner in the log's own form, at the log's end.
const std::regex& CrashBanner() {
  static const std::regex banner(
      R"(\[\d{2}/\d{2}/\d{4} : \d{2}:\d{2}:\d{2}\.\d{3}\]EMERG: E{63}\r\n)"
      R"(\[[^\]]+\]EMERG: Version : [0-9.]+ \r\n)"
      R"(\[[^\]]+\]EMERG: SYSTEM  : .*\r\n)"
      R"(\[[^\]]+\]EMERG: BUILD   : .*\r\n)"
      R"(\[[^\]]+\]EMERG: E{63}\r\n$)");
  return banner;
}

TEST(CrashDump, NamesFollowTheLocalTime) {
  struct tm t {};
  t.tm_year = 2018 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(CrashDumpFileName("/data/Pleq.log", t), "/data/Pleq.log_05-01-2018_09-03-07.dmp");
  EXPECT_EQ(ExportLogDefaultName(t), "Corvane_Pleq_log_05-01-2018_09-03-07");
}

// The handler's local time follows the summer-time changes ahead without
// asking the time-zone functions at the crash: the offsets prepared at
// installation agree with localtime_r on both sides of every change in
// the years ahead. In a child, whose time zone the test may change.
TEST(CrashDump, LocalTimeFollowsTheChangesAhead) {
  for (const char* zone : {"Europe/Berlin", "America/Santiago", "UTC"}) {
    SCOPED_TRACE(zone);
    TempDir dir;
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TZ", zone, 1);
      tzset();
      InstallCrashDumpFilter(dir / "Pleq.log");
      const time_t now = time(nullptr);
      int wrong = 0;
      for (time_t hour = now - now % 3600 + 3600; hour < now + 9 * 366 * 86400; hour += 3600) {
        for (time_t t : {hour - 1, hour}) {
          struct tm tm {};
          localtime_r(&t, &tm);
          wrong += CrashLocalOffsetAt(t) != tm.tm_gmtoff;
        }
      }
      _exit(wrong == 0 ? 0 : 1);
    }
    const int status = WaitChild(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Each crash signal leaves the text report and the banner, and the child
// still ends by that signal.
TEST(CrashDump, CrashLeavesReportAndBannerAndDiesByItsSignal) {
  const struct {
    const char* name;
    void (*crash)();
    int sig;
    const char* report_line;
  } cases[] = {
      {"segv", FaultAtSixteen, SIGSEGV, "signal: 11 (SIGSEGV)\ncode: 1\nfault address: 0x0000000000000010\n"},
      {"abrt", Abort, SIGABRT, "signal: 6 (SIGABRT)\ncode: -6\nsent by pid "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CrashRun run = CrashChild(dir, c.crash);
    EXPECT_EQ(run.term_signal, c.sig);
    ASSERT_FALSE(run.dump.empty());
    EXPECT_TRUE(DumpNamesBetween(run.before, run.after).count(run.dump_name)) << run.dump_name;
    EXPECT_EQ(run.dump_mode, 0600u);
    EXPECT_NE(run.dump.find(c.report_line), std::string::npos) << run.dump;
    EXPECT_NE(run.dump.find("version: " + GetAppVersion() + "\n"), std::string::npos);
    EXPECT_NE(run.dump.find("registers:\n"), std::string::npos);
    // The backtrace reaches back through the test into the program's frames.
    const size_t bt = run.dump.find("backtrace:\n");
    const size_t maps = run.dump.find("maps:\n");
    ASSERT_NE(bt, std::string::npos);
    ASSERT_NE(maps, std::string::npos);
    const std::string frames = run.dump.substr(bt, maps - bt);
    int in_test = 0;
    for (size_t at = frames.find("test_common_support"); at != std::string::npos;
         at = frames.find("test_common_support", at + 1)) {
      ++in_test;
    }
    EXPECT_GE(in_test, 4) << frames;
    EXPECT_NE(run.dump.find("[stack]"), std::string::npos);

    // The start banner, then the crash banner in the log's own form.
    EXPECT_TRUE(std::regex_search(run.log, CrashBanner())) << run.log;
    EXPECT_NE(run.log.find(std::string(63, '=')), std::string::npos);
  }
}

// With a display the box's helper runs after the report and the banner are
// on disk, with caption and text; without a display it is not run.
TEST(CrashDump, BoxHelperRunsLastAndOnlyWithADisplay) {
  for (const char* display : {":99", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(display ? display : "no display");
    TempDir dir;
    const std::string script =
        "cd \"$0\" && ls *.dmp > box.txt && grep -c EEEEEEEEEE Pleq.log >> box.txt && "
        "printf '%s|%s' \"$1\" \"$2\" >> box.txt";
    const std::vector<std::string> box = {"/bin/sh", "-c", script, dir.path()};
    CrashOptions o;
    o.display = display;
    o.box = &box;
    CrashRun run = CrashChild(dir, Abort, o);
    EXPECT_EQ(run.term_signal, SIGABRT);
    const std::string seen = ReadFile(dir / "box.txt");
    if (display) {
      EXPECT_EQ(seen, run.dump_name + "\n2\nCorvane Pleq Connector|The Application has stopped working");
    } else {
      EXPECT_EQ(seen, "");
    }
  }
}

constexpr const char* kCutShort = "(backtrace cut short: the stack could not be read)\n";

// Crashes the report cannot fully describe still leave the banner and a
// report: a corrupt stack (the backtrace faults and is cut short, the rest
// is written), and a stack overflow on a worker thread.
TEST(CrashDump, BrokenStacksStillLeaveBannerAndReport) {
  const struct {
    const char* name;
    void (*crash)();
    const char* backtrace;
    // A function the backtrace must name a frame of: the crashed one, or
    // for a call into no code its caller.
    void (*frame)();
  } cases[] = {
      // The frames reached before the unwinder faulted are kept.
      {"corrupt stack and frame pointers", FaultWithCorruptStack, kCutShort, FaultWithCorruptStack},
      {"call through null on a thread", CallThroughNullOnAThread,
       "the fault's instruction pointer is in no code; frames from its stack:\n", CallThroughNull},
      {"worker overflow", OverflowOnAWorker, "backtrace:\n", nullptr},
      {"clock thread overflow", OverflowOnTheClockThread, "backtrace:\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CrashRun run = CrashChild(dir, c.crash);
    EXPECT_EQ(run.term_signal, SIGSEGV);
    EXPECT_TRUE(std::regex_search(run.log, CrashBanner())) << run.log;
    EXPECT_NE(run.dump.find("signal: 11 (SIGSEGV)\ncode: "), std::string::npos) << run.dump;
    EXPECT_NE(run.dump.find("maps:\n"), std::string::npos) << run.dump;
    EXPECT_NE(run.dump.find(c.backtrace), std::string::npos) << run.dump;
    if (c.frame != nullptr) {
      EXPECT_TRUE(HasFrameIn(run.dump, c.frame)) << run.dump;
    }
  }
}

// A stack overflow on the log writer's thread: the writer's own crash stack
// takes the fault, so the report and the banner are written, the report
// names that thread, and its backtrace holds the overflowing function and
// its caller.
TEST(CrashDump, OverflowOnTheLogWriterLeavesBannerAndReport) {
  TempDir dir;
  g_writer_tid_path = dir / "writer.tid";
  CrashRun run = CrashChild(dir, OverflowOnTheLogWriter);
  EXPECT_EQ(run.term_signal, SIGSEGV);
  EXPECT_TRUE(std::regex_search(run.log, CrashBanner())) << run.log;
  EXPECT_NE(run.dump.find("signal: 11 (SIGSEGV)\ncode: "), std::string::npos) << run.dump;
  const std::string tid = ReadFile(dir / "writer.tid");
  ASSERT_FALSE(tid.empty());
  EXPECT_NE(run.dump.find("  thread: " + tid + "\n"), std::string::npos) << run.dump;
  // The fault comes where Recurse grows its frame, before its call.
  const uintptr_t call_return = RecurseCallReturn();
  EXPECT_TRUE(HasFrameBetween(run.dump, reinterpret_cast<uintptr_t>(Recurse), call_return)) << run.dump;
  EXPECT_TRUE(HasFrameBetween(run.dump, call_return, call_return + 1)) << run.dump;
}

// A crash signal sent with kill names its sender, not a fault address.
TEST(CrashDump, SignalFromAnotherProcessNamesTheSender) {
  TempDir dir;
  CrashOptions o;
  o.send = [](pid_t child) { kill(child, SIGSEGV); };
  CrashRun run = CrashChild(dir, Sleep, o);
  EXPECT_EQ(run.term_signal, SIGSEGV);
  const std::string expected = "signal: 11 (SIGSEGV)\ncode: 0\nsent by pid " + std::to_string(getpid()) + " uid " +
                               std::to_string(getuid()) + "\n";
  EXPECT_NE(run.dump.find(expected), std::string::npos) << run.dump;
  EXPECT_EQ(run.dump.find("fault address"), std::string::npos);
}

// A data folder with a long path gets its report under the full name, next
// to the log: also one whose log path just fits a path while the report's
// full path would not.
TEST(CrashDump, LongDataFolderPathKeepsTheReportName) {
  for (size_t length : {size_t{1000}, size_t{4070}}) {
    SCOPED_TRACE(length);
    TempDir dir;
    std::string folder = dir.path();
    while (folder.size() < length) {
      folder += "/" + std::string(std::min<size_t>(200, length - folder.size() - 1), 'p');
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    }
    ASSERT_EQ(folder.size(), length);
    CrashOptions o;
    o.folder = folder;
    CrashRun run = CrashChild(dir, Abort, o);
    EXPECT_EQ(run.term_signal, SIGABRT);
    EXPECT_TRUE(DumpNamesBetween(run.before, run.after).count(run.dump_name)) << run.dump_name;
    EXPECT_NE(run.dump.find("signal: 6 (SIGABRT)\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(run.log, CrashBanner())) << run.log;
  }
}

// Before the log is known the handler is already there: a crash then puts
// the banner and the report on standard error.
TEST(CrashDump, CrashBeforeTheLogIsReportedOnStandardError) {
  TempDir dir;
  const std::string err_path = dir / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(3);
    InstallEarlyCrashHandler();
    FaultAtSixteen();
    _exit(0);
  }
  const int status = WaitChild(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  const std::string err = ReadFile(err_path);
  EXPECT_NE(err.find("EMERG: " + std::string(63, 'E')), std::string::npos) << err;
  EXPECT_NE(err.find("crash report\nversion: " + GetAppVersion() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("fault address: 0x0000000000000010\n"), std::string::npos) << err;
  EXPECT_TRUE(HasFrameIn(err, FaultAtSixteen)) << err;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
    EXPECT_NE(e.path().extension(), ".dmp");
  }
}

// A change of the time zone while the program runs: the names follow it
// once the offsets are looked up again, off the signal path.
TEST(CrashDump, TimeZoneChangeIsFollowed) {
  TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TZ", "UTC", 1);
    tzset();
    InstallCrashDumpFilter(dir / "Pleq.log");
    const time_t now = time(nullptr);
    if (CrashLocalOffsetAt(now) != 0) _exit(1);
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30 all year
    RefreshCrashLocalTime(true);
    _exit(CrashLocalOffsetAt(now) == 19800 ? 0 : 2);
  }
  const int status = WaitChild(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Installations close only the folders they opened themselves: the standard
// streams stay open (a state whose folder descriptor started at 0 closed
// standard input), and folders given up are closed, not piled up.
TEST(CrashDump, InstallationsCloseOnlyTheirOwnFolders) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0700), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto open_fds = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    // What the standard streams are: a stream closed by mistake would be
    // taken again by the next folder opened.
    auto identity = [](int fd) {
      struct stat st {};
      return fstat(fd, &st) == 0 ? std::make_pair(st.st_dev, st.st_ino) : std::make_pair(dev_t{0}, ino_t{0});
    };
    const std::pair<dev_t, ino_t> streams[] = {identity(0), identity(1), identity(2)};
    const auto before = open_fds();
    InstallCrashDumpFilter(dir / "a/Pleq.log");
    for (int i = 0; i < 10; ++i) InstallCrashDumpFilter(dir / (i % 2 ? "a/Pleq.log" : "b/Pleq.log"));
    RefreshCrashLocalTime(true);
    for (int fd : {0, 1, 2}) {
      if (identity(fd) != streams[fd]) _exit(10 + fd);
    }
    // The two copies of the state hold a folder each at most.
    _exit(open_fds() <= before + 2 ? 0 : 1);
  }
  const int status = WaitChild(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A box nobody answers holds the crashed process only for the bound: the
// process ends by its signal while the box is still up.
TEST(CrashDump, UnansweredBoxDoesNotKeepTheProcess) {
  TempDir dir;
  const std::vector<std::string> box = {"/bin/sh", "-c", "echo $$ > \"$0/box.pid\"; exec sleep 600", dir.path()};
  CrashOptions o;
  o.display = ":99";
  o.box = &box;
  o.box_wait_ms = 1000;
  CrashRun run = CrashChild(dir, Abort, o);
  EXPECT_EQ(run.term_signal, SIGABRT);
  // The box may be slow to start on a busy machine: it writes its pid
  // when it runs, and runs on after the crashed process has gone.
  std::string pid_text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((pid_text = ReadFile(dir / "box.pid")).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(pid_text.find('\n'), std::string::npos);
  const pid_t box_pid = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_EQ(kill(box_pid, 0), 0) << "the box was still up when the process ended";
  kill(box_pid, SIGKILL);
  EXPECT_FALSE(run.dump.empty());
}

}  // namespace

namespace {

std::atomic<int> g_parked{0};

void Park(int) {
  g_parked.fetch_add(1);
  for (;;) pause();
}

// The log's writer thread stopped for good (as one that hangs on a disk, or
// was caught mid-crash), three lines of the audio path left in its queue,
// then the crash.
void CrashWithLinesQueued() {
  struct sigaction sa {};
  sa.sa_handler = Park;
  sigaction(SIGUSR2, &sa, nullptr);
  int others = 0;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename()));
    if (tid == self) continue;
    if (syscall(SYS_tgkill, getpid(), tid, SIGUSR2) == 0) ++others;
  }
  if (!test_support::WaitUntil([&] { return g_parked.load() == others; })) _exit(4);
  log_defer_this_thread(true);
  for (int i = 0; i < 3; ++i) log_print(LOG_FILE_APP, LOG_WARN, "queued line %d\n", i);
  std::abort();
}

// Lines still waiting for the writer thread are not lost at a crash: the
// handler writes them, in order and once, before its banner.
TEST(CrashDump, LinesQueuedForTheWriterReachTheLog) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds an asynchronous signal back until the thread
  // makes a call it intercepts, so the writer is never parked here.
  GTEST_SKIP() << "the writer thread cannot be parked by a signal under ThreadSanitizer";
#endif
  TempDir dir;
  CrashRun run = CrashChild(dir, CrashWithLinesQueued);
  EXPECT_EQ(run.term_signal, SIGABRT);
  const size_t banner = run.log.find("EMERG: EEEEEEEE");
  ASSERT_NE(banner, std::string::npos) << run.log;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string line = " WARN: queued line " + std::to_string(i) + "\r\n";
    const size_t found = run.log.find(line);
    ASSERT_NE(found, std::string::npos) << run.log;
    EXPECT_GT(found, at);
    EXPECT_LT(found, banner);
    EXPECT_EQ(run.log.find(line, found + 1), std::string::npos) << "written twice";
    at = found;
  }
}

}  // namespace
