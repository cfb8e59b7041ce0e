// Whole-file replacement of the INI file and of the log's rotation copy: what
// a finished, a failed and a killed writer leave in the folder.
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "common/log.h"
#include "common/profile_ini.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class AtomicFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { atomic_file_force_named_for_test(GetParam()); }
  void TearDown() override { atomic_file_force_named_for_test(false); }
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Both, AtomicFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Named" : "Unnamed"; });

TEST_P(AtomicFileTest, CommitReplacesAndLeavesNothingElse) {
  const std::string target = dir_ / "Pleq.ini";
  WriteFile(target, "old");
  {
    AtomicFile f(target);
    ASSERT_GE(f.fd(), 0);
    ASSERT_TRUE(f.Write("new content", 11));
    ASSERT_TRUE(f.Commit(true));
  }
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"Pleq.ini"}));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(AtomicFileTest, AbandonedWriteKeepsTheOldFileAlone) {
  const std::string target = dir_ / "Pleq.ini";
  WriteFile(target, "old");
  {
    AtomicFile f(target);
    ASSERT_TRUE(f.Write("half", 4));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"Pleq.ini"}));
}

// A copy a crash left under the fixed name neither blocks the next write nor
// survives the next start.
TEST_P(AtomicFileTest, LeftoverOfACrashIsReplacedAndRemoved) {
  const std::string target = dir_ / "Pleq.ini";
  WriteFile(atomic_file_temp_name(target), "left by a crash");
  {
    AtomicFile f(target);
    ASSERT_TRUE(f.Write("x", 1));
    ASSERT_TRUE(f.Commit(false));
  }
  EXPECT_EQ(ReadFile(target), "x");
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"Pleq.ini"}));
  WriteFile(atomic_file_temp_name(target), "left by a crash");
  atomic_file_remove_stale(target);
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"Pleq.ini"}));
}

// The kill loop: a child saves the INI file and writes a log that rotates on
// every few lines, and is killed with SIGKILL at a random moment. The INI file
// is always one whole version, and nothing is left in the folder but the two
// files and, at most, the fixed-name copies that the next start removes.
TEST_P(AtomicFileTest, KilledWritersLeaveNoLitter) {
  const std::string dir = dir_.path();
  const std::string ini = dir + "/Pleq.ini";
  const std::string log = dir + "/Pleq.log";
  auto version = [](int n) {
    std::string v;
    for (int k = 0; k < 40; ++k) v += "Key" + std::to_string(k) + "=" + std::to_string(n) + "\r\n";
    return v;
  };
  ProfileWriteStrings("common", {{"Key0", "0"}}, ini);
  std::mt19937 rng(1234);
  constexpr int kKills = 40;
  for (int i = 0; i < kKills; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CLog own;
      own.SetRotationLimits(600, 300);
      own.Init(6, log, dir + "/phone/");
      for (int n = 0;; ++n) {
        std::vector<std::pair<std::string, std::string>> keys;
        for (int k = 0; k < 40; ++k) keys.emplace_back("Key" + std::to_string(k), std::to_string(n));
        ProfileWriteStrings("common", keys, ini);
        own.WriteText(LOG_FILE_APP, LOG_INFO, "a line that makes the log rotate now and then\n");
      }
    }
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(200, 3000)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    std::set<std::string> names = Names(dir);
    names.erase("phone");
    for (const std::string& n : names) {
      EXPECT_TRUE(n == "Pleq.ini" || n == "Pleq.log" || n == "Pleq.ini.tmp" || n == "Pleq.log.tmp") << n;
    }
    const std::string text = ReadFile(ini);
    if (text.find("Key1=") != std::string::npos) {
      const size_t at = text.find("Key0=") + 5;
      const int n = std::stoi(text.substr(at, text.find('\r', at) - at));
      EXPECT_EQ(text, "[common]\r\n" + version(n)) << "a whole version";
    }
    // The next start.
    atomic_file_remove_stale(ini);
    atomic_file_remove_stale(log);
    names = Names(dir);
    names.erase("phone");
    EXPECT_LE(names.size(), 2u);
  }
}

}  // namespace
