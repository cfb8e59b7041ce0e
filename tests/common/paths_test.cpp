/*
 * Checks which folders and file paths the path getters return, and which OS names and version
 * strings the system lookups give. Path tests redirect APPDATA, XDG_DATA_HOME and HOME through
 * ScopedEnv, call a getter and compare the exact string; ModeOf then shows that the getter also
 * created the folders, and with which permissions. The SystemInfo tests need no such setup and
 * mostly feed fixed inputs to lookups.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/os_info.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// A failed stat gives 0, so a folder that was never created fails the comparison with 0700 like
// one with wrong permissions. The mask drops the file type bits: a directory's 040700 compares as
// 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Paths, FromAppData) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path());
  std::string data = dir.path() + "/Corvane/Corvane Pleq Connector/";
  EXPECT_EQ(GetIniFilePath(), data + "Pleq.ini");
  EXPECT_EQ(GetLogFilePath(), data + "Pleq.log");
  // The getters above must run first: the test makes no folders itself, so these modes show that
  // asking for a path created them.
  EXPECT_EQ(ModeOf(dir.path() + "/Corvane"), 0700u);
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(GetPhoneLogDir(), data + "Corvane Phone log/");
  EXPECT_EQ(ModeOf(data + "Corvane Phone log"), 0700u);
}

// The order of preference is APPDATA, then XDG_DATA_HOME, then .local/share under HOME. Each
// block's ScopedEnv objects end with it, so one case does not leak into the next.
TEST(Paths, FallbacksWhenAppDataIsNotSet) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", dir.path() + "/xdg");
    std::filesystem::create_directories(dir.path() + "/xdg");
    EXPECT_EQ(GetAppDataDir(), dir.path() + "/xdg/Corvane/Corvane Pleq Connector/");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", dir.path() + "/home");
    EXPECT_EQ(GetAppDataDir(), dir.path() + "/home/.local/share/Corvane/Corvane Pleq Connector/");
  }
  {
    // Empty APPDATA and a relative XDG_DATA_HOME count as not set.
    ScopedEnv empty("APPDATA", std::string());
    ScopedEnv xdg("XDG_DATA_HOME", std::string("relative/dir"));
    ScopedEnv home("HOME", dir.path() + "/home");
    EXPECT_EQ(GetAppDataDir(), dir.path() + "/home/.local/share/Corvane/Corvane Pleq Connector/");
  }
}

TEST(Paths, MissingBaseFoldersAreCreatedPrivate) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", dir.path() + "/fresh");  // no .local/share yet
  EXPECT_EQ(GetIniFilePath(), dir.path() + "/fresh/.local/share/Corvane/Corvane Pleq Connector/Pleq.ini");
  // A base folder missing on the way is created private too, not just the last one.
  EXPECT_EQ(ModeOf(dir.path() + "/fresh/.local/share"), 0700u);
  EXPECT_EQ(ModeOf(dir.path() + "/fresh/.local/share/Corvane/Corvane Pleq Connector"), 0700u);
}

TEST(Paths, NeverTheFilesystemRoot) {
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::string("/"));
  std::string dir = GetAppDataDir();
  // rfind with position 0 can match only at the start, so it returns 0 for "/Corvane/..." and npos
  // for anything else, which passes.
  EXPECT_NE(dir.rfind("/Corvane/", 0), 0u) << dir;
}

TEST(Paths, AnsiCopy) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path());
  char buf[kAppDataDirASize];
  EXPECT_EQ(GetAppDataDirA(nullptr), -1);
  ASSERT_EQ(GetAppDataDirA(buf), 0);
  EXPECT_STREQ(buf, GetAppDataDir().c_str());
  // A path that does not fit is refused, never cut.
  char small[16];
  // Filled with 'x' so that the empty string below can only come from the refused call writing a
  // terminator.
  memset(small, 'x', sizeof(small));
  EXPECT_EQ(GetAppDataDirA(small, sizeof(small)), -1);
  EXPECT_STREQ(small, "");
  std::string exact = GetAppDataDir();
  // One byte more than the text, for the terminator: a 40-character path fits in 41 bytes and is
  // refused at 40.
  std::vector<char> fits(exact.size() + 1);
  EXPECT_EQ(GetAppDataDirA(fits.data(), fits.size()), 0);
  EXPECT_EQ(GetAppDataDirA(fits.data(), fits.size() - 1), -1);
}

TEST(SystemInfo, Version) { EXPECT_EQ(GetAppVersion(), "6.0.10.0"); }

TEST(SystemInfo, WindowsNameTable) {
  using V = WindowsVersionInfo;
  // Version alone does not settle the name. The platform splits 4.0 into NT 4.0 and 95, and the
  // fourth value splits 6.1 into Windows 7 (true) and Server 2008 R2 (false). For 5.2, a fifth
  // value of 9 counts only when the fourth is true, and a sixth of 1 adds R2. Unlisted pairs such
  // as 6.4 get the unknown text, not the nearest name.
  const struct {
    V v;
    const char* name;
  } cases[] = {
      {{4, 0, V::kNt, true, 0, 0}, "Windows NT 4.0"},
      {{4, 0, V::kWin9x, true, 0, 0}, "Windows 95"},
      {{4, 0, static_cast<V::Platform>(3), true, 0, 0}, "unknown OperatingSystem."},
      {{4, 10, V::kWin9x, true, 0, 0}, "Windows 98"},
      {{4, 90, V::kWin9x, true, 0, 0}, "Windows Me"},
      {{5, 0, V::kNt, true, 0, 0}, "Windows 2000"},
      {{5, 1, V::kNt, true, 0, 0}, "Windows XP"},
      {{5, 2, V::kNt, true, 9, 0}, "Windows XP Professional x64 Edition"},
      {{5, 2, V::kNt, true, 0, 0}, "Windows Server 2003"},
      {{5, 2, V::kNt, false, 9, 0}, "Windows Server 2003"},
      {{5, 2, V::kNt, false, 0, 1}, "Windows Server 2003 R2"},
      {{6, 0, V::kNt, true, 0, 0}, "Windows Vista"},
      {{6, 0, V::kNt, false, 0, 0}, "Windows Server 2008"},
      {{6, 1, V::kNt, true, 0, 0}, "Windows 7"},
      {{6, 1, V::kNt, false, 0, 0}, "Windows Server 2008 R2"},
      {{6, 2, V::kNt, true, 0, 0}, "Windows 8"},
      {{6, 2, V::kNt, false, 0, 0}, "Windows Server 2012"},
      {{6, 3, V::kNt, true, 0, 0}, "Windows 8.1"},
      {{6, 3, V::kNt, false, 0, 0}, "Windows Server 2012 R2"},
      {{10, 0, V::kNt, true, 0, 0}, "Windows 10"},
      {{10, 0, V::kNt, false, 0, 0}, "Windows Server 2016 Technical Preview"},
      {{6, 4, V::kNt, true, 0, 0}, "unknown OperatingSystem."},
      {{3, 110, V::kNt, true, 0, 0}, "unknown OperatingSystem."},
      {{11, 0, V::kNt, true, 0, 0}, "unknown OperatingSystem."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsNameFromVersion(c.v), c.name) << c.v.major << "." << c.v.minor;
  }
}

TEST(SystemInfo, Bits) {
  EXPECT_EQ(OSBitsFromArchitecture(platform::kArchAmd64), "AMD64 64bit");
  EXPECT_EQ(OSBitsFromArchitecture(platform::kArchIa64), "AMD64 64bit");
  EXPECT_EQ(OSBitsFromArchitecture(platform::kArchIntel), "32bit");
  EXPECT_EQ(OSBitsFromArchitecture(platform::kArchArm64), "32bit");
}

// The expected name is read from the host, so the test holds on any distribution, including one
// that gives no name.
TEST(SystemInfo, OsNameComesFromOsRelease) {
  std::string expected = platform::OsPrettyName();
  if (expected.empty()) expected = "unknown OperatingSystem.";
  EXPECT_EQ(GetOSName(), expected);
}

}  // namespace
