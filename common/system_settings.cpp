/*
 * Turns desktop state into small integers. Both readers query the same schema and key through the
 * DesktopSettings they are given, so the wake answer and the screen saver answer agree unless the
 * setting changes between the calls; only their log lines differ.
 */
#include "common/system_settings.h"

#include "common/log.h"
#include "platform/autostart.h"

int DeleteAutoRunValue() { return platform::RemoveLegacyAutostart() ? 1 : 0; }

int GetWakeupPasswordSetting(platform::DesktopSettings& settings) {
  // The desktop locks on suspend exactly when it locks with the screen saver.
  platform::BoolSettingRead r = settings.ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey);
  // r.value is used only after kValue, since both missing cases return here. Their -1 is nonzero,
  // so a plain truth test by a caller would take it for yes.
  switch (r.status) {
    case platform::BoolSettingRead::kSchemaMissing:
      log_print(LOG_FILE_APP, LOG_ERR, "Reg Open Key Fail\n");
      return -1;
    case platform::BoolSettingRead::kKeyMissing:
      log_print(LOG_FILE_APP, LOG_ERR, "RegQueryValue ACSettingIndex Fail\n");
      return -1;
    case platform::BoolSettingRead::kValue:
      break;
  }
  int set = r.value ? 1 : 0;
  log_print(LOG_FILE_APP, LOG_ERR, "set:%d\n", set);
  return set;
}

int GetScreenSaverIsSecure(platform::DesktopSettings& settings) {
  platform::BoolSettingRead r = settings.ReadBool(platform::kScreenSaverSchema, platform::kLockEnabledKey);
  switch (r.status) {
    case platform::BoolSettingRead::kSchemaMissing:
      log_print(LOG_FILE_APP, LOG_ERR, "Reg Open lpPowerSchem_path Fail\n");
      return -1;
    case platform::BoolSettingRead::kKeyMissing:
      log_print(LOG_FILE_APP, LOG_ERR, "RegQuery ScreenSaverIsSecure Fail\n");
      return -1;
    case platform::BoolSettingRead::kValue:
      break;
  }
  return r.value ? 1 : 0;
}
