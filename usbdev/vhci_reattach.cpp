/*
 * Retries a refused USB attach when the session becomes active. A plug-in is attached on the
 * caller's thread, and a failure leaves its port in pending_, where a later activation sets wake_
 * and lets the worker thread try again. The mutex guards this shared state but is released around
 * each attach call, so results are checked against the state afterwards. The free functions at the
 * end route to the installed object, if there is one.
 */
#include "usbdev/vhci_reattach.h"

#include <atomic>

#include "common/log.h"
#include "platform/crash_signal.h"
#include "platform/realtime.h"
#include "platform/vhci_attach.h"

namespace {

std::atomic<vhci_reattach*> g_installed{nullptr};

int AttachThroughInstalled(int bus_port) {
  platform::VhciAttacher* v = platform::InstalledVhci();
  return v != nullptr ? v->Attach(bus_port) : -1;
}

}  // namespace

vhci_reattach::vhci_reattach(attach_fn attach)
    : attach_(attach ? std::move(attach) : attach_fn(AttachThroughInstalled)) {
  thread_ = std::thread([this] {
    platform::CrashStackGuard crash_stack;
    platform::SetThreadName("pleq-reattach");
    Run();
  });
}

vhci_reattach::~vhci_reattach() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void vhci_reattach::PluggedIn(int bus_port) {
  // An activation during the unlocked attach below finds no pending port and returns early;
  // comparing this count afterwards recovers it.
  unsigned before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = activations_;
  }
  const int port = attach_(bus_port);
  std::lock_guard<std::mutex> lock(mu_);
  if (port >= 0) {
    pending_ = 0;
    return;
  }
  pending_ = bus_port;
  tries_left_ = kTries;
  logged_ = false;
  // The session became active while this attach was refused: at once.
  if (activations_ != before) {
    wake_ = true;
    cv_.notify_all();
  }
}

void vhci_reattach::Unplugging(int bus_port) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A try finishing after the unplug would attach a device that is gone.
    cv_.wait(lock, [&] { return !busy_; });
    if (pending_ == bus_port) pending_ = 0;
    wake_ = false;
  }
  platform::VhciDeviceUnplugging(bus_port);
}

void vhci_reattach::SessionActive() {
  std::lock_guard<std::mutex> lock(mu_);
  ++activations_;
  if (pending_ == 0 || tries_left_ == 0) return;
  wake_ = true;
  cv_.notify_all();
}

void vhci_reattach::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // wake_ is a flag, not a count: two activations during one try lead to a single further try.
    cv_.wait(lock, [&] { return stop_ || (wake_ && pending_ != 0 && tries_left_ > 0); });
    if (stop_) return;
    wake_ = false;
    // Counted before the outcome is known: 3, 2, 1, 0, so with the attach in PluggedIn one plug-in
    // gets at most four attempts.
    --tries_left_;
    const int port = pending_;
    if (!logged_) {
      logged_ = true;
      log_print(LOG_FILE_APP, LOG_INFO,
                "vhci: the session is active again, attaching 1-%d once more (at most %d times for this device)\n",
                port, kTries);
    }
    busy_ = true;
    lock.unlock();
    const int attached = attach_(port);
    lock.lock();
    busy_ = false;
    // PluggedIn may have stored another port while the lock was released; that one must stay
    // pending.
    if (attached >= 0 && pending_ == port) pending_ = 0;
    // Wakes an Unplugging call waiting for busy_ to clear.
    cv_.notify_all();
  }
}

vhci_reattach* install_vhci_reattach(vhci_reattach* r) { return g_installed.exchange(r); }

void vhci_device_plugged_in(int bus_port) {
  if (vhci_reattach* r = g_installed.load()) {
    r->PluggedIn(bus_port);
  } else {
    platform::VhciDevicePluggedIn(bus_port);
  }
}

void vhci_device_unplugging(int bus_port) {
  if (vhci_reattach* r = g_installed.load()) {
    r->Unplugging(bus_port);
  } else {
    platform::VhciDeviceUnplugging(bus_port);
  }
}

void vhci_session_active() {
  if (vhci_reattach* r = g_installed.load()) r->SessionActive();
}
