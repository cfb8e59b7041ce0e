#include "platform/url_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/crash_signal.h"
#include "platform/realtime.h"

extern char** environ;

namespace platform {

bool OpenUrl(const std::string& url) {
  std::string program = "xdg-open";
  // "--" is not understood by xdg-open; a URL that begins with "-" is never
  // handed over instead.
  if (url.empty() || url[0] == '-') return false;
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  std::thread([pid] {
    CrashStackGuard crash_stack;
    SetThreadName("pleq-url-wait");
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace platform
