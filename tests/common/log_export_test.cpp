// The export's own rules; the archive itself is checked with unzip, zipinfo
// and Python's zipfile in tests/e2e/test_support_services.py.
#include "common/log_export.h"

#include <gtest/gtest.h>

#include <string>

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
