#include "platform/realtime.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

constexpr char kRtkitName[] = "org.freedesktop.RealtimeKit1";
constexpr char kRtkitPath[] = "/org/freedesktop/RealtimeKit1";

// The limits set for the process; read by the signal handler.
rlimit g_rttime{RLIM_INFINITY, RLIM_INFINITY};
// Demotions by the signal handler so far, in the whole process.
std::atomic<uint64_t> g_demotions{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handler counts demotions");

// What the calling thread was granted, and what it has seen of demotions.
struct ThreadRealtime {
  bool granted = false;  // real-time was had at the last request
  bool demoted = false;  // lost since, not yet asked again
  uint64_t seen = 0;
  char name[16] = {};
};
thread_local ThreadRealtime t_realtime;

// A thread past its soft RLIMIT_RTTIME gets SIGXCPU while it runs (the
// kernel prefers the running thread for a process signal): it goes back to
// normal scheduling instead of the process ending. The kernel has raised
// the soft limit by a second with the signal; it is put back, or the next
// runaway would meet the hard limit first and end the process. Both calls
// are plain system calls.
void OnCpuLimit(int) {
  const int saved = errno;
  const sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  setrlimit(RLIMIT_RTTIME, &g_rttime);
  g_demotions.fetch_add(1, std::memory_order_release);
  errno = saved;
}

void LimitRealtimeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lowered only: a tighter limit set by the user stays.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, kRealtimeHardLimitUs);
    limit.rlim_cur = std::min<rlim_t>({limit.rlim_cur, kRealtimeSoftLimitUs, limit.rlim_max});
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    g_rttime = limit;
    struct sigaction sa {};
    sa.sa_handler = OnCpuLimit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGXCPU, &sa, nullptr);
  });
}

// The priority the process may set itself: the asked one, or the rtprio
// limit when that is lower but not 0 (root and CAP_SYS_NICE ignore it).
int DirectPriority(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
      limit.rlim_cur < static_cast<rlim_t>(wanted)) {
    return static_cast<int>(limit.rlim_cur);
  }
  return wanted;
}

bool SetFifo(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  // Children (a browser opened from the tray) start at normal priority.
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
}

std::string TakeError(GError** error) {
  std::string text = (error && *error) ? (*error)->message : "unknown error";
  g_clear_error(error);
  return text;
}

// A connection of its own, closed when done: no shared bus connection is
// kept open for the life of the program.
class SystemBus {
 public:
  explicit SystemBus(std::string* why) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      *why = "no system bus: " + TakeError(&error);
      return;
    }
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (conn_ == nullptr) *why = "no system bus: " + TakeError(&error);
  }
  ~SystemBus() {
    if (conn_ == nullptr) return;
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  GDBusConnection* get() const { return conn_; }

  // Calls an RTKit method; the reply is dropped. False with *why set.
  bool Call(const char* method, GVariant* args, int timeout_ms, std::string* why) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, kRtkitName, kRtkitPath, kRtkitName, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (reply == nullptr) {
      *why = std::string("RTKit ") + method + ": " + TakeError(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  // RTKit's highest priority for this process; fallback when unreadable.
  int MaxPriority(int fallback, int timeout_ms) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRtkitName, "MaxRealtimePriority"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return fallback;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    int result = fallback;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) result = g_variant_get_int32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

struct Attempt {
  RealtimeOutcome outcome;
  int priority;  // the SCHED_FIFO priority, or the nice level
  std::string why;
};

Attempt ThroughRtkit(const RealtimeOptions& o, std::string why) {
  SystemBus bus(&why);
  if (bus.get() == nullptr) return {RealtimeOutcome::kNormal, 0, why};
  const auto tid = static_cast<guint64>(CurrentThreadId());
  const int max = bus.MaxPriority(o.priority, o.rtkit_timeout_ms);
  const int priority = std::max(1, std::min(o.priority, max));
  std::string refused;
  if (bus.Call("MakeThreadRealtime", g_variant_new("(tu)", tid, static_cast<guint32>(priority)),
               o.rtkit_timeout_ms, &refused)) {
    return {RealtimeOutcome::kFifoRtkit, priority, ""};
  }
  why += "; " + refused;
  if (bus.Call("MakeThreadHighPriority", g_variant_new("(ti)", tid, static_cast<gint32>(kAudioHighPriorityNice)),
               o.rtkit_timeout_ms, &refused)) {
    return {RealtimeOutcome::kNiceRtkit, kAudioHighPriorityNice, why};
  }
  return {RealtimeOutcome::kNormal, 0, why + "; " + refused};
}

std::atomic<bool> g_logged[4];

void LogOnce(const Attempt& a, const char* name, const RealtimeLog& log) {
  if (!log || g_logged[static_cast<int>(a.outcome)].exchange(true)) return;
  char line[512];
  switch (a.outcome) {
    case RealtimeOutcome::kFifoDirect:
      std::snprintf(line, sizeof line, "realtime: %s runs SCHED_FIFO priority %d", name, a.priority);
      log(6, line);
      return;
    case RealtimeOutcome::kFifoRtkit:
      std::snprintf(line, sizeof line, "realtime: %s runs SCHED_FIFO priority %d through RTKit", name, a.priority);
      log(6, line);
      return;
    case RealtimeOutcome::kNiceRtkit:
      std::snprintf(line, sizeof line, "realtime: %s runs at nice %d through RTKit, not real-time (%s)", name,
                    a.priority, a.why.c_str());
      log(4, line);
      return;
    case RealtimeOutcome::kNormal:
      std::snprintf(line, sizeof line, "realtime: %s runs at normal priority (%s)", name, a.why.c_str());
      log(4, line);
      return;
  }
}

}  // namespace

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void SetThreadName(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

namespace {

Attempt Ask(const RealtimeOptions& options) {
  LimitRealtimeOnce();
  Attempt a{RealtimeOutcome::kNormal, 0, "direct not tried"};
  if (options.try_direct) {
    const int priority = DirectPriority(options.priority);
    if (SetFifo(priority)) {
      a = {RealtimeOutcome::kFifoDirect, priority, ""};
    } else {
      a.why = std::string("sched_setscheduler: ") + std::strerror(errno);
    }
  }
  if (a.outcome == RealtimeOutcome::kNormal) a = ThroughRtkit(options, a.why);
  t_realtime.granted = a.outcome == RealtimeOutcome::kFifoDirect || a.outcome == RealtimeOutcome::kFifoRtkit;
  t_realtime.demoted = false;
  return a;
}

bool RunsFifo() { return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO; }

}  // namespace

RealtimeOutcome EnterAudioPath(const char* thread_name, const RealtimeLog& log, const RealtimeOptions& options) {
  SetThreadName(thread_name);
  std::strncpy(t_realtime.name, thread_name, sizeof t_realtime.name - 1);
  t_realtime.seen = g_demotions.load(std::memory_order_acquire);
  const Attempt a = Ask(options);
  LogOnce(a, thread_name, log);
  return a.outcome;
}

bool RenewAudioPath(const RealtimeLog& log, bool ask, const RealtimeOptions& options) {
  ThreadRealtime& t = t_realtime;
  if (t.granted && !t.demoted) {
    const uint64_t demotions = g_demotions.load(std::memory_order_acquire);
    if (demotions == t.seen) return false;
    t.seen = demotions;
    // Another thread's demotion, or this one's.
    if (RunsFifo()) return false;
    t.demoted = true;
    if (log) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "realtime: %s was put back to normal scheduling: it ran %ld ms without a pause", t.name,
                    kRealtimeSoftLimitUs / 1000);
      log(4, line);
    }
  }
  if (!t.demoted || !ask) return false;
  const Attempt a = Ask(options);
  if (log) {
    char line[512];
    if (t.granted) {
      std::snprintf(line, sizeof line, "realtime: %s runs SCHED_FIFO priority %d again", t.name, a.priority);
      log(6, line);
    } else {
      std::snprintf(line, sizeof line, "realtime: %s stays at normal priority (%s)", t.name, a.why.c_str());
      log(4, line);
    }
  }
  return t.granted;
}

}  // namespace platform
