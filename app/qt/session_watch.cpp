/*
 * Listens on D-Bus for locking, sleep, shutdown and screen saver changes and passes all but the
 * last to the sink as Windows-style messages; the screen saver state is only stored for whoever
 * asks. Start subscribes and sends its questions without waiting, so the session path, the sleep
 * inhibitor and the first screen saver state arrive later from the event loop. The lock state has
 * several sources, which meet in locked_ so that a repeated report is dropped. Answers that could
 * act after Stop check started_ first.
 */
#include "app/qt/session_watch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QTimer>

#include <unistd.h>

#include "app/ui_ids.h"
#include "common/log.h"

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerIface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionIface = QStringLiteral("org.freedesktop.login1.Session");
// Serves as both the service name and the interface name, as does the GNOME one below.
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kGnomeScreenSaver = QStringLiteral("org.gnome.ScreenSaver");
const QString kGnomeScreenSaverPath = QStringLiteral("/org/gnome/ScreenSaver");

}  // namespace

SessionWatch::SessionWatch(Sink sink, QObject* parent) : QObject(parent), sink_(std::move(sink)) {}

SessionWatch::~SessionWatch() { Stop(); }

bool SessionWatch::Start() {
  if (started_) return true;
  started_ = true;
  bool any = false;
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    // Our own session: the one logind names for this process (the session
    // id from the environment first, as a process moved out of the
    // session's scope still belongs to it).
    const QByteArray id = qgetenv("XDG_SESSION_ID");
    QDBusMessage call = id.isEmpty()
                            ? QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManagerIface,
                                                             QStringLiteral("GetSessionByPID"))
                            : QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManagerIface,
                                                             QStringLiteral("GetSession"));
    if (id.isEmpty()) {
      // The cast matters: logind expects an unsigned 32-bit value, and Qt would marshal a plain
      // pid_t as a signed one, giving the call the wrong signature.
      call << static_cast<uint>(getpid());
    } else {
      call << QString::fromUtf8(id);
    }
    // As a child of this object the watcher cannot outlive it, so the captured pointer stays valid
    // in the handler.
    auto* watcher = new QDBusPendingCallWatcher(system.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
      QDBusPendingReply<QDBusObjectPath> session = *w;
      w->deleteLater();
      // Stop may have run while the call was under way; going on would subscribe to the session's
      // signals after Stop had already removed them.
      if (!started_) return;
      if (session.isValid()) {
        WatchSession(session.value().path());
      } else {
        log_print(LOG_FILE_APP, LOG_WARN, "logind session not found: %s\n",
                  session.error().message().toUtf8().constData());
      }
    });
    // True means that a bus was reached, not that a session was found: the answer is still to
    // come, and a failure there is only logged.
    any = true;
    // The inhibitor is taken only if the sleep signal was subscribed to. Without the signal
    // nothing would release it, and it would delay each suspend for as long as logind allows.
    if (system.connect(kLogin1, kManagerPath, kManagerIface, QStringLiteral("PrepareForSleep"), this,
                       SLOT(onPrepareForSleep(bool)))) {
      system.connect(kLogin1, kManagerPath, kManagerIface, QStringLiteral("PrepareForShutdown"), this,
                     SLOT(onPrepareForShutdown(bool)));
      TakeInhibitor();
    }
  }
  QDBusConnection session_bus = QDBusConnection::sessionBus();
  if (session_bus.isConnected()) {
    // Desktops announce the screen saver under one name or the other; both lead to the same slot,
    // which just stores the value, so hearing both does no harm.
    session_bus.connect(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("ActiveChanged"), this,
                        SLOT(onScreenSaverActiveChanged(bool)));
    session_bus.connect(kGnomeScreenSaver, kGnomeScreenSaverPath, kGnomeScreenSaver, QStringLiteral("ActiveChanged"),
                        this, SLOT(onScreenSaverActiveChanged(bool)));
    // The state at start, asked once without waiting; the signal keeps it.
    QDBusMessage get =
        QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("GetActive"));
    auto* watcher = new QDBusPendingCallWatcher(session_bus.asyncCall(get, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
      QDBusPendingReply<bool> reply = *w;
      // An error or a timeout leaves the flag as it is.
      if (reply.isValid()) screensaver_active_ = reply.value();
      w->deleteLater();
    });
    any = true;
  }
  return any;
}

// Runs once logind has named the session. The path is kept because Stop needs it to unsubscribe
// and ReportResume to ask for LockedHint.
void SessionWatch::WatchSession(const QString& path) {
  session_path_ = path;
  QDBusConnection system = QDBusConnection::systemBus();
  system.connect(kLogin1, session_path_, kSessionIface, QStringLiteral("Lock"), this, SLOT(onLock()));
  system.connect(kLogin1, session_path_, kSessionIface, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
  // logind's Lock and Unlock signals ask for a change, while the LockedHint property tells the
  // state the desktop has set. Both are followed, and ReportLocked merges them.
  system.connect(kLogin1, session_path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("PropertiesChanged"), this, SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
}

void SessionWatch::Stop() {
  if (!started_) return;
  // Calls still under way are not cancelled; their handlers find this flag false and leave without
  // subscribing, storing an inhibitor or calling the sink.
  started_ = false;
  QDBusConnection system = QDBusConnection::systemBus();
  if (!session_path_.isEmpty()) {
    system.disconnect(kLogin1, session_path_, kSessionIface, QStringLiteral("Lock"), this, SLOT(onLock()));
    system.disconnect(kLogin1, session_path_, kSessionIface, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
    system.disconnect(kLogin1, session_path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                      QStringLiteral("PropertiesChanged"), this,
                      SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
  }
  // Disconnecting a signal that was never connected only returns false, so no record of what Start
  // achieved is needed.
  system.disconnect(kLogin1, kManagerPath, kManagerIface, QStringLiteral("PrepareForSleep"), this,
                    SLOT(onPrepareForSleep(bool)));
  system.disconnect(kLogin1, kManagerPath, kManagerIface, QStringLiteral("PrepareForShutdown"), this,
                    SLOT(onPrepareForShutdown(bool)));
  QDBusConnection::sessionBus().disconnect(kScreenSaver, kScreenSaverPath, kScreenSaver,
                                           QStringLiteral("ActiveChanged"), this,
                                           SLOT(onScreenSaverActiveChanged(bool)));
  QDBusConnection::sessionBus().disconnect(kGnomeScreenSaver, kGnomeScreenSaverPath, kGnomeScreenSaver,
                                           QStringLiteral("ActiveChanged"), this,
                                           SLOT(onScreenSaverActiveChanged(bool)));
  ReleaseInhibitor();
}

void SessionWatch::TakeInhibitor() {
  // Held or already asked for: the second test covers the time until the answer, when inhibitor_
  // is still invalid and another call would request a second lock.
  if (inhibitor_.isValid() || inhibitor_asked_) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManagerIface, QStringLiteral("Inhibit"));
  // The arguments are what, who, why and mode, in logind's order. "delay" postpones the suspend
  // until the descriptor is closed or logind's own time limit runs out; it cannot prevent it.
  call << QStringLiteral("sleep") << QStringLiteral("Corvane Pleq Connector")
       << QStringLiteral("Telling the phone that the PC sleeps") << QStringLiteral("delay");
  inhibitor_asked_ = true;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    w->deleteLater();
    inhibitor_asked_ = false;
    // After Stop the descriptor is not stored; it closes with the reply, which gives the lock
    // back.
    if (!started_) return;
    if (reply.isValid()) {
      inhibitor_ = reply.value();
    } else {
      log_print(LOG_FILE_APP, LOG_WARN, "sleep inhibitor not taken: %s\n",
                reply.error().message().toUtf8().constData());
    }
  });
}

// The lock lasts as long as its descriptor is open. Assigning an empty one closes it and lets the
// suspend proceed; with none held this does nothing.
void SessionWatch::ReleaseInhibitor() { inhibitor_ = QDBusUnixFileDescriptor(); }

// locked_ is 1 for locked, 0 for unlocked and -1 for unknown. A Lock signal sets it to 1 and
// reports; the LockedHint of true that follows compares 1 with 1 and is dropped. From -1 either
// value gets through.
void SessionWatch::ReportLocked(bool locked) {
  if (locked_ == (locked ? 1 : 0)) return;
  locked_ = locked ? 1 : 0;
  sink_(WM_WTSSESSION_CHANGE, locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK, 0);
}

void SessionWatch::onLock() { ReportLocked(true); }
void SessionWatch::onUnlock() { ReportLocked(false); }

void SessionWatch::onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
  // The signal covers every interface of the session object; the others are ignored.
  if (interface != kSessionIface) return;
  const auto hint = changed.find(QStringLiteral("LockedHint"));
  // Handled before Active, whose absence ends the method: a change of LockedHint alone must still
  // be reported, and when both come together the lock goes first.
  if (hint != changed.end()) ReportLocked(hint->toBool());
  const auto it = changed.find(QStringLiteral("Active"));
  if (it == changed.end()) return;
  sink_(WM_WTSSESSION_CHANGE, it->toBool() ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT, 0);
}

void SessionWatch::onPrepareForSleep(bool start) {
  if (start) {
    // The suspend locks the PC for the phone; whatever the session says
    // next is news.
    locked_ = -1;
    // The sink is called directly, so the grace time below starts only after it has returned.
    sink_(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0);
    // The report is queued for the phone; the worker sends it at once.
    QTimer::singleShot(kReportGraceMs, this, [this] { ReleaseInhibitor(); });
  } else {
    TakeInhibitor();
    ReportResume();
  }
}

// The resume goes to the main dialog with the session's LockedHint once
// logind has answered, or with "unknown" when it cannot say in time.
void SessionWatch::ReportResume() {
  // Without a session path, because logind named none or has not answered yet, there is nothing to
  // ask, and the resume is reported at once.
  if (session_path_.isEmpty()) {
    sink_(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, RESUME_LOCK_UNKNOWN);
    return;
  }
  // A second resume before the answer sends no new query; the pending one reports once for both.
  if (resume_asked_) return;
  resume_asked_ = true;
  QDBusMessage get = QDBusMessage::createMethodCall(kLogin1, session_path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kSessionIface << QStringLiteral("LockedHint");
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    // Properties.Get wraps its result in a D-Bus variant, so the bool has to be unpacked from it.
    QDBusPendingReply<QDBusVariant> reply = *w;
    w->deleteLater();
    resume_asked_ = false;
    if (!started_) return;
    // Stays in place on an error or a timeout, so the resume is still reported; locked_ then keeps
    // its value.
    intptr_t lock = RESUME_LOCK_UNKNOWN;
    if (reply.isValid()) {
      const bool locked = reply.value().variant().toBool();
      lock = locked ? RESUME_LOCKED : RESUME_UNLOCKED;
      // Stored without ReportLocked, since the resume message itself carries the state. With true
      // it becomes 1, and a later LockedHint of true sends nothing more.
      locked_ = locked ? 1 : 0;
    }
    sink_(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, lock);
  });
}

void SessionWatch::onPrepareForShutdown(bool start) {
  // A false value means that the shutdown was called off, which is not passed on.
  if (start) sink_(WM_QUERYENDSESSION, 0, 0);
}

// No message goes out; QtDesktop::ScreenSaverRunning reads the state when it is asked.
void SessionWatch::onScreenSaverActiveChanged(bool active) { screensaver_active_ = active; }
