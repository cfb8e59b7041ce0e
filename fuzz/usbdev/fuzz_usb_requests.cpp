// The device's handling of forwarded requests, fed from bytes: routing,
// the standard, audio-class and HID control requests, and the isochronous
// and interrupt answers of whatever got queued.
//
// Input: a sequence of [n: 2 bytes little-endian][n bytes], each taken as
// one request exactly as the bus driver would deliver it (header
// big-endian, then data). After each request every queued request is
// answered as the audio and interrupt threads answer it. Checked: every
// answer has its header and fits the answer's room; a control IN answer is
// never longer than its wLength and says so in actual_length; an
// isochronous answer describes at most 10 packets; an input report fits its
// request's buffer; nothing is read or written past a request or an answer
// (AddressSanitizer).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "platform/vbus_bytes.h"
#include "platform/vbus_fake.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int QuietLog(int, int, const char*, va_list) { return 0; }

void AnswerQueued(usb_handle* dev) {
  std::vector<uint8_t> buf(4096);
  std::vector<uint8_t> pcm(4096, 0);
  uint32_t n = 0;
  while (dev->audio.pb_cache_list.Pop(buf.data(), 4096, &n)) response_pb_driver(buf.data(), n, dev);
  while (dev->audio.cp_cache_list.Pop(buf.data(), 4096, &n)) response_cp_driver(buf.data(), n, dev, pcm.data(), 640);
  while (dev->hid.hd_cache_list.Pop(buf.data(), 4096, &n)) {
    vbus_request req;
    if (vbus_request_view(buf.data(), n, &req)) hid_build_input_report(req, dev);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_hook.store(&QuietLog);
  // Unknown header commands are printed on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::VbusFake bus;
  auto* dev = new usb_handle;
  usb_handle_init(dev);
  dev->driver = bus.Open("fake-vbus");
  dev->audio.sample_rate.store(size % 2 ? 16000 : 32000);
  dev->hid.hd_cache_list.Start(nullptr);
  dev->audio.cp_cache_list.Start(&dev->audio.cp_ticker);
  dev->audio.pb_cache_list.Start(&dev->audio.pb_ticker);
  std::snprintf(dev->device_name, sizeof dev->device_name, "Fuzz");
  dev->id_vendor = 1;
  dev->id_product = 2;
  init_device_descriptor(dev);
  init_config_descriptor(dev);
  init_string_descriptors(dev);

  size_t pos = 0;
  size_t answered = 0;
  while (pos + 2 <= size) {
    const size_t n = std::min<size_t>(platform::LoadLe16(data + pos), size - pos - 2);
    pos += 2;
    // A copy of exactly the request's bytes, so reading past it is caught.
    std::vector<uint8_t> request(data + pos, data + pos + n);
    pos += n;
    platform::VbusHeader host;
    const bool whole = n >= platform::kVbusHeaderBytes;
    if (whole) host = platform::LoadVbusHeader(request.data(), platform::VbusByteOrder::kBig);
    dispatch_urb(static_cast<uint32_t>(n), dev, request.data());
    const auto answers = bus.Answers();
    if (whole && host.ep == 0 && answers.size() > answered) {
      // A control request is answered at once, at most once.
      Check(answers.size() == answered + 1);
      const std::vector<uint8_t>& a = answers.back();
      const platform::VbusHeader h = platform::LoadVbusHeader(a.data(), platform::VbusByteOrder::kHost);
      Check(h.seqnum == host.seqnum);
      if (host.direction != platform::kVbusDirOut) {
        Check(a.size() - platform::kVbusHeaderBytes <= platform::LoadLe16(host.setup + 6));
        Check(h.transfer_buffer_length == a.size() - platform::kVbusHeaderBytes);
      }
    }
    AnswerQueued(dev);
    const auto all = bus.Answers();
    for (size_t i = answered; i < all.size(); ++i) {
      Check(all[i].size() >= platform::kVbusHeaderBytes && all[i].size() <= kReplyBytes);
      const platform::VbusHeader h = platform::LoadVbusHeader(all[i].data(), platform::VbusByteOrder::kHost);
      if (h.ep == 1 || h.ep == 2) Check(h.number_of_packets <= kIsoAnswerPackets);
      // An input report never overruns the host's buffer.
      if (h.ep == 3) Check(all[i].size() - platform::kVbusHeaderBytes <= kUcReportBytes);
    }
    answered = all.size();
  }
  usb_handle_release(dev);
  delete dev;
  return 0;
}
