// Test peers for the bus driver's back-ends.
//
// VbusTestDevice stands in for the program's virtual device, just enough to
// exercise a bus: it plugs itself in, answers GET_DESCRIPTOR (device,
// configuration, strings 0, 1 and 3; no answer for other strings),
// SET_CONFIGURATION and SET_INTERFACE with empty answers, and answers the
// isochronous requests of endpoints 0x01 (OUT) and 0x82 (IN) in the
// program's answer layout, one of each per pace step (or at once).
//
// VbusTestHost is a bare USB/IP client for tests and benchmarks in C++.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/vbus.h"
#include "tests/common/test_support.h"

namespace vbus_test {

struct DeviceOptions {
  int port = 1;
  uint16_t vendor = 0xFFF0;
  uint16_t product = 0x0101;
  uint16_t bcd_device = 0x0100;
  // 10 ms steps as the device's audio thread takes them; 0 answers at once.
  int pace_ms = 10;
  // Bytes of one 1 ms packet: 32 at 16 kHz mono 16-bit.
  uint32_t packet_bytes = 32;
  // Benchmarks: fills a capture answer's PCM just before it is written, and
  // sees each playback request's PCM as it is read.
  std::function<void(uint8_t* pcm, size_t size)> capture_fill = nullptr;
  std::function<void(const uint8_t* pcm, size_t size)> playback_seen = nullptr;
};

// The test device's descriptors.
std::vector<uint8_t> DeviceDescriptor(const DeviceOptions& o);
std::vector<uint8_t> ConfigDescriptor(const DeviceOptions& o);
std::vector<uint8_t> StringDescriptor(int index);  // empty: no such string
// The capture endpoint's PCM byte at position i of a transfer.
uint8_t CaptureByte(uint32_t seqnum, size_t i);

class VbusTestDevice {
 public:
  explicit VbusTestDevice(DeviceOptions options = {}) : opt_(options) {}
  ~VbusTestDevice() { Stop(); }

  // Finds and opens the bus, plugs in and starts the threads; 0 or -1.
  int Start(platform::Vbus& bus, const std::string& hardware_id = "root\\corvaneusbipenum");
  void Stop();
  // Unplugs; 0 when the bus accepted.
  int Unplug();

  int requests_read() const { return requests_read_.load(); }
  // Requests whose command was not a submit: a bus must never pass these on.
  int non_submits_read() const { return non_submits_read_.load(); }
  int answers_written() const { return answers_written_.load(); }
  int iso_answers_written() const { return iso_answers_written_.load(); }

 private:
  void ReaderLoop();
  void PacerLoop();
  void HandleRequest(const uint8_t* request, size_t length);
  void HandleControl(const platform::VbusHeader& h);
  void AnswerIso(const std::vector<uint8_t>& request);
  void Answer(const platform::VbusHeader& request, const uint8_t* data, size_t length);

  const DeviceOptions opt_;
  std::unique_ptr<platform::VbusHandle> handle_;
  std::unique_ptr<platform::Event> shutdown_;
  std::thread reader_;
  std::thread pacer_;
  std::mutex queue_mutex_;
  std::deque<std::vector<uint8_t>> playback_;
  std::deque<std::vector<uint8_t>> capture_;
  std::atomic<int> requests_read_{0};
  std::atomic<int> non_submits_read_{0};
  std::atomic<int> answers_written_{0};
  std::atomic<int> iso_answers_written_{0};
  std::atomic<bool> stop_{false};
};

// A USB/IP host over TCP on 127.0.0.1, blocking with timeouts that only
// bound a hang.
class VbusTestHost {
 public:
  struct Ret {
    platform::VbusHeader header;  // host order
    std::vector<uint8_t> data;
    std::vector<uint32_t> iso;    // 4 words per packet descriptor
  };

  VbusTestHost() = default;
  ~VbusTestHost();
  VbusTestHost(const VbusTestHost&) = delete;
  VbusTestHost& operator=(const VbusTestHost&) = delete;

  bool Connect(uint16_t port);
  void Close();
  bool SendAll(const std::vector<uint8_t>& bytes);
  // Reads exactly n bytes; false on timeout, error or end of stream.
  bool RecvExact(size_t n, std::vector<uint8_t>* out, int timeout_ms = test_support::kHangBoundMs);
  // True when bytes wait to be read (within timeout_ms); a host that polls
  // its stop flag between answers calls Receive only then, so a timeout
  // never falls inside an answer.
  bool Readable(int timeout_ms);
  // True when the server has closed the connection (within timeout_ms).
  bool WaitClosed(int timeout_ms = test_support::kHangBoundMs);

  // OP_REQ_DEVLIST on a fresh connection: the whole reply, or empty.
  static std::vector<uint8_t> DeviceList(uint16_t port);
  // OP_REQ_IMPORT on this connection: the reply's status, -1 when none came.
  int Import(const std::string& busid, uint32_t* devid = nullptr);

  // Sends one CMD_SUBMIT; iso_packets packets of equal length when > 0.
  uint32_t Submit(uint32_t ep, uint32_t direction, uint32_t length, const uint8_t* setup,
                  const std::vector<uint8_t>& out_data, uint32_t iso_packets);
  uint32_t Unlink(uint32_t target);
  // Reads one RET_SUBMIT or RET_UNLINK; the host's own records of what it
  // submitted tell how much data and how many packet descriptors follow.
  bool Receive(Ret* ret, int timeout_ms = test_support::kHangBoundMs);

 private:
  struct Sent {
    uint32_t direction;
    uint32_t packets;
  };
  int fd_ = -1;
  uint32_t devid_ = 0;
  uint32_t next_seq_ = 1;
  std::vector<std::pair<uint32_t, Sent>> sent_;
};

}  // namespace vbus_test
