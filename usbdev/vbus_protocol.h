// The device's whole exchange with the virtual USB bus driver
// (platform/vbus.h): finding and opening it, its ports, plugging in and
// unplugging, reading forwarded requests, routing each one, and writing the
// answers, isochronous ones with their packet descriptors.
//
// A request arrives as the 48-byte header with its ten words big-endian,
// followed by the OUT data; the routing turns the words to host order in
// place, and from then on every handler and every queue sees them in host
// order. An answer is the 48-byte header in host order followed by its data.
// Every length the host names is held against the bytes that arrived and
// against the room of the buffer it is copied into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vbus.h"

struct usb_handle;
struct usbip_device_info;
struct usbip_interface_info;

// The 48-byte header of every forwarded request and every answer: ten
// 32-bit words and the setup packet (platform/vbus.h). In an answer words
// 5, 6 and 9 are status, actual_length and error_count.
using pdu_header = platform::VbusHeader;
// One isochronous packet descriptor of an answer: offset, length,
// actual_length, status, in host order.
using iso_packet_desc = platform::VbusIsoPacket;
// The 16-byte plug-in record.
using vbus_plugin_info = platform::VbusPluginInfo;

// The command words of a request and of an answer.
enum usbip_command : uint32_t {
  USBIP_CMD_SUBMIT = 1,
  USBIP_CMD_UNLINK = 2,
  USBIP_RET_SUBMIT = 3,
  USBIP_RET_UNLINK = 4,
};

// The interfaces of the device's one configuration.
enum usb_interface_id : uint8_t {
  USB_INTERFACE_ID_AUDIO_CONTROL = 0,
  USB_INTERFACE_ID_SPEAKER = 1,  // playback streaming, endpoint 0x01 OUT
  USB_INTERFACE_ID_MIC = 2,      // capture streaming, endpoint 0x82 IN
  USB_INTERFACE_ID_HID = 3,
};

// The endpoints requests arrive on.
inline constexpr uint32_t kEpControl = 0;
inline constexpr uint32_t kEpSpeaker = 1;
inline constexpr uint32_t kEpMic = 2;
inline constexpr uint32_t kEpHid = 3;

// Room of an answer written by vbus_reply: the header and up to 2000 bytes.
inline constexpr uint32_t kReplyBytes = 2048;
inline constexpr uint32_t kReplyDataMax = 2000;
// An isochronous answer describes at most 10 packets: 160 bytes.
inline constexpr uint32_t kIsoAnswerPackets = 10;
inline constexpr uint32_t kIsoDescBytes = kIsoAnswerPackets * platform::kVbusIsoPacketBytes;
// A capture answer: the header, at most 1792 bytes of PCM and the 160 bytes
// of packet descriptors, 2000 bytes in all.
inline constexpr uint32_t kCaptureAnswerBytes = 2000;
inline constexpr uint32_t kCapturePcmMax =
    kCaptureAnswerBytes - static_cast<uint32_t>(platform::kVbusHeaderBytes) - kIsoDescBytes;

// The 8-byte setup packet of a control request, read from its little-endian
// USB fields.
struct usb_setup_packet {
  uint8_t bmRequestType = 0;  // bits 1-0: 0 device, 1 interface, 2 endpoint, 3 other
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

enum usb_recipient : uint8_t {
  USB_RECIPIENT_DEVICE = 0,
  USB_RECIPIENT_INTERFACE = 1,
  USB_RECIPIENT_ENDPOINT = 2,
  USB_RECIPIENT_OTHER = 3,
};

// One request after its header was turned to host order.
struct vbus_request {
  const uint8_t* bytes = nullptr;  // the header, then the data that arrived
  uint32_t length = 0;             // bytes that arrived, header included (at least 48)
  pdu_header header;
  usb_setup_packet setup;

  // The data behind the header and how much of it arrived.
  const uint8_t* data() const { return bytes + platform::kVbusHeaderBytes; }
  uint32_t data_length() const { return length - static_cast<uint32_t>(platform::kVbusHeaderBytes); }
  // Data byte i, 0 when the host did not send that many.
  uint8_t data_byte(uint32_t i) const { return i < data_length() ? data()[i] : 0; }
};

// Reads a request whose header is in host order already. False when it is
// shorter than its header.
bool vbus_request_view(const uint8_t* bytes, uint32_t length, vbus_request* out);

// --- The bus driver ---

// The path of the installed bus driver with this hardware id (exact,
// case-sensitive): 0, or -1 with a log line.
int find_vbus_device_path(const char* hardware_id, std::string* path);
// The lowest free port 1 to 127, or -1 when the driver refuses, answers
// other than 128 status bytes, or every port is taken.
int vbus_get_free_port(platform::VbusHandle* driver);
// Sends the plug-in record built from the device and interface records for
// this port: 0 when the driver took it, -1 otherwise.
int vbus_plugin(const usbip_device_info* dev, const usbip_interface_info* intf,
                platform::VbusHandle* driver, int port);
// Sends the unplug record of this port: 0 when the driver took it.
int vbus_unplug(platform::VbusHandle* driver, int port);

// --- Reading and routing ---

// Reads and routes every request waiting now, one after another, and stops
// early when the device's shutdown event is set. buf holds size bytes and is
// all zero; after each request it is zeroed again over the bytes that
// request filled. 0 when nothing more waits (the driver's read event tells
// of the next request), -1 when the driver has failed.
int pleq_read_dev_date(uint8_t* buf, size_t size, usb_handle* dev);

// Turns words 0 to 4 of a request header from network to host order, and
// words 5 to 9 too when the command is a submit (1) or a submit's answer
// (3). 0; -1 for any other command, printed on standard output, with words
// 5 to 9 left as they came.
int pdu_header_to_host(uint8_t* header);

// Turns one request of length bytes to host order and routes it: control
// requests to their handlers, which answer before returning (or leave the
// request unanswered where their rules say so); isochronous and interrupt
// requests into the audio session's and the HID context's queues; any other
// endpoint gets an empty answer. Returns 0.
int dispatch_urb(uint32_t length, usb_handle* dev, uint8_t* request);

// Queues a request of the speaker's or the microphone's stream (a submit
// with packets, as it came from the driver) as dispatch_urb would, with
// nothing else to do for it: true; false, with the request untouched, for
// any other request.
bool queue_stream_urb(uint32_t length, usb_handle* dev, uint8_t* request);

// --- Answers ---

// Writes one answer to the request: command 3 for a submit, 4 for an
// unlink, 0 for anything else; seqnum, direction, ep and number_of_packets
// copied; actual_length the data length for an IN request, 0 for OUT. The
// data (length bytes, at most kReplyDataMax, null for none) follows the
// header. Nothing is waited for and the driver's result is not looked at.
// Returns 0.
int vbus_reply(const pdu_header& request, const void* data,
               platform::VbusHandle* driver, uint32_t length);

// A control answer: an IN answer is cut to the request's wLength.
void reply_control(const vbus_request& req, usb_handle* dev, const void* data, uint32_t length);
// The empty answer: the 48-byte header alone.
void reply_empty(const vbus_request& req, usb_handle* dev);

// Writes the packet descriptors of an isochronous request into out (room
// for kIsoAnswerPackets): packet length = transfer_buffer_length /
// number_of_packets, descriptor i = {i * packet length, packet length,
// actual, 0}, where actual is the packet length cut to the bytes of the
// data (present) that reach into the packet. At most 10 descriptors, none
// for a request without packets. Returns how many were written.
uint32_t fill_iso_packet_desc(const pdu_header& request, uint32_t present, uint8_t* out);

// Answers an isochronous OUT request of the playback endpoint (the request
// as it was queued, length bytes): the header with actual_length 0 and the
// 160 bytes of packet descriptors.
void response_pb_driver(const uint8_t* request, uint32_t length, usb_handle* dev);
// Answers an isochronous IN request of the capture endpoint with
// pcm_length bytes of PCM (at most kCapturePcmMax): the header with
// actual_length = the PCM's length, the PCM, the 160 bytes of packet
// descriptors.
void response_cp_driver(const uint8_t* request, uint32_t length, usb_handle* dev,
                        const uint8_t* pcm, uint32_t pcm_length);
