// The program's own services around the main dialog: the USB/IP server that
// stands for the virtual bus driver (started before the main dialog and
// installed as the bus, stopped after the dialog has ended and the device is
// gone), and the factory of real virtual devices that the pair manager is
// given.
#pragma once

#include <cstdint>
#include <memory>

#include "usbdev/usb_device_port.h"

namespace platform {
class VbusUsbipServer;
class VhciAttacher;
}
class vhci_reattach;

class program_services {
 public:
  program_services();
  ~program_services();
  program_services(const program_services&) = delete;
  program_services& operator=(const program_services&) = delete;

  // Starts the server on 127.0.0.1 and this port (0: any free port),
  // installs it as the bus, and installs the attacher that imports the
  // plugged-in device into the local vhci-hcd. 0, or -1 (logged, naming the
  // port) when it cannot listen, for instance because another USB/IP server
  // holds the port.
  int Start(uint16_t usbip_port);
  // Detaches what the attacher attached, then uninstalls and stops the
  // server. Idempotent.
  void Stop();
  // The port listened on, 0 when not started.
  uint16_t UsbipPort() const;

  device_factory* Devices() { return &factory_; }

 private:
  std::unique_ptr<platform::VbusUsbipServer> server_;
  std::unique_ptr<platform::VhciAttacher> attacher_;
  // Tries an attach refused while the session was inactive again once it
  // is active.
  std::unique_ptr<vhci_reattach> reattach_;
  usb_device_factory factory_;
};

// PLEQ_VHCI_SYSFS, when set, is the vhci-hcd sysfs folder the attacher uses
// instead of the machine's (test runs); the attach helper is called on the
// system bus that DBUS_SYSTEM_BUS_ADDRESS names.
//
// The program's fixed ports, each with a setting for test runs that point
// the program at their own peers: PLEQ_PHONE_PORT (the phone's command port)
// and PLEQ_USBIP_PORT (the USB/IP server; 0 takes any free port, which the
// log names). Unset or not a port number: the default.
uint16_t PortFromEnvironment(const char* name, uint16_t fallback);
