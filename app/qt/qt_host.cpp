/*
 * Runs the main dialog in the Qt loop and turns outside requests to end into window messages for
 * it. StartServices comes first and sets up two descriptor watchers, one for termination signals
 * and one for the instance socket. RunModal then holds until the dialog ends, and StopServices
 * drops the watchers before the server. The watchers keep a reference to the dialog, so it must
 * outlive them.
 */
#include "app/qt/qt_host.h"

#include <unistd.h>

#include <cstdio>

#include "app/pleq_dlg.h"
#include "app/ui_ids.h"
#include "common/log.h"
#include "platform/signal_pipe.h"

int QtHost::LockMachine() {
  // Only a lock held elsewhere gives 0; every other result gives 1.
  return lock_.LockMachine(kInstanceName) == platform::LockResult::kHeldElsewhere ? 0 : 1;
}

int QtHost::LockSession() {
  return lock_.LockSession(kInstanceName) == platform::LockResult::kHeldElsewhere ? 0 : 1;
}

void QtHost::ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit runs no exit handlers or static destructors and flushes no stdio buffers, hence the two
  // flushes before it.
  _exit(code);
}

bool QtHost::StartServices(CPleqDlg& dlg) {
  if (services_.Start(usbip_port_) != 0) return false;
  dlg.devices = services_.Devices();
  desktop_.Attach(&dlg);
  signal_fd_ = platform::InstallTerminationPipe();
  if (signal_fd_ >= 0) {
    signal_notifier_ = std::make_unique<QSocketNotifier>(signal_fd_, QSocketNotifier::Read);
    QObject::connect(signal_notifier_.get(), &QSocketNotifier::activated, [this, &dlg] {
      const int sig = platform::TakeTerminationSignal(signal_fd_);
      if (sig != 0) {
        log_print(LOG_FILE_APP, LOG_INFO, "signal %d\n", sig);
        // A box or dialog left open would hold the worker or this thread's
        // nested loop: each closes with its cancel answer first.
        desktop_.CloseAllModal();
        dlg.WindowProc(WM_CLOSE, 0, 0);
      }
    });
  }
  // The descriptor is read once, here: a lock socket opened after this call would not be watched.
  if (lock_.listen_fd() >= 0) {
    exit_notifier_ = std::make_unique<QSocketNotifier>(lock_.listen_fd(), QSocketNotifier::Read);
    QObject::connect(exit_notifier_.get(), &QSocketNotifier::activated, [this, &dlg] {
      if (lock_.TakeExitRequest()) dlg.WindowProc(WM_COMMAND, ID_APP_EXIT_REQUEST, 0);
    });
  }
  return true;
}

void QtHost::StopServices() {
  signal_notifier_.reset();
  exit_notifier_.reset();
  services_.Stop();
  desktop_.Attach(nullptr);
}

int QtHost::RunModal(CPleqDlg& dlg) {
  // OnInitDialog may already end the dialog; RunMainLoop then returns its code without entering
  // the loop.
  dlg.OnInitDialog();
  const int code = desktop_.RunMainLoop();
  dlg.OnDestroy();
  return code;
}
