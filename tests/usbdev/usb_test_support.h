// Helpers of the device tests: requests as the bus driver forwards them,
// answers as the device writes them, a device record on a fake bus without
// its threads, a device with its threads owned by the scope, and a 2 ms
// clock the tests step by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/event_fifo.h"
#include "pairing/device_port.h"
#include "pairing/pair_manager.h"
#include "platform/vbus_bytes.h"
#include "platform/vbus_fake.h"
#include "tests/common/test_support.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

// Installs a fake bus for the scope.
class Bus {
 public:
  Bus() : previous_(platform::InstallVbus(&fake)) {}
  ~Bus() { platform::InstallVbus(previous_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  platform::VbusFake fake;

 private:
  platform::Vbus* previous_;
};

// Waits (bounded only against a hang) until the fake bus holds at least
// count answers.
inline bool WaitAnswers(const platform::VbusFake& bus, size_t count) {
  return bus.WaitForAnswers(count, test_support::kHangBoundMs);
}

// The device's owner: the pair manager's record with its FIFO, emptied and freed at the end of the
// scope.
struct Owner {
  Owner() { init = event_init(&pm->fifo, nullptr); }
  ~Owner() {
    while (event_msg* m = event_get(pm->fifo)) event_msg_free(m);
    event_destroy(pm->fifo);
    pm->fifo = nullptr;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  std::unique_ptr<pair_manager> pm = std::make_unique<pair_manager>();
  int init = -1;
};

// A device opened by usb_device_open whose threads end with the scope on
// every way out of the test. Declared after the bus, clock and owner that
// its threads use, so that it is closed before any of them goes.
struct OpenedDevice {
  explicit OpenedDevice(const usb_device_options& o, const char* hardware_id = kVbusHardwareId)
      : opened(usb_device_open(&dev, hardware_id, &o)) {}
  ~OpenedDevice() { Close(); }
  OpenedDevice(const OpenedDevice&) = delete;
  OpenedDevice& operator=(const OpenedDevice&) = delete;
  // Stops the threads and frees the device now (a test that checks the
  // close itself); the scope's end then has nothing left to do.
  void Close() {
    usb_device_close(dev);
    dev = nullptr;
  }
  usb_handle* dev = nullptr;
  const int opened;
};

// A control request on endpoint 0; IN when bit 7 of bmRequestType is set.
inline Bytes Control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                     const Bytes& data = {}, uint32_t seqnum = 7, uint32_t command = USBIP_CMD_SUBMIT) {
  platform::VbusHeader h;
  h.command = command;
  h.seqnum = seqnum;
  h.devid = 0x00010001;
  h.direction = (request_type & 0x80) ? platform::kVbusDirIn : platform::kVbusDirOut;
  h.ep = 0;
  h.transfer_buffer_length = length;
  const uint8_t setup[8] = {request_type,
                            request,
                            static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  std::memcpy(h.setup, setup, 8);
  return platform::VbusFake::MakeRequest(h, data);
}

// A request on another endpoint: isochronous when packets is not 0.
inline Bytes Transfer(uint32_t ep, uint32_t direction, uint32_t length, uint32_t packets,
                      const Bytes& data = {}, uint32_t seqnum = 9, uint32_t command = USBIP_CMD_SUBMIT) {
  platform::VbusHeader h;
  h.command = command;
  h.seqnum = seqnum;
  h.devid = 0x00010001;
  h.direction = direction;
  h.ep = ep;
  h.transfer_buffer_length = length;
  h.number_of_packets = packets;
  return platform::VbusFake::MakeRequest(h, data);
}

// One answer as written: its host-order header and what follows it.
struct Answer {
  platform::VbusHeader header;
  Bytes data;
  size_t size = 0;
};

inline Answer Decode(const Bytes& bytes) {
  Answer a;
  a.size = bytes.size();
  if (bytes.size() >= platform::kVbusHeaderBytes) {
    a.header = platform::LoadVbusHeader(bytes.data(), platform::VbusByteOrder::kHost);
    a.data.assign(bytes.begin() + platform::kVbusHeaderBytes, bytes.end());
  }
  return a;
}

// The four words of packet descriptor i of an isochronous answer whose
// descriptors start at offset `at` of its data.
inline platform::VbusIsoPacket Packet(const Answer& a, size_t at, size_t i) {
  return platform::LoadVbusIsoPacket(a.data.data() + at + 16 * i);
}

// A device record on a fake bus, built as usb_device_open builds it but
// without its threads, for the handlers that run on the reader thread.
class DeviceRig {
 public:
  explicit DeviceRig(int32_t sample_rate = 16000, const char* name = "ABC") : dev_(new usb_handle) {
    usb_handle_init(dev_);
    dev_->driver = bus_.Open("fake-vbus");
    dev_->hid.hd_cache_list.Start(nullptr);
    dev_->audio.cp_cache_list.Start(&dev_->audio.cp_ticker);
    dev_->audio.pb_cache_list.Start(&dev_->audio.pb_ticker);
    dev_->audio.sample_rate.store(sample_rate);
    std::strncpy(dev_->device_name, name, sizeof dev_->device_name - 1);
    dev_->id_vendor = 0x1209;
    dev_->id_product = 0x0003;
    dev_->bcd_device = 0x0102;
    init_device_descriptor(dev_);
    init_config_descriptor(dev_);
    init_string_descriptors(dev_);
  }
  ~DeviceRig() {
    usb_handle_release(dev_);
    delete dev_;
  }
  DeviceRig(const DeviceRig&) = delete;
  DeviceRig& operator=(const DeviceRig&) = delete;

  usb_handle* dev() { return dev_; }
  platform::VbusFake& bus() { return bus_; }

  // Routes one request as the reader does.
  void Dispatch(Bytes request) {
    dispatch_urb(static_cast<uint32_t>(request.size()), dev_, request.data());
  }
  std::vector<Answer> Answers() const {
    std::vector<Answer> out;
    for (const Bytes& b : bus_.Answers()) out.push_back(Decode(b));
    return out;
  }
  size_t AnswerCount() const { return bus_.Answers().size(); }
  // Takes one queued request, empty when none.
  static Bytes Pop(CTQueue& queue) {
    Bytes b(4096);
    uint32_t n = 0;
    if (!queue.Pop(b.data(), static_cast<uint32_t>(b.size()), &n)) return {};
    b.resize(n);
    return b;
  }

 private:
  platform::VbusFake bus_;
  usb_handle* dev_;
};

// A 2 ms clock stepped by the test. Shared between the test and the timer
// the device makes, so the test keeps it after handing it over.
class StepClock {
 public:
  // What usb_device_options::make_timer calls.
  std::function<std::unique_ptr<platform::PeriodicTimer>()> Maker() {
    return [this] { return std::make_unique<Timer>(this); };
  }

  bool WaitStarted(int timeout_ms) {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return static_cast<bool>(cb_); });
  }
  bool Started() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<bool>(cb_);
  }
  // One wake of the timer thread after `periods` periods.
  void Fire(uint64_t periods = 1) {
    std::lock_guard<std::mutex> g(mutex_);
    if (cb_) cb_(periods);
  }

 private:
  class Timer final : public platform::PeriodicTimer {
   public:
    explicit Timer(StepClock* clock) : clock_(clock) {}
    ~Timer() override { Stop(); }
    int Start(uint32_t, Callback cb) override {
      std::lock_guard<std::mutex> g(clock_->mutex_);
      if (clock_->cb_) return -1;
      clock_->cb_ = std::move(cb);
      clock_->cv_.notify_all();
      return 0;
    }
    void Stop() override {
      // Under the clock's lock: a Fire in progress finishes first.
      std::lock_guard<std::mutex> g(clock_->mutex_);
      clock_->cb_ = nullptr;
    }

   private:
    StepClock* clock_;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  platform::PeriodicTimer::Callback cb_;
};

}  // namespace usbtest
