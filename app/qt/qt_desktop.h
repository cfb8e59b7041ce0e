// The desktop on Qt 6 Widgets: message boxes (QMessageBox, plain text),
// window timers (QTimer by id), the tray icon (QSystemTrayIcon) and its
// menus (QMenu), the secondary dialogs (views.h), the session's events
// (session_watch.h), the last input (libXss) and xdg-open.
//
// Without a system tray (a desktop without one, or the offscreen platform)
// adding the icon fails; the main dialog then tries again every second and
// the program runs on. A tray that becomes available later is announced to
// the main dialog as WM_TASKBAR_CREATED. Whether there is one is learned
// without waiting on the tray host (tray_presence.h): a host that hangs
// never holds the UI thread.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "app/desktop.h"
#include "app/qt/tray_presence.h"
#include "app/qt/views.h"

class CPleqDlg;
class QSystemTrayIcon;
class SessionWatch;

class QtDesktop : public QObject, public desktop {
  Q_OBJECT
 public:
  QtDesktop();
  ~QtDesktop() override;

  // The main dialog that timers, tray clicks, menu commands and session
  // events go to. Set before its OnInitDialog.
  void Attach(CPleqDlg* dlg);

  int MessageBox(bool owned, const std::string& text, const std::string& caption, int type) override;
  void SetTimer(int id, int period_ms) override;
  void KillTimer(int id) override;
  bool TrayAdd(const tray_record& record) override;
  bool TrayModify(const tray_record& record) override;
  void TrayRemove() override;
  void ShowMenu(const popup_menu& menu) override;
  bool CtrlDown() override;
  bool ActivateWindow(const std::string& title) override;
  std::string ForegroundTitle() override;
  void PostToUi(std::function<void()> fn) override;
  int64_t LastInputMs() override;
  bool ScreenSaverRunning() override;
  bool RegisterSessionNotification() override;
  void UnRegisterSessionNotification() override;
  void EndMainDialog(int code) override;
  int RunSettingDlg(CSettingDlg& dlg) override;
  int RunAboutDlg(CAboutDlg& dlg) override;
  int RunPairCodeDlg(CPairCodeDlg& dlg) override;
  void EndPairCodeDlg() override;
  void OpenUrl(const std::string& url) override;
  std::string SaveFileDialog(const std::string& title, const std::string& default_name) override;

  // Runs the main loop until EndMainDialog; its code.
  int RunMainLoop();

  // Tests and tools: the pairing-code dialog while it is up, the tray menu
  // while it is shown, the tray icon.
  PairCodeView* pairCodeView() const { return code_view_; }
  QMenu* trayMenu() const { return menu_; }
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  SessionWatch* sessionWatch() const { return session_.get(); }
  const TrayPresence& trayPresence() const { return tray_presence_; }
  // Whether Qt's own translations for the UI language were found.
  bool QtTranslated() const { return qt_translated_; }
  // Tests: where Qt's translations are looked for instead of Qt's own folder.
  void SetTranslationsFolderForTest(const QString& folder) { translations_folder_ = folder; }

  // Message boxes do not open when this is set: each writes one line
  // "BOX <caption>: <text>" to standard error and to the log and gets its
  // default answer at once (OK, No for a question, Cancel for OK/Cancel).
  // The program sets it from PLEQ_FAKE_BOXES for headless test runs; on a
  // platform without a display (offscreen) it holds whatever is set, as
  // nobody could ever answer a box there.
  void SetFakeBoxes(bool on) { fake_boxes_ = on; }
  // Whether boxes could be seen at all; tests on the offscreen platform
  // stand in for a user with a display.
  void SetNoDisplay(bool on) { headless_ = on; }
  bool BoxesAnsweredAtOnce() const { return fake_boxes_ || headless_ || closing_; }

  // The program is ending (a termination signal) or the session is: every
  // open box and dialog closes with its cancel answer, and every later box
  // takes its default answer at once, so nothing holds the exit. UI thread.
  void CloseAllModal();

 private:
  void TrayPresenceChanged(bool available);
  // The XEmbed tray's widget of the icon, when Qt made one.
  QWidget* XEmbedIconWidget() const;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Qt's own texts (box buttons, the file dialog) in the UI language; once.
  void LoadQtTranslations();

  CPleqDlg* dlg_ = nullptr;
  std::map<int, std::unique_ptr<QTimer>> timers_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QPointer<QMenu> menu_;
  TrayPresence tray_presence_;
  QTimer tray_watch_;
  bool translations_loaded_ = false;
  bool release_filter_ = false;
  bool qt_translated_ = false;
  QString translations_folder_;
  bool tray_missing_logged_ = false;
  std::unique_ptr<SessionWatch> session_;
  QPointer<PairCodeView> code_view_;
  bool fake_boxes_ = false;
  bool headless_ = false;
  bool closing_ = false;
  int main_code_ = 0;
  bool main_ended_ = false;
};
