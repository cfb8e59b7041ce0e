// The desktop's screen-lock settings, read from GSettings.
#pragma once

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

// Schema and keys of the GNOME screen saver that say whether the screen
// locks when the screen saver starts and when the machine suspends.
inline constexpr const char* kScreenSaverSchema = "org.gnome.desktop.screensaver";
inline constexpr const char* kLockEnabledKey = "lock-enabled";

}  // namespace platform
