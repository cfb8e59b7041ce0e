// Attaching the device again when the user's session becomes active.
//
// The attach helper attaches only for the user of an active local session:
// a device plugged in while the session was on another VT, or otherwise
// inactive, is refused and stays on the USB/IP server only. This object
// remembers such a failed attach and, each time the session becomes active
// again (a VT switch back, an unlock), tries it once more on a thread of its
// own, so the caller (the UI thread) never waits on the helper. The tries
// are bounded per plug-in, and the first one is logged once.
//
// Any failure of the attach counts, not only the helper's refusal: the
// attacher says no more than "not attached", and a second try of another
// failure is as harmless as it is bounded.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class vhci_reattach {
 public:
  // Attaches the device at a bus port of the USB/IP server: the vhci port,
  // or -1 when it was not attached.
  using attach_fn = std::function<int(int bus_port)>;

  // How often one plug-in is tried again.
  static constexpr int kTries = 3;

  // attach unset: the installed attacher's (platform/vhci_attach.h).
  explicit vhci_reattach(attach_fn attach = {});
  // Joins the thread (an attach under way ends within its own bound).
  ~vhci_reattach();
  vhci_reattach(const vhci_reattach&) = delete;
  vhci_reattach& operator=(const vhci_reattach&) = delete;

  // The device is on the server at this port: attaches it now, on the
  // caller's thread, and remembers it when that failed.
  void PluggedIn(int bus_port);
  // The device leaves the server: waits for a try under way, forgets the
  // port, and detaches it through the installed attacher.
  void Unplugging(int bus_port);
  // The session became active. Returns at once.
  void SessionActive();

 private:
  void Run();

  attach_fn attach_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;      // the bus port whose attach failed; 0: none
  int tries_left_ = 0;
  bool logged_ = false;  // the first try of this plug-in was logged
  bool wake_ = false;    // a session became active since the last try
  bool busy_ = false;    // the thread is in attach_
  bool stop_ = false;
  unsigned activations_ = 0;
  std::thread thread_;
};

// The one the program installs beside its attacher; none: the device goes
// to the attacher directly and nothing is tried again. Returns the previous
// one; the caller keeps it alive while it is installed.
vhci_reattach* install_vhci_reattach(vhci_reattach* r);

// What the device and the desktop application call.
void vhci_device_plugged_in(int bus_port);
void vhci_device_unplugging(int bus_port);
void vhci_session_active();
