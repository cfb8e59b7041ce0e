// pleq-connector: the tray program. Everything is the application object's
// (app/pleq_app.h) on the Qt desktop (app/qt/).
//
// Settings for test runs that point the program at their own peers:
// PLEQ_PHONE_PORT and PLEQ_USBIP_PORT (see app/program_services.h), and
// PLEQ_FAKE_BOXES (message boxes go to standard error instead of the screen).
#include <QApplication>

#include <cstdlib>
#include <string>

#include "app/app_services.h"
#include "app/pair_ops.h"
#include "app/pleq_app.h"
#include "app/program_services.h"
#include "app/qt/qt_desktop.h"
#include "app/qt/qt_host.h"
#include "common/crash_dump.h"
#include "pairing/phone_link.h"

int main(int argc, char** argv) {
  // First of all: a crash in what follows (configuration, locks, the
  // toolkit's start) is reported on standard error until the log is open.
  InstallEarlyCrashHandler();
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  // Without any display the program still pairs: it runs on the offscreen
  // platform instead of failing to start.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((platform == nullptr || *platform == '\0') && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  Q_INIT_RESOURCE(pleq_resources);
  QApplication qapp(argc, argv);
  // The dialogs come and go; only the exit sequence ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  phone_link_set_port(PortFromEnvironment("PLEQ_PHONE_PORT", kPhoneLinkDefaultPort));
  QtDesktop desktop;
  const char* fake_boxes = std::getenv("PLEQ_FAKE_BOXES");
  desktop.SetFakeBoxes(fake_boxes != nullptr && *fake_boxes != '\0');
  QtHost host(desktop, PortFromEnvironment("PLEQ_USBIP_PORT", 3240));
  pair_ops ops;
  CPleqApp app;
  app.InitInstance(command_line, host, ops, default_app_services());
  return app.ExitInstance();
}
