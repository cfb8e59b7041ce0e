#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

std::atomic<bool> g_force_named{false};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An unnamed file in the target's folder, or -1 where the file system (or
// the kernel) has none.
int OpenUnnamed(const std::string& target) {
  if (g_force_named.load(std::memory_order_relaxed)) return -1;
  return open(FolderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Gives the unnamed file the fixed temporary name. A name left by a crash is
// removed first; it never holds anything worth keeping.
bool LinkUnnamed(int fd, const std::string& temp) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    unlink(temp.c_str());
  }
  return false;
}

}  // namespace

std::string atomic_file_temp_name(const std::string& target) { return target + ".tmp"; }

void atomic_file_remove_stale(const std::string& target) { unlink(atomic_file_temp_name(target).c_str()); }

void atomic_file_force_named_for_test(bool on) { g_force_named.store(on, std::memory_order_relaxed); }

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)), temp_(atomic_file_temp_name(target_)) {
  fd_ = OpenUnnamed(target_);
  if (fd_ >= 0) return;
  fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  named_ = true;
  // O_TRUNC keeps the mode of a file left by a crash.
  fchmod(fd_, 0600);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && named_) unlink(temp_.c_str());
}

bool AtomicFile::Write(const char* data, size_t len) {
  if (fd_ < 0) return false;
  while (len > 0) {
    const ssize_t n = write(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFile::Commit(bool sync) {
  if (fd_ < 0 || committed_) return false;
  if (sync && fsync(fd_) != 0) return false;
  if (!named_) {
    if (!LinkUnnamed(fd_, temp_)) return false;
    named_ = true;
  }
  if (rename(temp_.c_str(), target_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

int AtomicFile::Release() {
  const int fd = committed_ ? fd_ : -1;
  if (committed_) fd_ = -1;
  return fd;
}
