/*
 * Opens files for reading only after checking the open descriptor, and reports refusals without
 * repeating itself. A note passes through a set of keys already said, then goes to standard error
 * and to the program log, or to a pending list while no log hook is set. That list is written out
 * by log_pending_file_refusals, so it has to be called once the log is open.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "common/log.h"

namespace {

std::mutex g_lock;
std::set<std::string> g_said;         // the keys of the lines said
std::vector<std::string> g_pending;   // lines said before the log was open

}  // namespace

int open_regular_file(const std::string& path, uint64_t max_bytes, file_refusal* why) {
  *why = file_refusal::none;
  // Non-blocking, so that opening a FIFO returns at once; the flag goes
  // again once the file is known to be a regular one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENOENT ? file_refusal::missing : file_refusal::unreadable;
    return -1;
  }
  // Checks the descriptor, not the path, so the file examined is the one later read even if the
  // path is replaced meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    *why = file_refusal::unreadable;
    return -1;
  }
  // A directory also opens with O_RDONLY and is turned away here.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    *why = file_refusal::not_regular;
    return -1;
  }
  // A file of exactly max_bytes passes. The size holds for this moment only; a reader must still
  // limit what it reads.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    close(fd);
    *why = file_refusal::too_big;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void say_file_refusal(const char* what, const std::string& path, file_refusal why, uint64_t max_bytes,
                      const char* instead) {
  if (why == file_refusal::none || why == file_refusal::missing) return;
  char text[1024];
  switch (why) {
    case file_refusal::not_regular:
      snprintf(text, sizeof text, "%s %s is not a regular file: not read, %s\n", what, path.c_str(), instead);
      break;
    case file_refusal::too_big:
      snprintf(text, sizeof text, "%s %s is over %llu bytes: not read, %s\n", what, path.c_str(),
               static_cast<unsigned long long>(max_bytes), instead);
      break;
    default:
      snprintf(text, sizeof text, "%s %s cannot be read: %s\n", what, path.c_str(), instead);
      break;
  }
  // A path cannot contain a zero byte, so the key keeps path and reason apart.
  say_file_note_once(path + '\0' + std::to_string(static_cast<int>(why)), text);
}

void say_file_note_once(const std::string& key, const char* text) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // The insert both tests and records the key, so of two threads with the same key only one goes
    // on.
    if (!g_said.insert(key).second) return;
    if (g_log_hook.load() == nullptr) g_pending.emplace_back(text);
  }
  fputs(text, stderr);
  if (g_log_hook.load() != nullptr) log_print(LOG_FILE_APP, LOG_ERR, "%s", text);
}

void log_pending_file_refusals() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Taking the whole list under the lock means a second call does not write the same lines
    // again.
    lines.swap(g_pending);
  }
  for (const std::string& l : lines) log_print(LOG_FILE_APP, LOG_ERR, "%s", l.c_str());
}
