/*
 * Runs the two desktop lock probes against a fake settings source, and the removal of the
 * autostart entry against a temporary configuration folder. A probe's outcome is judged by its
 * return value and by the text it adds to the log, so the log file's size is noted before each
 * call.
 */
#include "common/system_settings.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "test_support.h"

namespace {

using platform::BoolSettingRead;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// Gives the same prepared answer to any query and keeps the last schema and key, which lets the
// test see what a probe asked for.
class FakeSettings : public platform::DesktopSettings {
 public:
  explicit FakeSettings(BoolSettingRead answer) : answer_(answer) {}
  BoolSettingRead ReadBool(const char* schema, const char* key) override {
    last_schema = schema;
    last_key = key;
    return answer_;
  }
  std::string last_schema, last_key;

 private:
  BoolSettingRead answer_;
};

struct ProbeCase {
  BoolSettingRead answer;
  int wake_result;
  const char* wake_log;
  int saver_result;
  const char* saver_log;  // nullptr: nothing logged
};

TEST(SystemSettings, ProbesAnswerAndLogAsTheProgramExpects) {
  // A missing schema and a missing key both give -1 and differ only in the log. A found value is
  // returned as 1 or 0; the wake probe logs it too, while the screen saver probe stays silent.
  const ProbeCase cases[] = {
      {{BoolSettingRead::kSchemaMissing, false}, -1, "  ERR: Reg Open Key Fail\r\n", -1,
       "  ERR: Reg Open lpPowerSchem_path Fail\r\n"},
      {{BoolSettingRead::kKeyMissing, false}, -1, "  ERR: RegQueryValue ACSettingIndex Fail\r\n", -1,
       "  ERR: RegQuery ScreenSaverIsSecure Fail\r\n"},
      {{BoolSettingRead::kValue, true}, 1, "  ERR: set:1\r\n", 1, nullptr},
      {{BoolSettingRead::kValue, false}, 0, "  ERR: set:0\r\n", 0, nullptr},
  };
  TempDir dir;
  std::string log = dir / "Pleq.log";
  g_Log.Init(6, log, "");
  for (const ProbeCase& c : cases) {
    FakeSettings fake(c.answer);
    size_t before = ReadFile(log).size();
    EXPECT_EQ(GetWakeupPasswordSetting(fake), c.wake_result);
    std::string added = ReadFile(log).substr(before);
    EXPECT_NE(added.find(c.wake_log), std::string::npos) << added;
    EXPECT_EQ(fake.last_schema, "org.gnome.desktop.screensaver");
    EXPECT_EQ(fake.last_key, "lock-enabled");

    // Measured again, or the wake probe's lines would count as the screen saver probe's and break
    // the check for no output.
    before = ReadFile(log).size();
    EXPECT_EQ(GetScreenSaverIsSecure(fake), c.saver_result);
    added = ReadFile(log).substr(before);
    if (c.saver_log) {
      EXPECT_NE(added.find(c.saver_log), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
  g_Log.CloseFiles();
  g_log_hook.store(nullptr);
  g_log_whook.store(nullptr);
}

TEST(SystemSettings, DeleteAutoRunRemovesOnlyItsOwnEntry) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path());
  // WriteFile creates no folders, so autostart must exist before the two entries are written.
  std::filesystem::create_directories(dir / "autostart");
  std::string ours = dir / "autostart/Corvane Pleq Connector.desktop";
  std::string other = dir / "autostart/Other.desktop";
  WriteFile(ours, "[Desktop Entry]\n");
  WriteFile(other, "[Desktop Entry]\n");
  EXPECT_EQ(DeleteAutoRunValue(), 1);
  EXPECT_FALSE(std::filesystem::exists(ours));
  EXPECT_TRUE(std::filesystem::exists(other));
  // With the entry already gone, the second call reports 0 for nothing removed.
  EXPECT_EQ(DeleteAutoRunValue(), 0);
}

}  // namespace
