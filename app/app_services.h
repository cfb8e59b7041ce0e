// The services of other modules that the desktop application calls and that
// may be built later than it: the phone-syslog receiver, the log export and
// the default communications endpoint. Each is one function pointer with a
// default that only logs that the service is not available, so the program
// runs whole without them; the program installs the real ones where they
// exist.
#pragma once

#include <cstdint>
#include <string>

#include "usbdev/default_endpoint.h"

struct app_services {
  // Starts and stops the receiver of the phone's syslog.
  void (*start_syslog_server)() = nullptr;
  void (*stop_syslog_server)() = nullptr;
  // The log export: the ZIP of the data folder at the path the user chose
  // in the save dialog (empty: cancelled, nothing written). Its result is
  // not used.
  int (*export_log)(const std::string& chosen_path) = nullptr;
  // Makes the virtual device (known by its USB vendor and product id) the
  // default sink and source once the sound server has them, and says what
  // it set. Waits for the server until then or until stop is stopped: the
  // main dialog runs it on a thread of its own.
  default_endpoint_result (*set_default_audio_device)(uint16_t vendor_id, uint16_t product_id,
                                                      endpoint_walk_stop& stop) = nullptr;
};

// The services with every missing one replaced by its "not available" default.
app_services app_services_with_defaults(const app_services& given);

// The services the program installs: the real ones that exist, the
// "not available" defaults for the rest.
app_services default_app_services();
