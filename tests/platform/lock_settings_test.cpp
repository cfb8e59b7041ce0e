// Runs against GSettings with a schema folder of the test's own and the
// in-memory back-end (see the suite's environment in CMakeLists.txt).
#include "platform/lock_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

using platform::BoolSettingRead;

TEST(LockSettings, ReadsTheScreenSaverLock) {
  auto& s = platform::SystemDesktopSettings();
  BoolSettingRead r = s.ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey);
  EXPECT_EQ(r.status, BoolSettingRead::kValue);
  EXPECT_TRUE(r.value);

  GSettings* g = g_settings_new(platform::kScreenSaverSchema);
  g_settings_set_boolean(g, "lock-enabled", FALSE);
  r = s.ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey);
  EXPECT_EQ(r.status, BoolSettingRead::kValue);
  EXPECT_FALSE(r.value);
  g_settings_reset(g, "lock-enabled");
  g_object_unref(g);
}

TEST(LockSettings, MissingSchemaKeyOrWrongTypeNeverAbort) {
  auto& s = platform::SystemDesktopSettings();
  EXPECT_EQ(s.ReadBool("org.example.not-installed", "lock-enabled").status, BoolSettingRead::kSchemaMissing);
  EXPECT_EQ(s.ReadBool(platform::kScreenSaverSchema, "no-such-key").status, BoolSettingRead::kKeyMissing);
  EXPECT_EQ(s.ReadBool(platform::kScreenSaverSchema, "lock-delay").status, BoolSettingRead::kKeyMissing);
}

}  // namespace
