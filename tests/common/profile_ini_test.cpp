#include "common/profile_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "test_support.h"
#include "tests/common/log_capture.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

struct ReadCase {
  const char* file;
  const char* key;
  const char* expected;  // nullptr: missing
  size_t max_chars = 511;
};

TEST(ProfileIni, ReadingRules) {
  const ReadCase cases[] = {
      {"[common]\r\nPhoneIP=1.2.3.4\r\n", "PhoneIP", "1.2.3.4"},
      {"[COMMON]\nphoneip=1.2.3.4\n", "PhoneIP", "1.2.3.4"},                 // names without case
      {"[ common ]\r  PhoneIP  =  1.2.3.4  \r", "PhoneIP", "1.2.3.4"},        // blanks, CR-only lines
      {"[common]\nUpdateURL=\"http://a/b\"\n", "UpdateURL", "http://a/b"},    // one pair of quotes
      {"[common]\nUpdateURL='x'\n", "UpdateURL", "x"},
      {"[common]\nUpdateURL=\"\"x\"\"\n", "UpdateURL", "\"x\""},              // only one pair
      {"[common]\nUpdateURL=\"x'\n", "UpdateURL", "\"x'"},                    // unmatched quotes stay
      {"[common]\n;PhoneIP=1.1.1.1\nPhoneIP=2.2.2.2\n", "PhoneIP", "2.2.2.2"},  // comment line
      {"[common]\n  ; PhoneIP=1.1.1.1\n", "PhoneIP", nullptr},
      {"[common]\nUpdateURL=http://a/?x=1;y=2 ; note\n", "UpdateURL", "http://a/?x=1;y=2 ; note"},
      {"[common]\nConvId=a=b=c\n", "ConvId", "a=b=c"},                        // first '=' splits
      {"[common]\nPhoneIP=1.1.1.1\nPhoneIP=2.2.2.2\n", "PhoneIP", "1.1.1.1"},  // first duplicate wins
      {"[common]\nA=1\n[common]\nPhoneIP=9.9.9.9\n", "PhoneIP", nullptr},      // first section only
      {"[other]\nPhoneIP=1.1.1.1\n[common]\nAutoIP=0\n", "PhoneIP", nullptr},
      {"PhoneIP=1.1.1.1\n[common]\n", "PhoneIP", nullptr},
      {"[common]\nPhoneIP\n", "PhoneIP", nullptr},                              // no '=': no key
      {"[common]\nPhoneIP=\n", "PhoneIP", ""},
      {"\xEF\xBB\xBF[common]\r\nAutoIP=0\r\n", "AutoIP", "0"},                // UTF-8 BOM
      {"[common]\nUpdateURL=abcdefgh\n", "UpdateURL", "abcd", 4},              // cut to the buffer
      {"[common]\nUpdateURL=\"abcdefgh\"\n", "UpdateURL", "abc", 3},
  };
  TempDir dir;
  std::string path = dir / "Pleq.ini";
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(path, c.file);
    std::optional<std::string> v = ProfileFindValue("common", c.key, c.max_chars, path);
    if (!c.expected) {
      EXPECT_FALSE(v.has_value());
      EXPECT_EQ(ProfileGetString("common", c.key, "dflt", c.max_chars, path), std::string("dflt").substr(0, c.max_chars));
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.expected);
    }
  }
}

TEST(ProfileIni, ReadingNeverCreatesTheFile) {
  TempDir dir;
  std::string path = dir / "Pleq.ini";
  EXPECT_EQ(ProfileGetString("common", "PhoneIP", "d", 511, path), "d");
  EXPECT_EQ(ProfileGetInt("common", "AutoIP", 7, path), 7);
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(ProfileIni, IntegerRule) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"", 99},           // empty: the default
      {"   ", 99},
      {"12", 12},
      {"  -5", -5},
      {"+7", 7},
      {"12abc", 12},      // digits up to the first other character
      {"abc", 0},         // no digits: 0, not the default
      {"-", 0},
      {"0x10", 0},        // no hexadecimal
      {"4294967295", -1},  // wraps modulo 2^32
      {"4294967296", 0},
      {"2147483648", INT_MIN},
      {"-2147483648", INT_MIN},
      {"99999999999", 1215752191},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileParseInt(c.text, 99), c.expected) << '"' << c.text << '"';
  }
}

TEST(ProfileIni, MissingKeyGivesTheIntDefault) {
  TempDir dir;
  std::string path = dir / "Pleq.ini";
  WriteFile(path, "[common]\nAutoIP=\"3\"\nEmpty=\n");
  EXPECT_EQ(ProfileGetInt("common", "AutoIP", -1, path), 3);
  EXPECT_EQ(ProfileGetInt("common", "Empty", -1, path), -1);
  EXPECT_EQ(ProfileGetInt("common", "Missing", -1, path), -1);
}

struct WriteCase {
  const char* before;  // nullptr: no file
  const char* key;
  const char* value;
  const char* after;
};

TEST(ProfileIni, WritingRules) {
  const WriteCase cases[] = {
      {nullptr, "AutoIP", "0", "[common]\r\nAutoIP=0\r\n"},
      // replaced in place, other lines and their line ends untouched
      {"; keep me\n[common]\nPhoneIP=1.1.1.1\nAutoTestInterval=30\nUnknown=x\n", "PhoneIP", "2.2.2.2",
       "; keep me\n[common]\nPhoneIP=2.2.2.2\r\nAutoTestInterval=30\nUnknown=x\n"},
      // the file's spelling of the key stays
      {"[Common]\nphoneip=1.1.1.1\n", "PhoneIP", "3.3.3.3", "[Common]\nphoneip=3.3.3.3\r\n"},
      // only the first duplicate is replaced
      {"[common]\nA=1\nA=2\n", "A", "9", "[common]\nA=9\r\nA=2\n"},
      // a new key goes after the section's last line, before blank separators
      {"[common]\nA=1\n\n[other]\nB=2\n", "C", "3", "[common]\nA=1\nC=3\r\n\n[other]\nB=2\n"},
      {"[common]\nA=1", "C", "3", "[common]\nA=1\r\nC=3\r\n"},
      // a new section goes at the end
      {"[other]\nB=2", "A", "1", "[other]\nB=2\r\n[common]\r\nA=1\r\n"},
      {"", "A", "1", "[common]\r\nA=1\r\n"},
      // a comment inside the section stays where it is
      {"[common]\r\n;note\r\nA=1\r\n", "A", "2", "[common]\r\n;note\r\nA=2\r\n"},
  };
  TempDir dir;
  std::string path = dir / "Pleq.ini";
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(no file)");
    unlink(path.c_str());
    if (c.before) WriteFile(path, c.before);
    ASSERT_TRUE(ProfileWriteString("common", c.key, c.value, path));
    EXPECT_EQ(ReadFile(path), c.after);
  }
}

TEST(ProfileIni, WrittenFileIsPrivateAndLeavesNoTemporaryBehind) {
  TempDir dir;
  std::string path = dir / "Pleq.ini";
  WriteFile(path, "[common]\n");
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(ProfileWriteString("common", "A", "1", path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(ProfileIni, RefusesLineBreaksAndNuls) {
  TempDir dir;
  std::string path = dir / "Pleq.ini";
  WriteFile(path, "[common]\nA=1\n");
  const std::string bad[] = {"x\r\nInjected=1", "x\nB=2", "x\rC=3", std::string("x\0y", 3)};
  for (const std::string& v : bad) {
    EXPECT_FALSE(ProfileWriteString("common", "A", v, path));
  }
  EXPECT_FALSE(ProfileWriteString("common", "A=B", "1", path));
  EXPECT_FALSE(ProfileWriteString("com]mon", "A", "1", path));
  EXPECT_EQ(ReadFile(path), "[common]\nA=1\n");
}

TEST(ProfileIni, BatchSkipsARefusedPairAndWritesTheRest) {
  TempDir dir;
  std::string path = dir / "Pleq.ini";
  EXPECT_FALSE(ProfileWriteStrings("common", {{"A", "1"}, {"B", "bad\n"}, {"C", "3"}}, path));
  EXPECT_EQ(ReadFile(path), "[common]\r\nA=1\r\nC=3\r\n");
}

}  // namespace

namespace {

// A settings file over 1 MiB is not read (the defaults stand, and the log
// says why) and never rewritten; one of exactly 1 MiB is still read.
TEST(ProfileIni, FileOverOneMebibyteIsRefusedAndLeftAlone) {
  struct Case {
    size_t size;
    bool read;
  };
  for (const Case& c : {Case{1u << 20, true}, Case{(1u << 20) + 1, false}, Case{10u << 20, false}}) {
    TempDir dir;
    const std::string path = dir / "Pleq.ini";
    std::string content = "[common]\r\nLogLevel=3\r\n;";
    content += std::string(c.size - content.size() - 2, 'x') + "\r\n";
    ASSERT_EQ(content.size(), c.size);
    WriteFile(path, content);
    LogCapture log;
    EXPECT_EQ(ProfileGetInt("common", "LogLevel", 6, path), c.read ? 3 : 6) << c.size;
    const std::string said = "settings file " + path + " is over 1048576 bytes: not read, the defaults are used\n";
    EXPECT_EQ(log.Count(said), c.read ? 0 : 1) << log.All();
    EXPECT_EQ(ProfileWriteString("common", "LogLevel", "5", path), c.read) << c.size;
    if (!c.read) EXPECT_EQ(ReadFile(path), content) << "the file was changed";
  }
}

// Many sections and keys: one pass finds the first block's keys and ignores
// a later block of the same section, as the profile rules say.
TEST(ProfileIni, SnapshotKeepsTheFirstBlockOfASection) {
  TempDir dir;
  const std::string path = dir / "Pleq.ini";
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "[s" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
  content += "[COMMON]\r\nKey=first\r\nkey=second\r\n[common]\r\nother=later\r\n";
  WriteFile(path, content);
  const ProfileSnapshot snap(path);
  EXPECT_EQ(snap.GetString("common", "KEY", "-", 100), "first");
  EXPECT_EQ(snap.GetString("Common", "other", "-", 100), "-");
  EXPECT_EQ(snap.GetInt("S1999", "K", -1), 1999);
  EXPECT_EQ(snap.GetString("s2000", "k", "-", 100), "-");
}

}  // namespace
