// What a host sees when it enumerates the device: a full-speed USB 1.1
// device with one configuration of four interfaces (AudioControl of a mono
// speakerphone, speaker streaming, microphone streaming, HID), its string
// descriptors, and the answers to the standard control requests.
//
// The descriptors are built when the device is plugged in and kept in the
// device record; every multi-byte field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/log.h"

struct usb_handle;
struct vbus_request;

inline constexpr size_t kDeviceDescBytes = 18;
// The configuration descriptor's room, and the bytes it uses.
inline constexpr size_t kConfigDescRoom = 9 + 256;
inline constexpr size_t kConfigDescBytes = 199;
// The string table: one block per index, each a zero-filled 255-byte block
// holding one descriptor.
inline constexpr size_t kStringDescCount = 255;
inline constexpr size_t kStringDescBlock = 255;
// The longest text of a string descriptor, in UTF-16 code units.
inline constexpr size_t kStringDescMaxChars = 126;
// The interfaces of the one configuration.
inline constexpr size_t kInterfaceCount = 4;
// The configuration's bConfigurationValue.
inline constexpr uint8_t kConfigurationValue = 1;

// Standard requests (bRequest).
enum usb_standard_request : uint8_t {
  USB_REQUEST_GET_STATUS = 0,
  USB_REQUEST_CLEAR_FEATURE = 1,
  USB_REQUEST_SET_FEATURE = 3,
  USB_REQUEST_SET_ADDRESS = 5,
  USB_REQUEST_GET_DESCRIPTOR = 6,
  USB_REQUEST_SET_DESCRIPTOR = 7,
  USB_REQUEST_GET_CONFIGURATION = 8,
  USB_REQUEST_SET_CONFIGURATION = 9,
  USB_REQUEST_GET_INTERFACE = 10,
  USB_REQUEST_SET_INTERFACE = 11,
  USB_REQUEST_SYNCH_FRAME = 12,
};

// Descriptor types (high byte of wValue of GET_DESCRIPTOR).
enum usb_descriptor_type : uint8_t {
  USB_DESC_DEVICE = 1,
  USB_DESC_CONFIGURATION = 2,
  USB_DESC_STRING = 3,
};

// Fills device_desc from the device's vendor, product and release.
void init_device_descriptor(usb_handle* dev);
// Fills config_desc; the sampling frequency and the isochronous packet size
// follow the audio session's sample rate (32-byte packets at 16000 Hz,
// 64-byte packets at any other rate).
void init_config_descriptor(usb_handle* dev);
// Allocates the string blocks that are missing and writes each descriptor.
void init_string_descriptors(usb_handle* dev);
// Writes one text descriptor into block (capacity bytes): the formatted
// text (at most 1023 bytes) read as UTF-8 and written as UTF-16LE, an
// invalid sequence as U+FFFD; at most 126 code units and no more than the
// block holds, cut before a character that does not fit whole. Returns
// bLength.
int make_string_descriptor(uint8_t* block, size_t capacity, const char* fmt, ...) PLEQ_PRINTF(3, 4);
// The length of text cut to at most max_bytes without splitting a UTF-8
// character.
size_t utf8_cut_length(const char* text, size_t max_bytes);

// Answers one standard control request (recipient device or other).
// GET_STATUS answers two zero bytes (bus powered, no remote wake-up),
// GET_CONFIGURATION the configuration the host set (0 before); every other
// request but GET_DESCRIPTOR gets an empty answer. Returns 0.
int process_standard_device_requests(const vbus_request& req, usb_handle* dev);
