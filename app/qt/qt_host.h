// The application object's platform on Qt: the single-instance locks, the
// immediate end of a second instance, the program's services, and the main
// dialog's run in the Qt main loop with SIGTERM, SIGINT and the "exit"
// request of the instance socket as exit messages.
#pragma once

#include <QSocketNotifier>

#include <memory>

#include "app/pleq_app.h"
#include "app/program_services.h"
#include "app/qt/qt_desktop.h"
#include "platform/instance_lock.h"

class QtHost : public app_host {
 public:
  // The instance lock's name, for the machine (abstract socket) and the
  // session (lock file).
  static constexpr const char* kInstanceName = "CorvanePleqConnector-8BDAA526-CBE4-4797-8D3E-E63C8D362894";

  QtHost(QtDesktop& desktop, uint16_t usbip_port) : desktop_(desktop), usbip_port_(usbip_port) {}

  int LockMachine() override;
  int LockSession() override;
  void ExitNow(int code) override;
  desktop& Desktop() override { return desktop_; }
  bool StartServices(CPleqDlg& dlg) override;
  void StopServices() override;
  int RunModal(CPleqDlg& dlg) override;

 private:
  QtDesktop& desktop_;
  uint16_t usbip_port_;
  platform::InstanceLock lock_;
  program_services services_;
  std::unique_ptr<QSocketNotifier> signal_notifier_;
  std::unique_ptr<QSocketNotifier> exit_notifier_;
  int signal_fd_ = -1;
};
