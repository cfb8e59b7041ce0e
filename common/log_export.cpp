#include "common/log_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/paths.h"
#include "platform/crash_signal.h"

namespace {

constexpr const char* kIniPrefix = "Pleq.ini";
constexpr const char* kMask = "********";
constexpr size_t kBlockBytes = 64 * 1024;
// An archive with a file from this size on carries the ZIP64 extension in
// every entry: deflate may make incompressible data slightly larger, so half
// the 4 GiB limit leaves room. (Bigger archives of small files get it where
// the writer needs it.)
constexpr int64_t kZip64From = int64_t{1} << 31;
// A run of blanks after "ConvId=" longer than this is masked without
// waiting to see whether a value follows.
constexpr size_t kMaxHeldBlanks = 64 * 1024;

using FileId = std::pair<dev_t, ino_t>;

bool EndsWithNoCase(const std::string& name, size_t end, const char* suffix) {
  const size_t n = strlen(suffix);
  return end >= n && strncasecmp(name.c_str() + end - n, suffix, n) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// A name for the log: control characters escaped, and a name too long for
// one log line cut in its middle.
std::string Shown(const std::string& name) {
  constexpr size_t kEdge = 160;
  if (name.size() <= 2 * kEdge) return log_escape(name);
  return log_escape(name.substr(0, kEdge)) + "..." + log_escape(name.substr(name.size() - kEdge)) + " (" +
         std::to_string(name.size()) + " bytes)";
}

void LogLeftOut(const std::string& entry, const char* why) {
  log_print(LOG_FILE_APP, LOG_WARN, "export: %s not added (%s)\n", Shown(entry).c_str(), why);
}

bool IsIniCopy(const std::string& name) { return strncasecmp(name.c_str(), kIniPrefix, strlen(kIniPrefix)) == 0; }

// One export: the archive, what it must not contain, and whether it failed
// for good.
struct Walk {
  archive* zip = nullptr;
  std::set<FileId> skip;     // the archive's own files
  std::set<FileId> secrets;  // secret files with more than one name
  const std::atomic<bool>* stop = nullptr;
  bool fatal = false;  // the archive can no longer be completed
  bool zip64 = false;  // every entry carries the ZIP64 extension

  bool Stopped() const { return fatal || (stop != nullptr && stop->load()); }
  // True when a libarchive result lets the walk go on; a fatal one ends it.
  bool Check(int rc, const std::string& entry) {
    if (rc == ARCHIVE_OK) return true;
    const char* err = archive_error_string(zip);
    if (rc == ARCHIVE_WARN) {
      log_print(LOG_FILE_APP, LOG_WARN, "export: %s: %s\n", Shown(entry).c_str(), err ? err : "warning");
      return true;
    }
    if (rc == ARCHIVE_FATAL) fatal = true;
    LogLeftOut(entry, err ? err : "archive error");
    return false;
  }
};

// Opens a sub-folder of dir_fd without following a link.
int OpenFolder(int dir_fd, const char* name) {
  return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Calls fn(name, stat) for every entry of the folder but "." and "..".
template <typename Fn>
bool ForEachEntry(int dir_fd, Fn fn) {
  int list_fd = dup(dir_fd);
  DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) close(list_fd);
    return false;
  }
  rewinddir(dir);  // the copy shares its position with dir_fd, which may have been listed before
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!fn(std::string(d->d_name), st)) break;
  }
  closedir(dir);
  return true;
}

// A look over the folder before the archive is begun: the secret files that
// have other names too, so none of those names lets the bytes out, and
// whether a file needs ZIP64 (the writer takes that option only before it
// starts). name_len counts the entry names as the walk would, so this look
// stops where the export's walk stops.
void Survey(Walk& w, int dir_fd, size_t name_len) {
  ForEachEntry(dir_fd, [&](const std::string& name, const struct stat& st) {
    const size_t len = name_len + name.size() + 1;
    if (S_ISDIR(st.st_mode) && len <= kMaxZipEntryName) {
      int sub = OpenFolder(dir_fd, name.c_str());
      if (sub >= 0) {
        Survey(w, sub, len);
        close(sub);
      }
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1 && IsSecretFileName(name)) w.secrets.insert({st.st_dev, st.st_ino});
      if (st.st_size >= kZip64From) w.zip64 = true;
    }
    return true;
  });
}

void SetCommon(archive_entry* e, const std::string& name, const struct stat& st) {
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_mtime(e, st.st_mtim.tv_sec, 0);
}

bool AddFolderEntry(Walk& w, const std::string& name, const struct stat& st) {
  archive_entry* e = archive_entry_new();
  SetCommon(e, name, st);
  archive_entry_set_filetype(e, AE_IFDIR);
  archive_entry_set_perm(e, 0700);
  archive_entry_set_size(e, 0);
  const bool ok = w.Check(archive_write_header(w.zip, e), name);
  archive_entry_free(e);
  return ok;
}

// Writes len bytes of the current entry; false (and the walk ended) when
// the archive could not take them.
bool WriteData(Walk& w, const char* data, size_t len, const std::string& entry) {
  while (len > 0) {
    const la_ssize_t n = archive_write_data(w.zip, data, len);
    if (n <= 0) {
      // After a header, a failed write leaves the archive unusable.
      w.fatal = true;
      const char* err = archive_error_string(w.zip);
      LogLeftOut(entry, err ? err : "write failed");
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Streams the file open as fd into a new entry. A file being written (the
// program log) is stored as far as it was when it was opened; one that
// shrinks meanwhile is stored as far as it could still be read.
void AddFileEntry(Walk& w, int fd, const std::string& entry, const struct stat& st, bool mask) {
  archive_entry* e = archive_entry_new();
  SetCommon(e, entry, st);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  // A masked copy's length is known only when written: the size then goes
  // in the data descriptor.
  if (!mask) archive_entry_set_size(e, st.st_size);
  const bool header_ok = w.Check(archive_write_header(w.zip, e), entry);
  archive_entry_free(e);
  if (!header_ok) return;

  std::vector<char> block(kBlockBytes);
  std::string masked;
  ConvIdMasker masker;
  uint64_t left = static_cast<uint64_t>(st.st_size);
  while (left > 0 && !w.Stopped()) {
    const size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
    const ssize_t n = read(fd, block.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_print(LOG_FILE_APP, LOG_WARN, "export: %s cut short (%s)\n", Shown(entry).c_str(), strerror(errno));
      break;
    }
    if (n == 0) break;
    left -= static_cast<uint64_t>(n);
    if (mask) {
      masked.clear();
      masker.Feed(block.data(), static_cast<size_t>(n), masked);
      if (!WriteData(w, masked.data(), masked.size(), entry)) return;
    } else if (!WriteData(w, block.data(), static_cast<size_t>(n), entry)) {
      return;
    }
  }
  if (mask) {
    masked.clear();
    masker.Finish(masked);
    if (!WriteData(w, masked.data(), masked.size(), entry)) return;
  }
  if (archive_write_finish_entry(w.zip) != ARCHIVE_OK) w.Check(ARCHIVE_FATAL, entry);
}

void AddFile(Walk& w, int dir_fd, const std::string& name, const std::string& entry) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) LogLeftOut(entry, strerror(errno));
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    LogLeftOut(entry, strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    LogLeftOut(entry, "not a regular file");  // replaced since it was listed
  } else if (w.secrets.count({st.st_dev, st.st_ino}) != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "export: %s left out (another name of a secret file)\n",
              Shown(entry).c_str());
  } else if (w.skip.count({st.st_dev, st.st_ino}) == 0) {
    AddFileEntry(w, fd, entry, st, IsIniCopy(name));
  }
  close(fd);
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "not a regular file";
}

// Adds the content of the folder open as dir_fd; prefix is the stored form
// of its relative path (empty, or ending in '/').
void AddFolder(Walk& w, int dir_fd, const std::string& prefix) {
  const bool listed = ForEachEntry(dir_fd, [&](const std::string& name, const struct stat& st) {
    if (w.Stopped()) return false;
    const std::string stored = ZipEntryNameFor(name);
    std::string entry = prefix + stored;
    if (S_ISDIR(st.st_mode)) entry += '/';
    if (entry.size() > kMaxZipEntryName) {
      LogLeftOut(entry, S_ISDIR(st.st_mode) ? "name too long for ZIP; its content is left out too"
                                            : "name too long for ZIP");
      return true;
    }
    if (stored != name) {
      log_print(LOG_FILE_APP, LOG_WARN, "export: %s stored as %s (name not UTF-8)\n",
                Shown(prefix + name).c_str(), Shown(entry).c_str());
    }
    if (S_ISLNK(st.st_mode)) {
      LogLeftOut(entry, "symbolic link");
    } else if (S_ISDIR(st.st_mode)) {
      int sub = OpenFolder(dir_fd, name.c_str());
      if (sub < 0) {
        LogLeftOut(entry, strerror(errno));
        return true;
      }
      if (AddFolderEntry(w, entry, st)) AddFolder(w, sub, entry);
      close(sub);
    } else if (!S_ISREG(st.st_mode)) {
      LogLeftOut(entry, KindOf(st.st_mode));
    } else if (IsSecretFileName(name)) {
      log_print(LOG_FILE_APP, LOG_INFO, "export: %s left out (secret)\n", Shown(entry).c_str());
    } else {
      AddFile(w, dir_fd, name, entry);
    }
    return true;
  });
  if (!listed) LogLeftOut(prefix.empty() ? "." : prefix, strerror(errno));
}

struct ExportState {
  std::mutex lock;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  ~ExportState() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

ExportState& Exporter() {
  static ExportState state;
  return state;
}

}  // namespace

bool IsSecretFileName(const std::string& name) {
  size_t end = name.size();
  // Backup forms: "x.key~", "x.key.bak", "x.key.old~" ...
  for (bool cut = true; cut;) {
    cut = false;
    if (end > 0 && name[end - 1] == '~') {
      --end;
      cut = true;
    }
    for (const char* backup : {".bak", ".old", ".tmp"}) {
      if (EndsWithNoCase(name, end, backup)) {
        end -= strlen(backup);
        cut = true;
      }
    }
  }
  for (const char* kind : {".key", ".pem", ".p12", ".pfx", ".cer", ".crt", ".pass"}) {
    if (EndsWithNoCase(name, end, kind)) return true;
  }
  return false;
}

std::string ZipEntryNameFor(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (valid && len > 1 && (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)) valid = false;
    if (valid) {
      out.append(name, i, len);
      i += len;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
    }
  }
  return out;
}

void ConvIdMasker::Feed(const char* data, size_t len, std::string& out) {
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::kKey:
        out += c;
        if (IsLineEnd(c)) {
          held_.clear();
        } else if (c == '=') {
          // The key with its surrounding blanks trimmed; inner blanks kept.
          while (!held_.empty() && held_.back() == ' ') held_.pop_back();
          const bool conv_id = strcasecmp(held_.c_str(), "ConvId") == 0;
          held_.clear();
          state_ = conv_id ? State::kValueBlank : State::kCopyLine;
        } else if (IsBlank(c)) {
          if (!held_.empty() && held_.size() <= 8 && held_.back() != ' ') held_ += ' ';
        } else if (held_.size() <= 8) {
          held_ += c;  // longer keys are not ConvId; keep at most a few bytes
        }
        break;
      case State::kValueBlank:
        if (IsLineEnd(c)) {
          out += held_;
          out += c;
          held_.clear();
          state_ = State::kKey;
        } else if (IsBlank(c) && held_.size() < kMaxHeldBlanks) {
          held_ += c;
        } else {
          out += kMask;
          held_.clear();
          state_ = State::kSkipLine;
        }
        break;
      case State::kSkipLine:
      case State::kCopyLine:
        if (IsLineEnd(c)) {
          out += c;
          state_ = State::kKey;
        } else if (state_ == State::kCopyLine) {
          out += c;
        }
        break;
    }
  }
}

void ConvIdMasker::Finish(std::string& out) {
  if (state_ == State::kValueBlank) out += held_;
  held_.clear();
  state_ = State::kKey;
}

std::string MaskConvId(const std::string& ini_text) {
  std::string out;
  out.reserve(ini_text.size());
  ConvIdMasker m;
  m.Feed(ini_text.data(), ini_text.size(), out);
  m.Finish(out);
  return out;
}

std::string ExportLogDefaultName(const struct tm& t) {
  char name[64];
  snprintf(name, sizeof name, "Corvane_Pleq_log_%02d-%02d-%4d_%02d-%02d-%02d", t.tm_mday, t.tm_mon + 1,
           t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

std::string ExportLogDefaultName() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return ExportLogDefaultName(t);
}

int ZipFolder(const std::string& archive_path, const std::string& folder, const std::atomic<bool>* stop) {
  int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: cannot open %s (%s)\n", Shown(folder).c_str(), strerror(errno));
    return 0;
  }
  // Written beside the target and put in its place only when complete: a
  // failure or a crash leaves no half archive.
  AtomicFile out(archive_path);
  if (out.fd() < 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: cannot create %s (%s)\n", Shown(archive_path).c_str(),
              strerror(errno));
    close(dir_fd);
    return 0;
  }
  Walk w;
  w.stop = stop;
  struct stat st {};
  if (fstat(out.fd(), &st) == 0) w.skip.insert({st.st_dev, st.st_ino});
  if (stat(archive_path.c_str(), &st) == 0) w.skip.insert({st.st_dev, st.st_ino});  // the one it replaces
  Survey(w, dir_fd, 0);

  w.zip = archive_write_new();
  bool ok = w.zip != nullptr && archive_write_set_format_zip(w.zip) == ARCHIVE_OK &&
            archive_write_set_options(w.zip, "zip:compression=deflate,zip:hdrcharset=UTF-8") == ARCHIVE_OK &&
            // Off is not the default: it would refuse entries past 4 GiB.
            (!w.zip64 || archive_write_set_format_option(w.zip, "zip", "zip64", "1") == ARCHIVE_OK) &&
            archive_write_open_fd(w.zip, out.fd()) == ARCHIVE_OK;
  if (ok) {
    AddFolder(w, dir_fd, "");
    ok = !w.Stopped();
    // Closing writes the central directory; a walk that ended early leaves
    // an archive that is thrown away anyway.
    if (archive_write_close(w.zip) != ARCHIVE_OK) ok = false;
  }
  const char* err = w.zip ? archive_error_string(w.zip) : nullptr;
  std::string why = err ? err : (stop != nullptr && stop->load() ? "cancelled" : "archive error");
  if (w.zip) archive_write_free(w.zip);
  close(dir_fd);
  if (ok && !out.Commit(true)) {
    ok = false;
    why = strerror(errno);
  }
  if (!ok) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: writing %s failed (%s)\n", Shown(archive_path).c_str(), why.c_str());
    return 0;
  }
  log_print(LOG_FILE_APP, LOG_INFO, "export: %s written\n", Shown(archive_path).c_str());
  return 1;
}

int ExportLog(const std::string& chosen_path) {
  if (chosen_path.empty()) return 0;
  ExportState& s = Exporter();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.running.load()) {
    log_print(LOG_FILE_APP, LOG_WARN, "export: an export is still running; %s not written\n",
              Shown(chosen_path).c_str());
    return 1;
  }
  if (s.thread.joinable()) s.thread.join();  // the last one, already ended
  const std::string folder = GetAppDataDir();
  if (folder.empty()) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: no data folder\n");
    return 1;
  }
  s.stop.store(false);
  s.running.store(true);
  try {
    s.thread = std::thread([&s, chosen_path, folder] {
      platform::CrashStackGuard crash_stack;
      ZipFolder(chosen_path, folder, &s.stop);
      s.running.store(false);
    });
  } catch (const std::system_error& e) {
    s.running.store(false);
    log_print(LOG_FILE_APP, LOG_ERR, "export: cannot start (%s)\n", e.what());
  }
  return 1;
}

void FinishLogExport(bool cancel) {
  ExportState& s = Exporter();
  std::thread t;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (cancel) s.stop.store(true);
    t = std::move(s.thread);
  }
  if (t.joinable()) t.join();
}

bool LogExportRunning() { return Exporter().running.load(); }
