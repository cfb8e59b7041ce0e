// Helpers of the conversation, handler and builder tests: a pair manager
// without a worker (the wire tests' socket-pair link), with a recording
// device factory, a recorder of the events it raises, a private data folder
// for the configuration, and messages made the way the FIFO hands them out.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/event_fifo.h"
#include "common/log.h"
#include "fake_device_port.h"
#include "pairing/c2p_builders.h"
#include "pairing/cmd_codes.h"
#include "pairing/conversation.h"
#include "pairing/p2c_handlers.h"
#include "pairing/pair_manager.h"
#include "tests/common/test_support.h"
#include "wire_test_support.h"

namespace pairingtest {

using wiretest::Bytes;

struct UiEvent {
  int32_t code;
  int32_t arg;
  bool operator==(const UiEvent&) const = default;
};

inline std::vector<UiEvent>& Events() {
  static std::vector<UiEvent> events;
  return events;
}

inline int RecordUi(void*, int32_t code, int32_t arg) {
  Events().push_back({code, arg});
  return 0;
}

inline UiEvent Status(int32_t s) { return {PLEQ_MSG_TO_UI_PAIR_STATUS, s}; }

// A message as the FIFO hands it to a handler: the payload copied with a
// zero byte behind it, or no data at all.
class Message {
 public:
  Message(uint32_t type, int32_t cmd, int32_t value = 0, const Bytes& data = {}, bool with_data = true)
      : msg_(event_msg_new(type, cmd, value, with_data && !data.empty() ? data.data() : nullptr,
                           with_data ? static_cast<uint32_t>(data.size()) : 0)) {}
  ~Message() { event_msg_free(msg_); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  const event_msg* get() const { return msg_; }

 private:
  event_msg* msg_;
};

inline Bytes Json(const std::string& text) { return wiretest::Text(text); }

class PairingTest : public wiretest::WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    env_ = std::make_unique<test_support::ScopedEnv>("APPDATA", data_.path());
    g_Config.ResetForTest();
    g_Config.Load();  // the configuration file in the private data folder
    Events().clear();
    expected_seq_ = 0;
    factory_ = std::make_unique<devicetest::FakeDeviceFactory>();
    pm_->ui_cb.store(RecordUi);
    pair_manager_set_device_factory(pm_, factory_.get());
    ASSERT_EQ(timer_container_init(&pm_->timers), 0);
  }

  void TearDown() override {
    WireTest::TearDown();  // closes a device left behind through the factory
    factory_.reset();
    g_Config.ResetForTest();
    conversation_set_timing(conversation_timing{});
    env_.reset();
  }

  // A new pair manager, factory and data folder, for one case of a table.
  void Fresh() {
    TearDown();
    SetUp();
  }

  // A pairing in this state, the device plugged in when it is a paired one.
  void Enter(int32_t status, int32_t peer_version = 1) {
    pm_->status.store(status);
    pm_->peer_version = peer_version;
    if ((status == STATUS_PAIRED || status == STATUS_PAIREDSIGNIN) && pm_->usb_device == nullptr) {
      device_port* d = nullptr;
      ASSERT_EQ(factory_->open(kVbusHardwareId, &d), 0);
      pm_->usb_device = d;
      pm_->device_ready = 1;
    }
    Events().clear();
  }

  devicetest::FakeDevice* Device() const { return static_cast<devicetest::FakeDevice*>(pm_->usb_device); }

  // What the device was asked, as "hid 9", "destroy_rtp", ...
  std::vector<std::string> DeviceLog() const {
    std::vector<std::string> out;
    const std::vector<devicetest::DeviceCall> calls =
        Device() != nullptr ? Device()->Calls() : factory_->last_closed_calls;
    for (const devicetest::DeviceCall& c : calls) {
      out.push_back(c.what == "hid" ? "hid " + std::to_string(c.a) : c.what);
    }
    return out;
  }

  // A phone command handled as the dispatcher hands it over.
  void Phone(int (*handler)(void*, const event_msg*), uint8_t cmd, const Bytes& payload = {}) {
    Message m(PLEQ_MSG_P2C_CMD, cmd, 0, payload);
    handler(pm_, m.get());
  }

  // The frames the PC wrote: old frames while old, new frames after.
  Bytes Old(uint8_t cmd, const Bytes& payload = {}) { return wiretest::OldFrame(cmd, payload); }
  Bytes New(uint8_t cmd, const Bytes& payload = {}) {
    return wiretest::NewFrame(cmd, FRAME_KIND_REQUEST, 2, ++expected_seq_, payload);
  }

  std::vector<UiEvent> TakeEvents() {
    std::vector<UiEvent> e = Events();
    Events().clear();
    return e;
  }

  test_support::TempDir data_;
  std::unique_ptr<test_support::ScopedEnv> env_;
  std::unique_ptr<devicetest::FakeDeviceFactory> factory_;
  uint32_t expected_seq_ = 0;
};

}  // namespace pairingtest
