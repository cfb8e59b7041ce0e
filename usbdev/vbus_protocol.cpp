/*
 * Carries the exchange between the device and the virtual bus driver. The reader takes each
 * request from the driver, turns its header to host order in place and routes it by endpoint:
 * control requests are answered during the routing, while stream and HID requests are queued for
 * other threads. Those threads later hand stream requests back to the response functions, which
 * read the header again from the queued bytes and add packet descriptors. Header conversion must
 * happen exactly once, before a request is viewed or queued. Plugging in needs a free port first,
 * and the unplug record names that same port.
 */
#include "usbdev/vbus_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "platform/vbus_bytes.h"
#include "usbdev/audio_class.h"
#include "usbdev/descriptors.h"
#include "usbdev/usb_device.h"

using platform::kVbusHeaderBytes;
using platform::kVbusIsoPacketBytes;

namespace {

constexpr uint32_t kHeaderBytes = static_cast<uint32_t>(kVbusHeaderBytes);

// The header conversion covers only the ten words in bytes 0 to 39. The setup packet in bytes 40
// to 47 stays little-endian as USB defines it, so bytes 00 01 at wValue read as 0x0100 on every
// host.
usb_setup_packet ReadSetup(const uint8_t* setup) {
  usb_setup_packet s;
  s.bmRequestType = setup[0];
  s.bRequest = setup[1];
  s.wValue = platform::LoadLe16(setup + 2);
  s.wIndex = platform::LoadLe16(setup + 4);
  s.wLength = platform::LoadLe16(setup + 6);
  return s;
}

void WriteAnswer(platform::VbusHandle* driver, const uint8_t* answer, size_t size) {
  // The driver completes every write at once; a refused answer is lost.
  if (driver != nullptr) driver->Write(answer, size);
}

}  // namespace

bool vbus_request_view(const uint8_t* bytes, uint32_t length, vbus_request* out) {
  // The length check keeps data_length() from wrapping below zero. The view borrows the bytes, so
  // it is good only as long as the buffer is; on false, out is left as it was.
  if (bytes == nullptr || length < kHeaderBytes) return false;
  out->bytes = bytes;
  out->length = length;
  out->header = platform::LoadVbusHeader(bytes, platform::VbusByteOrder::kHost);
  out->setup = ReadSetup(out->header.setup);
  return true;
}

// --- The bus driver ---

int find_vbus_device_path(const char* hardware_id, std::string* path) {
  platform::Vbus* bus = platform::InstalledVbus();
  if (bus == nullptr || hardware_id == nullptr || path == nullptr ||
      bus->FindDevicePath(hardware_id, path) != 0) {
    // No bus driver, or none with this hardware id: nothing offers the
    // interface the device is plugged into.
    log_print(LOG_FILE_APP, LOG_ERR, "usbvbus interface is not registered\n");
    return -1;
  }
  return 0;
}

int vbus_get_free_port(platform::VbusHandle* driver) {
  if (driver == nullptr) return -1;
  uint8_t status[platform::kVbusPortsStatusBytes] = {};
  if (driver->GetPortsStatus(status, sizeof status) != static_cast<int>(sizeof status)) return -1;
  // The status bytes are indexed by the port number itself, so byte 0 is passed over and port 127
  // is the last of the 128 bytes.
  for (int port = platform::kVbusFirstPort; port <= platform::kVbusLastPort; ++port) {
    if (status[port] == 0) return port;
  }
  return -1;
}

int vbus_plugin(const usbip_device_info* dev, const usbip_interface_info* intf,
                platform::VbusHandle* driver, int port) {
  if (dev == nullptr || intf == nullptr || driver == nullptr) return -1;
  vbus_plugin_info info;
  // Bus number in the upper half, device number in the lower: bus 1, device 2 gives 0x00010002.
  // The device number must fit in 16 bits or it would run into the bus half.
  info.devid = (dev->busnum << 16) | dev->devnum;
  info.vendor = dev->idVendor;
  info.product = dev->idProduct;
  info.version = dev->bcdDevice;
  info.speed = static_cast<uint8_t>(dev->speed);
  info.num_interfaces = dev->bNumInterfaces;
  info.interface_class = intf->bInterfaceClass;
  info.interface_subclass = intf->bInterfaceSubClass;
  info.interface_protocol = intf->bInterfaceProtocol;
  // The record holds the port in a signed byte, which the highest port, 127, just fits.
  info.port = static_cast<int8_t>(port);
  uint8_t record[platform::kVbusPluginInfoBytes];
  platform::EncodeVbusPluginInfo(info, record);
  return driver->PlugIn(record, sizeof record) == 0 ? 0 : -1;
}

int vbus_unplug(platform::VbusHandle* driver, int port) {
  if (driver == nullptr) return -1;
  uint8_t record[platform::kVbusUnplugInfoBytes];
  platform::EncodeVbusUnplugInfo(port, record);
  return driver->Unplug(record, sizeof record) == 0 ? 0 : -1;
}

// --- Reading and routing ---

int pleq_read_dev_date(uint8_t* buf, size_t size, usb_handle* dev) {
  for (;;) {
    // Under a steady stream of requests the reader would never return to
    // its wait, so the stop is looked for between reads.
    if (dev->shutdown_event && dev->shutdown_event->TryWait()) return 0;
    const int n = dev->driver->Read(buf, size);
    if (n == 0) return 0;
    // The driver is gone; it has nothing to say about why.
    if (n < 0) return -1;
    dispatch_urb(static_cast<uint32_t>(n), dev, buf);
    std::memset(buf, 0, static_cast<size_t>(n));
  }
}

int pdu_header_to_host(uint8_t* header) {
  // The command is word 0 and can be compared only after this. Calling the function twice on a
  // little-endian host would swap the words back: a submit arrives as 00 00 00 01 and becomes 01
  // 00 00 00.
  for (int i = 0; i < 5; ++i) platform::StoreHost32(header + 4 * i, platform::LoadBe32(header + 4 * i));
  const uint32_t command = platform::LoadHost32(header);
  if (command != USBIP_CMD_SUBMIT && command != USBIP_RET_SUBMIT) {
    std::printf("unknown command in pdu header: %d", static_cast<int>(command));
    std::fflush(stdout);
    return -1;
  }
  for (int i = 5; i < 10; ++i) platform::StoreHost32(header + 4 * i, platform::LoadBe32(header + 4 * i));
  return 0;
}

namespace {

void RouteControl(const vbus_request& req, usb_handle* dev) {
  switch (req.setup.bmRequestType & 0x03) {
    case USB_RECIPIENT_INTERFACE:
      // Bits 6 and 5 are zero for a standard request. So type 0x81 with wIndex 2 returns
      // alt_setting[2], while a class request, type 0xA1, goes on to the interface's own handler
      // even if its bRequest has the same number. The bound on the low byte of wIndex keeps the
      // array access in range.
      if ((req.setup.bmRequestType & 0x60) == 0 && req.setup.bRequest == USB_REQUEST_GET_INTERFACE &&
          (req.setup.wIndex & 0xFF) < kInterfaceCount) {
        // A host reads back the alternate setting it chose.
        reply_control(req, dev, &dev->alt_setting[req.setup.wIndex & 0xFF], 1);
      } else if ((req.setup.wIndex & 0xFF) == USB_INTERFACE_ID_HID) {
        process_hid_requests(req, dev);
      } else {
        // Takes every interface number other than the HID one, including numbers the device does
        // not have.
        process_audio_class_specific_requests(dev, req);
      }
      break;
    case USB_RECIPIENT_ENDPOINT:
      // False means that the handler has not dealt with the request, so it gets an empty answer
      // here rather than none.
      if (!audio_endpoint_request(dev, req)) reply_empty(req, dev);
      break;
    default:  // device and other
      process_standard_device_requests(req, dev);
      break;
  }
}

// Queues an isochronous or interrupt request for the thread that answers it;
// a full queue drops it unanswered.
void Enqueue(CTQueue& queue, const char* name, const vbus_request& req) {
  log_print(LOG_FILE_APP, LOG_ANY, "%s recv driver data, seq:%d len:%d\n", name,
            static_cast<int>(req.header.seqnum), static_cast<int>(req.length));
  // Header and data are queued together, with the header in host order, because the response
  // functions build their view from these same bytes.
  queue.Push(req.length, req.bytes);
}

}  // namespace

int dispatch_urb(uint32_t length, usb_handle* dev, uint8_t* request) {
  if (dev == nullptr || request == nullptr) return 0;
  if (length < kHeaderBytes) {
    // Not even a header: there is no seqnum to answer to.
    log_print(LOG_FILE_APP, LOG_ERR, "DEV: short request, len:%d\n", static_cast<int>(length));
    return 0;
  }
  // An unlink is routed like a submit.
  pdu_header_to_host(request);
  vbus_request req;
  vbus_request_view(request, length, &req);
  const uint32_t ep = req.header.ep;
  if ((ep == kEpSpeaker || ep == kEpMic) && req.header.number_of_packets == 0) {
    // An isochronous transfer without packets has nothing to carry and no
    // packet length; it is answered empty instead of queued.
    log_print(LOG_FILE_APP, LOG_ERR, "DEV: isochronous request without packets, seq:%d\n",
              static_cast<int>(req.header.seqnum));
    reply_empty(req, dev);
    return 0;
  }
  switch (ep) {
    case kEpControl:
      RouteControl(req, dev);
      break;
    case kEpSpeaker:
      // Nothing is signalled for the two stream queues, unlike the HID queue below: the audio
      // thread takes its requests at the steps of the clocks.
      Enqueue(dev->audio.pb_cache_list, "pb_cache_list", req);
      break;
    case kEpMic:
      Enqueue(dev->audio.cp_cache_list, "cp_cache_list", req);
      break;
    case kEpHid:
      Enqueue(dev->hid.hd_cache_list, "hd_cache_list", req);
      // After the push: the interrupt thread that wakes finds it queued.
      if (dev->hid.request_event) dev->hid.request_event->Set();
      break;
    default:
      log_print(LOG_FILE_APP, LOG_ERR, "DEV: Unknown ep: %d\n", static_cast<int>(ep));
      reply_empty(req, dev);
      break;
  }
  return 0;
}

bool queue_stream_urb(uint32_t length, usb_handle* dev, uint8_t* request) {
  if (dev == nullptr || request == nullptr || length < kHeaderBytes) return false;
  // Still in network order.
  const uint32_t ep = platform::LoadBe32(request + 16);
  // Offset 16 is word 4, the endpoint, and offset 32 is word 8, the packet count. All tests come
  // before the conversion, so that a refused request can still go to dispatch_urb, which converts
  // it itself.
  if (platform::LoadBe32(request) != USBIP_CMD_SUBMIT || (ep != kEpSpeaker && ep != kEpMic) ||
      platform::LoadBe32(request + 32) == 0) {
    return false;
  }
  pdu_header_to_host(request);
  vbus_request req;
  vbus_request_view(request, length, &req);
  if (ep == kEpSpeaker) {
    Enqueue(dev->audio.pb_cache_list, "pb_cache_list", req);
  } else {
    Enqueue(dev->audio.cp_cache_list, "cp_cache_list", req);
  }
  return true;
}

// --- Answers ---

int vbus_reply(const pdu_header& request, const void* data, platform::VbusHandle* driver,
               uint32_t length) {
  // Must come before the header is filled, so that the length announced, the bytes copied and the
  // size written agree.
  if (data == nullptr) length = 0;
  length = std::min(length, kReplyDataMax);
  uint8_t answer[kReplyBytes] = {};
  pdu_header a;
  a.command = 0;
  if (request.command == USBIP_CMD_SUBMIT) a.command = USBIP_RET_SUBMIT;
  if (request.command == USBIP_CMD_UNLINK) a.command = USBIP_RET_UNLINK;
  a.seqnum = request.seqnum;
  a.direction = request.direction;
  a.ep = request.ep;
  a.number_of_packets = request.number_of_packets;
  // In an answer this word is actual_length. It stays 0 for OUT even when data follows, as with
  // the packet descriptors of a playback answer.
  a.transfer_buffer_length = request.direction != platform::kVbusDirOut ? length : 0;
  platform::StoreVbusHeader(a, platform::VbusByteOrder::kHost, answer);
  if (length > 0) std::memcpy(answer + kHeaderBytes, data, length);
  WriteAnswer(driver, answer, kHeaderBytes + length);
  return 0;
}

void reply_control(const vbus_request& req, usb_handle* dev, const void* data, uint32_t length) {
  // The host asks for at most wLength bytes: a 64-byte descriptor requested with wLength 8 goes
  // out as 8 bytes.
  if (req.header.direction != platform::kVbusDirOut) length = std::min<uint32_t>(length, req.setup.wLength);
  vbus_reply(req.header, data, dev->driver.get(), length);
}

void reply_empty(const vbus_request& req, usb_handle* dev) {
  vbus_reply(req.header, nullptr, dev->driver.get(), 0);
}

uint32_t fill_iso_packet_desc(const pdu_header& request, uint32_t present, uint8_t* out) {
  const uint32_t packets = request.number_of_packets;
  if (packets == 0) return 0;
  const uint32_t count = std::min(packets, kIsoAnswerPackets);
  // Divides by the host's full packet count, not the capped one, so with 20 packets the first 10
  // keep their true offsets and lengths.
  const uint32_t packet_length = request.transfer_buffer_length / packets;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = i * packet_length;
    // With 1920 bytes in 10 packets, each is 192 long. If 500 bytes are present, packets 0 and 1
    // report 192, packet 2 at offset 384 reports 116, and the rest report 0. Testing the offset
    // first keeps the unsigned subtraction from wrapping.
    const uint32_t actual = offset >= present ? 0 : std::min(packet_length, present - offset);
    platform::StoreVbusIsoPacket(iso_packet_desc{offset, packet_length, actual, 0},
                                 out + i * kVbusIsoPacketBytes);
  }
  return count;
}

void response_pb_driver(const uint8_t* request, uint32_t length, usb_handle* dev) {
  vbus_request req;
  if (dev == nullptr || !vbus_request_view(request, length, &req)) return;
  uint8_t descs[kIsoDescBytes] = {};
  const uint32_t count = fill_iso_packet_desc(req.header, req.data_length(), descs);
  pdu_header h = req.header;
  // vbus_reply copies the packet count from the header it is given, so a copy carries the number
  // actually described. The full 160 bytes are sent regardless, with unused descriptors zero.
  h.number_of_packets = count;
  vbus_reply(h, descs, dev->driver.get(), sizeof descs);
  log_print(LOG_FILE_APP, LOG_ANY, "response pb driver, seq:%d\n", static_cast<int>(req.header.seqnum));
}

void response_cp_driver(const uint8_t* request, uint32_t length, usb_handle* dev,
                        const uint8_t* pcm, uint32_t pcm_length) {
  vbus_request req;
  if (dev == nullptr || !vbus_request_view(request, length, &req)) return;
  if (pcm == nullptr) pcm_length = 0;
  // 2000 bytes less the 48 of the header and the 160 of the descriptors leaves 1792, so the
  // descriptors always fit behind the PCM.
  pcm_length = std::min(pcm_length, kCapturePcmMax);
  uint8_t answer[kCaptureAnswerBytes] = {};
  if (pcm_length > 0) std::memcpy(answer + kHeaderBytes, pcm, pcm_length);
  // The descriptors follow the PCM directly, not at a fixed place: 320 bytes of PCM put them at
  // offset 368, and 528 bytes are written in all.
  const uint32_t count = fill_iso_packet_desc(req.header, pcm_length, answer + kHeaderBytes + pcm_length);
  pdu_header a;
  // Turns a submit, 1, into its answer, 3, and an unlink, 2, into 4.
  a.command = req.header.command + 2;
  a.seqnum = req.header.seqnum;
  a.direction = req.header.direction;
  a.ep = req.header.ep;
  a.transfer_buffer_length = pcm_length;
  a.number_of_packets = count;
  platform::StoreVbusHeader(a, platform::VbusByteOrder::kHost, answer);
  WriteAnswer(dev->driver.get(), answer, kHeaderBytes + pcm_length + kIsoDescBytes);
  log_print(LOG_FILE_APP, LOG_ANY, "response cp driver, seq:%d\n", static_cast<int>(req.header.seqnum));
}
