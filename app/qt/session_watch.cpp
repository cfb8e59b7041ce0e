#include "app/qt/session_watch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QTimer>

#include <unistd.h>

#include "app/ui_ids.h"
#include "common/log.h"

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerIface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionIface = QStringLiteral("org.freedesktop.login1.Session");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kGnomeScreenSaver = QStringLiteral("org.gnome.ScreenSaver");
const QString kGnomeScreenSaverPath = QStringLiteral("/org/gnome/ScreenSaver");
constexpr int kCallTimeoutMs = 2000;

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
      call << static_cast<uint>(getpid());
    } else {
      call << QString::fromUtf8(id);
    }
    const QDBusReply<QDBusObjectPath> session = system.call(call, QDBus::Block, kCallTimeoutMs);
    if (session.isValid()) {
      session_path_ = session.value().path();
      system.connect(kLogin1, session_path_, kSessionIface, QStringLiteral("Lock"), this, SLOT(onLock()));
      system.connect(kLogin1, session_path_, kSessionIface, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
      system.connect(kLogin1, session_path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                     QStringLiteral("PropertiesChanged"), this,
                     SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
      any = true;
    } else {
      log_print(LOG_FILE_APP, LOG_WARN, "logind session not found: %s\n",
                session.error().message().toUtf8().constData());
    }
    if (system.connect(kLogin1, kManagerPath, kManagerIface, QStringLiteral("PrepareForSleep"), this,
                       SLOT(onPrepareForSleep(bool)))) {
      system.connect(kLogin1, kManagerPath, kManagerIface, QStringLiteral("PrepareForShutdown"), this,
                     SLOT(onPrepareForShutdown(bool)));
      TakeInhibitor();
    }
  }
  QDBusConnection session_bus = QDBusConnection::sessionBus();
  if (session_bus.isConnected()) {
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
      if (reply.isValid()) screensaver_active_ = reply.value();
      w->deleteLater();
    });
    any = true;
  }
  return any;
}

void SessionWatch::Stop() {
  if (!started_) return;
  started_ = false;
  QDBusConnection system = QDBusConnection::systemBus();
  if (!session_path_.isEmpty()) {
    system.disconnect(kLogin1, session_path_, kSessionIface, QStringLiteral("Lock"), this, SLOT(onLock()));
    system.disconnect(kLogin1, session_path_, kSessionIface, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
    system.disconnect(kLogin1, session_path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                      QStringLiteral("PropertiesChanged"), this,
                      SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
  }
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
  if (inhibitor_.isValid()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManagerIface, QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("Corvane Pleq Connector")
       << QStringLiteral("Telling the phone that the PC sleeps") << QStringLiteral("delay");
  const QDBusReply<QDBusUnixFileDescriptor> reply =
      QDBusConnection::systemBus().call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.isValid()) {
    inhibitor_ = reply.value();
  } else {
    log_print(LOG_FILE_APP, LOG_WARN, "sleep inhibitor not taken: %s\n",
              reply.error().message().toUtf8().constData());
  }
}

void SessionWatch::ReleaseInhibitor() { inhibitor_ = QDBusUnixFileDescriptor(); }

void SessionWatch::ReportLocked(bool locked) {
  if (locked_ == (locked ? 1 : 0)) return;
  locked_ = locked ? 1 : 0;
  sink_(WM_WTSSESSION_CHANGE, locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK);
}

void SessionWatch::onLock() { ReportLocked(true); }
void SessionWatch::onUnlock() { ReportLocked(false); }

void SessionWatch::onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
  if (interface != kSessionIface) return;
  const auto hint = changed.find(QStringLiteral("LockedHint"));
  if (hint != changed.end()) ReportLocked(hint->toBool());
  const auto it = changed.find(QStringLiteral("Active"));
  if (it == changed.end()) return;
  sink_(WM_WTSSESSION_CHANGE, it->toBool() ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT);
}

void SessionWatch::onPrepareForSleep(bool start) {
  if (start) {
    sink_(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND);
    // The report is queued for the phone; the worker sends it at once.
    QTimer::singleShot(kReportGraceMs, this, [this] { ReleaseInhibitor(); });
  } else {
    TakeInhibitor();
    sink_(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND);
  }
}

void SessionWatch::onPrepareForShutdown(bool start) {
  if (start) sink_(WM_QUERYENDSESSION, 0);
}

void SessionWatch::onScreenSaverActiveChanged(bool active) { screensaver_active_ = active; }
