// Whether a tray host is there to show the icon, learned without the UI
// thread ever waiting on another process:
// - a StatusNotifier host (KDE Plasma, GNOME with the AppIndicator
//   extension, and others): the org.kde.StatusNotifierWatcher service's
//   IsStatusNotifierHostRegistered, asked asynchronously with a short bound
//   whenever the answer is due, never while a question is still out. A
//   watcher that does not answer in time counts as no host until it does;
// - an XEmbed tray (the freedesktop system tray of X desktops): the owner of
//   the _NET_SYSTEM_TRAY_S<screen> selection, asked of the X server, which
//   the UI thread talks to anyway.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QDBusPendingCallWatcher;

class TrayPresence : public QObject {
  Q_OBJECT
 public:
  // changed(available) runs on the UI thread when the answer changes.
  explicit TrayPresence(std::function<void(bool)> changed, QObject* parent = nullptr);

  // Starts a new look when none is out; the answer comes through changed.
  void Refresh();
  bool Available() const { return status_notifier_ || xembed_; }
  bool StatusNotifierHost() const { return status_notifier_; }
  bool XEmbedTray() const { return xembed_; }
  // Whether any look has finished yet.
  bool Answered() const { return answered_; }

  // How long the watcher may take to answer.
  static constexpr int kAnswerBoundMs = 1000;

 private:
  void Set(bool status_notifier, bool xembed);

  std::function<void(bool)> changed_;
  QPointer<QDBusPendingCallWatcher> pending_;
  bool status_notifier_ = false;
  bool xembed_ = false;
  bool answered_ = false;
};
