// pleq-connector-attach: attaches an ordinary user's own USB/IP device to
// vhci-hcd on that user's behalf (platform/vhci_attach_helper.h says what it
// allows). A system D-Bus service started on demand: the bus starts it for
// the first call, polkit decides who may call by the caller's bus name, the
// bus tells the caller's uid, and it exits after an idle spell.
//
//   --sysfs DIR          the vhci sysfs folder
//   --state DIR          where attached ports are recorded
//   --usbip-records DIR  where `usbip port` looks for them
//   --idle-exit SECONDS  how long it waits for calls before it exits
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/vbus_usbip_peer.h"
#include "platform/vhci_attach.h"
#include "platform/vhci_attach_helper.h"

namespace {

constexpr char kPolkitAction[] = "org.corvane.pleq-connector.attach";
// Calls of one uid being served at once; more are refused at once, so a
// flood of calls from one user leaves the others' calls their turn.
constexpr int kCallsPerUser = 4;
// Calls at work (importing, attaching) at once, whoever made them.
constexpr int kWorkers = 8;

const char kIntrospection[] =
    "<node>"
    "  <interface name='org.corvane.PleqConnectorAttach1'>"
    "    <method name='Attach'>"
    "      <arg type='s' name='busid' direction='in'/>"
    "      <arg type='q' name='server_port' direction='in'/>"
    "      <arg type='u' name='vhci_port' direction='out'/>"
    "    </method>"
    "    <method name='Detach'>"
    "      <arg type='u' name='vhci_port' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

void Log(const std::string& text) { fprintf(stderr, "pleq-connector-attach: %s\n", text.c_str()); }

struct Service;

// One call on its way: the bus's uid of the caller, polkit, then a worker.
struct Call {
  Service* service = nullptr;
  GDBusMethodInvocation* invocation = nullptr;  // owned
  std::string sender;
  bool attach = true;
  std::string busid;
  uint32_t server_port = 0;
  uint32_t vhci_port = 0;
  uint32_t uid = 0;
  bool uid_known = false;
  bool counted = false;  // in calls_of_uid
};

struct Service {
  platform::HelperOptions options;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  GThreadPool* workers = nullptr;
  guint owner_id = 0;
  int idle_exit_s = 30;
  guint idle_source = 0;
  int calls = 0;  // every call not yet answered
  std::map<uint32_t, int> calls_of_uid;
  int exit_code = 0;
};

void ArmIdleExit(Service* s);

// Answers the call with an error, logged with its kind and reason.
void Reply(Call* c, const char* error, const std::string& text) {
  const std::string who = (c->uid_known ? "uid " + std::to_string(c->uid) : "a caller") + " (" + c->sender + ")";
  const char* kind = strrchr(error, '.') + 1;
  Log(std::string(c->attach ? "attach " + c->busid : "detach port " + std::to_string(c->vhci_port)) + " for " +
      who + ": " + kind + ": " + text);
  g_dbus_method_invocation_return_dbus_error(c->invocation, error, text.c_str());
  c->invocation = nullptr;
}

// Back on the main thread once a call is answered.
gboolean CallDone(gpointer data) {
  std::unique_ptr<Call> c(static_cast<Call*>(data));
  Service* s = c->service;
  if (c->invocation != nullptr) g_object_unref(c->invocation);
  if (c->counted && --s->calls_of_uid[c->uid] == 0) s->calls_of_uid.erase(c->uid);
  --s->calls;
  ArmIdleExit(s);
  return G_SOURCE_REMOVE;
}

void Finish(Call* c) { g_main_context_invoke(nullptr, CallDone, c); }

void Work(gpointer data, gpointer) {
  auto* c = static_cast<Call*>(data);
  const platform::HelperOptions& o = c->service->options;
  const platform::HelperResult r = c->attach ? platform::HelperAttach(o, c->uid, c->busid, c->server_port)
                                             : platform::HelperDetach(o, c->uid, c->vhci_port);
  if (r.status == platform::HelperResult::kOk) {
    Log(c->attach ? "attached " + c->busid + " from 127.0.0.1:" + std::to_string(c->server_port) + " at port " +
                        std::to_string(r.vhci_port) + " for uid " + std::to_string(c->uid)
                  : "detached port " + std::to_string(r.vhci_port) + " for uid " + std::to_string(c->uid));
    g_dbus_method_invocation_return_value(c->invocation, c->attach ? g_variant_new("(u)", r.vhci_port) : nullptr);
    c->invocation = nullptr;
  } else {
    Reply(c,
          r.status == platform::HelperResult::kRefused ? "org.corvane.PleqConnectorAttach1.Error.Refused"
                                                       : "org.corvane.PleqConnectorAttach1.Error.Failed",
          r.message);
  }
  Finish(c);
}

void PolkitAnswered(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Call*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (answer == nullptr) {
    Reply(c, "org.corvane.PleqConnectorAttach1.Error.NotAuthorized",
          std::string("polkit could not be asked: ") + error->message);
    g_error_free(error);
    Finish(c);
    return;
  }
  gboolean authorised = FALSE;
  gboolean challenge = FALSE;
  g_variant_get(answer, "((bb@a{ss}))", &authorised, &challenge, nullptr);
  g_variant_unref(answer);
  if (!authorised) {
    Reply(c, "org.corvane.PleqConnectorAttach1.Error.NotAuthorized",
          challenge ? "polkit asks for an authentication, which the call did not allow"
                    : "not authorised by polkit");
    Finish(c);
    return;
  }
  g_thread_pool_push(c->service->workers, c, nullptr);
}

void UidAnswered(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Call*>(data);
  Service* s = c->service;
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (answer == nullptr) {
    Reply(c, "org.corvane.PleqConnectorAttach1.Error.NotAuthorized",
          std::string("the caller's uid is unknown: ") + error->message);
    g_error_free(error);
    Finish(c);
    return;
  }
  g_variant_get(answer, "(u)", &c->uid);
  g_variant_unref(answer);
  c->uid_known = true;
  int& mine = s->calls_of_uid[c->uid];
  if (mine >= kCallsPerUser) {
    Reply(c, "org.corvane.PleqConnectorAttach1.Error.Refused",
          "already " + std::to_string(kCallsPerUser) + " calls of this user in progress");
    Finish(c);
    return;
  }
  ++mine;
  c->counted = true;
  // Only the caller's own bus name stands for it: no pid that another
  // process could take meanwhile. An administrator's auth_admin prompts
  // when the caller allows it.
  const bool interactive =
      (g_dbus_message_get_flags(g_dbus_method_invocation_get_message(c->invocation)) &
       G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION) != 0;
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(c->sender.c_str()));
  GVariant* args = g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, kPolkitAction, nullptr,
                                 interactive ? 1u : 0u, "");
  g_dbus_connection_call(s->bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                         "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", args,
                         G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, interactive ? G_MAXINT : -1, nullptr,
                         PolkitAnswered, c);
}

void MethodCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<Service*>(data);
  auto* c = new Call;
  c->service = s;
  c->invocation = G_DBUS_METHOD_INVOCATION(g_object_ref(invocation));
  c->sender = sender != nullptr ? sender : "";
  ++s->calls;
  if (s->idle_source != 0) {
    g_source_remove(s->idle_source);
    s->idle_source = 0;
  }
  if (g_strcmp0(method, "Attach") == 0) {
    const gchar* busid = nullptr;
    guint16 port = 0;
    g_variant_get(params, "(&sq)", &busid, &port);
    c->busid = busid;
    c->server_port = port;
    // Malformed requests are refused before anyone is asked.
    if (platform::ParseHelperBusId(c->busid) < 0 || port == 0) {
      Reply(c, "org.corvane.PleqConnectorAttach1.Error.Refused",
            port == 0 ? "server port 0" : "malformed bus id \"" + c->busid + "\" (only 1-N is attached)");
      Finish(c);
      return;
    }
  } else {
    c->attach = false;
    g_variant_get(params, "(u)", &c->vhci_port);
  }
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixUser", g_variant_new("(s)", c->sender.c_str()), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, UidAnswered, c);
}

gboolean QuitWhenIdle(gpointer data) {
  auto* s = static_cast<Service*>(data);
  if (s->calls == 0) g_main_loop_quit(s->loop);
  return s->calls == 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

gboolean IdleExit(gpointer data) {
  auto* s = static_cast<Service*>(data);
  s->idle_source = 0;
  if (s->calls != 0) return G_SOURCE_REMOVE;
  Log("idle, exiting");
  // The bus starts a new instance for the next call; calls already on
  // their way to this one are still answered before it ends.
  if (s->owner_id != 0) g_bus_unown_name(s->owner_id);
  s->owner_id = 0;
  g_timeout_add(200, QuitWhenIdle, s);
  return G_SOURCE_REMOVE;
}

void ArmIdleExit(Service* s) {
  if (s->calls != 0 || s->idle_source != 0 || s->owner_id == 0) return;
  s->idle_source = g_timeout_add_seconds(static_cast<guint>(s->idle_exit_s), IdleExit, s);
}

void NameLost(GDBusConnection*, const gchar* name, gpointer data) {
  auto* s = static_cast<Service*>(data);
  Log(std::string("cannot own ") + name + " on the system bus");
  s->exit_code = 1;
  g_main_loop_quit(s->loop);
}

int Usage() {
  Log("usage: pleq-connector-attach [--sysfs DIR] [--state DIR] [--usbip-records DIR] [--idle-exit SECONDS]");
  return 2;
}

// Joins the workers on every way out of main.
struct WorkersGuard {
  GThreadPool*& pool;
  ~WorkersGuard() {
    if (pool != nullptr) g_thread_pool_free(pool, FALSE, TRUE);
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  umask(077);
  Service s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--sysfs") {
      s.options.sysfs_dir = v;
    } else if (a == "--state") {
      s.options.state_dir = v;
    } else if (a == "--usbip-records") {
      s.options.usbip_records_dir = v;
    } else if (a == "--idle-exit" && !v.empty() && v.size() < 6 && v.find_first_not_of("0123456789") == std::string::npos &&
               std::stoi(v) > 0) {
      s.idle_exit_s = std::stoi(v);
    } else {
      return Usage();
    }
  }
  s.options.load_module = platform::LoadVhciModule;
  s.options.listener_owner = platform::LoopbackListenerUid;
  s.options.server_owner = platform::LoopbackServerUid;

  GError* error = nullptr;
  s.bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (s.bus == nullptr) {
    Log(std::string("cannot reach the system bus: ") + error->message);
    g_error_free(error);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(s.bus, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {MethodCall, nullptr, nullptr, {}};
  const guint object = g_dbus_connection_register_object(s.bus, "/org/corvane/PleqConnectorAttach1",
                                                         node->interfaces[0], &vtable, &s, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (object == 0) {
    Log(std::string("cannot register the object: ") + error->message);
    g_error_free(error);
    g_object_unref(s.bus);
    return 1;
  }
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.workers = g_thread_pool_new(Work, nullptr, kWorkers, FALSE, nullptr);
  {
    WorkersGuard guard{s.workers};
    s.owner_id = g_bus_own_name_on_connection(s.bus, "org.corvane.PleqConnectorAttach1",
                                              G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, NameLost, &s, nullptr);
    ArmIdleExit(&s);
    g_main_loop_run(s.loop);
  }
  if (s.owner_id != 0) g_bus_unown_name(s.owner_id);
  g_dbus_connection_unregister_object(s.bus, object);
  g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
  g_main_loop_unref(s.loop);
  g_object_unref(s.bus);
  return s.exit_code;
}
