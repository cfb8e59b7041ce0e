// The HID interface with the device's threads running on the fake bus: the
// reader takes Lync's keep-alive, the pair manager's worker posts options,
// and the interrupt thread answers the queued interrupt requests one per
// tick, which the test steps.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pairing/device_port.h"
#include "tests/usbdev/hid_test_support.h"
#include "usbdev/usb_device_port.h"

namespace {

using platform::kVbusDirIn;
using test_support::WaitUntil;
using usbtest::Bus;
using usbtest::Bytes;
using usbtest::Transfer;

TEST(HidThreads, OptionsFromTheWorkerReachLyncOnePerTick) {
  Bus bus;
  usbtest::StepClock clock;
  usb_device_options o;
  o.close_delay_ms = 0;
  o.make_timer = clock.Maker();
  o.hid_tick_ms = 0;
  usb_device_factory factory(o);
  device_port* port = nullptr;
  // The device's threads end before the clock and the bus go.
  test_support::AtScopeExit close([&] { factory.close(port); });
  ASSERT_EQ(factory.open(kVbusHardwareId, &port), 0);
  // The pair manager gives the rate before it plugs the device in.
  port->set_owner(nullptr, 0, 16000);
  ASSERT_EQ(port->attach("ABC", 0x1209, 0x0001, 0x0100), 0);
  ASSERT_TRUE(clock.WaitStarted(test_support::kHangBoundMs));

  // Lync's keep-alive through the reader, the call accepted on the phone
  // through the worker's port, meanwhile three interrupt requests.
  Bytes keepalive = {3, 0xC1};
  keepalive.resize(33, 0);
  bus.fake.InjectRequest(hidtest::SetReport(keepalive));
  {
    std::jthread worker([&] { EXPECT_EQ(port->post_hid_option(HID_OPT_ACCEPT_CALL, nullptr, 0), 0); });
    for (uint32_t i = 0; i < 3; ++i) bus.fake.InjectRequest(Transfer(3, kVbusDirIn, 64, 0, {}, 500 + i));
  }
  // Every request read and routed: the interrupt ones queued.
  usb_handle* dev = static_cast<usb_device_port*>(port)->device();
  ASSERT_TRUE(WaitUntil([&] { return dev->hid.hd_cache_list.Size() == 3; }));
  ASSERT_TRUE(usbtest::WaitAnswers(bus.fake, 1));  // the SET_REPORT's
  EXPECT_TRUE(port->lync_keepalive_seen());
  // The option reaches the interrupt thread through its FIFO before the
  // first tick is fired.
  ASSERT_TRUE(WaitUntil([&] { return dev->hid.telephony.count.load() != 0; }));
  // One report per tick: each tick is fired once the answer of the one
  // before it is in.
  std::vector<Bytes> reports;
  while (reports.size() < 3) {
    dev->hid.tick_event->Set();
    if (!usbtest::WaitAnswers(bus.fake, 2 + reports.size())) break;
    reports.push_back(usbtest::Decode(bus.fake.Answers()[1 + reports.size()]).data);
  }
  Bytes keepalive_answer = {4, 0xC1, 2};
  keepalive_answer.resize(33, 0);
  // The keep-alive's answer first: the call's event had not begun.
  EXPECT_EQ(reports, (std::vector<Bytes>{keepalive_answer, {1, 0, 0}, {1, 1, 0}}));

  EXPECT_EQ(port->unplug(), 0);
}

}  // namespace
