#include "common/crash_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "platform/crash_signal.h"

extern char** environ;

namespace {

constexpr size_t kBannerLineBytes = 512;
constexpr size_t kBoxArgs = 16;
constexpr size_t kBoxTextBytes = 4096;
constexpr size_t kMaxOffsetChanges = 64;
// How far ahead the local time's offset changes are looked up: a program
// running longer keeps the last offset found.
constexpr int64_t kOffsetLookAheadS = int64_t{10} * 366 * 86400;

// From the UTC second `from` on, local time is UTC + offset_s.
struct OffsetChange {
  int64_t from;
  long offset_s;
};

// Everything the handler reads, prepared outside it. Two copies: a new
// installation fills the one the handler is not looking at, then switches.
struct CrashState {
  // The data folder, open for the program's life, and the log's name in it:
  // the report and the banner are made relative to it, so any folder that
  // can hold the log can hold the report, however long its path. -1 before
  // the log is known: the banner and the report go to standard error.
  int dir_fd = -1;
  char log_name[NAME_MAX + 1];
  // The local time's offset from installation on, with every change (summer
  // time) ahead: localtime_r may not be called in a signal handler (it may
  // take the time-zone lock), so the handler looks the offset up here.
  OffsetChange offsets[kMaxOffsetChanges];
  size_t offset_count;
  char version[64];
  char banner[5][kBannerLineBytes];
  bool show_box;
  int box_wait_ms;
  char box_text[kBoxTextBytes];
  char* box_argv[kBoxArgs + 1];
};

CrashState g_states[2] = {{}, {}};
std::atomic<CrashState*> g_state{nullptr};
std::mutex g_install_lock;
// When the local time's offsets are looked up again (monotonic ms).
std::atomic<uint64_t> g_next_refresh_ms{0};
constexpr uint64_t kRefreshMs = 3600 * 1000;

// The system's monotonic clock, whatever clock the program's timers are
// given (tests set their own).
uint64_t SteadyMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
std::vector<std::string> g_box_command = {"/usr/bin/xmessage", "-center", "-buttons", "OK:0", "-title"};
int g_box_wait_ms = 60000;

struct CivilTime {
  int year, month, day, hour, minute, second, millisecond;
};

long OffsetAt(const CrashState& s, int64_t utc) {
  long offset = s.offset_count > 0 ? s.offsets[0].offset_s : 0;
  for (size_t i = 1; i < s.offset_count && s.offsets[i].from <= utc; ++i) offset = s.offsets[i].offset_s;
  return offset;
}

// Local time from the wall clock and the prepared offsets.
CivilTime NowLocal(const CrashState& s) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = static_cast<int64_t>(ts.tv_sec) + OffsetAt(s, ts.tv_sec);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
          static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60),
          static_cast<int>(ts.tv_nsec / 1000000)};
}

void AddDumpName(platform::SignalSafeText& t, const char* log_path, const CivilTime& c) {
  t.Add(log_path).Add("_").Dec(static_cast<uint64_t>(c.day), 2).Add("-").Dec(static_cast<uint64_t>(c.month), 2);
  t.Add("-").Dec(static_cast<uint64_t>(c.year), 4).Add("_").Dec(static_cast<uint64_t>(c.hour), 2).Add("-");
  t.Add("").Dec(static_cast<uint64_t>(c.minute), 2).Add("-").Dec(static_cast<uint64_t>(c.second), 2).Add(".dmp");
}

void WriteReport(const CrashState& s, const CivilTime& now, int sig, const siginfo_t* info,
                 const void* uc) {
  int fd = STDERR_FILENO;
  if (s.dir_fd >= 0) {
    platform::SignalSafeText name;
    AddDumpName(name, s.log_name, now);
    name.Add("", 1);  // the terminating zero
    if (name.cut()) return;
    fd = openat(s.dir_fd, name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    fchmod(fd, 0600);  // a file that was there keeps no wider mode
  }
  platform::SignalSafeText head;
  head.Add("crash report\nversion: ").Add(s.version).Add("\n");
  head.Flush(fd);
  platform::WriteCrashReport(fd, sig, info, uc);
  if (fd != STDERR_FILENO) close(fd);
}

// The banner lines in the program log's own form: the time prefix at level
// 0, CR LF line ends. Written straight to the file: the log's lock may be
// held by the thread that crashed or by one that never runs again.
void WriteBanner(const CrashState& s, const CivilTime& c) {
  const int fd = s.dir_fd >= 0 ? openat(s.dir_fd, s.log_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                               : STDERR_FILENO;
  if (fd < 0) return;
  // The audio path's last lines, still waiting for the log's writer thread.
  log_crash_drain(fd);
  for (const char* text : s.banner) {
    platform::SignalSafeText t;
    t.Add("[").Dec(static_cast<uint64_t>(c.day), 2).Add("/").Dec(static_cast<uint64_t>(c.month), 2).Add("/");
    t.Dec(static_cast<uint64_t>(c.year), 4).Add(" : ").Dec(static_cast<uint64_t>(c.hour), 2).Add(":");
    t.Dec(static_cast<uint64_t>(c.minute), 2).Add(":").Dec(static_cast<uint64_t>(c.second), 2).Add(".");
    t.Dec(static_cast<uint64_t>(c.millisecond), 3).Add("]").Add(log_level_name(LOG_EMERG)).Add(": ");
    t.Add(text);
    t.Flush(fd);
  }
  if (fd != STDERR_FILENO) close(fd);
}

void ShowBox(const CrashState& s) {
  if (!s.show_box || s.box_argv[0] == nullptr) return;
  // A bare clone, like fork without its handlers: fork() would run the
  // at-fork handlers (malloc's locks among them) inside a signal handler.
  const long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(s.box_argv[0], s.box_argv, environ);
    syscall(SYS_exit_group, 127);
  }
  if (pid < 0) return;
  // The wait is bounded: unattended, a crashed program must not keep its
  // threads, its listener and the instance lock until someone clicks. A box
  // not answered in time stays up; the process ends all the same.
  struct timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += s.box_wait_ms / 1000;
  deadline.tv_nsec += static_cast<long>(s.box_wait_ms % 1000) * 1000000;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid) || (r < 0 && errno != EINTR)) return;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return;
    }
    struct timespec pause_for {0, 20 * 1000 * 1000};
    nanosleep(&pause_for, nullptr);
  }
}

void CrashDumpFilter(int sig, const siginfo_t* info, const void* uc) {
  const CrashState* s = g_state.load();
  if (s == nullptr) return;
  const CivilTime now = NowLocal(*s);
  // The banner first: it needs no unwinding, so a report that faults on a
  // broken stack cannot lose it.
  WriteBanner(*s, now);
  WriteReport(*s, now, sig, info, uc);
  ShowBox(*s);
}

long OffsetOf(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// The offset now and each change within the look-ahead, found day by day
// and then to the second.
void PrepareOffsets(CrashState& s) {
  const int64_t now = time(nullptr);
  s.offsets[0] = {now, OffsetOf(now)};
  s.offset_count = 1;
  for (int64_t day = now + 86400; day <= now + kOffsetLookAheadS && s.offset_count < kMaxOffsetChanges;
       day += 86400) {
    const long last = s.offsets[s.offset_count - 1].offset_s;
    if (OffsetOf(day) == last) continue;
    int64_t lo = day - 86400;  // still the last offset
    int64_t hi = day;          // already a new one
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (OffsetOf(mid) == last ? lo : hi) = mid;
    }
    s.offsets[s.offset_count++] = {hi, OffsetOf(hi)};
  }
}

void CopyText(char* out, size_t size, const std::string& text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The banner's lines as the log stores them: every line feed as CR LF.
void PrepareBanner(CrashState& s) {
  const std::array<std::string, 5> lines = VersionBannerLines('E');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string text;
    for (char c : lines[i]) {
      if (c == '\n') text.push_back('\r');
      text.push_back(c);
    }
    CopyText(s.banner[i], kBannerLineBytes, text);
  }
}

void PrepareBox(CrashState& s) {
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  s.show_box = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
  std::vector<std::string> args = g_box_command;
  if (args.empty()) {
    s.box_argv[0] = nullptr;
    return;
  }
  args.push_back(LoadResString(IDS_PRODUCT_NAME));
  args.push_back(LoadResString(IDS_APP_STOPPED));
  size_t used = 0;
  size_t n = 0;
  for (const std::string& a : args) {
    if (n == kBoxArgs || used + a.size() + 1 > kBoxTextBytes) break;
    memcpy(s.box_text + used, a.c_str(), a.size() + 1);
    s.box_argv[n++] = s.box_text + used;
    used += a.size() + 1;
  }
  s.box_argv[n] = nullptr;
  if (n != args.size()) s.box_argv[0] = nullptr;  // a cut command line is no command
}

}  // namespace

std::string CrashDumpFileName(const std::string& log_path, const struct tm& t) {
  platform::SignalSafeText name;
  AddDumpName(name, log_path.c_str(),
              {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0});
  return std::string(name.data(), name.size());
}

long CrashLocalOffsetAt(time_t utc) {
  const CrashState* s = g_state.load();
  return s == nullptr ? 0 : OffsetAt(*s, utc);
}

void SetCrashBoxCommand(const std::vector<std::string>& argv, int wait_ms) {
  std::lock_guard<std::mutex> lock(g_install_lock);
  g_box_command = argv;
  g_box_wait_ms = wait_ms < 0 ? 0 : wait_ms;
}

namespace {

// Fills the state the handler is not looking at and switches to it. Without
// a path the folder and name of the current state are kept (only the time
// and texts are looked up again). Under g_install_lock.
void Prepare(const std::string* log_path) {
  CrashState* current = g_state.load();
  CrashState& s = current == &g_states[0] ? g_states[1] : g_states[0];
  const int old_fd = s.dir_fd;
  if (log_path == nullptr) {
    s.dir_fd = current != nullptr ? current->dir_fd : -1;
    memcpy(s.log_name, current != nullptr ? current->log_name : "", sizeof s.log_name);
  } else {
    const size_t slash = log_path->rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : log_path->substr(0, slash);
    const std::string name = slash == std::string::npos ? *log_path : log_path->substr(slash + 1);
    s.dir_fd = -1;
    // A name that does not fit is not cut into another file's name.
    if (!name.empty() && name.size() < sizeof s.log_name) {
      s.dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      CopyText(s.log_name, sizeof s.log_name, name);
    }
  }
  // The folder this copy held before is closed unless the other copy holds it too.
  if (old_fd >= 0 && old_fd != s.dir_fd && (current == nullptr || old_fd != current->dir_fd)) close(old_fd);
  // A changed time zone (of the system or of TZ) is read again.
  tzset();
  PrepareOffsets(s);
  s.box_wait_ms = g_box_wait_ms;
  CopyText(s.version, sizeof s.version, GetAppVersion());
  PrepareBanner(s);
  PrepareBox(s);
  g_state.store(&s);
  g_next_refresh_ms.store(SteadyMs() + kRefreshMs);
}

}  // namespace

void InstallCrashDumpFilter(const std::string& log_path) {
  std::lock_guard<std::mutex> lock(g_install_lock);
  Prepare(&log_path);
  platform::InstallCrashSignals(CrashDumpFilter);
}

void InstallEarlyCrashHandler() {
  std::lock_guard<std::mutex> lock(g_install_lock);
  if (g_state.load() != nullptr) return;
  const std::string none;
  Prepare(&none);
  platform::InstallCrashSignals(CrashDumpFilter);
}

void RefreshCrashLocalTime(bool force) {
  if (!force && SteadyMs() < g_next_refresh_ms.load(std::memory_order_relaxed)) return;
  // Never waits: an installation under way looks the time up itself.
  std::unique_lock<std::mutex> lock(g_install_lock, std::try_to_lock);
  if (!lock.owns_lock() || g_state.load() == nullptr) return;
  Prepare(nullptr);
}
