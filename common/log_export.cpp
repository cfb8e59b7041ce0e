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
#include <vector>

#include "common/log.h"
#include "common/paths.h"

namespace {

constexpr const char* kPassPhraseFile = "Corvane_Pleq_Connector.pass";
constexpr const char* kIniFile = "Pleq.ini";
constexpr const char* kMask = "********";

bool EndsWithNoCase(const std::string& name, const char* suffix) {
  const size_t n = strlen(suffix);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

// Files that hold secrets stay out of the archive.
bool IsSecretFile(const std::string& name) {
  return EndsWithNoCase(name, ".key") || EndsWithNoCase(name, ".cer") || name == kPassPhraseFile;
}

// Reads the whole file open as fd, at most limit bytes (the size seen when
// it was opened: a log still being written is stored as far as it was).
bool ReadAll(int fd, uint64_t limit, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() < limit) {
    size_t want = sizeof buf;
    if (limit - out.size() < want) want = static_cast<size_t>(limit - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void SetCommon(archive_entry* e, const std::string& name, const struct stat& st) {
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_mtime(e, st.st_mtim.tv_sec, 0);
}

bool AddFolderEntry(archive* zip, const std::string& name, const struct stat& st) {
  archive_entry* e = archive_entry_new();
  SetCommon(e, name, st);
  archive_entry_set_filetype(e, AE_IFDIR);
  archive_entry_set_perm(e, 0700);
  archive_entry_set_size(e, 0);
  const bool ok = archive_write_header(zip, e) == ARCHIVE_OK;
  archive_entry_free(e);
  return ok;
}

bool AddFileEntry(archive* zip, const std::string& name, const struct stat& st, const std::string& data) {
  archive_entry* e = archive_entry_new();
  SetCommon(e, name, st);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  bool ok = archive_write_header(zip, e) == ARCHIVE_OK;
  if (ok && !data.empty()) {
    ok = archive_write_data(zip, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  }
  archive_entry_free(e);
  return ok;
}

void LogNotAdded(const std::string& name, const char* why) {
  log_print(LOG_FILE_APP, LOG_WARN, "export: %s not added (%s)\n", name.c_str(), why);
}

}  // namespace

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

std::string MaskConvId(const std::string& ini_text) {
  std::string out;
  out.reserve(ini_text.size());
  const size_t n = ini_text.size();
  for (size_t pos = 0; pos < n;) {
    size_t end = ini_text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = n;
    size_t next = end;  // past the line end: CR LF, LF or CR
    if (next < n && ini_text[next] == '\r') ++next;
    if (next < n && ini_text[next] == '\n') ++next;
    const std::string line = ini_text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    const bool has_value = eq != std::string::npos && line.find_first_not_of(" \t", eq + 1) != std::string::npos;
    out += strcasecmp(key.c_str(), "ConvId") == 0 && has_value ? line.substr(0, eq + 1) + kMask : line;
    out.append(ini_text, end, next - end);
    pos = next;
  }
  return out;
}

void ZipAddFolder(archive* zip, int dir_fd, const std::string& prefix, dev_t skip_dev, ino_t skip_ino) {
  int list_fd = dup(dir_fd);
  DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) close(list_fd);
    LogNotAdded(prefix.empty() ? "." : prefix, strerror(errno));
    return;
  }
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry = prefix + name;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      LogNotAdded(entry, "symbolic link");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        LogNotAdded(entry, strerror(errno));
        continue;
      }
      if (!AddFolderEntry(zip, entry + "/", st)) LogNotAdded(entry, archive_error_string(zip));
      ZipAddFolder(zip, sub, entry + "/", skip_dev, skip_ino);
      close(sub);
      continue;
    }
    if (!S_ISREG(st.st_mode) || IsSecretFile(name)) continue;
    if (st.st_dev == skip_dev && st.st_ino == skip_ino) continue;  // the archive itself
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT) LogNotAdded(entry, strerror(errno));
      continue;
    }
    struct stat fst {};
    std::string data;
    const bool read_ok = fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) &&
                         ReadAll(fd, static_cast<uint64_t>(fst.st_size), data);
    const int read_errno = errno;
    close(fd);
    if (!read_ok) {
      LogNotAdded(entry, strerror(read_errno));
      continue;
    }
    if (prefix.empty() && name == kIniFile) data = MaskConvId(data);
    if (!AddFileEntry(zip, entry, fst, data)) LogNotAdded(entry, archive_error_string(zip));
  }
  closedir(dir);
}

int ZipFolder(const std::string& archive_path, const std::string& folder) {
  int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: cannot open %s (%s)\n", folder.c_str(), strerror(errno));
    return 0;
  }
  int out = open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: cannot create %s (%s)\n", archive_path.c_str(), strerror(errno));
    close(dir_fd);
    return 0;
  }
  fchmod(out, 0600);  // a file that was there keeps no wider mode
  struct stat self {};
  fstat(out, &self);
  archive* zip = archive_write_new();
  bool ok = archive_write_set_format_zip(zip) == ARCHIVE_OK &&
            archive_write_set_options(zip, "zip:compression=deflate") == ARCHIVE_OK &&
            archive_write_open_fd(zip, out) == ARCHIVE_OK;
  if (ok) {
    ZipAddFolder(zip, dir_fd, "", self.st_dev, self.st_ino);
    ok = archive_write_close(zip) == ARCHIVE_OK;
  }
  if (!ok) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: writing %s failed (%s)\n", archive_path.c_str(),
              archive_error_string(zip) ? archive_error_string(zip) : "?");
  }
  archive_write_free(zip);
  close(out);
  close(dir_fd);
  return ok ? 1 : 0;
}

int ExportLog(const std::string& chosen_path) {
  if (chosen_path.empty()) return 0;
  const std::string folder = GetAppDataDir();
  if (folder.empty()) {
    log_print(LOG_FILE_APP, LOG_ERR, "export: no data folder\n");
    return 1;
  }
  ZipFolder(chosen_path, folder);
  return 1;
}
