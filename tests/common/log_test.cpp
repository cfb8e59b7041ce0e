#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "common/paths.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "Pleq.log";
    g_Log.SetDebug(false);
    g_Log.Init(6, path_, dir_ / "phone/");
    banner_size_ = ReadFile(path_).size();
  }
  void TearDown() override {
    g_Log.SetDebug(false);
    g_Log.SetRotationLimits(CLog::kRotateAboveBytes, CLog::kRotateKeepFromByte);
    g_Log.SetPhoneSyslogPath("");
    g_Log.CloseFiles();
    g_log_hook.store(nullptr);
    g_log_whook.store(nullptr);
  }
  // What was written after the banner.
  std::string Written() const { return ReadFile(path_).substr(banner_size_); }

  TempDir dir_;
  std::string path_;
  size_t banner_size_ = 0;
};

const std::regex kPrefix(R"(\[(\d{2})/(\d{2})/(\d{4}) : (\d{2}):(\d{2}):(\d{2})\.(\d{3})\])");

TEST_F(LogTest, LineHasThePrefixAndCrLf) {
  log_print(LOG_FILE_APP, LOG_WARN, "hello %d\n", 7);
  std::string line = Written();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, kPrefix)) << line;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(line.substr(m.length(0)), " WARN: hello 7\r\n");
}

struct FilterCase {
  int file;
  int level;
  int configured;
  bool debug;
  bool written;
  const char* name;  // the level name as printed, right-aligned to five columns
};

TEST_F(LogTest, LevelFilterAndNames) {
  const FilterCase cases[] = {
      {LOG_FILE_APP, 7, 6, false, false, ""},
      {LOG_FILE_APP, 7, 6, true, true, "DEBUG"},
      {LOG_FILE_APP, 6, 6, false, true, " INFO"},
      {LOG_FILE_APP, 0, 0, false, true, "EMERG"},
      {LOG_FILE_APP, 3, 2, false, false, ""},
      {LOG_FILE_APP, 9, 0, true, true, "  ANY"},
      {LOG_FILE_APP, 9, 9, false, true, "  ANY"},
      {LOG_FILE_APP, 8, 9, false, true, "  SPY"},
      {LOG_FILE_APP, 5, 4, false, false, ""},
      {LOG_FILE_APP, 5, 5, false, true, "NOTICE"},
      {LOG_FILE_APP, 1, 3, false, true, "ALERT"},
      {LOG_FILE_APP, 2, 3, false, true, " CRIT"},
      {LOG_FILE_APP, 3, 3, false, true, "  ERR"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " configured " << c.configured << " debug "
                                    << c.debug);
    g_Log.SetLevel(c.configured);
    g_Log.SetDebug(c.debug);
    size_t before = ReadFile(path_).size();
    log_print(c.file, c.level, "msg\n");
    std::string added = ReadFile(path_).substr(before);
    if (!c.written) {
      EXPECT_EQ(added, "");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(added, m, kPrefix)) << added;
    EXPECT_EQ(added.substr(m.length(0)), std::string(c.name) + ": msg\r\n");
  }
}

TEST_F(LogTest, EveryLevelPassesAtNineAndOnlyLevelZeroAtZero) {
  for (int configured : {0, 9}) {
    g_Log.SetLevel(configured);
    for (int level = 0; level <= 9; ++level) {
      EXPECT_EQ(g_Log.Passes(LOG_FILE_APP, level), level <= configured) << configured << " " << level;
    }
  }
}

TEST_F(LogTest, PhoneSyslogIsNeverFilteredAndHasNoPrefix) {
  std::string syslog = dir_ / "phone_syslog";
  g_Log.SetPhoneSyslogPath(syslog);
  g_Log.SetLevel(0);
  log_print(LOG_FILE_PHONE_SYSLOG, LOG_ANY, "<13>raw text");
  log_print(LOG_FILE_PHONE_SYSLOG, LOG_ANY, " more\n");
  EXPECT_EQ(ReadFile(syslog), "<13>raw text more\r\n");
  EXPECT_EQ(Written(), "");
}

TEST_F(LogTest, TextWithoutLineEndRunsIntoTheNextMessage) {
  log_print(LOG_FILE_APP, LOG_INFO, "first ");
  log_print(LOG_FILE_APP, LOG_INFO, "second\n");
  std::string text = Written();
  EXPECT_NE(text.find(" INFO: first [") , std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 15), " INFO: second\r\n");
}

// Outside text keeps to its line: every control character becomes a visible
// escape, everything else (UTF-8 included) stays as it was.
TEST(LogEscape, ControlCharactersBecomeVisible) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Desk phone", "Desk phone"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"caf\xc3\xa9 \\ back", "caf\xc3\xa9 \\ back"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_escape(c.in), c.out) << c.out;
}

TEST_F(LogTest, EscapedOutsideTextCannotForgeALine) {
  const std::string name = "phone\r\n[01/01/2026 : 00:00:00.000]  ERR: forged\n";
  log_print(LOG_FILE_APP, LOG_INFO, "device_name: %s\n", log_escape(name).c_str());
  const std::string written = Written();
  EXPECT_EQ(written.find("\r\n"), written.size() - 2) << written;
  EXPECT_NE(written.find("phone\\r\\n[01/01/2026"), std::string::npos) << written;
}

TEST_F(LogTest, CallerTextIsFormattedOnce) {
  // A value that itself holds conversions must come out as it is.
  log_print(LOG_FILE_APP, LOG_INFO, "%s\n", "100% %s %n %x");
  EXPECT_NE(Written().find(" INFO: 100% %s %n %x\r\n"), std::string::npos);
}

TEST_F(LogTest, SrtpSinkWritesTextUnchangedAtLevelZero) {
  g_Log.SetLevel(0);
  srtp_log_cb("SRTP: 50% of %s done\n");
  EXPECT_NE(Written().find("EMERG: SRTP: 50% of %s done\r\n"), std::string::npos) << Written();
}

TEST_F(LogTest, LongLineIsCappedAndStillEndsItsLine) {
  std::string big(6000, 'x');
  log_print(LOG_FILE_APP, LOG_INFO, "%s\n", big.c_str());
  std::string text = Written();
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // The line, without the CR the file adds, is exactly the cap.
  EXPECT_EQ(text.size() - 1, CLog::kMaxLineBytes);
  log_print(LOG_FILE_APP, LOG_INFO, "next\n");
  EXPECT_EQ(Written().substr(text.size(), 1), "[");
}

TEST_F(LogTest, CapNeverSplitsAUtf8Character) {
  std::string big;
  while (big.size() < 5000) big += "\xE4\xB8\xAD";  // one three-byte character
  log_print(LOG_FILE_APP, LOG_INFO, "%s", big.c_str());
  std::string text = Written();
  size_t body = text.find("INFO: ") + 6;
  size_t chars = text.size() - 2 - body;  // without CR LF
  EXPECT_EQ(chars % 3, 0u);
  EXPECT_LE(text.size() - 1, CLog::kMaxLineBytes);
}

TEST_F(LogTest, WideMessagesArriveAsUtf8) {
  log_wprint(LOG_FILE_APP, LOG_INFO, L"%ls %d\n", L"\x72b6\x6001", 5);
  EXPECT_NE(Written().find(" INFO: \xE7\x8A\xB6\xE6\x80\x81 5\r\n"), std::string::npos) << Written();
}

TEST_F(LogTest, BannerHasItsFiveLines) {
  std::string banner = ReadFile(path_).substr(0, banner_size_);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < banner.size();) {
    size_t end = banner.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string line = banner.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_search(line, m, kPrefix));
    lines.push_back(line.substr(m.length(0)));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 5u);
  std::string fill = "EMERG: " + std::string(63, '=');
  EXPECT_EQ(lines[0], fill);
  EXPECT_EQ(lines[1], "EMERG: Version : " + GetAppVersion() + " ");
  EXPECT_EQ(lines[2], "EMERG: SYSTEM  : " + GetOSName() + " " + GetOSBits());
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(EMERG: BUILD   : [A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2})")))
      << lines[3];
  EXPECT_EQ(lines[4], fill);
}

TEST_F(LogTest, LogFileIsPrivate) {
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogWithoutInit, GoesToStandardOutputUnfiltered) {
  g_log_hook.store(nullptr);
  TempDir dir;
  testing::internal::CaptureStdout();
  EXPECT_EQ(log_print(LOG_FILE_APP, LOG_ANY, "before init %d\n", 1), 0);
  EXPECT_EQ(log_wprint(LOG_FILE_APP, LOG_ANY, L"wide %ls\n", L"text"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "before init 1\nwide text\n");
}

// Rotation on small limits: above 100 bytes, keep from the first line end at
// or after byte 50.
class LogRotationTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    g_Log.CloseFiles();
    g_Log.SetRotationLimits(100, 50);
  }
};

TEST_F(LogRotationTest, ExactlyAtTheLimitIsNotRotated) {
  std::string content(99, 'a');
  content += '\n';
  WriteFile(path_, content);
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "x\n");
  EXPECT_EQ(ReadFile(path_).substr(0, 100), content);
}

TEST_F(LogRotationTest, OneByteMoreKeepsFromTheFirstLineEndAfterTheMark) {
  std::string head(60, 'a');          // bytes 0..59
  std::string content = head + "\n";  // line end at byte 60
  content += std::string(40, 'b');    // 61..100: 101 bytes in all
  WriteFile(path_, content);
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "x\n");
  std::string after = ReadFile(path_);
  EXPECT_EQ(after.substr(0, 40), std::string(40, 'b'));
  EXPECT_NE(after.find(" INFO: x\r\n"), std::string::npos);
}

TEST_F(LogRotationTest, TailWithoutLineEndIsKeptWhole) {
  std::string content(120, 'z');
  WriteFile(path_, content);
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "x\n");
  std::string after = ReadFile(path_);
  EXPECT_EQ(after.substr(0, 70), std::string(70, 'z'));
  EXPECT_EQ(after[70], '[');
}

TEST_F(LogRotationTest, RotatedFileKeepsModeAndTakesLaterWrites) {
  WriteFile(path_, std::string(200, 'q') + "\n");
  chmod(path_.c_str(), 0600);
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "one\n");
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "two\n");
  std::string after = ReadFile(path_);
  EXPECT_NE(after.find("one\r\n"), std::string::npos);
  EXPECT_NE(after.find("two\r\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, FullSizeRotationCountsBytes) {
  g_Log.CloseFiles();
  // 50 MiB and one byte of CR LF lines: a rotation must count the CRs too.
  const std::string line = std::string(98, 'r') + "\r\n";  // 100 bytes
  std::string content;
  content.reserve(CLog::kRotateAboveBytes + 1);
  size_t n = 0;
  while (content.size() + line.size() <= CLog::kRotateAboveBytes) {
    std::string numbered = line;
    std::string tag = std::to_string(n++);
    numbered.replace(0, tag.size(), tag);
    content += numbered;
  }
  content += std::string(CLog::kRotateAboveBytes + 1 - content.size(), 't');
  ASSERT_EQ(content.size(), CLog::kRotateAboveBytes + 1);
  WriteFile(path_, content);

  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "after rotation\n");
  std::string after = ReadFile(path_);
  size_t lf = content.find('\n', CLog::kRotateKeepFromByte);
  std::string kept = content.substr(lf + 1);
  ASSERT_GE(after.size(), kept.size());
  EXPECT_TRUE(after.compare(0, kept.size(), kept) == 0);
  EXPECT_NE(after.find(" INFO: after rotation\r\n", kept.size()), std::string::npos);
}

}  // namespace
