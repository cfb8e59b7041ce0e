/*
 * Asks the X server how long the user has been idle and converts the answer into a point on the
 * monotonic clock. The first query loads both libraries, resolves their entries, opens a display
 * connection and allocates one reply buffer, which later queries share under a mutex. When a setup
 * step fails, ready stays false and both public functions return -1.
 */
#include "platform/idle_time.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/clock.h"

namespace platform {

namespace {

// The few entries of libX11 and libXss that are used, with their C types.
struct XScreenSaverInfoView {
  // The library writes its reply through a pointer to this struct, so field order and types must
  // match its own layout.
  unsigned long window;
  int state;
  int kind;
  unsigned long til_or_since;
  unsigned long idle;
  unsigned long event_mask;
};

struct XssApi {
  void* (*open_display)(const char*) = nullptr;
  unsigned long (*default_root)(void*) = nullptr;
  XScreenSaverInfoView* (*alloc_info)() = nullptr;
  int (*query_info)(void*, unsigned long, XScreenSaverInfoView*) = nullptr;
  int (*query_extension)(void*, int*, int*) = nullptr;
  void* display = nullptr;
  XScreenSaverInfoView* info = nullptr;
  bool ready = false;
};

XssApi& Api() {
  static XssApi api;
  static std::once_flag once;
  // An early return also counts as done, so a failed setup is not tried again later in the
  // process.
  std::call_once(once, [] {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xss = dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || xss == nullptr) return;
    api.open_display = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    api.default_root = reinterpret_cast<unsigned long (*)(void*)>(dlsym(x11, "XDefaultRootWindow"));
    api.alloc_info = reinterpret_cast<XScreenSaverInfoView* (*)()>(dlsym(xss, "XScreenSaverAllocInfo"));
    api.query_info =
        reinterpret_cast<int (*)(void*, unsigned long, XScreenSaverInfoView*)>(dlsym(xss, "XScreenSaverQueryInfo"));
    api.query_extension = reinterpret_cast<int (*)(void*, int*, int*)>(dlsym(xss, "XScreenSaverQueryExtension"));
    if (!api.open_display || !api.default_root || !api.alloc_info || !api.query_info || !api.query_extension) return;
    api.display = api.open_display(nullptr);
    if (api.display == nullptr) return;
    int event_base = 0, error_base = 0;
    if (!api.query_extension(api.display, &event_base, &error_base)) return;
    api.info = api.alloc_info();
    api.ready = api.info != nullptr;
  });
  return api;
}

// Held from the query until idle is read, because each query overwrites the one shared info
// buffer.
std::mutex g_query_mutex;

}  // namespace

int64_t IdleMs() {
  XssApi& api = Api();
  if (!api.ready) return -1;
  std::lock_guard<std::mutex> lock(g_query_mutex);
  if (!api.query_info(api.display, api.default_root(api.display), api.info)) return -1;
  return static_cast<int64_t>(api.info->idle);
}

int64_t LastInputMs() {
  const int64_t idle = IdleMs();
  if (idle < 0) return -1;
  // With the clock at 50000 and 1200 ms idle, the last input was at 48800.
  return static_cast<int64_t>(MonotonicMs()) - idle;
}

}  // namespace platform
