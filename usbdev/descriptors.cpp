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

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 character at s: its code point, and in *len the bytes it
// takes. A sequence that is not valid UTF-8 (a stray continuation byte, a
// lead byte without its continuations, an overlong form, a surrogate, a
// code point past U+10FFFF) becomes U+FFFD and takes the bytes up to where
// it went wrong, at least one; a NUL is never taken as a continuation.
uint32_t NextCodePoint(const unsigned char* s, size_t* len) {
  const unsigned lead = s[0];
  *len = 1;
  if (lead < 0x80) return lead;
  size_t more;
  uint32_t cp;
  unsigned lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (size_t i = 1; i <= more; ++i) {
    const unsigned b = s[i];
    if (b < lo || b > hi) {
      *len = i;
      return kReplacement;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  *len = more + 1;
  return cp;
}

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
  // The product string is string 1, the device's name: a Linux host names
  // the device (and the sound card on it) from the descriptor alone, as no
  // bus driver supplies a name there. No manufacturer or serial string.
  d[15] = 1;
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
  const size_t room = std::min(kStringDescMaxChars, (capacity - 2) / 2);
  size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    size_t len = 0;
    const uint32_t cp = NextCodePoint(p, &len);
    uint16_t u[2];
    size_t n = 1;
    if (cp >= 0x10000) {
      u[0] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
      u[1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      n = 2;
    } else {
      u[0] = static_cast<uint16_t>(cp);
    }
    // A character that does not fit whole is left out, not halved.
    if (units + n > room) break;
    for (size_t i = 0; i < n; ++i, ++units) platform::StoreLe16(block + 2 + 2 * units, u[i]);
    p += len;
  }
  block[0] = static_cast<uint8_t>(2 + 2 * units);
  block[1] = USB_DESC_STRING;
  return block[0];
}

size_t utf8_cut_length(const char* text, size_t max_bytes) {
  const size_t n = strnlen(text, max_bytes + 1);
  if (n <= max_bytes) return n;
  // Back to the start of the character the cut falls in, unless the cut
  // falls right after it.
  size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t len = 0;
  NextCodePoint(reinterpret_cast<const unsigned char*>(text + start), &len);
  return start + len <= max_bytes ? start + len : start;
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
    // A host reads these back (Linux on resume); an empty answer to them is
    // a broken device.
    case USB_REQUEST_GET_STATUS:
      if ((req.setup.bmRequestType & 0x03) == 0) {
        const uint8_t status[2] = {0, 0};  // bus powered, no remote wake-up
        reply_control(req, dev, status, sizeof status);
      } else {
        reply_empty(req, dev);
      }
      return 0;
    case USB_REQUEST_GET_CONFIGURATION:
      reply_control(req, dev, &dev->configuration, 1);
      return 0;
    case USB_REQUEST_SET_CONFIGURATION:
      // Only the one configuration, or none; the answer is empty either way.
      if (req.setup.wValue == 0 || req.setup.wValue == kConfigurationValue) {
        dev->configuration = static_cast<uint8_t>(req.setup.wValue);
      }
      reply_empty(req, dev);
      return 0;
    default:
      reply_empty(req, dev);
      return 0;
  }
}
