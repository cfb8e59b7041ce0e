/*
 * Checks how the program's settings are read from an INI file, held in memory and saved back. The
 * tests write a file below a temporary APPDATA folder, load it through the global g_Config, and
 * compare the values held, the log's level or lines, and the bytes on disk. Because g_Config is
 * shared by the whole process, it is reset around each test and also within a test wherever values
 * must come from the file and not from memory. The later tests cover paths that are no regular
 * file, oversized files, UTF-16 text and a repeated section.
 */
#include "common/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/log.h"
#include "common/paths.h"
#include "test_support.h"
#include "tests/common/log_capture.h"

namespace {

using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// The order of the members matters: dir_ comes first because appdata_ takes its path while being
// built, and members are destroyed in reverse, so the folder goes last.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Config.ResetForTest();
    ini_ = dir_.path() + "/Corvane/Corvane Pleq Connector/Pleq.ini";
  }
  void TearDown() override { g_Config.ResetForTest(); }
  // Loads with the given file content (nullptr: no file).
  void LoadWith(const char* content) {
    // With nullptr a file from an earlier call stays where it is; it is not deleted. A second call
    // with text overwrites the first file without resetting g_Config, so values can carry over
    // between the two loads.
    if (content) {
      std::filesystem::create_directories(std::filesystem::path(ini_).parent_path());
      WriteFile(ini_, content);
    }
    g_Config.Load();
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path()};
  // Fixed to English so that the ChineseUI default does not depend on the machine that runs the
  // tests.
  ScopedEnv lang_{"LC_ALL", std::string("en_US.UTF-8")};
  std::string ini_;
};

TEST_F(ConfigTest, NoFileGivesTheDefaults) {
  LoadWith(nullptr);
  EXPECT_EQ(g_Config.GetIniPath(), ini_);
  EXPECT_EQ(g_Config.PhoneIP.load(), 0u);
  EXPECT_EQ(g_Config.AutoIP.load(), 1);
  EXPECT_EQ(g_Config.AutoRun.load(), 1);
  EXPECT_EQ(g_Config.LogLevel.load(), 6);
  EXPECT_EQ(g_Log.GetLevel(), 6);
  EXPECT_EQ(g_Config.TransType.load(), 1);
  EXPECT_EQ(g_Config.AutoTestInterval.load(), 0);
  EXPECT_EQ(g_Config.AlreadyAutoTestCount.load(), 0);
  EXPECT_EQ(g_Config.GetUpdateURL(), "");
  EXPECT_EQ(g_Config.GetConvId(), "");
  EXPECT_EQ(g_Config.ChineseUI.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(ini_));  // loading writes nothing
}

struct KeyCase {
  const char* line;
  // loglevel is the value g_Config holds, log_used the one the log works with. They differ outside
  // 0 to 9: 12 is held as 12 but used as 9, and -3 is held as -3 but used as 0.
  int autoip, autorun, loglevel, log_used, transtype;
};

TEST_F(ConfigTest, IntegerKeysAndTheirRules) {
  // -1 gives the default for each key tried here, which is why LogLevel=-1 ends as 6 while
  // LogLevel=-3 is kept. The two switches turn another non-zero number into 1, as AutoIP=5 shows.
  const KeyCase cases[] = {
      {"AutoIP=0", 0, 1, 6, 6, 1},      {"AutoIP=5", 1, 1, 6, 6, 1},
      {"AutoIP=-1", 1, 1, 6, 6, 1},     {"AutoRun=0", 1, 0, 6, 6, 1},
      {"AutoRun=-1", 1, 1, 6, 6, 1},    {"LogLevel=12", 1, 1, 12, 9, 1},
      {"LogLevel=-3", 1, 1, -3, 0, 1},  {"LogLevel=-1", 1, 1, 6, 6, 1},
      {"LogLevel=0", 1, 1, 0, 0, 1},    {"TransType=0", 1, 1, 6, 6, 0},
      {"TransType=-1", 1, 1, 6, 6, 1},  {"TransType=", 1, 1, 6, 6, 1},
      // Every other non-zero transport is TLS, held as 1: no reader may take
      // it for plain TCP.
      {"TransType=2", 1, 1, 6, 6, 1},   {"TransType=-7", 1, 1, 6, 6, 1},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.line);
    // A load can keep what memory held for a key the file lacks, so without the reset one row's
    // result could depend on the row before it.
    g_Config.ResetForTest();
    LoadWith((std::string("[common]\r\n") + c.line + "\r\n").c_str());
    EXPECT_EQ(g_Config.AutoIP.load(), c.autoip);
    EXPECT_EQ(g_Config.AutoRun.load(), c.autorun);
    EXPECT_EQ(g_Config.LogLevel.load(), c.loglevel);
    EXPECT_EQ(g_Log.GetLevel(), c.log_used);
    EXPECT_EQ(g_Config.TransType.load(), c.transtype);
  }
}

TEST_F(ConfigTest, MissingPhoneIpAndTransTypeKeepMemory) {
  // Both values differ from the defaults 0 and 1, so the checks can tell "kept" from "set to the
  // default". The file has PhoneIP with no text and no TransType line at all.
  g_Config.PhoneIP = 0x0A000001;
  g_Config.TransType = 0;
  LoadWith("[common]\nAutoIP=1\nPhoneIP=\n");
  EXPECT_EQ(g_Config.PhoneIP.load(), 0x0A000001u);
  EXPECT_EQ(g_Config.TransType.load(), 0);
}

TEST_F(ConfigTest, PhoneIpIsHostOrderAndBadTextIsBroadcast) {
  LoadWith("[common]\nPhoneIP=192.168.1.10\n");
  // The first number of the address is the highest byte: 192, 168, 1, 10 are C0, A8, 01, 0A.
  EXPECT_EQ(g_Config.PhoneIP.load(), 0xC0A8010Au);
  LoadWith("[common]\nPhoneIP=not an address\n");
  EXPECT_EQ(g_Config.PhoneIP.load(), 0xFFFFFFFFu);
}

TEST_F(ConfigTest, TextKeys) {
  LoadWith("[common]\nUpdateURL=http://host/fw.bin\nConvId=0a226364-d5f2-5ca0-839b-08c42ecf1416\n");
  EXPECT_EQ(g_Config.GetUpdateURL(), "http://host/fw.bin");
  EXPECT_EQ(g_Config.GetConvId(), "0a226364-d5f2-5ca0-839b-08c42ecf1416");
  // Longer than the id's room: not an id this program wrote; ignored whole.
  LoadWith(("[common]\nConvId=" + std::string(48, 'c') + "\n").c_str());
  // Also shows that the id from the load before does not survive, as there was no reset in
  // between.
  EXPECT_EQ(g_Config.GetConvId(), "");
  LoadWith(("[common]\nUpdateURL=" + std::string(600, 'u') + "\n").c_str());
  // Unlike the id, an overlong address is cut and not dropped: 600 characters become 511.
  EXPECT_EQ(g_Config.GetUpdateURL().size(), 511u);
}

TEST_F(ConfigTest, ChineseUiFollowsTheLanguage) {
  {
    // The override ends with this block, so the second load sees English again and has to bring
    // the flag back from 1 to 0 without a reset.
    ScopedEnv zh("LC_ALL", std::string("zh_CN.UTF-8"));
    LoadWith(nullptr);
    EXPECT_EQ(g_Config.ChineseUI.load(), 1);
  }
  LoadWith(nullptr);
  EXPECT_EQ(g_Config.ChineseUI.load(), 0);
}

TEST_F(ConfigTest, SaveWritesEightKeysAndKeepsTheRest) {
  LoadWith("; site notes\r\n[common]\r\nAutoTestInterval=30\r\nLogLevel=12\r\nCustom=kept\r\n");
  // Update writes the file itself; no Save follows. LogLevel keeps its place, and the seven keys
  // the file lacked are added after Custom, in a fixed order.
  g_Config.Update([](CConfig& c) {
    c.PhoneIP = 0xC0A8010A;
    c.AutoIP = 0;
    c.SetUpdateURL("http://u/");
    c.SetConvId("0a226364-d5f2-5ca0-839b-08c42ecf1416");
  });
  EXPECT_EQ(ReadFile(ini_),
            "; site notes\r\n[common]\r\nAutoTestInterval=30\r\nLogLevel=12\r\nCustom=kept\r\n"
            "PhoneIP=192.168.1.10\r\nAutoIP=0\r\nAutoRun=1\r\nTransType=1\r\nAlreadyAutoTestCount=0\r\n"
            "UpdateURL=http://u/\r\nConvId=0a226364-d5f2-5ca0-839b-08c42ecf1416\r\n");
  // And it reads back the same.
  g_Config.ResetForTest();
  g_Config.Load();
  EXPECT_EQ(g_Config.PhoneIP.load(), 0xC0A8010Au);
  EXPECT_EQ(g_Config.AutoIP.load(), 0);
  EXPECT_EQ(g_Config.LogLevel.load(), 12);
  EXPECT_EQ(g_Config.AutoTestInterval.load(), 30);
  EXPECT_EQ(g_Config.GetConvId(), "0a226364-d5f2-5ca0-839b-08c42ecf1416");
}

TEST_F(ConfigTest, SaveOfNoAddressWritesZeros) {
  LoadWith(nullptr);
  g_Config.Save();
  // LoadWith(nullptr) made neither the folder nor the file, so both have to exist by now for the
  // text to be found.
  EXPECT_NE(ReadFile(ini_).find("PhoneIP=0.0.0.0\r\n"), std::string::npos);
}

TEST_F(ConfigTest, WriteIntKeyUsesDecimal) {
  LoadWith(nullptr);
  EXPECT_NE(CConfig::WriteIntKey("AlreadyAutoTestCount", -42, ini_), 0);
  // The exact comparison shows that a single-key write adds no other key, even to a new file.
  EXPECT_EQ(ReadFile(ini_), "[common]\r\nAlreadyAutoTestCount=-42\r\n");
}

}  // namespace

namespace {

// Files that are not settings a user wrote: each is refused with its one
// line (said once, however often it is read), the defaults stand, a save
// leaves it as it is, and none of them holds the load up (a FIFO would, if
// it were opened to be read).
TEST_F(ConfigTest, OddSettingsFilesAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture. A failed ASSERT in one leaves just
    // that lambda; the lstat after the call then stops the test if nothing was made.
    void (*make)(const std::string& path);
    const char* said;  // after the path
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file: not read, the defaults are used\n"},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       " is not a regular file: not read, the defaults are used\n"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       " is not a regular file: not read, the defaults are used\n"},
      {"over the size",
       [](const std::string& p) { WriteFile(p, "[common]\r\nLogLevel=3\r\n;" + std::string(2 << 20, 'x')); },
       " is over 1048576 bytes: not read, the defaults are used\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path()};
    g_Config.ResetForTest();
    const std::string ini = dir.path() + "/Corvane/Corvane Pleq Connector/Pleq.ini";
    std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
    c.make(ini);
    struct stat before {};
    // lstat looks at the link itself, so the link case would notice it being replaced by a file.
    ASSERT_EQ(lstat(ini.c_str(), &before), 0) << c.name;
    LogCapture log;
    g_Config.Load();
    g_Config.Load();
    EXPECT_EQ(g_Config.LogLevel.load(), 6) << c.name;
    // Gives Save a change to write; without one, an untouched file would prove little.
    g_Config.AutoIP = 0;
    g_Config.Save();
    EXPECT_EQ(log.Count("settings file " + ini + c.said), 1) << c.name << "\n" << log.All();
    EXPECT_EQ(log.Lines().size(), 1u) << c.name << "\n" << log.All();
    struct stat after {};
    ASSERT_EQ(lstat(ini.c_str(), &after), 0) << c.name;
    // A save that renames a new file into place would change the inode, even if mode and size
    // matched.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
  }
  g_Config.ResetForTest();
}

std::string Utf16Le(const std::string& ascii) {
  // The length is given for the two mark bytes, and each ASCII character gets a zero high byte:
  // "A" becomes 41 00. Other characters would come out wrong.
  std::string out("\xFF\xFE", 2);
  for (char ch : ascii) {
    out += ch;
    out += '\0';
  }
  return out;
}

// What a Windows editor writes: UTF-16 with its byte-order mark. It is
// read, and a save keeps it UTF-16 from the first byte to the last.
TEST_F(ConfigTest, Utf16FileIsReadAndWrittenBackAsUtf16) {
  std::filesystem::create_directories(std::filesystem::path(ini_).parent_path());
  WriteFile(ini_, Utf16Le("[common]\r\nLogLevel=3\r\nAutoRun=0\r\n"));
  g_Config.Load();
  EXPECT_EQ(g_Config.LogLevel.load(), 3);
  EXPECT_EQ(g_Config.AutoRun.load(), 0);
  g_Config.AutoIP = 0;
  g_Config.Save();
  const std::string saved = ReadFile(ini_);
  ASSERT_GE(saved.size(), 2u);
  EXPECT_EQ(saved.substr(0, 2), std::string("\xFF\xFE", 2));
  EXPECT_EQ(saved.find("[common]"), std::string::npos) << "8-bit text behind the UTF-16";
  // substr(2) drops the byte-order mark, which stands just once at the start of the file and not
  // before each line.
  EXPECT_NE(saved.find(Utf16Le("AutoIP=0\r\n").substr(2)), std::string::npos);
  EXPECT_NE(saved.find(Utf16Le("LogLevel=3\r\n").substr(2)), std::string::npos);
  g_Config.ResetForTest();
  g_Config.Load();
  EXPECT_EQ(g_Config.AutoIP.load(), 0);
  EXPECT_EQ(g_Config.LogLevel.load(), 3);
}

// A second [common] block is said once; a save writes only what the program
// changed, so the keys of that block are not shadowed by defaults written
// into the first, and a save without a change leaves the file as it was.
TEST_F(ConfigTest, SecondBlockIsSaidAndNotOverwrittenWithDefaults) {
  // The first block lacks LogLevel and the second sets it to 9. The load therefore gives the
  // default 6, and a save that wrote this 6 into the first block would fail the comparison below.
  const std::string content =
      "[common]\r\nPhoneIP=10.0.0.2\r\nAutoIP=1\r\nAutoRun=1\r\nTransType=1\r\nAlreadyAutoTestCount=0\r\n"
      "UpdateURL=\r\nConvId=\r\n[common]\r\nLogLevel=9\r\n";
  std::filesystem::create_directories(std::filesystem::path(ini_).parent_path());
  WriteFile(ini_, content);
  LogCapture log;
  g_Config.Load();
  EXPECT_EQ(log.Count("settings file " + ini_ + " holds [common] more than once: only its first block is read\n"),
            1)
      << log.All();
  EXPECT_EQ(g_Config.LogLevel.load(), 6);
  g_Config.Save();
  EXPECT_EQ(ReadFile(ini_), content) << "a save without a change rewrote the file";
  g_Config.Load();
  g_Config.AutoRun = 0;
  g_Config.Save();
  const std::string changed = ReadFile(ini_);
  EXPECT_NE(changed.find("AutoRun=0\r\n"), std::string::npos);
  EXPECT_NE(changed.find("[common]\r\nLogLevel=9\r\n"), std::string::npos);
}

}  // namespace
