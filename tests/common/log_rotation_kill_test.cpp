// The in-place rotation killed at any moment: on a file system that takes
// blocks off a file's start (ext4 on a loop device, which needs root), a
// writer is killed again and again while it rotates small limits, and the
// log must always begin with a whole line and hold no line end but CR LF.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "common/log.h"
#include "test_support.h"

namespace {

using test_support::AtScopeExit;
using test_support::ReadFile;
using test_support::TempDir;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes lines for ever with limits that rotate every few hundred lines.
[[noreturn]] void Writer(const std::string& path) {
  g_Log.SetRotationLimits(64 * 1024, 32 * 1024 + 100);
  g_Log.Init(6, path, "");
  std::string text(60, 'x');
  for (unsigned long n = 0;; ++n) {
    const std::string line = std::to_string(n) + " " + text + "\n";
    g_Log.WriteText(LOG_FILE_APP, LOG_INFO, line.c_str());
  }
}

TEST(LogRotationKill, EveryKillLeavesWholeLines) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a loop-device file system needs root";
  TempDir dir;
  const std::string image = dir / "ext4.img";
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (!Shell("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1") ||
      !Shell("mount -o loop '" + image + "' '" + mnt + "' 2>/dev/null")) {
    GTEST_SKIP() << "no loop device or ext4 here";
  }
  AtScopeExit unmount([&] { Shell("umount '" + mnt + "'"); });
  const std::string path = mnt + "/Pleq.log";
  std::mt19937 random(12345);
  int rotated_runs = 0;
  for (int kill_no = 0; kill_no < 50; ++kill_no) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) Writer(path);
    AtScopeExit reap([child] {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    });
    // Long enough for a few rotations; the moment of the kill varies.
    struct stat st {};
    ASSERT_TRUE(test_support::WaitUntil([&] { return stat(path.c_str(), &st) == 0 && st.st_size > 0; }));
    usleep(static_cast<useconds_t>(20000 + random() % 30000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string log = ReadFile(path);
    ASSERT_FALSE(log.empty());
    // The first line: a written one, or the blanked rest of a cut one.
    const size_t lf = log.find('\n');
    ASSERT_NE(lf, std::string::npos) << kill_no;
    ASSERT_GE(lf, 1u);
    const std::string first = log.substr(0, lf - 1);
    EXPECT_EQ(log[lf - 1], '\r') << kill_no;
    EXPECT_TRUE(first[0] == '[' || first.find_first_not_of(' ') == std::string::npos)
        << kill_no << ": the log begins inside a line: " << first.substr(0, 80);
    // Past the first rotation the banner is gone from the head.
    rotated_runs += first.find("=====") == std::string::npos;
    for (size_t i = log.find('\n'); i != std::string::npos; i = log.find('\n', i + 1)) {
      ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << kill_no << ": a bare LF at " << i;
    }
  }
  EXPECT_GT(rotated_runs, 0) << "no run rotated";
}

}  // namespace
