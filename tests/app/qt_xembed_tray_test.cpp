// The XEmbed tray icon on a real X server (a private Xvfb) whose tray this
// test plays by owning the _NET_SYSTEM_TRAY_S0 selection: the menu opens
// when the button is let go over the icon, never while it is held.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "app/pleq_dlg.h"
#include "app/qt/qt_desktop.h"
#include "tests/app/app_fixture.h"
#include "tests/app/qt_until.h"

namespace {

// The private X server, started by main and ended by it on every way out.
class Xvfb {
 public:
  // Starts it on a display number it picks itself; display() is empty when
  // it could not be started.
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // The display number, or end of file when the server gave up.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        usleep(10000);
      }
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool g_have_x = false;

// The tray: the owner of the screen's tray selection. It embeds nothing;
// Qt's icon window stays its own top-level window.
class TrayOwner {
 public:
  TrayOwner() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    if (atom == nullptr) return;
    xcb_set_selection_owner(c_, w, atom->atom, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom->atom), nullptr);
    owned_ = owner != nullptr && owner->owner == w;
    std::free(owner);
    std::free(atom);
  }
  ~TrayOwner() { xcb_disconnect(c_); }
  TrayOwner(const TrayOwner&) = delete;
  TrayOwner& operator=(const TrayOwner&) = delete;

  bool owned() const { return owned_; }

 private:
  xcb_connection_t* c_ = nullptr;
  bool owned_ = false;
};

QWidget* IconWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (std::strcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) return w;
  }
  return nullptr;
}

bool MenuShown(const QtDesktop& qd) { return qd.trayMenu() != nullptr && qd.trayMenu()->isVisible(); }

// Each button pressed over the icon: nothing while it is held, the menu once
// it is let go over the icon; let go beside the icon (dragged off), none.
TEST_F(AppTest, XEmbedIconOpensTheMenuOnReleaseOnly) {
  if (!g_have_x) GTEST_SKIP() << "Xvfb could not be started";
  TrayOwner tray;
  ASSERT_TRUE(tray.owned());
  QtDesktop qd;
  CPleqDlg qdlg(qd, ops, recording_services(), 0);
  qd.Attach(&qdlg);
  ASSERT_TRUE(qdlg.OnInitDialog());
  ASSERT_TRUE(Until([&] { return qd.trayPresence().XEmbedTray() && qd.trayIcon() != nullptr && IconWindow(); }));
  QWidget* icon = IconWindow();
  const QPoint inside = icon->rect().center();
  const QPoint beside = icon->rect().bottomRight() + QPoint(5, 5);
  struct Case {
    Qt::MouseButton button;
    QPoint release_at;
    bool menu;
  };
  for (const Case c : {Case{Qt::LeftButton, inside, true}, Case{Qt::RightButton, inside, true},
                       Case{Qt::LeftButton, beside, false}, Case{Qt::RightButton, beside, false}}) {
    SCOPED_TRACE(testing::Message() << "button " << c.button << " let go at " << c.release_at.x() << ","
                                    << c.release_at.y());
    QTest::mousePress(icon, c.button, {}, inside);
    QCoreApplication::processEvents();
    EXPECT_FALSE(MenuShown(qd)) << "the menu opened while the button was held";
    QTest::mouseRelease(icon, c.button, {}, c.release_at);
    if (c.menu) {
      EXPECT_TRUE(Until([&] { return MenuShown(qd); }));
    } else {
      QCoreApplication::processEvents();
      EXPECT_FALSE(MenuShown(qd));
    }
    if (qd.trayMenu() != nullptr) qd.trayMenu()->close();
    ASSERT_TRUE(Until([&] { return qd.trayMenu() == nullptr; }));
  }
  qdlg.OnDestroy();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  Xvfb x;
  g_have_x = !x.display().empty();
  int rc = 0;
  if (g_have_x) {
    qputenv("DISPLAY", QByteArray::fromStdString(x.display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    // No session bus: the XEmbed tray alone is there.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    Q_INIT_RESOURCE(pleq_resources);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    rc = RUN_ALL_TESTS();
  } else {
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
