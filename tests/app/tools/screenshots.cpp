// Screenshots of the desktop application for review: the tray menu (normal
// and with Ctrl), each dialog and each message box, in the UI language of
// the environment. Runs on a real X server with a tray host (see
// scripts/screenshots.sh); the pair manager is the tests' fake, so nothing
// connects anywhere.
//
//   pleq_screenshots OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "app/about_dlg.h"
#include "app/pleq_dlg.h"
#include "app/qt/qt_desktop.h"
#include "app/setting_dlg.h"
#include "common/config.h"
#include "common/strings.h"
#include "tests/app/fake_desktop.h"

namespace {

// Replaces the keyboard's Ctrl state with a flag that main sets, so the extended tray menu can be
// opened without a key being held.
class ShotDesktop : public QtDesktop {
 public:
  bool CtrlDown() override { return ctrl; }
  bool ctrl = false;
};

QString g_out;

// Runs a nested event loop for ms milliseconds, so that timers, queued events and repaints are
// handled before the next grab. A plain sleep would block them.
void Settle(int ms = 300) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// A null widget is printed as MISSING and the run goes on, so one absent window does not cost the
// pictures after it.
void Save(QWidget* w, const char* name) {
  const QString path = g_out + "/" + name + ".png";
  if (w) w->grab().save(path);
  std::printf("%s %s\n", w ? "saved" : "MISSING", path.toUtf8().constData());
}

// Grabs the next modal window (a dialog or box) once it is up, then closes it.
void ShootNextModal(const char* name) {
  // Has to be armed before the call that opens the window: that call blocks in its own event loop,
  // and the timer fires inside it. The lambda holds just the pointer, so name must outlive the 400
  // ms; the callers pass literals.
  QTimer::singleShot(400, [name] {
    QWidget* w = QApplication::activeModalWidget();
    Save(w, name);
    // Ending the dialog lets the blocked call in main return. Rejected stands for the user's
    // refusal, so no question is answered with yes.
    if (auto* d = qobject_cast<QDialog*>(w)) d->done(QDialog::Rejected);
  });
}

void ShootScreen(const char* name) {
  QScreen* s = QGuiApplication::primaryScreen();
  const QString path = g_out + "/" + name + ".png";
  // Window id 0 means the whole screen, so the icon in the tray host's area is in the picture,
  // which a grab of one widget would not show.
  s->grabWindow(0).save(path);
  std::printf("saved %s\n", path.toUtf8().constData());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pleq_screenshots OUTPUT_DIR\n");
    return 2;
  }
  Q_INIT_RESOURCE(pleq_resources);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  g_out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_out);
  g_Config.Load();

  journal j;
  fake_pair_ops ops(j);
  ShotDesktop desktop;
  {
    CPleqDlg dlg(desktop, ops, app_services{});
    desktop.Attach(&dlg);
    ShootNextModal("box_update_question");
    CheckUpdate(desktop, "http://updates.example/pleq(6.0.11.0).zip", "6.0.10.0");
    dlg.OnInitDialog();
    Settle(1500);  // the tray host shows the icon
    std::printf("tray available: %d\n", desktop.trayPresence().Available() ? 1 : 0);
    dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_IDLE);
    Settle(800);
    ShootScreen("screen_tray_signed_in");

    dlg.OnTrayNotify(0, WM_RBUTTONUP);
    Settle();
    Save(desktop.trayMenu(), "tray_menu");
    if (desktop.trayMenu()) desktop.trayMenu()->close();
    // Debug mode is switched on as well, so that the extended menu shows a marked switch. The same
    // command below switches it off again before the later pictures.
    desktop.ctrl = true;
    dlg.OnCommand(ID_MENU_DEBUG_MODE, 0);
    dlg.OnTrayNotify(0, WM_LBUTTONUP);
    Settle();
    Save(desktop.trayMenu(), "tray_menu_ctrl");
    if (desktop.trayMenu()) desktop.trayMenu()->close();
    dlg.OnCommand(ID_MENU_DEBUG_MODE, 0);
    desktop.ctrl = false;

    ShootNextModal("dialog_settings");
    dlg.OnCommand(ID_MENU_SETTING, 0);
    ShootNextModal("dialog_about");
    dlg.OnCommand(ID_MENU_ABOUT, 0);

    ops.pm()->status.store(STATUS_PAIRING);
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
    Settle(800);
    Save(desktop.pairCodeView(), "dialog_pairing_code");
    dlg.SwitchToIdle(UNPAIR_REASON_USER_STOP);

    ShootNextModal("box_usb_init_fail");
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_USB_INIT_FAIL, 0);
    const uint8_t conflict[4] = {192, 168, 1, 20};
    uint32_t info;
    std::memcpy(&info, conflict, 4);
    ops.pm()->conflict_info.store(info);
    ShootNextModal("box_conflict");
    dlg.OnPairStatusChanged(STATUS_CONNECT_CONFLICT, STATUS_PAIRING);
    ops.pm()->unpair_reason.store(UNPAIR_REASON_PLEQ_DISABLE);
    ShootNextModal("box_phone_disabled");
    dlg.OnPairStatusChanged(STATUS_IDLE, STATUS_CONNECT_CONFLICT);
    ShootNextModal("box_wrong_code");
    ops.pm()->status.store(STATUS_IDLE);
    dlg.OnPairStatusChanged(STATUS_PIN_FAILED, STATUS_PIN_CHECK);
    ShootNextModal("box_init_failed");
    desktop.MessageBox(true, LoadResString(IDS_INIT_FAILED), LoadResString(IDS_INFO_CAPTION),
                       MB_OKCANCEL | MB_ICONEXCLAMATION);
    ShootNextModal("dialog_save_as");
    desktop.SaveFileDialog(LoadResString(IDS_SAVE_AS), "Pleq_log.zip");
    ShootNextModal("box_already_running");
    desktop.MessageBox(false, LoadResString(IDS_ALREADY_RUNNING), LoadResString(IDS_PRODUCT_NAME),
                       MB_ICONINFORMATION);
    dlg.SwitchToIdle(UNPAIR_REASON_USER_STOP);
    dlg.OnDestroy();
    // The desktop outlives dlg, so its pointer is cleared before the block ends and destroys dlg.
    desktop.Attach(nullptr);
  }
  return 0;
}
