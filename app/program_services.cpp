#include "app/program_services.h"

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "platform/vbus_usbip.h"
#include "platform/vhci_attach.h"
#include "usbdev/vhci_reattach.h"

namespace {

// The platform parts' log lines into the program log, each ending its line.
void LogLine(int level, const std::string& text) {
  const bool ends = !text.empty() && text.back() == '\n';
  log_print(LOG_FILE_APP, level, "%s%s", text.c_str(), ends ? "" : "\n");
}

// The USB/IP server's lines come mostly from its own thread, which paces the
// device's audio: they are handed to the log's writer thread rather than
// wait on the disk, whichever thread says them.
void UsbipLogLine(int level, const std::string& text) {
  const bool was = log_this_thread_deferred();
  log_defer_this_thread(true);
  LogLine(level, text);
  log_defer_this_thread(was);
}

}  // namespace

program_services::program_services() = default;

program_services::~program_services() { Stop(); }

int program_services::Start(uint16_t usbip_port) {
  platform::VbusUsbipOptions options;
  options.port = usbip_port;
  options.log = UsbipLogLine;
  auto server = std::make_unique<platform::VbusUsbipServer>(options);
  if (server->Start() != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "usbip server not started on 127.0.0.1:%u\n", static_cast<unsigned>(usbip_port));
    return -1;
  }
  server_ = std::move(server);
  platform::InstallVbus(server_.get());
  platform::VhciOptions vhci;
  vhci.server_port = server_->bound_port();
  vhci.log = LogLine;
  // Test runs point the attacher at a folder of their own.
  const char* sysfs = std::getenv("PLEQ_VHCI_SYSFS");
  if (sysfs != nullptr && *sysfs != '\0') vhci.sysfs_dir = sysfs;
  attacher_ = std::make_unique<platform::VhciAttacher>(vhci);
  platform::InstallVhci(attacher_.get());
  reattach_ = std::make_unique<vhci_reattach>();
  install_vhci_reattach(reattach_.get());
  log_print(LOG_FILE_APP, LOG_INFO, "usbip server listening on 127.0.0.1:%u\n",
            static_cast<unsigned>(server_->bound_port()));
  return 0;
}

void program_services::Stop() {
  if (!server_) return;
  // The device is gone by now; whatever is still attached goes before the
  // server that serves it.
  vhci_reattach* installed = install_vhci_reattach(nullptr);
  if (installed != reattach_.get()) install_vhci_reattach(installed);
  reattach_.reset();
  if (platform::InstalledVhci() == attacher_.get()) platform::InstallVhci(nullptr);
  attacher_.reset();
  if (platform::InstalledVbus() == server_.get()) platform::InstallVbus(nullptr);
  server_->Stop();
  server_.reset();
  log_print(LOG_FILE_APP, LOG_INFO, "usbip server stopped\n");
}

uint16_t program_services::UsbipPort() const { return server_ ? server_->bound_port() : 0; }

uint16_t PortFromEnvironment(const char* name, uint16_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 65535) return fallback;
  return static_cast<uint16_t>(value);
}
