// An attach that failed (as the attach helper refuses it while the user's
// session is inactive) is tried again when the session becomes active:
// on the object's own thread, at most kTries times per plug-in, logged once,
// never after the device was unplugged.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"
#include "usbdev/vhci_reattach.h"

namespace {

// An attacher that refuses until told to accept; thread-safe.
class FakeAttach {
 public:
  int Attach(int bus_port) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(bus_port);
    return accept_ ? 7 : -1;
  }
  void Accept(bool yes) {
    std::lock_guard<std::mutex> lock(mu_);
    accept_ = yes;
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  std::vector<int> Ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<int> calls_;
  bool accept_ = false;
};

const char kTriedLine[] =
    "vhci: the session is active again, attaching 1-3 once more (at most 3 times for this device)\n";

TEST(VhciReattach, RefusedAttachIsTriedAgainWhenTheSessionIsActive) {
  LogCapture log;
  FakeAttach fake;
  vhci_reattach r([&](int port) { return fake.Attach(port); });
  r.PluggedIn(3);
  ASSERT_EQ(fake.Calls(), 1u);
  fake.Accept(true);
  r.SessionActive();
  ASSERT_TRUE(test_support::WaitUntil([&] { return fake.Calls() == 2; }));
  EXPECT_EQ(fake.Ports(), (std::vector<int>{3, 3}));
  EXPECT_EQ(log.Count(kTriedLine), 1) << log.All();
  // Attached now: a later activation leaves it alone. The unplug waits for
  // a try under way, so once it returns the count is final.
  r.SessionActive();
  r.Unplugging(3);
  EXPECT_EQ(fake.Calls(), 2u);
}

TEST(VhciReattach, BoundedAndLoggedOncePerPlugIn) {
  LogCapture log;
  FakeAttach fake;
  vhci_reattach r([&](int port) { return fake.Attach(port); });
  r.PluggedIn(3);
  for (int i = 1; i <= vhci_reattach::kTries; ++i) {
    r.SessionActive();
    ASSERT_TRUE(test_support::WaitUntil([&] { return fake.Calls() == static_cast<size_t>(1 + i); }));
  }
  // Spent: more activations try nothing.
  for (int i = 0; i < 5; ++i) r.SessionActive();
  r.Unplugging(3);
  EXPECT_EQ(fake.Calls(), static_cast<size_t>(1 + vhci_reattach::kTries));
  EXPECT_EQ(log.Count(kTriedLine), 1) << log.All();
  // A new plug-in has its own tries and its own line.
  r.PluggedIn(3);
  r.SessionActive();
  ASSERT_TRUE(test_support::WaitUntil([&] { return fake.Calls() == static_cast<size_t>(3 + vhci_reattach::kTries); }));
  r.Unplugging(3);
  EXPECT_EQ(log.Count(kTriedLine), 2) << log.All();
}

TEST(VhciReattach, NothingAfterUnplugOrWhenTheAttachPassed) {
  FakeAttach fake;
  vhci_reattach r([&](int port) { return fake.Attach(port); });
  r.PluggedIn(3);
  r.Unplugging(3);
  r.SessionActive();
  fake.Accept(true);
  r.PluggedIn(4);
  r.SessionActive();
  // Nothing was left to try either time, so no activation woke a try.
  r.Unplugging(4);
  EXPECT_EQ(fake.Ports(), (std::vector<int>{3, 4}));
}

// The session became active while the first attach was being refused: the
// try comes without waiting for another activation.
TEST(VhciReattach, ActivationDuringTheFirstAttachIsNotLost) {
  FakeAttach fake;
  vhci_reattach* self = nullptr;
  std::atomic<int> first{0};
  vhci_reattach r([&](int port) {
    if (first.fetch_add(1) == 0) {
      self->SessionActive();
      return -1;
    }
    return fake.Attach(port);
  });
  self = &r;
  r.PluggedIn(5);
  ASSERT_TRUE(test_support::WaitUntil([&] { return fake.Calls() == 1; }));
  r.Unplugging(5);
}

// The free functions go through the installed object; the desktop
// application calls vhci_session_active on a VT switch back or an unlock.
TEST(VhciReattach, InstalledObjectIsWhatTheDeviceAndTheSessionReach) {
  FakeAttach fake;
  vhci_reattach r([&](int port) { return fake.Attach(port); });
  vhci_reattach* before = install_vhci_reattach(&r);
  test_support::AtScopeExit uninstall([&] { install_vhci_reattach(before); });
  vhci_device_plugged_in(6);
  fake.Accept(true);
  vhci_session_active();
  ASSERT_TRUE(test_support::WaitUntil([&] { return fake.Calls() == 2; }));
  vhci_device_unplugging(6);
  EXPECT_EQ(fake.Ports(), (std::vector<int>{6, 6}));
}

}  // namespace
