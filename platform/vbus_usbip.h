// The bus driver on Linux: a USB/IP server. The program plugs its virtual
// device into one of the server's ports; a Linux host lists it
// (`usbip list -r 127.0.0.1`), imports it (`usbip attach -r 127.0.0.1 -b 1-N`
// for port N) and its vhci-hcd then sends the device's requests here. Each
// request reaches the program in the bus driver's request layout
// (platform/vbus.h) and each answer goes back as the RET_SUBMIT the host
// reads; unlinks are answered here and never reach the program.
//
// After a plug-in the server reads the device's device and configuration
// descriptors through the program (GET_DESCRIPTOR requests like a host's),
// so the device list shows the real interfaces and the server knows which
// endpoints are isochronous. Listing or importing a device whose
// descriptors are still on their way waits for them, up to
// descriptor_wait_ms.
//
// One host imports a device at a time, and only a local user may: root or
// the user the program runs as (the owner of the peer's socket, asked of
// the kernel); anyone else is refused with a log line. A connection that
// completes no operation (a list or an import) within idle_timeout_ms is
// closed, and when the connection limit is reached the oldest such idle
// connection makes room for the new one. Malformed input from a host closes
// that host's connection with a log line; nothing a host sends can make the
// server read or write past what it received.
//
// Isochronous and interrupt-IN requests never reach the device as the host
// sent them: the server adapts the host's isochronous requests of any size
// to the device's ten-packet, 10 ms requests (platform/vbus_usbip_iso.h),
// and keeps at most one interrupt request per endpoint at the device, so
// an unlinked request costs the device nothing and a report built for it
// goes to the host's next request on that endpoint.
//
// A device that takes its interrupt requests apart (TakeInterruptRequests)
// gets them through ReadInterrupt, without its reader. A HID host resubmits
// its interrupt request as soon as it has the answer; after such an answer
// the host's socket is made readable only from one byte more than a bare
// request header on, so that resubmission wakes nobody: the device's
// interrupt thread reads it off the socket at its next tick.
//
// The device's isochronous answers come from its real-time audio thread:
// a handle takes them without a lock and without allocating, and the
// server's thread writes them on. While a stream runs, that thread wakes
// once per device step, when the step's answers come: it answers the
// host's isochronous requests whose frames have passed, all in one send,
// and reads the host's new ones then, so a host with a dozen one-packet
// requests in flight costs about a hundred wake-ups a second, not one per
// packet. The server's own ten-packet requests can go to the device
// without its reader (VbusHandle::TakeIsochronous). Once a stream has run a
// while, its steps take no memory from the heap. With no stream, no
// deadline and nothing from a host, the thread does not wake at all.
//
// The server's lock is taken by its real-time thread and by the device's
// normal-priority threads; a holder inherits the priority of a real-time
// thread waiting for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/vbus.h"

namespace platform {

struct VbusUsbipOptions {
  // One IPv4 address to listen on; never all interfaces.
  std::string address = "127.0.0.1";
  // 0 takes any free port (read it back with bound_port()).
  uint16_t port = 3240;
  // The hardware id FindDevicePath answers to.
  std::string hardware_id = "root\\corvaneusbipenum";
  // How long a list or an import waits for a new device's descriptors.
  int descriptor_wait_ms = 1000;
  // A host with more requests unanswered than this is disconnected.
  size_t max_requests_in_flight = 1024;
  // A connection that has completed no list or import by then is closed.
  int idle_timeout_ms = 10000;
  // Receives the server's log lines (levels as the program log's: 3 error,
  // 4 warning, 6 information, 7 detail), one at a time, from the server's
  // thread and from threads calling the handles; it must not call the
  // server. Unset: levels up to 4 go to standard error.
  std::function<void(int level, const std::string& text)> log;
};

class VbusUsbipServer final : public Vbus {
 public:
  explicit VbusUsbipServer(VbusUsbipOptions options = {});
  // Stops the server; handles still open fail from then on.
  ~VbusUsbipServer() override;
  VbusUsbipServer(const VbusUsbipServer&) = delete;
  VbusUsbipServer& operator=(const VbusUsbipServer&) = delete;

  // Binds and starts the server's thread: 0, or -1 (logged) when the address
  // is not one IPv4 address, names all interfaces, or cannot be bound.
  int Start();
  // Disconnects every host and ends the thread. Idempotent.
  void Stop();
  // The port listened on, once started.
  uint16_t bound_port() const;

  int FindDevicePath(const std::string& hardware_id, std::string* path) override;
  std::unique_ptr<VbusHandle> Open(const std::string& path) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
