// The device on the real USB/IP server with an attacher installed: plugging
// it in attaches it to (a fake) vhci-hcd, unplugging detaches it first.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/vbus_usbip.h"
#include "platform/vhci_attach.h"
#include "tests/common/test_support.h"
#include "tests/usbdev/usb_test_support.h"
#include "usbdev/usb_device.h"

namespace {

using test_support::ReadFile;

TEST(VhciHook, PlugInAttachesAndUnplugDetaches) {
  test_support::TempDir dir;
  std::ofstream(dir / "status") << "hub port sta spd dev      sockfd local_busid\n"
                                   "hs  0000 004 000 00000000 000000 0-0\n"
                                   "ss  0001 004 000 00000000 000000 0-0\n";
  std::ofstream(dir / "attach").flush();
  std::ofstream(dir / "detach").flush();

  platform::VbusUsbipOptions so;
  so.port = 0;
  platform::VbusUsbipServer server(so);
  ASSERT_EQ(server.Start(), 0);
  platform::VhciOptions vo;
  vo.sysfs_dir = dir.path();
  vo.server_port = server.bound_port();
  platform::VhciAttacher vhci(vo);
  platform::Vbus* previous_bus = platform::InstallVbus(&server);
  platform::VhciAttacher* previous_vhci = platform::InstallVhci(&vhci);
  // The bus and the attacher go back as they were on every way out, once
  // the device (declared below, so closed first) has stopped using them.
  test_support::AtScopeExit restore([&] {
    platform::InstallVhci(previous_vhci);
    platform::InstallVbus(previous_bus);
  });

  usb_device_options o;
  o.close_delay_ms = 0;
  usbtest::OpenedDevice device(o);
  ASSERT_EQ(device.opened, 0);
  usb_handle* dev = device.dev;
  dev->audio.sample_rate.store(16000);
  ASSERT_EQ(usb_device_attach(dev, "Desk", 0x1209, 0x0001, 0x0100), 0);
  int port = -1, fd = -1;
  unsigned devid = 0, speed = 0;
  const std::string line = ReadFile(dir / "attach");
  ASSERT_EQ(sscanf(line.c_str(), "%d %d %u %u", &port, &fd, &devid, &speed), 4) << line;
  EXPECT_EQ(port, 0);  // the free high-speed port for a full-speed device
  EXPECT_EQ(devid, (1u << 16) | 1u);
  EXPECT_EQ(speed, platform::kUsbSpeedFull);
  EXPECT_EQ(ReadFile(dir / "detach"), "");

  EXPECT_EQ(usb_device_unplug(dev), 0);
  EXPECT_EQ(ReadFile(dir / "detach"), "0");
}

}  // namespace
