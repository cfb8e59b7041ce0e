// The program log: one rotating file ("Pleq.log") for every module, and the
// phone-syslog file, both reached through log_print.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#define PLEQ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

enum log_file { LOG_FILE_APP = 0, LOG_FILE_PHONE_SYSLOG = 1 };

// Message levels: lower is more severe.
enum log_level {
  LOG_EMERG = 0,
  LOG_ALERT = 1,
  LOG_CRIT = 2,
  LOG_ERR = 3,
  LOG_WARN = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
  LOG_SPY = 8,
  LOG_ANY = 9,
};

// The name a level carries in the program log ("EMERG" .. "ANY"). Levels
// outside 0..9 take the name of the nearest end of the table.
const char* log_level_name(int level);

using log_hook = int (*)(int file, int level, const char* fmt, va_list args);
using log_whook = int (*)(int file, int level, const wchar_t* fmt, va_list args);

// The output hooks. Null until CLog::Init installs log_write_cb and
// log_write_w_cb; the application clears them again on its way out.
extern std::atomic<log_hook> g_log_hook;
extern std::atomic<log_whook> g_log_whook;

// Writes one message. With the hook installed it goes to the log object;
// without, the formatted text goes to standard output unfiltered. Returns 0.
int log_print(int file, int level, const char* fmt, ...) PLEQ_PRINTF(3, 4);

// The wide twin of log_print. Compilers check no wide format strings, so
// its callers pass literal formats only.
int log_wprint(int file, int level, const wchar_t* fmt, ...);

int log_write_cb(int file, int level, const char* fmt, va_list args) PLEQ_PRINTF(3, 0);
int log_write_w_cb(int file, int level, const wchar_t* fmt, va_list args);

// The SRTP code's line sink: writes a ready-made text to the program log at
// level 0, never reading it as a format. Returns 0.
int srtp_log_cb(const char* text);

// Outside text (from the phone, the host or the network) made safe for one
// log line: control characters, CR and LF above all, become the visible
// escapes \r, \n, \t and \xHH, so that such text can never end a line or
// forge the next one. Every other byte is kept. Pass the result to "%s".
std::string log_escape(std::string_view text);

// The five banner lines, each with its line end: the fill line, version,
// system, build time, the fill line again.
std::array<std::string, 5> VersionBannerLines(char fill);

// Writes the five banner lines with the given fill character.
int PrintVersionBanner(char fill);

// Marks the calling thread as one of the audio path (or clears the mark): its
// program-log lines are handed through a bounded lock-free queue to the log
// writer thread, so the thread never waits on a disk or a rotation; a line
// that finds the queue full is dropped and counted.
void log_defer_this_thread(bool on);
bool log_this_thread_deferred();
// The log's file operations (writes, rotations) made on the calling thread.
uint64_t log_file_ops_this_thread();

class CLog {
 public:
  // Sizes of the rotation: a file longer than kRotateAboveBytes is cut back
  // to what follows the first line end at or after kRotateKeepFromByte.
  static constexpr uint64_t kRotateAboveBytes = 52428800;   // 50 MiB
  static constexpr uint64_t kRotateKeepFromByte = 26214400;  // 25 MiB
  // Longest line, prefix and line end included.
  static constexpr size_t kMaxLineBytes = 4095;

  CLog();
  ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Writes one message; 1 when written, 0 when filtered out or the file could
  // not be opened.
  int WriteLog(int file, int level, const char* fmt, va_list args) PLEQ_PRINTF(4, 0);
  int WriteLogW(int file, int level, const wchar_t* fmt, va_list args);
  // Writes a text that is already formatted.
  int WriteText(int file, int level, const char* text);

  // Stores the paths, sets the level when it is 0 or more, opens the program
  // log, installs the hooks and writes the banner.
  int Init(int level, const std::string& log_path, const std::string& phone_log_dir);

  void SetLevel(int level);
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetDebug(bool on);
  bool GetDebug() const { return debug_.load(std::memory_order_relaxed); }

  // True when a message of this file and level would be written.
  bool Passes(int file, int level) const {
    return file != LOG_FILE_APP || level <= threshold_.load(std::memory_order_relaxed);
  }

  std::string GetLogPath() const;
  std::string GetPhoneLogDir() const;
  void SetPhoneSyslogPath(const std::string& path);
  std::string GetPhoneSyslogPath() const;
  void ClosePhoneSyslogFile();
  // Appends bytes to the phone-syslog file exactly as given (no CR LF
  // translation): the phone's syslog is kept as the phone sent it. 1 when
  // written, 0 when no path is set or the file could not be opened.
  int AppendPhoneSyslog(const char* data, size_t len);
  // Closes both files; the next write opens them again.
  void CloseFiles();

  // Lets tests rotate small files.
  void SetRotationLimits(uint64_t rotate_above, uint64_t keep_from);

  // A rotation that failed is not tried again before the file has grown by
  // this much or this long has passed: each try reads (and may copy) the
  // kept half, which must not happen at every line on a full disk.
  static constexpr uint64_t kRotateRetryGrowthBytes = 1048576;
  static constexpr uint64_t kRotateRetryMs = 60000;
  // Lines of the audio path's threads waiting for the writer thread.
  static constexpr size_t kQueuedLines = 256;

  // Writes every queued line now: whoever reads the log file next sees all
  // lines logged before the call.
  void Flush();
  // Copies the program log as it stands into dest_fd (at its position),
  // between two writes: neither a line nor a rotation runs meanwhile. False
  // (errno set) when there is no log file or the copy failed.
  bool CopyAppLog(int dest_fd);
  // For the crash handler: writes the lines waiting in the queue to fd as
  // they would have reached the log, and nothing more. Async-signal-safe:
  // no lock, no allocation, only write().
  void DrainForCrash(int fd);
  // Lines dropped because the queue was full, since the start.
  uint64_t DroppedLines() const { return dropped_total_.load(std::memory_order_relaxed); }
  // Bytes the log has written to its files (rotation copies included).
  uint64_t BytesWritten() const { return bytes_written_.load(std::memory_order_relaxed); }
  // Rotations tried (successful or not), for the back-off's tests.
  uint64_t RotationsTried() const { return rotations_tried_.load(std::memory_order_relaxed); }

 private:
  struct LogFile {
    int fd = -1;
    // The last rotation failed at this size and time: the back-off.
    bool rotate_failed = false;
    uint64_t failed_size = 0;
    uint64_t failed_ms = 0;
    bool said_link = false;  // a symbolic link in the file's place was said
  };
  struct QueuedLine;

  int OpenLogFile(LogFile& file, const std::string& path);
  bool Rotate(LogFile& file, const std::string& path, uint64_t size);
  bool CollapseHead(LogFile& file, uint64_t start, bool whole_line);
  bool BlankRange(int fd, uint64_t from, uint64_t to);
  int WriteFormatted(int file, int level, const char* text, size_t len);
  bool WriteAppLine(const char* line, size_t len);
  bool FileWrite(int fd, const char* data, size_t len);
  bool Enqueue(const char* line, size_t len);
  void StartWriter();
  void StopWriter();
  void WriterLoop();
  void Drain();
  void UpdateThreshold();

  mutable std::recursive_mutex write_lock_;  // program log: its path, open, rotate, write
  mutable std::mutex syslog_lock_;     // phone-syslog file and its path
  mutable std::mutex paths_lock_;      // the phone-log folder
  std::mutex filter_lock_;             // level and debug setters
  std::string log_path_;
  std::string phone_log_dir_;
  std::string phone_syslog_path_;
  std::atomic<int> level_{LOG_INFO};
  std::atomic<bool> debug_{false};
  std::atomic<int> threshold_{LOG_INFO};
  LogFile app_file_;
  LogFile syslog_file_;
  std::atomic<uint64_t> rotate_above_{kRotateAboveBytes};
  std::atomic<uint64_t> keep_from_{kRotateKeepFromByte};
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<uint64_t> rotations_tried_{0};
  std::atomic<bool> said_folder_{false};  // an unwritable data folder was said

  // The audio path's queue: a bounded ring with a sequence number per slot
  // (producers claim a slot with one compare-and-swap and never wait), and
  // one writer thread that empties it.
  const std::unique_ptr<QueuedLine[]> queue_;  // made with the object
  std::atomic<bool> queue_ready_{false};
  std::atomic<uint64_t> enqueue_pos_{0};
  // Claimed slot by slot, by the writer (under drain_lock_) or a crash
  // handler.
  std::atomic<uint64_t> dequeue_pos_{0};
  std::mutex drain_lock_;                   // one consumer at a time
  std::atomic<uint64_t> dropped_{0};        // not yet reported
  std::atomic<uint64_t> dropped_total_{0};
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> stop_writer_{false};
  std::mutex writer_lock_;  // start and stop of the writer thread
  std::thread writer_;
};

// The program's one log object.
extern CLog g_Log;

// g_Log.DrainForCrash(fd), for the crash handler.
void log_crash_drain(int fd);
