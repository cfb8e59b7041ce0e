#include "common/log_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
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
#include "platform/realtime.h"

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

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// A name for the log: valid UTF-8 whatever the file system holds (each
// stray byte as %XX, as in the archive), control characters escaped, and a
// name too long for one log line cut in its middle, between characters.
std::string Shown(const std::string& raw) {
  constexpr size_t kEdge = 160;
  const std::string name = ZipEntryNameFor(raw);
  if (name.size() <= 2 * kEdge) return log_escape(name);
  size_t head = kEdge;
  while (head > 0 && IsContinuation(name[head])) --head;
  size_t tail = name.size() - kEdge;
  while (tail < name.size() && IsContinuation(name[tail])) ++tail;
  return log_escape(name.substr(0, head)) + "..." + log_escape(name.substr(tail)) + " (" +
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
  size_t name_bytes = 0;  // the entry names added so far
  FileId log_file{0, 0};  // the program log, exported from a copy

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

// A depth-first walk of a folder tree that keeps no stack of calls: one
// open listing per level, the entries of each folder in the order the file
// system lists them, a sub-folder's content right after its own entry.
// Folders are opened relative to their parent and never through a link, so
// a tree deeper than PATH_MAX or changed meanwhile is walked all the same.
class TreeWalk {
 public:
  // Takes over nothing: root_fd stays the caller's.
  explicit TreeWalk(int root_fd) {
    if (!Push(dup(root_fd), 0)) failed_root_ = true;
  }
  ~TreeWalk() {
    while (!levels_.empty()) Pop();
  }
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  bool failed_root() const { return failed_root_; }
  // Folders open below the root: 0 while the root's own entries are listed.
  size_t depth() const { return levels_.empty() ? 0 : levels_.size() - 1; }
  int dir_fd() const { return dirfd(levels_.back().dir); }
  // The caller's text for the folder being listed (its relative path, kept
  // as one string that grows and shrinks with the walk).
  std::string& prefix() { return prefix_; }

  // The next entry but "." and ".."; false at the end of the tree. An entry
  // gone between the listing and its stat is passed over.
  bool Next(std::string& name, struct stat& st) {
    while (!levels_.empty()) {
      dirent* d = readdir(levels_.back().dir);
      if (d == nullptr) {
        Pop();
        continue;
      }
      if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
      if (fstatat(dir_fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      name = d->d_name;
      return true;
    }
    return false;
  }

  // Goes into the sub-folder name of the folder being listed: its entries
  // come next, then the rest of this folder's. prefix() becomes new_prefix
  // until its listing ends. False (errno set) when it cannot be opened.
  bool Enter(const std::string& name, const std::string& new_prefix) {
    const int fd = openat(dir_fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!Push(fd, prefix_.size())) return false;
    prefix_ = new_prefix;
    return true;
  }

 private:
  struct Level {
    DIR* dir;
    size_t parent_prefix;  // the parent's prefix length, restored on leaving
  };
  bool Push(int fd, size_t parent_prefix) {
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      const int err = errno;
      if (fd >= 0) close(fd);
      errno = err;
      return false;
    }
    rewinddir(dir);  // a dup of the root shares its position with the caller's fd
    levels_.push_back({dir, parent_prefix});
    return true;
  }
  void Pop() {
    prefix_.resize(std::min(prefix_.size(), levels_.back().parent_prefix));
    closedir(levels_.back().dir);
    levels_.pop_back();
  }

  std::vector<Level> levels_;
  std::string prefix_;
  bool failed_root_ = false;
};

// The name of a sub-folder's entry and what it adds to the names below it.
size_t StoredLength(const std::string& name) { return ZipEntryNameFor(name).size() + 1; }

// A look over the folder before the archive is begun: the secret files that
// have other names too, so none of those names lets the bytes out, and
// whether a file needs ZIP64 (the writer takes that option only before it
// starts). It goes where the export's walk goes: no deeper, and not into a
// folder whose name is too long.
void Survey(Walk& w, int root_fd) {
  TreeWalk t(root_fd);
  std::vector<size_t> lengths = {0};  // the stored prefix length per level
  std::string name;
  struct stat st {};
  while (t.Next(name, st)) {
    lengths.resize(t.depth() + 1);
    if (S_ISDIR(st.st_mode)) {
      const size_t len = lengths.back() + StoredLength(name);
      if (len <= kMaxZipEntryName && t.depth() < kMaxExportDepth && t.Enter(name, "")) lengths.push_back(len);
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1 && IsSecretFileName(name)) w.secrets.insert({st.st_dev, st.st_ino});
      if (st.st_size >= kZip64From) w.zip64 = true;
    }
  }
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

// Streams the file open as fd into a new entry: as far as it reached when
// it was opened (st), or as far as it can still be read. The sizes go in the
// data descriptor behind the data, so the entry is consistent for every
// reader whatever the file does meanwhile; a change is logged.
void AddFileEntry(Walk& w, int fd, const std::string& entry, const struct stat& st, bool mask) {
  archive_entry* e = archive_entry_new();
  SetCommon(e, entry, st);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  const bool header_ok = w.Check(archive_write_header(w.zip, e), entry);
  archive_entry_free(e);
  if (!header_ok) return;

  std::vector<char> block(kBlockBytes);
  std::string masked;
  ConvIdMasker masker;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t done = 0;
  bool failed = false;
  while (done < size && !w.Stopped()) {
    const size_t want = size - done < block.size() ? static_cast<size_t>(size - done) : block.size();
    const ssize_t n = read(fd, block.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_print(LOG_FILE_APP, LOG_WARN, "export: %s cut short at %llu of %llu bytes (%s)\n", Shown(entry).c_str(),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(size), strerror(errno));
      failed = true;
      break;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (mask) {
      masked.clear();
      masker.Feed(block.data(), static_cast<size_t>(n), masked);
      if (!WriteData(w, masked.data(), masked.size(), entry)) return;
    } else if (!WriteData(w, block.data(), static_cast<size_t>(n), entry)) {
      return;
    }
  }
  if (w.Stopped()) return;
  if (mask) {
    masked.clear();
    masker.Finish(masked);
    if (!WriteData(w, masked.data(), masked.size(), entry)) return;
  }
  if (archive_write_finish_entry(w.zip) != ARCHIVE_OK) {
    w.Check(ARCHIVE_FATAL, entry);
    return;
  }
  struct stat now {};
  if (!failed && done < size) {
    log_print(LOG_FILE_APP, LOG_WARN, "export: %s cut short: the file shrank to %llu of %llu bytes while read\n",
              Shown(entry).c_str(), static_cast<unsigned long long>(done), static_cast<unsigned long long>(size));
  } else if (!failed && fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) > size) {
    log_print(LOG_FILE_APP, LOG_WARN, "export: %s grew while read; stored its first %llu bytes of %llu\n",
              Shown(entry).c_str(), static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(now.st_size));
  }
}

// A copy of the program log as it stands between two of its writes, taken
// under the log's own lock: the log goes on being written and rotated (cut
// in place) during the export, and a file read meanwhile would be a mix of
// before and after. The copy lives in an unnamed file; -1 when none could be
// made (the live file is read instead).
int LogSnapshot(int dir_fd) {
  int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = memfd_create("pleq-log-export", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!g_Log.CopyAppLog(fd) || lseek(fd, 0, SEEK_SET) != 0) {
    log_print(LOG_FILE_APP, LOG_WARN, "export: no copy of the program log (%s); the file is read as it goes\n",
              strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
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
    const int snapshot = w.log_file == FileId{st.st_dev, st.st_ino} ? LogSnapshot(dir_fd) : -1;
    struct stat snap_st = st;
    if (snapshot >= 0 && fstat(snapshot, &snap_st) == 0) {
      snap_st.st_mtim = st.st_mtim;
      AddFileEntry(w, snapshot, entry, snap_st, IsIniCopy(name));
    } else {
      AddFileEntry(w, fd, entry, st, IsIniCopy(name));
    }
    if (snapshot >= 0) close(snapshot);
  }
  close(fd);
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "not a regular file";
}

// Adds the content of the folder open as root_fd, each entry named by its
// path relative to it.
void AddFolder(Walk& w, int root_fd) {
  TreeWalk t(root_fd);
  if (t.failed_root()) {
    LogLeftOut(".", strerror(errno));
    return;
  }
  bool said_depth = false;
  bool said_names = false;
  std::string name;
  struct stat st {};
  while (!w.Stopped() && t.Next(name, st)) {
    const std::string stored = ZipEntryNameFor(name);
    std::string entry = t.prefix() + stored;
    if (S_ISDIR(st.st_mode)) entry += '/';
    if (entry.size() > kMaxZipEntryName) {
      LogLeftOut(entry, S_ISDIR(st.st_mode) ? "name too long for ZIP; its content is left out too"
                                            : "name too long for ZIP");
      continue;
    }
    if (w.name_bytes + entry.size() > kMaxExportNameBytes) {
      // The writer keeps every name until the archive's end.
      if (!said_names) {
        log_print(LOG_FILE_APP, LOG_WARN, "export: the entry names reach %zu bytes; %s and the rest left out\n",
                  kMaxExportNameBytes, Shown(entry).c_str());
        said_names = true;
      }
      continue;
    }
    if (stored != name) {
      log_print(LOG_FILE_APP, LOG_WARN, "export: %s stored with %%XX for each byte that is not UTF-8\n",
                Shown(entry).c_str());
    }
    if (S_ISLNK(st.st_mode)) {
      LogLeftOut(entry, "symbolic link");
    } else if (S_ISDIR(st.st_mode)) {
      if (t.depth() >= kMaxExportDepth) {
        if (!said_depth) {
          log_print(LOG_FILE_APP, LOG_WARN, "export: folders more than %zu levels deep left out, first %s\n",
                    kMaxExportDepth, Shown(entry).c_str());
          said_depth = true;
        }
        continue;
      }
      w.name_bytes += entry.size();
      if (AddFolderEntry(w, entry, st) && !t.Enter(name, entry)) LogLeftOut(entry, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      LogLeftOut(entry, KindOf(st.st_mode));
    } else if (IsSecretFileName(name)) {
      log_print(LOG_FILE_APP, LOG_INFO, "export: %s left out (secret)\n", Shown(entry).c_str());
    } else {
      w.name_bytes += entry.size();
      AddFile(w, t.dir_fd(), name, entry);
    }
  }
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
  const std::string log_path = g_Log.GetLogPath();
  if (!log_path.empty() && stat(log_path.c_str(), &st) == 0) w.log_file = {st.st_dev, st.st_ino};
  Survey(w, dir_fd);

  w.zip = archive_write_new();
  bool ok = w.zip != nullptr && archive_write_set_format_zip(w.zip) == ARCHIVE_OK &&
            archive_write_set_options(w.zip, "zip:compression=deflate,zip:hdrcharset=UTF-8") == ARCHIVE_OK &&
            // Off is not the default: it would refuse entries past 4 GiB.
            (!w.zip64 || archive_write_set_format_option(w.zip, "zip", "zip64", "1") == ARCHIVE_OK) &&
            archive_write_open_fd(w.zip, out.fd()) == ARCHIVE_OK;
  if (ok) {
    AddFolder(w, dir_fd);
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
      platform::SetThreadName("pleq-export");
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
