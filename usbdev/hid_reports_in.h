// The HID interface's direction from the host: Lync reads the report
// descriptor and two feature reports, and writes output reports that carry
// its state (keep-alives, sign-in help with the user's credentials, the
// off-hook LED, the caller's names, its presence status with the PC-audio
// mute state). What it writes becomes commands for the phone, posted into
// the pair manager's FIFO.
//
// Everything here runs on the device's reader thread. Every length the host
// names (wLength, chunk offsets and totals) is held against the bytes that
// really arrived and against the room of the buffer written. The credential
// slots and every copy of them are wiped once posted, and no log line carries
// their text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usbdev/hid_reports_out.h"

struct usb_handle;
struct vbus_request;

// Report ids.
enum hid_report_id : uint8_t {
  HID_REPORT_TELEPHONY = 1,
  HID_REPORT_UC_OUT = 3,
  HID_REPORT_UC_IN = 4,
  HID_REPORT_VOLUME = 5,
  HID_REPORT_LED = 6,
  HID_REPORT_FEATURE_11 = 0x11,
  HID_REPORT_FEATURE_12 = 0x12,
  HID_REPORT_0X13 = 0x13,
  HID_REPORT_INFO_STATE = 0x14,
  HID_REPORT_DISPLAY_INFO = 0x15,
  HID_REPORT_LYNC_STATUS = 0x16,
};

// Byte 1 of the vendor reports 3 and 4: chunk order in bits 7-6, message id
// in bits 3-0.
enum uc_chunk_order : uint8_t {
  UC_CHUNK_MIDDLE = 0,
  UC_CHUNK_FIRST = 1,
  UC_CHUNK_LAST = 2,
  UC_CHUNK_SINGLE = 3,
};
enum uc_message_id : uint8_t {
  UC_MSG_KEEPALIVE = 1,
  UC_MSG_GRUU = 2,
  UC_MSG_SIGNIN = 3,
  UC_MSG_SIGNIN_HELP = 4,
  UC_MSG_CREDENTIALS = 5,
  UC_MSG_SIGNOUT = 7,
};

// HID class requests.
enum hid_class_request : uint8_t {
  HID_REQUEST_GET_REPORT = 1,
  HID_REQUEST_SET_REPORT = 9,
  HID_REQUEST_SET_IDLE = 10,
};

// The report descriptor, sent as stored.
inline constexpr size_t kHidReportDescriptorBytes = 457;
extern const uint8_t kHidReportDescriptor[kHidReportDescriptorBytes];
// The HID class descriptor, as the configuration descriptor carries it.
inline constexpr size_t kHidClassDescriptorBytes = 9;
extern const uint8_t kHidClassDescriptor[kHidClassDescriptorBytes];

// Answers one control request of interface 3. 0; -1 when the device is
// missing.
int process_hid_requests(const vbus_request& req, usb_handle* dev);

// The reports Lync writes, by what they carry. data is the report (byte 0 its
// id) and length the bytes of it that arrived. Each acts on ctx and posts
// commands for the phone to ctx->owner.
void hid_on_set_report(hid_context* ctx, uint8_t report_id, const uint8_t* data, uint32_t length);
void hid_on_uc_message(hid_context* ctx, const uint8_t* data, uint32_t length);
void hid_on_led(hid_context* ctx, const uint8_t* data, uint32_t length);
void hid_on_info_state(hid_context* ctx, const uint8_t* data, uint32_t length);
void hid_on_display_info(hid_context* ctx, const uint8_t* data, uint32_t length);
void hid_on_lync_status(hid_context* ctx, uint16_t status, uint8_t mute_byte);

// The conversations seen: new entries go in front. Texts are cut to 127
// bytes at a character boundary.
// 1 when added; 0 when the dialog info is listed already, a text is missing
// or memory runs out.
int name_list_add(name_list_entry** head, const char* dialog_info, const char* display_name);
int name_list_contains(const name_list_entry* head, const char* dialog_info);
// Unlinks and frees the first entry with this display name.
void name_list_remove(name_list_entry** head, const char* display_name);
void name_list_free(name_list_entry** head);

// UTF-16LE text (up to its zero unit or the end of the bytes) as UTF-8 into
// out (room bytes, terminator included). A text that does not fit leaves out
// empty; a lone surrogate becomes U+FFFD. Returns the UTF-8 length.
size_t utf16le_to_utf8(const uint8_t* in, size_t in_bytes, char* out, size_t room);
// Copies the UTF-8 text into out (room bytes), cut at a character boundary
// so that it and its zero byte fit. Returns the bytes copied.
size_t copy_utf8_cut(char* out, size_t room, const char* text, size_t text_bytes);
// Copies text (up to text_bytes or its zero byte) into out (room bytes) as
// well-formed UTF-8: every byte that begins no well-formed character becomes
// U+FFFD; cut at a character boundary so that it and its zero byte fit, the
// rest of out zero. Returns the bytes written.
size_t utf8_valid_cut(char* out, size_t room, const char* text, size_t text_bytes);
