// A virtual device and factory that only record what the pair manager asks
// of them, with switches for the failures the pair manager must handle.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pairing/device_port.h"

namespace devicetest {

struct DeviceCall {
  std::string what;  // "set_owner", "attach", "unplug", "hid", "create_rtp", "destroy_rtp", "debug"
  int32_t a = 0;     // option, port, debug request, srtp switch
  int32_t b = 0;     // sample rate
  uint32_t ip = 0;
  std::string text;  // name, crypto line, option data
  uint16_t vid = 0, pid = 0, rev = 0;
  pair_manager* owner = nullptr;
};

class FakeDevice : public device_port {
 public:
  void set_owner(pair_manager* owner, int32_t srtp_enable, int32_t sample_rate) override {
    DeviceCall c = Call("set_owner", srtp_enable, sample_rate);
    c.owner = owner;
    Record(c);
  }
  int attach(const char* name, uint16_t vid, uint16_t pid, uint16_t rev) override {
    DeviceCall c = Call("attach");
    c.text = name ? name : "";
    c.vid = vid;
    c.pid = pid;
    c.rev = rev;
    Record(c);
    return attach_result;
  }
  int unplug() override {
    Record(Call("unplug"));
    return 0;
  }
  int post_hid_option(int32_t option, const void* data, uint32_t len) override {
    DeviceCall c = Call("hid", option);
    if (data) c.text.assign(static_cast<const char*>(data), len);
    Record(c);
    return 0;
  }
  int post_audio_create_rtp(uint32_t phone_ip, int32_t port, const char* crypto_line) override {
    DeviceCall c = Call("create_rtp", port);
    c.ip = phone_ip;
    c.text.assign(crypto_line, kAudioCryptoLineSize);
    Record(c);
    return 0;
  }
  int post_audio_destroy_rtp() override {
    Record(Call("destroy_rtp"));
    return 0;
  }
  void set_audio_debug(int32_t request) override { Record(Call("debug", request)); }
  bool lync_keepalive_seen() const override { return keepalive_seen; }
  bool take_lync_keepalive() override { return std::exchange(keepalive_seen, false); }

  std::vector<DeviceCall> Calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
  }

  int attach_result = 0;
  bool keepalive_seen = false;

 private:
  static DeviceCall Call(const char* what, int32_t a = 0, int32_t b = 0) {
    DeviceCall c;
    c.what = what;
    c.a = a;
    c.b = b;
    return c;
  }
  void Record(DeviceCall c) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<DeviceCall> calls_;
};

// Hands out one FakeDevice per open, or fails the open when told to.
class FakeDeviceFactory : public device_factory {
 public:
  int open(const char* hardware_id, device_port** out) override {
    std::lock_guard<std::mutex> g(mutex_);
    last_hardware_id = hardware_id ? hardware_id : "";
    ++opened;
    if (fail_open) {
      *out = nullptr;
      return -1;
    }
    auto* d = new FakeDevice;
    d->attach_result = attach_result;
    *out = d;
    live.push_back(d);
    return 0;
  }
  void close(device_port* device) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (device == nullptr) return;
    ++closed;
    last_closed_calls = static_cast<FakeDevice*>(device)->Calls();
    std::erase(live, device);
    delete device;
  }
  ~FakeDeviceFactory() override {
    for (device_port* d : live) delete d;
  }

  bool fail_open = false;
  int attach_result = 0;
  int opened = 0;
  int closed = 0;
  std::string last_hardware_id;
  // What the last closed device had been asked, in order.
  std::vector<DeviceCall> last_closed_calls;
  std::vector<device_port*> live;

 private:
  std::mutex mutex_;
};

}  // namespace devicetest
