// The pair manager creating, plugging in and ending the real device through
// its factory, on the fake bus: the phone's device information becomes a
// device on the bus with the phone's ids, name and sample rate, and the end
// of pairing unplugs and closes it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/pairing/pairing_test_support.h"
#include "tests/usbdev/usb_test_support.h"
#include "usbdev/usb_device_port.h"

namespace {

using platform::VbusFake;
using usbtest::Bytes;

usb_device_options Quick() {
  usb_device_options o;
  o.close_delay_ms = 0;
  return o;
}

class PairManagerDevice : public pairingtest::PairingTest {
 protected:
  void SetUp() override {
    previous_ = platform::InstallVbus(&bus_);
    PairingTest::SetUp();
    pair_manager_set_device_factory(pm_, &devices_);
  }
  void TearDown() override {
    PairingTest::TearDown();
    platform::InstallVbus(previous_);
  }

  VbusFake bus_;
  usb_device_factory devices_{Quick()};
  platform::Vbus* previous_ = nullptr;
};

TEST_F(PairManagerDevice, DeviceInformationPlugsInTheDeviceAndUnpairingEndsIt) {
  Enter(STATUS_PAIRING, 1);
  Phone(handle_dev_info, 0x3c,
        pairingtest::Json(R"({"device_vid":4617,"device_pid":2,"device_rev":513,)"
                          R"("codec_samplerate":32000,"sw_version":"1.0","update_url":"",)"
                          R"("device_gruu":"","device_name":"Desk","sip_version":"1","codec_name":"G722"})"));
  ASSERT_NE(pm_->usb_device, nullptr);
  EXPECT_EQ(pm_->device_ready, 1);
  usb_handle* dev = static_cast<usb_device_port*>(pm_->usb_device)->device();
  EXPECT_EQ(dev->audio.owner.load(), pm_);
  EXPECT_EQ(dev->hid.owner.load(), pm_);

  const auto plugins = bus_.CallsOf(VbusFake::CallKind::kPlugIn);
  ASSERT_EQ(plugins.size(), 1u);
  const platform::VbusPluginInfo info = platform::DecodeVbusPluginInfo(plugins[0].bytes.data());
  EXPECT_EQ(info.vendor, 0x1209);
  EXPECT_EQ(info.product, 0x0002);
  EXPECT_EQ(info.version, 0x0201);
  EXPECT_EQ(info.port, 1);

  // The host reads the phone's name and the 32 kHz format from the device.
  bus_.InjectRequest(usbtest::Control(0x80, 6, 0x0301, 0x0409, 255, {}, 1));
  bus_.InjectRequest(usbtest::Control(0x80, 6, 0x0200, 0, 255, {}, 2));
  ASSERT_TRUE(usbtest::WaitAnswers(bus_, 2));
  const auto answers = bus_.Answers();
  const usbtest::Answer name = usbtest::Decode(answers[0]);
  ASSERT_EQ(name.data.size(), 38u);
  EXPECT_EQ(name.data[2 + 2 * 8], 'D');  // "Corvane Desk Phone"
  const usbtest::Answer config = usbtest::Decode(answers[1]);
  ASSERT_EQ(config.data.size(), 199u);
  EXPECT_EQ(Bytes(config.data.begin() + 103, config.data.begin() + 106), (Bytes{0x00, 0x7D, 0x00}));

  // The phone ends the pairing: the device leaves the bus and is closed.
  Phone(handle_un_pair, 0x2a);
  EXPECT_EQ(pm_->usb_device, nullptr);
  EXPECT_EQ(bus_.CallsOf(VbusFake::CallKind::kUnplug).size(), 1u);
  EXPECT_FALSE(bus_.PortUsed(1));
  EXPECT_EQ(bus_.OpenHandles(), 0);
}

}  // namespace
