// The crash handler in a forked child that really crashes: the report on
// disk, the banner in the program log, the box's helper run last, and the
// child still dying by its signal.
#include "common/crash_dump.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "common/log.h"
#include "common/log_export.h"
#include "common/paths.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;

// A fault at a known address, out of the compiler's sight, so it stays a
// plain load and is not turned into a trap instruction.
void FaultAtSixteen() {
  volatile uintptr_t addr = 16;
  *reinterpret_cast<volatile int*>(addr) = 1;
}
void Abort() { abort(); }

struct CrashRun {
  int term_signal = 0;
  std::string dump_name;
  std::string dump;
  mode_t dump_mode = 0;
  std::string log;
  time_t before = 0;
  time_t after = 0;
};

// Forks a child that initialises the log in dir and then crashes.
CrashRun CrashChild(const TempDir& dir, void (*crash)(), const char* display,
                    const std::vector<std::string>* box = nullptr) {
  CrashRun run;
  run.before = time(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    unsetenv("WAYLAND_DISPLAY");
    if (display) {
      setenv("DISPLAY", display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    if (box) SetCrashBoxCommand(*box);
    g_Log.Init(6, dir / "Pleq.log", dir / "phone/");
    crash();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.after = time(nullptr);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".dmp") {
      run.dump_name = e.path().filename();
      run.dump = ReadFile(e.path());
      struct stat st {};
      stat(e.path().c_str(), &st);
      run.dump_mode = st.st_mode & 07777;
    }
  }
  run.log = ReadFile(dir / "Pleq.log");
  return run;
}

// The names the dump may carry: one per second the child lived.
std::set<std::string> DumpNamesBetween(time_t from, time_t to) {
  std::set<std::string> names;
  for (time_t t = from; t <= to; ++t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    names.insert(CrashDumpFileName("Pleq.log", tm));
  }
  return names;
}

TEST(CrashDump, NamesFollowTheLocalTime) {
  struct tm t {};
  t.tm_year = 2018 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(CrashDumpFileName("/data/Pleq.log", t), "/data/Pleq.log_05-01-2018_09-03-07.dmp");
  EXPECT_EQ(ExportLogDefaultName(t), "Corvane_Pleq_log_05-01-2018_09-03-07");
}

// Each crash signal leaves the text report and the banner, and the child
// still ends by that signal.
TEST(CrashDump, CrashLeavesReportAndBannerAndDiesByItsSignal) {
  const struct {
    const char* name;
    void (*crash)();
    int sig;
    const char* report_line;
  } cases[] = {
      {"segv", FaultAtSixteen, SIGSEGV, "signal: 11 (SIGSEGV)\ncode: 1\nfault address: 0x0000000000000010\n"},
      {"abrt", Abort, SIGABRT, "signal: 6 (SIGABRT)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CrashRun run = CrashChild(dir, c.crash, nullptr);
    EXPECT_EQ(run.term_signal, c.sig);
    ASSERT_FALSE(run.dump.empty());
    EXPECT_TRUE(DumpNamesBetween(run.before, run.after).count(run.dump_name)) << run.dump_name;
    EXPECT_EQ(run.dump_mode, 0600u);
    EXPECT_NE(run.dump.find(c.report_line), std::string::npos) << run.dump;
    EXPECT_NE(run.dump.find("version: " + GetAppVersion() + "\n"), std::string::npos);
    EXPECT_NE(run.dump.find("registers:\n"), std::string::npos);
    // The backtrace reaches back through the test into the program's frames.
    const size_t bt = run.dump.find("backtrace:\n");
    const size_t maps = run.dump.find("maps:\n");
    ASSERT_NE(bt, std::string::npos);
    ASSERT_NE(maps, std::string::npos);
    const std::string frames = run.dump.substr(bt, maps - bt);
    int in_test = 0;
    for (size_t at = frames.find("test_common_support"); at != std::string::npos;
         at = frames.find("test_common_support", at + 1)) {
      ++in_test;
    }
    EXPECT_GE(in_test, 4) << frames;
    EXPECT_NE(run.dump.find("[stack]"), std::string::npos);

    // The start banner, then the crash banner in the log's own form.
    const std::regex crash_banner(
        R"(\[\d{2}/\d{2}/\d{4} : \d{2}:\d{2}:\d{2}\.\d{3}\]EMERG: E{63}\r\n)"
        R"(\[[^\]]+\]EMERG: Version : [0-9.]+ \r\n)"
        R"(\[[^\]]+\]EMERG: SYSTEM  : .*\r\n)"
        R"(\[[^\]]+\]EMERG: BUILD   : .*\r\n)"
        R"(\[[^\]]+\]EMERG: E{63}\r\n$)");
    EXPECT_TRUE(std::regex_search(run.log, crash_banner)) << run.log;
    EXPECT_NE(run.log.find(std::string(63, '=')), std::string::npos);
  }
}

// With a display the box's helper runs after the report and the banner are
// on disk, with caption and text; without a display it is not run.
TEST(CrashDump, BoxHelperRunsLastAndOnlyWithADisplay) {
  for (const char* display : {":99", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(display ? display : "no display");
    TempDir dir;
    const std::string script =
        "cd \"$0\" && ls *.dmp > box.txt && grep -c EEEEEEEEEE Pleq.log >> box.txt && "
        "printf '%s|%s' \"$1\" \"$2\" >> box.txt";
    const std::vector<std::string> box = {"/bin/sh", "-c", script, dir.path()};
    CrashRun run = CrashChild(dir, Abort, display, &box);
    EXPECT_EQ(run.term_signal, SIGABRT);
    const std::string seen = ReadFile(dir / "box.txt");
    if (display) {
      EXPECT_EQ(seen, run.dump_name + "\n2\nCorvane Pleq Connector|The Application has stopped working");
    } else {
      EXPECT_EQ(seen, "");
    }
  }
}

}  // namespace
