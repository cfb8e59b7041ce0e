// The privileged attach helper's work, apart from the bus that brings it the
// calls (helper/): it runs as root and attaches only what an ordinary user's
// program may have attached. The caller, already authorised, is known by
// uid; the device must be served by a USB/IP server listening on 127.0.0.1
// whose listener belongs to the caller's uid, by bus id "1-N". The helper
// connects to that server itself, imports the device, checks that the
// connection it imported over is the caller's server's too, and writes the
// attach line. It detaches only ports it attached for the same uid.
//
// What it attached is kept as one record per port under its state folder
// (the uid) and in the folder where `usbip port` looks (where the device
// came from); both go at detach and once the kernel reports the port free.
// Records change only under the state folder's lock and are replaced whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct HelperOptions {
  std::string sysfs_dir = "/sys/devices/platform/vhci_hcd.0";
  std::string state_dir = "/run/pleq-connector-attach";
  // Where `usbip attach` records where an attached device came from.
  std::string usbip_records_dir = "/run/vhci_hcd";
  int timeout_ms = 5000;
  // Loads vhci-hcd when its attach file is missing; false with *why.
  std::function<bool(std::string* why)> load_module;
  // The uid owning the listener for 127.0.0.1:port; false when none is
  // known (LoopbackListenerUid).
  std::function<bool(uint16_t port, uint32_t* uid)> listener_owner;
  // The uid owning the server's end of a loopback connection of ours, once
  // the server has accepted it; false when none is known (LoopbackServerUid).
  std::function<bool(int fd, uint32_t* uid)> server_owner;
  // One line per refusal and per attach or detach done.
  std::function<void(const std::string& text)> log;
};

struct HelperResult {
  enum Status {
    kOk,
    kRefused,  // not the caller's to ask for: nothing was changed
    kFailed,   // allowed, but the machine could not do it
  } status = kFailed;
  std::string message;     // the reason, for kRefused and kFailed
  uint32_t vhci_port = 0;  // kOk of an attach
};

// The N of bus id "1-N" (N 1..127, no sign or leading zero), or -1.
int ParseHelperBusId(const std::string& busid);

// Attaches bus id busid of the caller's server on 127.0.0.1:server_port.
HelperResult HelperAttach(const HelperOptions& options, uint32_t caller_uid, const std::string& busid,
                          uint32_t server_port);
// Detaches a port the helper attached for the same uid.
HelperResult HelperDetach(const HelperOptions& options, uint32_t caller_uid, uint32_t vhci_port);

// The uid owning the far end of a TCP connection to a local server.
bool LoopbackServerUid(int fd, uint32_t* uid);

// Runs modprobe vhci-hcd; false with *why.
bool LoadVhciModule(std::string* why);

// The uid of a state record's text: one decimal uid (any uint32) and a line
// end; false for anything else.
bool ParseHelperRecordUid(const std::string& text, uint32_t* uid);

}  // namespace platform
