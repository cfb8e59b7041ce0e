#include "usbdev/descriptors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/vbus_bytes.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

namespace {

// Placeholders in the configuration template: the three bytes of the
// sampling frequency and the two of the isochronous packet size.
constexpr int R = -1;
constexpr int P = -2;

// The configuration: 22 descriptors. wTotalLength (bytes 2-3) is written
// from the descriptors' own lengths.
constexpr int kConfigTemplate[] = {
    // configuration: 4 interfaces, value 1, bus powered, 500 mA
    0x09, 0x02, 0x00, 0x00, 0x04, 0x01, 0x00, 0x80, 0xFA,
    // interface 0: AudioControl, no endpoints, string 4
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x04,
    // AudioControl header: ADC 1.00, 52 bytes, streaming interfaces 1 and 2
    0x0A, 0x24, 0x01, 0x00, 0x01, 0x34, 0x00, 0x02, 0x01, 0x02,
    // input terminal 4: USB streaming, associated with 2, mono centre front
    0x0C, 0x24, 0x02, 0x04, 0x01, 0x01, 0x02, 0x01, 0x04, 0x00, 0x06, 0x06,
    // output terminal 3: speakerphone, associated with 1, fed by 4
    0x09, 0x24, 0x03, 0x03, 0x03, 0x04, 0x01, 0x04, 0x06,
    // input terminal 1: speakerphone, associated with 3, mono centre front
    0x0C, 0x24, 0x02, 0x01, 0x03, 0x04, 0x03, 0x01, 0x04, 0x00, 0x05, 0x05,
    // output terminal 2: USB streaming, associated with 4, fed by 1
    0x09, 0x24, 0x03, 0x02, 0x01, 0x01, 0x04, 0x01, 0x05,
    // interface 1 (speaker streaming): alternate 0 idle, alternate 1 one endpoint
    0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x05,
    0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x05,
    // AudioStreaming general: terminal 4, delay 255, PCM
    0x07, 0x24, 0x01, 0x04, 0xFF, 0x01, 0x00,
    // format type I: mono, 2-byte subframes, 16 bits, one frequency
    0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, R, R, R,
    // endpoint 0x01 OUT: isochronous, synchronous, every frame
    0x09, 0x05, 0x01, 0x0D, P, P, 0x01, 0x00, 0x00,
    // audio-class endpoint: sampling-frequency control
    0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,
    // interface 2 (microphone streaming): alternate 0 idle, alternate 1 one endpoint
    0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x06,
    0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x00, 0x06,
    // AudioStreaming general: terminal 2, delay 255, PCM
    0x07, 0x24, 0x01, 0x02, 0xFF, 0x01, 0x00,
    0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, R, R, R,
    // endpoint 0x82 IN: isochronous, synchronous, every frame
    0x09, 0x05, 0x82, 0x0D, P, P, 0x01, 0x00, 0x00,
    0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,
    // interface 3: HID, one endpoint, string 7
    0x09, 0x04, 0x03, 0x00, 0x01, 0x03, 0x00, 0x00, 0x07,
    // HID 1.01, one report descriptor of 457 bytes
    0x09, 0x21, 0x01, 0x01, 0x00, 0x01, 0x22, 0xC9, 0x01,
    // endpoint 0x83 IN: interrupt, 64 bytes, every 10 ms
    0x07, 0x05, 0x83, 0x03, 0x40, 0x00, 0x0A,
};
static_assert(sizeof kConfigTemplate / sizeof kConfigTemplate[0] == kConfigDescBytes);

struct string_entry {
  uint8_t index;
  const char* text;
};

// The strings that name the phone: the product and the AudioControl
// interface.
constexpr uint8_t kNameStrings[] = {1, 4};
constexpr string_entry kFixedStrings[] = {
    {3, "0000000000"},
    {5, "Corvane USB Audio Capture"},
    {6, "Corvane USB Audio Playback"},
    {7, "HID Interface"},
    {33, "UCQ11111000001001"},
};

// English (United States), the one language.
constexpr uint8_t kLanguageIds[] = {0x04, 0x03, 0x09, 0x04};

uint8_t* StringBlock(usb_handle* dev, size_t index) {
  auto& block = dev->string_desc[index];
  if (!block) {
    block.reset(new (std::nothrow) uint8_t[kStringDescBlock]);
    if (!block) return nullptr;
  }
  std::memset(block.get(), 0, kStringDescBlock);
  return block.get();
}

}  // namespace

void init_device_descriptor(usb_handle* dev) {
  uint8_t* d = dev->device_desc;
  std::memset(d, 0, kDeviceDescBytes);
  d[0] = kDeviceDescBytes;
  d[1] = USB_DESC_DEVICE;
  platform::StoreLe16(d + 2, 0x0110);
  // Class, subclass and protocol 0: each interface names its own.
  d[7] = 64;
  platform::StoreLe16(d + 8, dev->id_vendor);
  platform::StoreLe16(d + 10, dev->id_product);
  platform::StoreLe16(d + 12, dev->bcd_device);
  // No manufacturer, product or serial-number string.
  d[17] = 1;
}

void init_config_descriptor(usb_handle* dev) {
  const int32_t rate = dev->audio.sample_rate.load(std::memory_order_acquire);
  const uint16_t packet = rate == 16000 ? 32 : 64;
  const uint8_t freq[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                           static_cast<uint8_t>(rate >> 16)};
  uint8_t* c = dev->config_desc;
  std::memset(c, 0, kConfigDescRoom);
  int r = 0;
  int p = 0;
  for (size_t i = 0; i < kConfigDescBytes; ++i) {
    const int v = kConfigTemplate[i];
    if (v == R) {
      c[i] = freq[r++ % 3];
    } else if (v == P) {
      c[i] = static_cast<uint8_t>(packet >> (8 * (p++ % 2)));
    } else {
      c[i] = static_cast<uint8_t>(v);
    }
  }
  size_t total = 0;
  while (total < kConfigDescBytes && c[total] != 0) total += c[total];
  platform::StoreLe16(c + 2, static_cast<uint16_t>(total));
}

int make_string_descriptor(uint8_t* block, size_t capacity, const char* fmt, ...) {
  if (block == nullptr || capacity < 2) return 0;
  char text[1024] = {};
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  const size_t chars = std::min({std::strlen(text), kStringDescMaxChars, (capacity - 2) / 2});
  for (size_t i = 0; i < chars; ++i) {
    block[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    block[3 + 2 * i] = 0;
  }
  block[0] = static_cast<uint8_t>(2 + 2 * chars);
  block[1] = USB_DESC_STRING;
  return block[0];
}

void init_string_descriptors(usb_handle* dev) {
  if (uint8_t* block = StringBlock(dev, 0)) std::memcpy(block, kLanguageIds, sizeof kLanguageIds);
  for (uint8_t index : kNameStrings) {
    if (uint8_t* block = StringBlock(dev, index)) {
      make_string_descriptor(block, kStringDescBlock, "Corvane %s Phone", dev->device_name);
    }
  }
  for (const string_entry& s : kFixedStrings) {
    if (uint8_t* block = StringBlock(dev, s.index)) {
      make_string_descriptor(block, kStringDescBlock, "%s", s.text);
    }
  }
}

int process_standard_device_requests(const vbus_request& req, usb_handle* dev) {
  switch (req.setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
      switch (req.setup.wValue >> 8) {
        case USB_DESC_DEVICE:
          reply_control(req, dev, dev->device_desc, kDeviceDescBytes);
          return 0;
        case USB_DESC_CONFIGURATION: {
          // A 9-byte read asks for the head, to learn wTotalLength.
          const uint32_t n = req.header.transfer_buffer_length == 9 ? 9 : platform::LoadLe16(dev->config_desc + 2);
          reply_control(req, dev, dev->config_desc, n);
          return 0;
        }
        case USB_DESC_STRING: {
          const size_t index = req.setup.wValue & 0xFF;
          const uint8_t* block = index < kStringDescCount ? dev->string_desc[index].get() : nullptr;
          // A string the device does not have is left unanswered: the host
          // gives up on it and unlinks the request.
          if (block == nullptr || block[0] < 4) return 0;
          reply_control(req, dev, block, req.setup.wLength == 4 ? 4 : block[0]);
          return 0;
        }
        default:
          reply_empty(req, dev);
          return 0;
      }
    case USB_REQUEST_SET_INTERFACE:
      log_print(LOG_FILE_APP, LOG_INFO, "process_standard_device_requests req submit \n");
      reply_empty(req, dev);
      return 0;
    default:
      reply_empty(req, dev);
      return 0;
  }
}
