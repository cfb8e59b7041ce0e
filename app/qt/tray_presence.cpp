/*
 * Answers whether some tray can show the icon by joining two sources: an asynchronous D-Bus
 * property query and a direct question to the X server. Refresh drives both and funnels each
 * result through Set, which alone calls the callback. The X answer is applied at once, while the
 * previous D-Bus answer stands until the new one arrives. libxcb is loaded at run time, on the
 * first question asked under X11.
 */
#include "app/qt/tray_presence.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// The few libxcb entries used, with their C types; the library is the one
// Qt's X platform already runs on.
struct xcb_cookie {
  unsigned int sequence;
};
// Overlays the memory libxcb returns, so the order and width of the fields must match its own
// reply structs.
struct xcb_intern_atom_reply_view {
  uint8_t response_type, pad0;
  uint16_t sequence;
  uint32_t length;
  uint32_t atom;
};
struct xcb_get_selection_owner_reply_view {
  uint8_t response_type, pad0;
  uint16_t sequence;
  uint32_t length;
  uint32_t owner;
};

struct XcbApi {
  xcb_cookie (*intern_atom)(void*, uint8_t, uint16_t, const char*) = nullptr;
  xcb_intern_atom_reply_view* (*intern_atom_reply)(void*, xcb_cookie, void**) = nullptr;
  xcb_cookie (*get_selection_owner)(void*, uint32_t) = nullptr;
  xcb_get_selection_owner_reply_view* (*get_selection_owner_reply)(void*, xcb_cookie, void**) = nullptr;
  bool ready = false;
};

const XcbApi& Xcb() {
  static XcbApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // The handle is kept open for the life of the process, because the stored function pointers
    // lead into the library.
    void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    api.intern_atom = reinterpret_cast<decltype(api.intern_atom)>(dlsym(lib, "xcb_intern_atom"));
    api.intern_atom_reply = reinterpret_cast<decltype(api.intern_atom_reply)>(dlsym(lib, "xcb_intern_atom_reply"));
    api.get_selection_owner =
        reinterpret_cast<decltype(api.get_selection_owner)>(dlsym(lib, "xcb_get_selection_owner"));
    api.get_selection_owner_reply =
        reinterpret_cast<decltype(api.get_selection_owner_reply)>(dlsym(lib, "xcb_get_selection_owner_reply"));
    api.ready = api.intern_atom && api.intern_atom_reply && api.get_selection_owner && api.get_selection_owner_reply;
  });
  return api;
}

// The screen of DISPLAY (":0.1" is screen 1), 0 when it names none.
int ScreenOfDisplay() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 0;
  // Starting from the last colon keeps dots in a host name out of it: "a.b:0" gives 0 and
  // "a.b:0.1" gives 1.
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon ? std::strchr(colon, '.') : nullptr;
  return dot ? std::atoi(dot + 1) : 0;
}

// False also when Qt does not run on X11, when libxcb lacks an entry, or when the server sends no
// reply. Replies are allocated by libxcb and released here with free.
bool XEmbedTrayOwned() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return false;
  const XcbApi& xcb = Xcb();
  if (!xcb.ready) return false;
  void* c = x11->connection();
  // An atom keeps its value as long as the X server runs, so one lookup is enough; after a failed
  // lookup it stays 0 and the next call tries again.
  static uint32_t atom = 0;
  if (atom == 0) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(ScreenOfDisplay());
    xcb_intern_atom_reply_view* r =
        xcb.intern_atom_reply(c, xcb.intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (r == nullptr) return false;
    atom = r->atom;
    std::free(r);
  }
  xcb_get_selection_owner_reply_view* r = xcb.get_selection_owner_reply(c, xcb.get_selection_owner(c, atom), nullptr);
  if (r == nullptr) return false;
  const bool owned = r->owner != 0;
  std::free(r);
  return owned;
}

}  // namespace

TrayPresence::TrayPresence(std::function<void(bool)> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {}

// Compares the combined answer, so a move from one kind of tray to the other is silent. The fields
// are stored before the callback, which can therefore read the new state.
void TrayPresence::Set(bool status_notifier, bool xembed) {
  const bool was = Available();
  status_notifier_ = status_notifier;
  xembed_ = xembed;
  if (Available() != was && changed_) changed_(Available());
}

void TrayPresence::Refresh() {
  const bool xembed = XEmbedTrayOwned();
  // The QPointer turns null when the finished watcher is deleted, and that is what permits the
  // next question.
  if (pending_) {
    // The watcher has not answered the last question yet.
    Set(status_notifier_, xembed);
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    answered_ = true;
    Set(false, xembed);
    return;
  }
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
  pending_ = new QDBusPendingCallWatcher(bus.asyncCall(get, kAnswerBoundMs), this);
  connect(pending_, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QDBusVariant> reply = *w;
    w->deleteLater();
    // Set before Set() runs, so that a callback reading Answered() already sees true.
    answered_ = true;
    // No watcher, an error or no answer in time: no host, for now.
    Set(reply.isValid() && reply.value().variant().toBool(), XEmbedTrayOwned());
  });
  Set(status_notifier_, xembed);
}
