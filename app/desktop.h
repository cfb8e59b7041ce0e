// What the desktop application needs from the desktop it runs on: message
// boxes, window timers by id, the tray icon and its menus, posting work to
// the UI thread, the user's input and screen-saver state, the secondary
// dialogs and opening a URL. The application's logic talks only to this
// interface; the Qt back-end (app/qt/) is the real one, tests use a fake.
//
// Every call is made on the UI thread, except PostToUi, which any thread may
// call, and RunPairCodeDlg, which the pairing-code thread calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CSettingDlg;
class CAboutDlg;
class CPairCodeDlg;

// The tray icon's record as the application last set it.
struct tray_record {
  int icon_id = 0;            // 0: no icon
  std::string tip;            // at most 127 characters
  std::string balloon_text;   // empty: no balloon (and any shown one goes)
  std::string balloon_title;
};

// One item of a pop-up menu; id 0 is a separator.
struct menu_item {
  int id = 0;
  std::string text;
  bool checked = false;
};
using popup_menu = std::vector<menu_item>;

class desktop {
 public:
  virtual ~desktop() = default;

  // A modal message box with plain text; owned by the main dialog when
  // owned is true, else without an owner. Returns IDOK, IDCANCEL, IDYES or
  // IDNO.
  virtual int MessageBox(bool owned, const std::string& text, const std::string& caption, int type) = 0;

  // The main dialog's window timers; an expiry calls CPleqDlg::OnTimer(id)
  // on the UI thread. Setting a running id restarts it with the new period.
  virtual void SetTimer(int id, int period_ms) = 0;
  virtual void KillTimer(int id) = 0;

  // The tray icon. Add and Modify return false when there is no tray (yet).
  virtual bool TrayAdd(const tray_record& record) = 0;
  virtual bool TrayModify(const tray_record& record) = 0;
  virtual void TrayRemove() = 0;

  // Shows a pop-up menu at the cursor; the chosen command reaches
  // CPleqDlg::OnCommand on the UI thread.
  virtual void ShowMenu(const popup_menu& menu) = 0;
  // Whether a Ctrl key is held down at this moment.
  virtual bool CtrlDown() = 0;

  // Brings the program's own top-level window with exactly this title to the
  // front; false when it has none. Other programs' windows are never looked at.
  virtual bool ActivateWindow(const std::string& title) = 0;
  // The title of the window that has the focus, empty when none of ours has.
  virtual std::string ForegroundTitle() = 0;

  // Runs fn on the UI thread after the events already queued. Any thread.
  virtual void PostToUi(std::function<void()> fn) = 0;

  // The monotonic time in ms of the last keyboard or mouse input, or -1
  // when the desktop does not tell. Two readings closer than
  // kLastInputMarginMs count as the same input.
  virtual int64_t LastInputMs() = 0;
  // Whether a screen saver runs now (a cached value; never blocks).
  virtual bool ScreenSaverRunning() = 0;

  // Session, power and end-of-session events start and stop reaching
  // CPleqDlg::WindowProc. False when the desktop has no such events.
  virtual bool RegisterSessionNotification() = 0;
  virtual void UnRegisterSessionNotification() = 0;

  // Ends the main dialog's modal run with this code.
  virtual void EndMainDialog(int code) = 0;

  // The secondary dialogs, run modally on the UI thread.
  virtual int RunSettingDlg(CSettingDlg& dlg) = 0;
  virtual int RunAboutDlg(CAboutDlg& dlg) = 0;
  // Called on the pairing-code thread: shows the dialog on the UI thread and
  // returns when it has closed (IDOK or IDCANCEL), or at once with IDCANCEL
  // when the dialog's cancel flag is set before it could be shown.
  virtual int RunPairCodeDlg(CPairCodeDlg& dlg) = 0;
  // UI thread: ends the pairing-code dialog with IDCANCEL when it is up.
  virtual void EndPairCodeDlg() = 0;

  // Hands an absolute http(s) URL to the desktop's opener.
  virtual void OpenUrl(const std::string& url) = 0;

  // The log export's save dialog, modal on the UI thread: a save (not open)
  // dialog titled `title`, started in the user's desktop folder with
  // `default_name` filled in, one filter for ZIP and RAR archives, asking
  // before an existing file is replaced. The chosen path as it stands (no
  // extension added), or empty when the user cancelled.
  virtual std::string SaveFileDialog(const std::string& title, const std::string& default_name) = 0;
};

// Readings of the last input closer than this are the same input: the idle
// time the desktop reports is turned into a time stamp, which moves by a few
// milliseconds between two readings without any input.
inline constexpr int64_t kLastInputMarginMs = 100;

// True when the input reading now shows input after the one taken earlier.
inline bool InputSince(int64_t earlier_ms, int64_t now_ms) {
  if (earlier_ms < 0 || now_ms < 0) return false;
  return now_ms - earlier_ms > kLastInputMarginMs;
}
