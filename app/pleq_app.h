// The application object: everything that happens before the main dialog
// exists (configuration, the single-instance locks, the "-startup" rule, the
// log), the program's own services around the main dialog's modal run, and
// the way out.
#pragma once

#include <string>

#include "app/app_services.h"

class CPleqDlg;
class desktop;
class pair_ops;

// What the start-up needs of the platform.
class app_host {
 public:
  virtual ~app_host() = default;
  // The machine-wide and the per-session lock: 1 taken (or not available on
  // this system), 0 when another instance holds it.
  virtual int LockMachine() = 0;
  virtual int LockSession() = 0;
  // Ends the process at once with this code, without exit handlers.
  virtual void ExitNow(int code) = 0;
  // The desktop the dialogs and boxes use.
  virtual desktop& Desktop() = 0;
  // Starts the program's services that the main dialog relies on (the
  // virtual bus), before the dialog exists; stops them after it has ended.
  // False when the virtual bus could not start (logged): the program cannot
  // be what it is for and does not go on.
  virtual bool StartServices(CPleqDlg& dlg) = 0;
  virtual void StopServices() = 0;
  // Runs the main dialog: OnInitDialog, then events until the dialog ends,
  // then OnDestroy.
  virtual int RunModal(CPleqDlg& dlg) = 0;
};

class CPleqApp {
 public:
  // command_line: the arguments joined by blanks. Always false.
  bool InitInstance(const std::string& command_line, app_host& host, pair_ops& ops, const app_services& services);
  int ExitInstance();
};

// Whether the command line holds the switch "-startup" (a case-sensitive
// substring test: "-startupX" counts, "-STARTUP" does not).
bool HasStartupSwitch(const std::string& command_line);
