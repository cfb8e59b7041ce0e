/*
 * Finds the per-user folders from the environment, falling back to paths under HomeDir, and
 * creates folders on request. The lookups only build strings; a folder they return may not exist
 * until MakePrivateDir is called.
 */
#include "platform/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "/home/a//" becomes "/home/a", while "/" stays whole.
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string HomeDir() {
  std::string home = EnvOrEmpty("HOME");
  if (!home.empty()) return StripTrailingSlashes(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggested size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] != '\0') {
    return StripTrailingSlashes(result->pw_dir);
  }
  return {};
}

std::string AppDataBase() {
  std::string base = EnvOrEmpty("APPDATA");
  if (!base.empty()) return StripTrailingSlashes(base);
  base = EnvOrEmpty("XDG_DATA_HOME");
  // The XDG rules say a relative value is to be ignored.
  if (!base.empty() && base[0] == '/') return StripTrailingSlashes(base);
  std::string home = HomeDir();
  // A home of "/" counts as unknown, or the result would be "/.local/share".
  if (home.empty() || home == "/") return {};
  return home + "/.local/share";
}

std::string UserConfigHome() {
  std::string base = EnvOrEmpty("XDG_CONFIG_HOME");
  if (!base.empty() && base[0] == '/') return StripTrailingSlashes(base);
  std::string home = HomeDir();
  if (home.empty() || home == "/") return {};
  return home + "/.config";
}

bool MakePrivateDir(const std::string& path) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), 0700) == 0) return true;
  // With only /a present, /a/b/c fails here, the recursion makes /a/b, and the second mkdir makes
  // c.
  if (errno == ENOENT) {
    std::string parent = StripTrailingSlashes(path);
    size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    parent.resize(slash);
    if (!MakePrivateDir(parent)) return false;
    if (mkdir(path.c_str(), 0700) == 0) return true;
  }
  // errno is from the latest mkdir. EEXIST also covers a folder made by someone else in between;
  // an existing folder keeps its mode, and a plain file gives false.
  if (errno != EEXIST) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
