// Runs against GSettings with a schema folder of the test's own and an
// in-memory back-end, both handed over directly: what the process's
// environment would choose (a desktop's back-end, the machine's schemas)
// never comes into it. The process's defaults are only read, in a test that
// sets their environment itself.
#include "platform/lock_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using platform::BoolSettingRead;

constexpr const char* kSchemaDir = PLEQ_BINARY_DIR "/tests/platform/schemas";

class LockSettings : public testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    source_ = g_settings_schema_source_new_from_directory(kSchemaDir, nullptr, TRUE, &error);
    ASSERT_NE(source_, nullptr) << (error ? error->message : "no schema source");
    backend_ = g_memory_settings_backend_new();
    settings_ = platform::MakeGSettingsDesktopSettings(source_, backend_);
  }
  void TearDown() override {
    settings_.reset();
    if (backend_) g_object_unref(backend_);
    if (source_) g_settings_schema_source_unref(source_);
  }

  // Writes the key through a GSettings of its own on the same back-end, as
  // the desktop's settings panel would.
  void Write(const char* key, bool value) {
    GSettingsSchema* schema = g_settings_schema_source_lookup(source_, platform::kScreenSaverSchema, FALSE);
    ASSERT_NE(schema, nullptr);
    GSettings* g = g_settings_new_full(schema, backend_, nullptr);
    EXPECT_TRUE(g_settings_set_boolean(g, key, value ? TRUE : FALSE));
    g_object_unref(g);
    g_settings_schema_unref(schema);
  }

  GSettingsSchemaSource* source_ = nullptr;
  GSettingsBackend* backend_ = nullptr;
  std::unique_ptr<platform::DesktopSettings> settings_;
};

TEST_F(LockSettings, ReadsTheScreenSaverLock) {
  BoolSettingRead r = settings_->ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey);
  EXPECT_EQ(r.status, BoolSettingRead::kValue);
  EXPECT_TRUE(r.value) << "the schema's default";

  Write(platform::kLockEnabledKey, false);
  r = settings_->ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey);
  EXPECT_EQ(r.status, BoolSettingRead::kValue);
  EXPECT_FALSE(r.value);

  Write(platform::kLockEnabledKey, true);
  EXPECT_TRUE(settings_->ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey).value);
}

TEST_F(LockSettings, MissingSchemaKeyOrWrongTypeNeverAbort) {
  EXPECT_EQ(settings_->ReadBool("org.example.not-installed", "lock-enabled").status,
            BoolSettingRead::kSchemaMissing);
  EXPECT_EQ(settings_->ReadBool(platform::kScreenSaverSchema, "no-such-key").status, BoolSettingRead::kKeyMissing);
  EXPECT_EQ(settings_->ReadBool(platform::kScreenSaverSchema, "lock-delay").status, BoolSettingRead::kKeyMissing);
}

// The program's own instance reads through the process's default source and
// back-end. GLib reads its environment when first asked for them, so the test
// sets it itself before that, whatever environment it was started in.
TEST(SystemDesktopSettings, ReadsThroughTheProcessDefaults) {
  setenv("GSETTINGS_SCHEMA_DIR", kSchemaDir, 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("XDG_DATA_DIRS", PLEQ_BINARY_DIR "/tests/platform/none", 1);
  setenv("XDG_DATA_HOME", PLEQ_BINARY_DIR "/tests/platform/none", 1);
  auto& s = platform::SystemDesktopSettings();
  BoolSettingRead r = s.ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey);
  EXPECT_EQ(r.status, BoolSettingRead::kValue);
  EXPECT_EQ(s.ReadBool("org.example.not-installed", "lock-enabled").status, BoolSettingRead::kSchemaMissing);
}

}  // namespace
