// A fake vhci-hcd sysfs folder beside the real USB/IP server with the test
// device plugged in at bus port 5, for the attacher's and the attach
// helper's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/vbus_usbip.h"
#include "tests/common/test_support.h"
#include "tests/platform/vbus_test_support.h"

namespace vhci_test {

// A status file as vhci-hcd writes it: port 0 in use, 1 free (high-speed
// hub); 2 in use, 3 free (super-speed hub).
inline const std::string kStatus =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0000 006 002 00010002 000003 1-2\n"
    "hs  0001 004 000 00000000 000000 0-0\n"
    "ss  0002 006 005 00010003 000004 1-3\n"
    "ss  0003 004 000 00000000 000000 0-0\n";

using test_support::ReadFile;
using test_support::WriteFile;

class FakeVhciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pleq-vhci-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // some cases run as another user
    WriteFile(dir_ + "/status", kStatus);
    WriteFile(dir_ + "/attach", "");
    WriteFile(dir_ + "/detach", "");
    platform::VbusUsbipOptions o;
    o.port = 0;
    server_ = std::make_unique<platform::VbusUsbipServer>(o);
    ASSERT_EQ(server_->Start(), 0);
    ASSERT_EQ(device_.Start(*server_), 0);
  }
  void TearDown() override {
    device_.Stop();
    server_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  std::string dir_;  // the sysfs folder
  std::unique_ptr<platform::VbusUsbipServer> server_;
  vbus_test::VbusTestDevice device_{vbus_test::DeviceOptions{.port = 5, .pace_ms = 0}};
};

}  // namespace vhci_test
