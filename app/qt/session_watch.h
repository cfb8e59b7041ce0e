// The session's events from the desktop's D-Bus services, turned into the
// main dialog's session and power messages:
// - logind (system bus): the session's Lock and Unlock, its LockedHint
//   property (where the desktop's own locker publishes the lock), its Active
//   property (the seat switching to or from this session), PrepareForSleep
//   and PrepareForShutdown; a delay inhibitor for sleep is held so the PC
//   state report leaves before the machine sleeps, and handed back once it
//   has. A lock seen both as a signal and as LockedHint is reported once;
// - org.freedesktop.ScreenSaver and org.gnome.ScreenSaver (session bus):
//   ActiveChanged, cached here so the UI thread's once-a-second question
//   never waits on the bus.
#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>

class SessionWatch : public QObject {
  Q_OBJECT
 public:
  // Receives (message, wParam, lParam) for CPleqDlg::WindowProc.
  using Sink = std::function<void(uint32_t message, uintptr_t wparam, intptr_t lparam)>;

  explicit SessionWatch(Sink sink, QObject* parent = nullptr);
  ~SessionWatch() override;

  // Connects to what answers; false when neither logind nor a screen saver
  // could be reached.
  bool Start();
  void Stop();

  bool ScreenSaverActive() const { return screensaver_active_; }
  bool HoldsSleepInhibitor() const { return inhibitor_.isValid(); }
  QString SessionPath() const { return session_path_; }

  // How long the inhibitor is kept after the suspend was reported.
  static constexpr int kReportGraceMs = 300;
  // How long logind may take to answer a question.
  static constexpr int kCallTimeoutMs = 1000;

 private slots:
  void onLock();
  void onUnlock();
  void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
  void onPrepareForSleep(bool start);
  void onPrepareForShutdown(bool start);
  void onScreenSaverActiveChanged(bool active);

 private:
  // Reports a lock or an unlock unless it is the state already reported.
  void ReportLocked(bool locked);
  void TakeInhibitor();
  void ReleaseInhibitor();
  void WatchSession(const QString& path);
  void ReportResume();

  Sink sink_;
  QString session_path_;
  QDBusUnixFileDescriptor inhibitor_;
  bool screensaver_active_ = false;
  // The lock state last reported: -1 none yet, else 0 or 1.
  int locked_ = -1;
  bool started_ = false;
  bool inhibitor_asked_ = false;
  bool resume_asked_ = false;
};
