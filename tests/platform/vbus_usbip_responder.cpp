// A USB/IP server with the test device plugged in, for the host emulator's
// tests: prints "port <tcp port>" once listening, writes the server's log
// lines to standard error as "log <level> <text>", runs until its standard
// input closes, then prints "stats requests=<n> non_submits=<n>
// answers=<n> iso_answers=<n>" and exits 0.
//
// Options: --tcp-port N (default 0: any free port), --bus-port N (default
// 1), --pace-ms N (default 10; 0 answers at once), --descriptor-wait-ms N.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vbus_usbip.h"
#include "tests/platform/vbus_test_support.h"

int main(int argc, char** argv) {
  platform::VbusUsbipOptions options;
  options.port = 0;
  vbus_test::DeviceOptions device;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--tcp-port") {
      options.port = static_cast<uint16_t>(value);
    } else if (name == "--bus-port") {
      device.port = value;
    } else if (name == "--pace-ms") {
      device.pace_ms = value;
    } else if (name == "--descriptor-wait-ms") {
      options.descriptor_wait_ms = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  options.log = [](int level, const std::string& text) {
    std::fprintf(stderr, "log %d %s\n", level, text.c_str());
    std::fflush(stderr);
  };
  platform::VbusUsbipServer server(options);
  if (server.Start() != 0) return 1;
  vbus_test::VbusTestDevice test_device(device);
  if (test_device.Start(server) != 0) {
    std::fprintf(stderr, "plug-in failed\n");
    return 1;
  }
  std::printf("port %u\n", unsigned{server.bound_port()});
  std::fflush(stdout);

  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  test_device.Stop();
  server.Stop();
  std::printf("stats requests=%d non_submits=%d answers=%d iso_answers=%d\n",
              test_device.requests_read(), test_device.non_submits_read(),
              test_device.answers_written(), test_device.iso_answers_written());
  return 0;
}
