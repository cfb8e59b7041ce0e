#include "app/pleq_app.h"

#include "app/desktop.h"
#include "app/pleq_dlg.h"
#include "app/ui_ids.h"
#include "common/config.h"
#include "common/log.h"
#include "common/log_export.h"
#include "common/paths.h"
#include "common/regular_file.h"
#include "common/strings.h"
#include "platform/os_info.h"

bool HasStartupSwitch(const std::string& command_line) { return command_line.find("-startup") != std::string::npos; }

bool CPleqApp::InitInstance(const std::string& command_line, app_host& host, pair_ops& ops,
                            const app_services& services) {
  g_Config.Load();
  // The start at login runs for every user of the machine: AutoRun is asked
  // before any lock, so a user who turned it off never meets another
  // user's running instance.
  const bool startup = HasStartupSwitch(command_line);
  if (startup && g_Config.AutoRun.load() == 0) return false;
  // A second instance leaves the running one's files alone: it shows the
  // box and ends without exit handlers. Started at login, it says so in one
  // line instead of a box at every login of every other user.
  for (int (app_host::*lock)() : {&app_host::LockMachine, &app_host::LockSession}) {
    if ((host.*lock)() == 0) {
      if (startup) {
        log_print(LOG_FILE_APP, LOG_INFO, "already running in another session; login start ends\n");
      } else {
        host.Desktop().MessageBox(false, LoadResString(IDS_ALREADY_RUNNING), LoadResString(IDS_PRODUCT_NAME),
                                  MB_ICONINFORMATION);
      }
      host.ExitNow(0);
      return false;
    }
  }

  g_Log.Init(-1, GetLogFilePath(), GetPhoneLogDir());
  // A settings file refused before the log was open (said on standard
  // error then) is said in the log too.
  log_pending_file_refusals();
  log_print(LOG_FILE_APP, LOG_INFO, "start_up %d, wired %d, language_id:%x\n", startup ? 1 : 0,
            g_Config.AutoIP.load(), static_cast<unsigned>(platform::UserDefaultUILanguage()));

  CPleqDlg dlg(host.Desktop(), ops, services);
  if (!host.StartServices(dlg)) {
    // Another USB/IP server on the port, most likely: without the virtual
    // bus the phone could pair but never appear to the PC.
    host.Desktop().MessageBox(false, LoadResString(IDS_USB_DRIVER_FAILED), LoadResString(IDS_PRODUCT_NAME),
                              MB_ICONEXCLAMATION);
    host.StopServices();
    return false;
  }
  host.RunModal(dlg);
  host.StopServices();
  return false;
}

int CPleqApp::ExitInstance() {
  FinishLogExport(true);
  g_log_hook.store(nullptr);
  g_log_whook.store(nullptr);
  return 0;
}
