#include "common/log.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string_view>

#include "common/atomic_file.h"
#include "common/build_time.h"
#include "common/crash_dump.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/clock.h"
#include "platform/crash_signal.h"
#include "platform/realtime.h"

std::atomic<log_hook> g_log_hook{nullptr};
std::atomic<log_whook> g_log_whook{nullptr};

struct CLog::QueuedLine {
  std::atomic<uint64_t> seq{0};
  size_t len = 0;
  char line[CLog::kMaxLineBytes + 1];
};

namespace {

thread_local bool t_deferred = false;
thread_local uint64_t t_file_ops = 0;

constexpr const char* kLevelNames[10] = {"EMERG", "ALERT", "CRIT",  "ERR", "WARN",
                                         "NOTICE", "INFO", "DEBUG", "SPY", "ANY"};

// Writes all of buf, retrying short writes and interruptions.
bool WriteAll(int fd, const char* buf, size_t len) { return platform::SignalSafeWrite(fd, buf, len); }

// The log files are text files in the Windows sense: every line feed is
// stored as CR LF, which readers of the exported logs expect. out must hold
// 2 * len bytes.
size_t ToFileText(const char* text, size_t len, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '\n') out[o++] = '\r';
    out[o++] = text[i];
  }
  return o;
}

// Caps a message at the line limit; a cut message still ends its line.
size_t CapLine(char* buf, size_t len) {
  if (len <= CLog::kMaxLineBytes) return len;
  size_t cut = Utf8CutPoint(buf, len, CLog::kMaxLineBytes - 1);
  buf[cut] = '\n';
  return cut + 1;
}

size_t FormatPrefix(char* buf, size_t size, int level) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  int n = snprintf(buf, size, "[%02d/%02d/%4d : %02d:%02d:%02d.%03d]%5s: ", tm.tm_mday, tm.tm_mon + 1,
                   tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000), log_level_name(level));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// The whole program-log line: prefix and text, capped at the line limit (a
// cut line still ends its line). line holds kMaxLineBytes + 1 bytes.
size_t BuildAppLine(int level, const char* text, size_t len, char* line) {
  size_t plen = FormatPrefix(line, CLog::kMaxLineBytes + 1, level);
  size_t room = CLog::kMaxLineBytes - plen;
  size_t take = len;
  bool cut = false;
  if (take > room) {
    take = Utf8CutPoint(text, len, room - 1);
    cut = true;
  }
  memcpy(line + plen, text, take);
  size_t total = plen + take;
  if (cut) line[total++] = '\n';
  return total;
}

// The folder part of a file's path.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

void log_defer_this_thread(bool on) { t_deferred = on; }

bool log_this_thread_deferred() { return t_deferred; }

uint64_t log_file_ops_this_thread() { return t_file_ops; }

const char* log_level_name(int level) {
  if (level < 0) level = 0;
  if (level > 9) level = 9;
  return kLevelNames[level];
}

std::string log_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

int log_print(int file, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_hook hook = g_log_hook.load(std::memory_order_acquire);
  if (hook) {
    hook(file, level, fmt, args);
  } else {
    vfprintf(stdout, fmt, args);
    fflush(stdout);
  }
  va_end(args);
  return 0;
}

int log_wprint(int file, int level, const wchar_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_whook hook = g_log_whook.load(std::memory_order_acquire);
  if (hook) {
    hook(file, level, fmt, args);
  } else {
    wchar_t wbuf[CLog::kMaxLineBytes + 1];
    wbuf[0] = L'\0';
    wbuf[CLog::kMaxLineBytes] = L'\0';
    vswprintf(wbuf, CLog::kMaxLineBytes + 1, fmt, args);
    std::string text = WideToUtf8(wbuf, wcsnlen(wbuf, CLog::kMaxLineBytes));
    fputs(text.c_str(), stdout);
    fflush(stdout);
  }
  va_end(args);
  return 0;
}

int log_write_cb(int file, int level, const char* fmt, va_list args) {
  // Once an hour a logging thread (never one of the audio path) looks the
  // local time up again for the crash handler's names.
  if (!t_deferred) RefreshCrashLocalTime();
  g_Log.WriteLog(file, level, fmt, args);
  return 0;
}

int log_write_w_cb(int file, int level, const wchar_t* fmt, va_list args) {
  g_Log.WriteLogW(file, level, fmt, args);
  return 0;
}

int srtp_log_cb(const char* text) {
  if (text) g_Log.WriteText(LOG_FILE_APP, LOG_EMERG, text);
  return 0;
}

std::array<std::string, 5> VersionBannerLines(char fill) {
  std::string line(63, fill);
  return {line + "\n", "Version : " + GetAppVersion() + " \n",
          "SYSTEM  : " + GetOSName() + " " + GetOSBits() + "\n",
          std::string("BUILD   : ") + PLEQ_BUILD_TIME + "\n", line + "\n"};
}

int PrintVersionBanner(char fill) {
  const std::array<std::string, 5> lines = VersionBannerLines(fill);
  log_print(LOG_FILE_APP, LOG_EMERG, "%s", lines[0].c_str());
  for (size_t i = 1; i < 4; ++i) {
    log_wprint(LOG_FILE_APP, LOG_EMERG, L"%ls", Utf8ToWide(lines[i]).c_str());
  }
  log_print(LOG_FILE_APP, LOG_EMERG, "%s", lines[4].c_str());
  return 0;
}

CLog::CLog() : queue_(std::make_unique<QueuedLine[]>(kQueuedLines)) {
  for (size_t i = 0; i < kQueuedLines; ++i) queue_[i].seq.store(i, std::memory_order_relaxed);
}

CLog::~CLog() {
  // A message logged after this object is gone must not reach it.
  log_hook self = log_write_cb;
  g_log_hook.compare_exchange_strong(self, nullptr);
  log_whook wself = log_write_w_cb;
  g_log_whook.compare_exchange_strong(wself, nullptr);
  StopWriter();
  CloseFiles();
}

void CLog::StartWriter() {
  std::lock_guard<std::mutex> lock(writer_lock_);
  if (writer_.joinable()) return;
  stop_writer_.store(false, std::memory_order_release);
  writer_ = std::thread([this] {
    platform::CrashStackGuard crash_stack;
    platform::SetThreadName("pleq-log");
    WriterLoop();
  });
  queue_ready_.store(true, std::memory_order_release);
}

void CLog::StopWriter() {
  std::lock_guard<std::mutex> lock(writer_lock_);
  if (!writer_.joinable()) return;
  queue_ready_.store(false, std::memory_order_release);
  stop_writer_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  writer_.join();
  Drain();
}

void CLog::WriterLoop() {
  for (;;) {
    const uint32_t seen = wake_.load(std::memory_order_acquire);
    Drain();
    if (stop_writer_.load(std::memory_order_acquire)) return;
    wake_.wait(seen, std::memory_order_acquire);
  }
}

bool CLog::Enqueue(const char* line, size_t len) {
  uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    QueuedLine& slot = queue_[pos % kQueuedLines];
    const uint64_t seq = slot.seq.load(std::memory_order_acquire);
    const auto lag = static_cast<int64_t>(seq - pos);
    if (lag == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        memcpy(slot.line, line, len);
        slot.len = len;
        slot.seq.store(pos + 1, std::memory_order_release);
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
        return true;
      }
    } else if (lag < 0) {
      // Full: the writer is behind (a slow or full disk); the line is
      // dropped rather than the audio path made to wait.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

void CLog::Drain() {
  std::lock_guard<std::mutex> lock(drain_lock_);
  for (;;) {
    uint64_t pos = dequeue_pos_.load(std::memory_order_acquire);
    QueuedLine& slot = queue_[pos % kQueuedLines];
    if (slot.seq.load(std::memory_order_acquire) != pos + 1) break;
    // A crash handler may take the slot first (DrainForCrash).
    if (!dequeue_pos_.compare_exchange_strong(pos, pos + 1, std::memory_order_acq_rel)) continue;
    WriteAppLine(slot.line, slot.len);
    slot.seq.store(pos + kQueuedLines, std::memory_order_release);
  }
  const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
  if (dropped > 0) {
    char text[128];
    const int n = snprintf(text, sizeof text, "%llu log lines of the audio path dropped, the log writer was behind\n",
                           static_cast<unsigned long long>(dropped));
    char line[kMaxLineBytes + 1];
    WriteAppLine(line, BuildAppLine(LOG_WARN, text, static_cast<size_t>(n), line));
  }
}

void CLog::DrainForCrash(int fd) {
  // No lock, no allocation, nothing but write(): the writer thread may hold
  // its lock for ever now. Each slot is claimed as the writer claims it, so
  // a line goes out once, from whichever side took it.
  for (size_t n = 0; n < kQueuedLines; ++n) {
    uint64_t pos = dequeue_pos_.load(std::memory_order_acquire);
    QueuedLine& slot = queue_[pos % kQueuedLines];
    if (slot.seq.load(std::memory_order_acquire) != pos + 1) return;
    if (!dequeue_pos_.compare_exchange_strong(pos, pos + 1, std::memory_order_acq_rel)) continue;
    char out[2 * (kMaxLineBytes + 1)];
    const size_t len = slot.len <= kMaxLineBytes ? slot.len : kMaxLineBytes;
    WriteAll(fd, out, ToFileText(slot.line, len, out));
    slot.seq.store(pos + kQueuedLines, std::memory_order_release);
  }
}

void log_crash_drain(int fd) { g_Log.DrainForCrash(fd); }

void CLog::Flush() { Drain(); }

bool CLog::CopyAppLog(int dest_fd) {
  Drain();  // the lines queued so far belong in the copy
  std::lock_guard<std::recursive_mutex> lock(write_lock_);
  if (log_path_.empty()) {
    errno = ENOENT;
    return false;
  }
  const int src = open(log_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return false;
  bool ok = true;
  bool plain = false;  // copy_file_range refused: read and write
  char block[65536];
  for (;;) {
    ssize_t n = -1;
    if (!plain) {
      n = copy_file_range(src, nullptr, dest_fd, nullptr, size_t{1} << 24, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      n = read(src, block, sizeof block);
      if (n > 0 && !WriteAll(dest_fd, block, static_cast<size_t>(n))) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
  }
  const int err = errno;
  close(src);
  errno = err;
  return ok;
}

void CLog::UpdateThreshold() {
  threshold_.store(debug_.load() ? INT_MAX : level_.load(), std::memory_order_relaxed);
}

void CLog::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(filter_lock_);
  level_.store(level);
  UpdateThreshold();
}

void CLog::SetDebug(bool on) {
  std::lock_guard<std::mutex> lock(filter_lock_);
  debug_.store(on);
  UpdateThreshold();
}

std::string CLog::GetLogPath() const {
  std::lock_guard<std::recursive_mutex> lock(write_lock_);
  return log_path_;
}

std::string CLog::GetPhoneLogDir() const {
  std::lock_guard<std::mutex> lock(paths_lock_);
  return phone_log_dir_;
}

void CLog::SetPhoneSyslogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(syslog_lock_);
  if (path != phone_syslog_path_ && syslog_file_.fd >= 0) {
    close(syslog_file_.fd);
    syslog_file_.fd = -1;
  }
  // A rotation of this file cut short by a crash left at most its copy.
  if (path != phone_syslog_path_ && !path.empty()) atomic_file_remove_stale(path);
  phone_syslog_path_ = path;
}

std::string CLog::GetPhoneSyslogPath() const {
  std::lock_guard<std::mutex> lock(syslog_lock_);
  return phone_syslog_path_;
}

void CLog::ClosePhoneSyslogFile() {
  std::lock_guard<std::mutex> lock(syslog_lock_);
  if (syslog_file_.fd >= 0) close(syslog_file_.fd);
  syslog_file_.fd = -1;
}

int CLog::AppendPhoneSyslog(const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(syslog_lock_);
  if (!OpenLogFile(syslog_file_, phone_syslog_path_)) return 0;
  return FileWrite(syslog_file_.fd, data, len) ? 1 : 0;
}

bool CLog::FileWrite(int fd, const char* data, size_t len) {
  ++t_file_ops;
  bytes_written_.fetch_add(len, std::memory_order_relaxed);
  return WriteAll(fd, data, len);
}

void CLog::CloseFiles() {
  Flush();
  {
    std::lock_guard<std::recursive_mutex> lock(write_lock_);
    if (app_file_.fd >= 0) close(app_file_.fd);
    app_file_.fd = -1;
  }
  ClosePhoneSyslogFile();
}

void CLog::SetRotationLimits(uint64_t rotate_above, uint64_t keep_from) {
  std::lock_guard<std::recursive_mutex> lock(write_lock_);
  rotate_above_ = rotate_above;
  keep_from_ = keep_from;
}

int CLog::Init(int level, const std::string& log_path, const std::string& phone_log_dir) {
  // First, so that a crash anywhere after this leaves a report.
  InstallCrashDumpFilter(log_path);
  {
    std::lock_guard<std::mutex> lock(paths_lock_);
    phone_log_dir_ = phone_log_dir;
  }
  if (level >= 0) SetLevel(level);
  {
    std::lock_guard<std::recursive_mutex> lock(write_lock_);
    log_path_ = log_path;
    // A rotation cut short by a crash left at most its copy.
    if (!log_path.empty()) atomic_file_remove_stale(log_path);
    if (app_file_.fd >= 0) {
      close(app_file_.fd);
      app_file_.fd = -1;
    }
    OpenLogFile(app_file_, log_path);  // a failure is retried by every write
  }
  StartWriter();
  g_log_hook.store(log_write_cb, std::memory_order_release);
  g_log_whook.store(log_write_w_cb, std::memory_order_release);
  PrintVersionBanner('=');
  return 1;
}

int CLog::OpenLogFile(LogFile& file, const std::string& path) {
  if (file.fd < 0) {
    if (path.empty()) return 0;
    // Never through a symbolic link: one planted in the log's place (even a
    // dangling one) would have the log written, or created, elsewhere.
    file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0) {
      const int err = errno;
      if (err == ELOOP) {
        if (!file.said_link) {
          file.said_link = true;
          fprintf(stderr, "log file %s is a symbolic link: not opened\n", path.c_str());
        }
      } else if (!said_folder_.exchange(true)) {
        fprintf(stderr, "the data folder %s cannot be written (%s): running without its files\n",
                FolderOf(path).c_str(), strerror(err));
      }
      return 0;
    }
    file.rotate_failed = false;
    file.said_link = false;
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return 1;  // write anyway; the next write tests again
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= rotate_above_.load()) {
    file.rotate_failed = false;
    return 1;
  }
  const uint64_t now = platform::MonotonicMs();
  if (file.rotate_failed && size < file.failed_size + kRotateRetryGrowthBytes &&
      now - file.failed_ms < kRotateRetryMs) {
    return 1;  // backing off: the line goes on the end as it is
  }
  if (!Rotate(file, path, size)) {
    // The file stays as it was and keeps taking messages; the rotation is
    // tried again after the back-off.
    file.rotate_failed = true;
    file.failed_size = size;
    file.failed_ms = now;
    return file.fd >= 0 ? 1 : 0;
  }
  file.rotate_failed = false;
  return 1;
}

// Cuts the file back to the text behind the first line end at or after the
// keep mark, through a copy that replaces the log at once, so a crash in
// between leaves either the old or the new log, never a torn one and never
// the copy under a name of its own.
bool CLog::Rotate(LogFile& file, const std::string& path, uint64_t size) {
  char buf[65536];
  const uint64_t keep_from = keep_from_.load();
  uint64_t start = keep_from;
  bool found = false;
  for (uint64_t pos = keep_from; pos < size && !found;) {
    ssize_t n = pread(file.fd, buf, sizeof(buf), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (const void* lf = memchr(buf, '\n', static_cast<size_t>(n))) {
      start = pos + static_cast<uint64_t>(static_cast<const char*>(lf) - buf) + 1;
      found = true;
    }
    pos += static_cast<uint64_t>(n);
  }
  if (!found) start = keep_from;  // no line end: keep the whole tail
  ++rotations_tried_;
  ++t_file_ops;
  if (CollapseHead(file, start, found)) return true;

  AtomicFile copy(path);
  if (copy.fd() < 0) return false;
  bool ok = true;
  for (uint64_t pos = start;;) {
    ssize_t n = pread(file.fd, buf, sizeof(buf), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes_written_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (!copy.Write(buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    pos += static_cast<uint64_t>(n);
  }
  if (!ok || !copy.Commit(false)) return false;
  const int out = copy.Release();
  close(file.fd);
  // The renamed file is open for writing already; append mode from here on.
  file.fd = out;
  int flags = fcntl(out, F_GETFL);
  if (flags >= 0) fcntl(out, F_SETFL, flags | O_APPEND);
  return true;
}

// Drops the head of the file in place, without a second copy of what is
// kept, where the file system can take whole blocks off a file's start: the
// blocks before the one holding `start` go. What stays of the cut line in
// that block is blanked first, up to its line end, so a kill at any moment
// leaves a file that begins with a whole line (a blank one, ended as every
// line is). False, with the file's lines untouched, where it cannot (the
// copy is made then).
bool CLog::CollapseHead(LogFile& file, uint64_t start, bool whole_line) {
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return false;
  const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096;
  const uint64_t cut = start / block * block;
  if (cut == 0) return false;
  if (whole_line && start - cut >= 2) {
    // start follows the cut line's LF; its CR, when it has one, stays too.
    char cr = 0;
    const uint64_t end = pread(file.fd, &cr, 1, static_cast<off_t>(start - 2)) == 1 && cr == '\r' ? start - 2
                                                                                                   : start - 1;
    if (!BlankRange(file.fd, cut, end)) return false;
  }
  return fallocate(file.fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(cut)) == 0;
}

// Overwrites [from, to) with blanks. On a file open for appending Linux's
// pwrite writes at the end whatever the offset, so append mode is off
// meanwhile.
bool CLog::BlankRange(int fd, uint64_t from, uint64_t to) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
  char blanks[4096];
  memset(blanks, ' ', sizeof blanks);
  bool ok = true;
  for (uint64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof blanks, to - pos));
    const ssize_t w = pwrite(fd, blanks, n, static_cast<off_t>(pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    bytes_written_.fetch_add(static_cast<uint64_t>(w), std::memory_order_relaxed);
    pos += static_cast<uint64_t>(w);
  }
  fcntl(fd, F_SETFL, flags);
  return ok;
}

bool CLog::WriteAppLine(const char* line, size_t len) {
  char out[2 * (kMaxLineBytes + 1)];
  size_t out_len = ToFileText(line, len, out);
  std::lock_guard<std::recursive_mutex> lock(write_lock_);
  if (!OpenLogFile(app_file_, log_path_)) return false;
  return FileWrite(app_file_.fd, out, out_len);
}

int CLog::WriteFormatted(int file, int level, const char* text, size_t len) {
  if (file == LOG_FILE_APP) {
    char line[kMaxLineBytes + 1];
    const size_t total = BuildAppLine(level, text, len, line);
    // The audio path's threads hand the line over; they never touch a file.
    if (t_deferred && queue_ready_.load(std::memory_order_acquire)) return Enqueue(line, total) ? 1 : 0;
    return WriteAppLine(line, total) ? 1 : 0;
  }
  if (file == LOG_FILE_PHONE_SYSLOG) {
    std::string out(2 * len, '\0');
    out.resize(ToFileText(text, len, out.data()));
    std::lock_guard<std::mutex> lock(syslog_lock_);
    if (!OpenLogFile(syslog_file_, phone_syslog_path_)) return 0;
    return FileWrite(syslog_file_.fd, out.data(), out.size()) ? 1 : 0;
  }
  return 0;
}

int CLog::WriteLog(int file, int level, const char* fmt, va_list args) {
  if (!Passes(file, level)) return 0;
  char text[kMaxLineBytes + 1];
  int n = vsnprintf(text, sizeof(text), fmt, args);
  if (n < 0) return 0;
  size_t len = static_cast<size_t>(n);
  if (len > kMaxLineBytes) len = CapLine(text, kMaxLineBytes + 1);
  return WriteFormatted(file, level, text, len);
}

int CLog::WriteLogW(int file, int level, const wchar_t* fmt, va_list args) {
  if (!Passes(file, level)) return 0;
  wchar_t wtext[kMaxLineBytes + 1];
  wtext[0] = L'\0';
  wtext[kMaxLineBytes] = L'\0';
  // vswprintf answers -1 when the text did not fit; what fits is kept.
  int n = vswprintf(wtext, kMaxLineBytes + 1, fmt, args);
  size_t wlen = n >= 0 ? static_cast<size_t>(n) : wcsnlen(wtext, kMaxLineBytes);
  std::string text = WideToUtf8(wtext, wlen);
  bool cut = n < 0 && wlen >= kMaxLineBytes;
  if (cut && text.size() <= kMaxLineBytes) text.push_back('\n');
  size_t len = text.size();
  if (len > kMaxLineBytes) len = CapLine(text.data(), len);
  return WriteFormatted(file, level, text.data(), len);
}

int CLog::WriteText(int file, int level, const char* text) {
  if (!Passes(file, level)) return 0;
  size_t len = strnlen(text, kMaxLineBytes + 1);
  char copy[kMaxLineBytes + 1];
  if (len > kMaxLineBytes) {
    memcpy(copy, text, kMaxLineBytes + 1);
    len = CapLine(copy, kMaxLineBytes + 1);
    text = copy;
  }
  return WriteFormatted(file, level, text, len);
}
