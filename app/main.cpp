// pleq-connector: the start-up steps that exist so far. The application
// object and its main dialog take over from here once they exist.
#include <cstdio>
#include <cstring>

#include "common/config.h"
#include "common/log.h"
#include "common/paths.h"
#include "platform/os_info.h"

int main(int argc, char** argv) {
  bool startup = false;
  for (int i = 1; i < argc; ++i) {
    if (strstr(argv[i], "-startup")) startup = true;
  }

  g_Config.Load();
  if (startup && g_Config.AutoRun.load() == 0) return 0;

  g_Log.Init(-1, GetLogFilePath(), GetPhoneLogDir());
  log_print(LOG_FILE_APP, LOG_INFO, "start_up %d, wired %d, language_id:%x\n", startup ? 1 : 0,
            g_Config.AutoIP.load(), static_cast<unsigned>(platform::UserDefaultUILanguage()));

  // Until the main dialog exists, the configuration is written back once so
  // a first start leaves a complete Pleq.ini behind.
  g_Config.Save();

  g_log_hook.store(nullptr);
  g_log_whook.store(nullptr);
  return 0;
}
