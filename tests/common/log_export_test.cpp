// The export's own rules; the archive itself is checked with unzip, zipinfo,
// bsdtar and Python's zipfile in tests/e2e/test_support_services.py and
// tests/e2e/test_export.py.
#include "common/log_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using test_support::TempDir;

// The conversation id is masked wherever it stands and however it is
// written; every other byte, line ends included, stays as it was.
TEST(LogExport, MaskConvIdHidesOnlyTheConversationId) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"[common]\r\nConvId=abc123\r\nAutoRun=1\r\n", "[common]\r\nConvId=********\r\nAutoRun=1\r\n"},
      {"[common]\nconvid = \"x y\"\nLogLevel=6", "[common]\nconvid =********\nLogLevel=6"},
      {"  ConvId\t=secret\rPhoneIP=1.2.3.4\r", "  ConvId\t=********\rPhoneIP=1.2.3.4\r"},
      {"ConvId=\r\nConvIdOld=keep\r\n;ConvId=comment\r\n", "ConvId=\r\nConvIdOld=keep\r\n;ConvId=comment\r\n"},
      {"\r\n\r\nConvId=a", "\r\n\r\nConvId=********"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConvId(c.in), c.out) << c.in;
}

// Secrets are recognised by kind, in any case and behind backup endings;
// names that only look alike stay in.
TEST(LogExport, SecretFilesByKind) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"Corvane_Pleq_Connector.key", true}, {"Corvane_Pleq_Connector.PASS", true}, {"CorvaneCA.cer", true},
      {"server.pem", true},                 {"client.P12", true},                  {"x.pfx", true},
      {"ca.Crt", true},                     {"a.key~", true},                      {"a.key.bak", true},
      {"a.key.OLD", true},                  {"a.pem.tmp~", true},                  {"a.key.bak.old", true},
      {".key", true},                       {"keys.txt", false},                   {"a.keys", false},
      {"a.key.txt", false},                 {"pass", false},                       {"a.passwd", false},
      {"Pleq.ini.bak", false},              {"a.bak", false},                      {"~", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretFileName(c.name), c.secret) << c.name;
}

// Valid UTF-8 is stored as it is; each byte outside a valid sequence
// becomes %XX, so the stored name is valid UTF-8 for every reader.
TEST(LogExport, NamesThatAreNotUtf8AreStoredReadable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Pleq.log", "Pleq.log"},
      {"caf\xc3\xa9 \xf0\x9f\x93\x9e.log", "caf\xc3\xa9 \xf0\x9f\x93\x9e.log"},
      {"caf\xe9.log", "caf%E9.log"},            // Latin-1
      {"a\xc3", "a%C3"},                        // cut sequence at the end
      {"\xc3(", "%C3("},                        // lead byte without continuation
      {"\xc0\xaf", "%C0%AF"},                   // overlong '/'
      {"\xed\xa0\x80", "%ED%A0%80"},            // surrogate
      {"\xf4\x90\x80\x80", "%F4%90%80%80"},     // past U+10FFFF
      {"\x80\xff", "%80%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZipEntryNameFor(c.in), c.out) << log_escape(c.in);
}

// The masker gives the same text whatever pieces the file is read in.
TEST(LogExport, MaskingDoesNotDependOnTheBlockBoundaries) {
  const std::string texts[] = {
      "[common]\r\nConvId=abc123\r\nAutoRun=1\r\n",
      "convid = \"x y\"\nConvId =  \t\nConvId\t=\tv\rLogLevel=6",
      "  Conv Id=no\nConvIdentity=no\nxConvId=no\nCONVID=yes",
      std::string("ConvId=") + std::string(3000, ' ') + "late value\r\nnext=1",
      std::string(5000, 'k') + "=1\nConvId=z",
  };
  for (const std::string& text : texts) {
    const std::string whole = MaskConvId(text);
    EXPECT_EQ(whole.find("abc123"), std::string::npos);
    EXPECT_EQ(whole.find("late value"), std::string::npos);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}}) {
      ConvIdMasker m;
      std::string out;
      for (size_t at = 0; at < text.size(); at += piece) {
        m.Feed(text.data() + at, std::min(piece, text.size() - at), out);
      }
      m.Finish(out);
      EXPECT_EQ(out, whole) << "pieces of " << piece;
    }
  }
}

// Builds and removes folder chains deeper than PATH_MAX: only *at calls
// reach them.
int MakeFolder(int dir_fd, const std::string& name) {
  if (mkdirat(dir_fd, name.c_str(), 0700) != 0) return -1;
  return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void WriteFileAt(int dir_fd, const std::string& name, const std::string& data) {
  int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

void RemoveContent(int dir_fd) {
  DIR* dir = fdopendir(dup(dir_fd));
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
    int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    RemoveContent(sub);
    close(sub);
    unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

struct DeepTree {
  TempDir dir;
  ~DeepTree() {
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      RemoveContent(fd);
      close(fd);
    }
  }
};

// The entry names the archive holds, read back with the library's reader.
std::vector<std::string> ArchiveNames(const std::string& path) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK);
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    names.push_back(archive_entry_pathname_utf8(e));
    EXPECT_EQ(archive_read_data_skip(a), ARCHIVE_OK);
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return names;
}

// A name exactly at the limit is stored; one byte more is not, and a folder
// over the limit is not looked into (nothing below it is even logged).
TEST(LogExport, EntryNamesStopAtTheLimit) {
  DeepTree tree;
  const std::string data = tree.dir / "data";
  int fd = open(tree.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fd = [&] {
    int sub = MakeFolder(fd, "data");
    close(fd);
    return sub;
  }();
  ASSERT_GE(fd, 0);
  std::string prefix;
  const std::string part(250, 'a');
  while (prefix.size() + part.size() + 1 <= kMaxZipEntryName - 4) {
    int sub = MakeFolder(fd, part);
    close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
    prefix += part + "/";
  }
  const std::string at_limit(kMaxZipEntryName - prefix.size() - 1, 'b');  // with its '/': exactly the limit
  const std::string over(at_limit.size() + 1, 'c');
  int sub = MakeFolder(fd, at_limit);
  ASSERT_GE(sub, 0);
  WriteFileAt(sub, "f", "one byte over");
  close(sub);
  sub = MakeFolder(fd, over);
  ASSERT_GE(sub, 0);
  WriteFileAt(sub, "hidden", "never looked at");
  close(sub);
  close(fd);

  LogCapture log;
  ASSERT_EQ(ZipFolder(tree.dir / "out.zip", data), 1) << log.All();
  const std::vector<std::string> names = ArchiveNames(tree.dir / "out.zip");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), prefix + at_limit + "/");
  EXPECT_EQ(names.back().size(), kMaxZipEntryName);
  EXPECT_EQ(names.size(), prefix.size() / (part.size() + 1) + 1);
  EXPECT_EQ(log.All().find("hidden"), std::string::npos);
  EXPECT_NE(log.All().find("(" + std::to_string(kMaxZipEntryName + 1) + " bytes) not added (name too long for ZIP)\n"),
            std::string::npos)
      << log.All();
  EXPECT_NE(log.All().find("(" + std::to_string(kMaxZipEntryName + 1) +
                           " bytes) not added (name too long for ZIP; its content is left out too)\n"),
            std::string::npos);
}

// The whole content of one entry, read with the library's reader.
std::string ArchiveEntry(const std::string& path, const std::string& name) {
  std::string out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (name != archive_entry_pathname_utf8(e)) continue;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    break;
  }
  archive_read_free(a);
  return out;
}

// The program log is rotated (cut in place) again and again while it is
// exported: the entry is the log as it stood at one moment, whole lines
// only, never a mix of before and after a cut.
TEST(LogExport, ProgramLogIsExportedAsItStoodAtOneMoment) {
  TempDir dir;
  const std::string data = dir / "data";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  g_Log.Init(6, data + "/Pleq.log", data + "/phone/");
  g_Log.SetRotationLimits(256 << 10, 128 << 10);
  struct Writer {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Writer() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } writer;
  const std::string filler(200, 'x');
  writer.thread = std::thread([&] {
    for (uint64_t i = 0; !writer.stop.load(); ++i) log_print(LOG_FILE_APP, LOG_INFO, "line %08llu %s|\n",
                                                              static_cast<unsigned long long>(i), filler.c_str());
  });
  const uint64_t rotations = g_Log.RotationsTried();
  for (int round = 0; round < 20; ++round) {
    const std::string archive = dir / ("out" + std::to_string(round) + ".zip");
    ASSERT_EQ(ZipFolder(archive, data), 1);
    const std::string log = ArchiveEntry(archive, "Pleq.log");
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.substr(log.size() - 2), "\r\n");
    size_t lines = 0;
    size_t start = 0;
    if (log[0] == ' ' || log[0] == '\r' || log[0] == '\n') {
      // What a rotation leaves of the line it cut: blanks to its line end,
      // or the line end alone (CR LF, or LF after a cut between the two)
      // when the cut came just before it.
      start = log.find('\n') + 1;
      ASSERT_EQ(log.find_first_not_of(" \r"), start - 1);
    }
    for (size_t at = start; at < log.size();) {
      const size_t end = log.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = log.substr(at, end - at);
      // Every line whole: its prefix and, for the writer's, its end.
      ASSERT_EQ(line.substr(0, 1), "[") << "line " << lines << " of round " << round << ": " << line.substr(0, 300);
      if (line.find("INFO: line ") != std::string::npos) {
        ASSERT_EQ(line.back(), '|') << line;
      }
      at = end + 2;
      ++lines;
    }
  }
  writer.stop.store(true);
  writer.thread.join();
  EXPECT_GT(g_Log.RotationsTried(), rotations);
  g_Log.SetRotationLimits(CLog::kRotateAboveBytes, CLog::kRotateKeepFromByte);
  g_Log.CloseFiles();
  g_log_hook.store(nullptr);
  g_log_whook.store(nullptr);
}

// A cancelled export leaves the file that was at the target untouched and
// no temporary beside it.
TEST(LogExport, CancelledExportLeavesTheOldArchive) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "data").c_str(), 0700), 0);
  WriteFileAt(AT_FDCWD, dir / "data/Pleq.log", "log");
  WriteFileAt(AT_FDCWD, dir / "out.zip", "old archive");
  std::atomic<bool> stop{true};
  LogCapture log;
  EXPECT_EQ(ZipFolder(dir / "out.zip", dir / "data", &stop), 0);
  EXPECT_EQ(test_support::ReadFile(dir / "out.zip"), "old archive");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(log.Contains("export: writing " + (dir / "out.zip") + " failed (cancelled)")) << log.All();
}

TEST(LogExport, CancelledDialogWritesNothing) {
  LogCapture log;
  EXPECT_EQ(ExportLog(""), 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(LogExport, ArchiveThatCannotBeCreatedIsLogged) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(ZipFolder(dir / "missing/out.zip", dir.path()), 0);
  EXPECT_TRUE(log.Contains("export: cannot create " + (dir / "missing/out.zip"))) << log.All();
}

}  // namespace
