// The program's virtual device on the USB/IP server, for the end-to-end
// tests with the host emulator, usbip and tshark: starts the server on
// 127.0.0.1, installs it as the bus driver, opens the device through the
// device factory the pair manager uses, plugs it in, prints
// "port <tcp port>" and serves until its standard input closes; then it
// unplugs and closes the device, stops the server, prints "closed" and
// exits 0.
//
// Log lines go to standard error: the device's as "log <level> <text>", the
// server's as "usbip <level> <text>".
//
// Options: --tcp-port N (default 0: any free port), --sample-rate HZ
// (16000), --name TEXT ("ABC"), --vid/--pid/--rev HEX (1234/5678/0100),
// --log-level N (highest device level written, default 7).
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "platform/vbus_usbip.h"
#include "usbdev/usb_device_port.h"

namespace {

std::atomic<int> g_level{7};

PLEQ_PRINTF(3, 0) int LogToStderr(int, int level, const char* fmt, va_list args) {
  if (level > g_level.load()) return 0;
  char text[2048];
  std::vsnprintf(text, sizeof text, fmt, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::fprintf(stderr, "log %d %s\n", level, line.c_str());
  std::fflush(stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::VbusUsbipOptions options;
  options.port = 0;
  int rate = 16000;
  std::string name = "ABC";
  unsigned vid = 0x1234, pid = 0x5678, rev = 0x0100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const char* value = argv[i + 1];
    if (opt == "--tcp-port") {
      options.port = static_cast<uint16_t>(std::atoi(value));
    } else if (opt == "--sample-rate") {
      rate = std::atoi(value);
    } else if (opt == "--name") {
      name = value;
    } else if (opt == "--vid") {
      vid = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (opt == "--pid") {
      pid = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (opt == "--rev") {
      rev = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (opt == "--log-level") {
      g_level = std::atoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  g_log_hook.store(&LogToStderr);
  options.log = [](int level, const std::string& text) {
    std::fprintf(stderr, "usbip %d %s\n", level, text.c_str());
    std::fflush(stderr);
  };
  platform::VbusUsbipServer server(options);
  if (server.Start() != 0) return 1;
  platform::InstallVbus(&server);

  usb_device_factory factory;
  device_port* device = nullptr;
  if (factory.open(kVbusHardwareId, &device) != 0) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  device->set_owner(nullptr, 0, rate);
  if (device->attach(name.c_str(), static_cast<uint16_t>(vid), static_cast<uint16_t>(pid),
                     static_cast<uint16_t>(rev)) != 0) {
    std::fprintf(stderr, "attach failed\n");
    factory.close(device);
    return 1;
  }
  std::printf("port %u\n", unsigned{server.bound_port()});
  std::fflush(stdout);

  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  const int unplugged = device->unplug();
  factory.close(device);
  platform::InstallVbus(nullptr);
  server.Stop();
  std::printf("closed unplug=%d\n", unplugged);
  std::fflush(stdout);
  g_log_hook.store(nullptr);
  return 0;
}
