// The desktop's screen-lock settings, read from GSettings.
#pragma once

#include <memory>

// GLib's types, declared here so that users of this header need not include
// GLib.
typedef struct _GSettingsSchemaSource GSettingsSchemaSource;
typedef struct _GSettingsBackend GSettingsBackend;

namespace platform {

struct BoolSettingRead {
  enum Status { kValue, kSchemaMissing, kKeyMissing } status;
  bool value;
};

// Reads boolean desktop settings. The production back-end is GSettings; tests
// substitute their own.
class DesktopSettings {
 public:
  virtual ~DesktopSettings() = default;
  virtual BoolSettingRead ReadBool(const char* schema, const char* key) = 0;
};

// The GSettings back-end. Never aborts on a schema or key that is not
// installed: those come back as kSchemaMissing or kKeyMissing.
DesktopSettings& SystemDesktopSettings();

// The same back-end over a schema source and a settings back-end of the
// caller's (both referenced while it lives), not the process's defaults,
// which the environment chooses.
std::unique_ptr<DesktopSettings> MakeGSettingsDesktopSettings(GSettingsSchemaSource* source,
                                                             GSettingsBackend* backend);

// Schema and keys of the GNOME screen saver that say whether the screen
// locks when the screen saver starts and when the machine suspends.
inline constexpr const char* kScreenSaverSchema = "org.gnome.desktop.screensaver";
inline constexpr const char* kLockEnabledKey = "lock-enabled";

}  // namespace platform
