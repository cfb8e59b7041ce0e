#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "platform/clock.h"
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
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "after rotation\n");
  std::string after = ReadFile(path_);
  size_t lf = content.find('\n', CLog::kRotateKeepFromByte);
  std::string kept = content.substr(lf + 1);
  struct stat rotated {};
  ASSERT_EQ(stat(path_.c_str(), &rotated), 0);
  if (rotated.st_ino == before.st_ino) {
    // Cut in place (the file system takes whole blocks off the start): what
    // is left of the cut line is blanked up to its CR LF, which stays.
    const size_t head = after.find('\n') + 1;
    ASSERT_LT(head, static_cast<size_t>(before.st_blksize) + 1);
    ASSERT_GE(head, 2u);
    EXPECT_EQ(after.substr(0, head), std::string(head - 2, ' ') + "\r\n");
    after = after.substr(head);
  }
  ASSERT_GE(after.size(), kept.size());
  EXPECT_TRUE(after.compare(0, kept.size(), kept) == 0);
  EXPECT_NE(after.find(" INFO: after rotation\r\n", kept.size()), std::string::npos);
}

// Whether the file system of `dir` can take whole blocks off a file's start.
bool CanCollapse(const std::string& dir) {
  const std::string probe = dir + "/collapse-probe";
  WriteFile(probe, std::string(3 * 65536, 'p'));
  const int fd = open(probe.c_str(), O_RDWR);
  struct stat st {};
  const bool ok = fd >= 0 && fstat(fd, &st) == 0 && fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, st.st_blksize) == 0;
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  return ok;
}

// Lines of 100 bytes, numbered, until the file passes `size`.
std::string NumberedLines(size_t size) {
  std::string content;
  for (size_t n = 0; content.size() <= size; ++n) {
    std::string line = std::to_string(n) + std::string(98, 'r');
    line.resize(98);
    content += line + "\r\n";
  }
  return content;
}

// Where the file system allows it, a rotation cuts the file in place: the
// same file, no second copy of the kept half written, the kept text intact
// behind a blanked remainder of the cut line.
TEST_F(LogTest, RotationCutsInPlaceWithoutASecondCopy) {
  if (!CanCollapse(dir_.path())) GTEST_SKIP() << "the temporary folder's file system cannot collapse ranges";
  g_Log.CloseFiles();
  g_Log.SetRotationLimits(1 << 20, 1 << 19);
  const std::string content = NumberedLines(1 << 20);
  WriteFile(path_, content);
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  const uint64_t written = g_Log.BytesWritten();
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "after rotation\n");
  struct stat after_st {};
  ASSERT_EQ(stat(path_.c_str(), &after_st), 0);
  EXPECT_EQ(after_st.st_ino, before.st_ino);
  // The line and a few blanks, far from the half a copy writes.
  EXPECT_LT(g_Log.BytesWritten() - written, static_cast<uint64_t>(before.st_blksize) + 200);
  std::string after = ReadFile(path_);
  const size_t lf = content.find('\n', 1 << 19);
  const size_t head = after.find('\n') + 1;
  ASSERT_GE(head, 2u);
  EXPECT_EQ(after.substr(0, head), std::string(head - 2, ' ') + "\r\n");
  EXPECT_EQ(after.substr(head, content.size() - lf - 1), content.substr(lf + 1));
  EXPECT_NE(after.find(" INFO: after rotation\r\n"), std::string::npos);
}

// A rotation that fails (here: the kept half cannot be read back whole
// because a file of that name cannot be made beside the log) is not tried at
// every line: only once the file has grown by another MiB or a minute has
// passed.
TEST_F(LogTest, FailedRotationBacksOff) {
  platform::ManualClock clock(1000000);
  platform::Clock* before = platform::SetClock(&clock);
  g_Log.CloseFiles();
  g_Log.SetRotationLimits(4096, 2048);
  WriteFile(path_, NumberedLines(8192));
  // A folder in the place of the copy's fixed name, and a folder that takes
  // no unnamed files, make the copy fail.
  atomic_file_force_named_for_test(true);
  ASSERT_EQ(mkdir((path_ + ".tmp").c_str(), 0700), 0);
  const uint64_t tried = g_Log.RotationsTried();
  for (int i = 0; i < 100; ++i) g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "line\n");
  EXPECT_EQ(g_Log.RotationsTried() - tried, 1u);
  clock.Advance(CLog::kRotateRetryMs - 1);
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "line\n");
  EXPECT_EQ(g_Log.RotationsTried() - tried, 1u);
  clock.Advance(1);
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "line\n");
  EXPECT_EQ(g_Log.RotationsTried() - tried, 2u);
  // Growth by a MiB is the other way back.
  const std::string big(4000, 'g');
  for (int i = 0; i < 270; ++i) g_Log.WriteText(LOG_FILE_APP, LOG_INFO, (big + "\n").c_str());
  EXPECT_EQ(g_Log.RotationsTried() - tried, 3u);
  // Once the copy can be made, the rotation goes through.
  rmdir((path_ + ".tmp").c_str());
  clock.Advance(CLog::kRotateRetryMs);
  g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "rotated\n");
  EXPECT_EQ(g_Log.RotationsTried() - tried, 4u);
  EXPECT_NE(ReadFile(path_).rfind("0rrr", 0), 0u) << "the head is gone";
  atomic_file_force_named_for_test(false);
  platform::SetClock(before);
}

// A symbolic link in the log's place, dangling or not, is never followed:
// nothing is written through it and standard error says why, once.
TEST_F(LogTest, SymbolicLinkInTheLogsPlaceIsRefused) {
  for (bool dangling : {true, false}) {
    g_Log.CloseFiles();
    TempDir elsewhere;
    const std::string target = elsewhere / "target.log";
    if (!dangling) WriteFile(target, "");
    unlink(path_.c_str());
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    testing::internal::CaptureStderr();
    g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "one\n");
    g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "two\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::exists(target) ? ReadFile(target) : std::string(), "") << dangling;
    EXPECT_EQ(std::filesystem::exists(target), !dangling);
    const std::string said = "log file " + path_ + " is a symbolic link: not opened\n";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
    // A real file in its place is taken again.
    unlink(path_.c_str());
    g_Log.WriteText(LOG_FILE_APP, LOG_INFO, "three\n");
    EXPECT_NE(ReadFile(path_).find("three"), std::string::npos);
  }
  // The phone-syslog file is opened the same way.
  TempDir elsewhere;
  const std::string phone_file = dir_ / "phone.log";
  ASSERT_EQ(symlink((elsewhere / "target.log").c_str(), phone_file.c_str()), 0);
  g_Log.SetPhoneSyslogPath(phone_file);
  testing::internal::CaptureStderr();
  EXPECT_EQ(g_Log.AppendPhoneSyslog("text", 4), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "target.log"));
  EXPECT_NE(err.find("log file " + phone_file + " is a symbolic link: not opened\n"), std::string::npos) << err;
}

// A data folder that cannot be written (here: a file stands where the
// folder should be) is said once on standard error, naming the folder and
// the error; the program runs on and drops its lines.
TEST_F(LogTest, UnwritableDataFolderIsSaidOnce) {
  WriteFile(dir_ / "blocked", "");
  const std::string folder = dir_ / "blocked/";
  testing::internal::CaptureStderr();
  {
    CLog own;
    own.Init(6, folder + "Pleq.log", folder + "phone/");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(own.WriteText(LOG_FILE_APP, LOG_ERR, "lost\n"), 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string said = "the data folder " + folder + " cannot be written (Not a directory): running without its files\n";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
  g_Log.Init(6, path_, dir_ / "phone/");  // the hooks again, for the fixture
}

// Full file systems: a tmpfs of a few MB, the log past its limit, the disk
// full. Every line costs a bounded number of bytes (the rotation's copy is
// tried once per back-off), and nothing fails loudly. Mounting needs root.
TEST_F(LogTest, FullDiskCostsBoundedBytesPerLine) {
  TempDir mount_point;
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted here: " << strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  platform::ManualClock clock(1000000);
  platform::Clock* before = platform::SetClock(&clock);
  const std::string log = mount_point / "Pleq.log";
  g_Log.Init(6, log, mount_point / "phone/");
  g_Log.SetRotationLimits(2 << 20, 1 << 20);
  WriteFile(log, NumberedLines((2 << 20) + 100));
  // The rest of the file system filled, but for less than the kept half.
  WriteFile(mount_point / "fill", std::string((4 << 20) - (2 << 20) - (512 << 10), 'f'));
  const uint64_t written = g_Log.BytesWritten();
  const uint64_t tried = g_Log.RotationsTried();
  constexpr int kLines = 2000;
  // The audio path's thread logs alongside, through the writer thread.
  uint64_t audio_file_ops = 1;
  {
    struct Joined {
      std::thread t;
      ~Joined() { t.join(); }
    } audio{std::thread([&audio_file_ops] {
      log_defer_this_thread(true);
      for (int i = 0; i < kLines; ++i) log_print(LOG_FILE_APP, LOG_INFO, "audio line %d\n", i);
      audio_file_ops = log_file_ops_this_thread();
    })};
    for (int i = 0; i < kLines; ++i) log_print(LOG_FILE_APP, LOG_INFO, "line %d of a full disk\n", i);
  }
  g_Log.Flush();
  EXPECT_EQ(audio_file_ops, 0u);
  EXPECT_EQ(g_Log.RotationsTried() - tried, 1u);
  // One failed copy (at most the kept half) and the lines themselves.
  EXPECT_LT(g_Log.BytesWritten() - written, (1u << 20) + 65536 + 2 * kLines * 100u);
  g_Log.CloseFiles();
  g_Log.Init(6, path_, dir_ / "phone/");
  platform::SetClock(before);
}

}  // namespace
