// The public peer of the start-up benchmark: a bare Qt Widgets tray program
// (QApplication, QSystemTrayIcon, QMenu) that becomes ready and then ends on
// the same "exit" request over an abstract Unix socket as pleq-connector, so
// both are timed from exec to exit doing the same outward work.
#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* name = argv[1];
  QApplication app(argc, argv);
  QSystemTrayIcon tray;
  QMenu menu;
  menu.addAction(QStringLiteral("Exit"), &app, &QApplication::quit);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray.setContextMenu(&menu);
    tray.show();
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name, std::strlen(name));
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0) return 3;
  QSocketNotifier notifier(fd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[8] = {};
    if (c >= 0 && recv(c, buf, sizeof buf, 0) >= 4 && std::memcmp(buf, "exit", 4) == 0) app.quit();
    if (c >= 0) close(c);
  });
  return app.exec();
}
