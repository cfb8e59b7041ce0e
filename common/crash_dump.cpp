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

// Everything the handler reads, prepared outside it. Two copies: a new
// installation fills the one the handler is not looking at, then switches.
struct CrashState {
  char log_path[PATH_MAX];
  long utc_offset_s;
  char version[64];
  char banner[5][kBannerLineBytes];
  bool show_box;
  char box_text[kBoxTextBytes];
  char* box_argv[kBoxArgs + 1];
};

CrashState g_states[2];
std::atomic<CrashState*> g_state{nullptr};
std::mutex g_install_lock;
std::vector<std::string> g_box_command = {"/usr/bin/xmessage", "-center", "-buttons", "OK:0", "-title"};

struct CivilTime {
  int year, month, day, hour, minute, second, millisecond;
};

// Local time from the wall clock and the offset taken at installation:
// localtime_r is not safe in a signal handler (it may take the time-zone lock).
CivilTime NowLocal(long utc_offset_s) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = static_cast<int64_t>(ts.tv_sec) + utc_offset_s;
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
  platform::SignalSafeText name;
  AddDumpName(name, s.log_path, now);
  name.Add("", 1);  // the terminating zero
  int fd = open(name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);  // a file that was there keeps no wider mode
  platform::SignalSafeText head;
  head.Add("crash report\nversion: ").Add(s.version).Add("\n");
  head.Flush(fd);
  platform::WriteCrashReport(fd, sig, info, uc);
  close(fd);
}

// The banner lines in the program log's own form: the time prefix at level
// 0, CR LF line ends. Written straight to the file: the log's lock may be
// held by the thread that crashed or by one that never runs again.
void WriteBanner(const CrashState& s, const CivilTime& c) {
  int fd = open(s.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  for (const char* text : s.banner) {
    platform::SignalSafeText t;
    t.Add("[").Dec(static_cast<uint64_t>(c.day), 2).Add("/").Dec(static_cast<uint64_t>(c.month), 2).Add("/");
    t.Dec(static_cast<uint64_t>(c.year), 4).Add(" : ").Dec(static_cast<uint64_t>(c.hour), 2).Add(":");
    t.Dec(static_cast<uint64_t>(c.minute), 2).Add(":").Dec(static_cast<uint64_t>(c.second), 2).Add(".");
    t.Dec(static_cast<uint64_t>(c.millisecond), 3).Add("]").Add(log_level_name(LOG_EMERG)).Add(": ");
    t.Add(text);
    t.Flush(fd);
  }
  close(fd);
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
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

void CrashDumpFilter(int sig, const siginfo_t* info, const void* uc) {
  const CrashState* s = g_state.load();
  if (s == nullptr) return;
  const CivilTime now = NowLocal(s->utc_offset_s);
  WriteReport(*s, now, sig, info, uc);
  WriteBanner(*s, now);
  ShowBox(*s);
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

void SetCrashBoxCommand(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> lock(g_install_lock);
  g_box_command = argv;
}

void InstallCrashDumpFilter(const std::string& log_path) {
  std::lock_guard<std::mutex> lock(g_install_lock);
  CrashState* current = g_state.load();
  CrashState& s = current == &g_states[0] ? g_states[1] : g_states[0];
  CopyText(s.log_path, sizeof s.log_path, log_path);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  s.utc_offset_s = tm.tm_gmtoff;
  CopyText(s.version, sizeof s.version, GetAppVersion());
  PrepareBanner(s);
  PrepareBox(s);
  g_state.store(&s);
  platform::InstallCrashSignals(CrashDumpFilter);
}
