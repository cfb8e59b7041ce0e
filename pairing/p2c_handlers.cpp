/*
 * Acts on the commands the phone sends: each handler takes the pair manager as ctx, decodes the
 * payload in the framing set by peer_version, and changes pairing state or passes the request on
 * to the phone, the virtual device or the UI. A pairing runs from the format answer through the
 * paired info, and a pairing code if one is needed, to the device information, which plugs in the
 * device and sets STATUS_PAIRED. Call, DTMF and Lync requests are dropped before that point.
 * Handlers return 0 even when they ignore a message, and register_p2c_handlers installs them by
 * name.
 */
#include "pairing/p2c_handlers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "common/config.h"
#include "common/event_fifo.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/phone_syslog.h"
#include "pairing/c2p_builders.h"
#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "pairing/conversation.h"
#include "pairing/json_util.h"
#include "pairing/pair_manager.h"

namespace {

// Every line a handler writes can be repeated by the phone at will: all of
// them share the pair manager's one limit.
bool MayLog(pair_manager* pm) { return log_limit_may_log(&pm->handler_lines, "phone command"); }


// The phone's identity in PLEQ_CMD_P2C_PAIRED_INFO; the old framing carries
// it as these four fixed fields, 144 bytes.
struct paired_info {
  // The record is copied straight from the wire, so order and sizes are fixed: phone_ip starts at
  // byte 32, phone_name at 64 and pair_conv_id at 96. Char arrays need no padding between them.
  char phone_mac[32];
  char phone_ip[32];
  char phone_name[32];
  char pair_conv_id[48];
};

// Null also when only msg is missing, so a handler that has tested the result may read msg without
// another test.
pair_manager* Manager(void* ctx, const event_msg* msg) {
  if (ctx == nullptr || msg == nullptr) return nullptr;
  return static_cast<pair_manager*>(ctx);
}

int32_t Status(const pair_manager* pm) { return pm->status.load(std::memory_order_acquire); }

// Both states count: the phone stays paired whether or not its Lync account is signed in.
bool Paired(const pair_manager* pm) {
  const int32_t s = Status(pm);
  return s == STATUS_PAIRED || s == STATUS_PAIREDSIGNIN;
}

bool HasPayload(const event_msg* msg) { return msg->data != nullptr && msg->len != 0; }

// Payloads are read in the framing the phone speaks.
bool NewFraming(const pair_manager* pm) { return pm->peer_version != 0; }

// Old-framing numbers; bytes the payload lacks read as 0.
uint32_t PayloadByte(const event_msg* msg, size_t i) {
  // The result is unsigned and 32 bits wide, so that the callers can shift a byte by 24 without
  // touching a sign bit.
  return msg->data != nullptr && i < msg->len ? msg->data[i] : 0;
}
uint16_t PayloadBe16(const event_msg* msg) {
  return static_cast<uint16_t>(PayloadByte(msg, 0) << 8 | PayloadByte(msg, 1));
}
uint32_t PayloadBe32(const event_msg* msg) {
  // Most significant byte first: 00 00 13 88 reads as 5000. The ids and the RTP port come in this
  // order, the result and hang-up values in the opposite one.
  return PayloadByte(msg, 0) << 24 | PayloadByte(msg, 1) << 16 | PayloadByte(msg, 2) << 8 | PayloadByte(msg, 3);
}
int32_t PayloadLe32(const event_msg* msg) {
  // Least significant byte first: 01 00 00 00 reads as 1, where PayloadBe32 would give 0x01000000.
  return static_cast<int32_t>(PayloadByte(msg, 0) | PayloadByte(msg, 1) << 8 | PayloadByte(msg, 2) << 16 |
                              PayloadByte(msg, 3) << 24);
}

void StopWith(pair_manager* pm, int32_t reason) {
  // Stored before the stop, so that the reason is already in place while stop_pairing runs and
  // changes the status.
  pm->unpair_reason.store(reason, std::memory_order_release);
  stop_pairing(pm);
}

// Lync is asked to do something for the phone, while the device exists.
void Forward(void* ctx, const event_msg* msg, int32_t option, const char* line) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !Paired(pm)) return;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "%s", line);
  // The result is dropped: a request that could not be queued is neither repeated nor reported to
  // the phone.
  post_hid_option(pm, option);
}

void CloseAudio(pair_manager* pm) {
  if (pm->usb_device != nullptr) pm->usb_device->post_audio_destroy_rtp();
}

void StoreUpdateUrl(pair_manager* pm, const char* url) {
  // The url comes from the phone and ends up in the stored configuration, so a refused one leaves
  // the old setting as it was.
  if (!update_url_acceptable(url)) {
    if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_WARN, "update url from phone refused\n");
    return;
  }
  const std::string text(url);
  g_Config.Update([&text](CConfig& c) { c.SetUpdateURL(text); });
}

// The phone's syslog goes to its own file and is taken only from the
// address the link reached it at.
void NamePhoneSyslog(const pair_manager* pm, const char* mac) {
  g_PhoneSyslog.SetPhoneAddress(pm->phone_ip);
  g_PhoneSyslog.SetPhoneSyslogFile(mac);
}

// A fixed text field of a copied record, cut so that its last byte ends it.
template <size_t N>
void Terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

paired_info ReadPairedInfo(const pair_manager* pm, const event_msg* msg) {
  paired_info info{};
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    const cJSON* o = obj.get();
    // All or nothing: if one of the four texts is missing, the whole record stays empty, and its
    // empty conversation id is what handle_paired_info then compares.
    if (json_get_text(o, "phone_mac") && json_get_text(o, "phone_ip") && json_get_text(o, "phone_name") &&
        json_get_text(o, "pair_conv_id")) {
      json_copy_text(o, "phone_mac", info.phone_mac, sizeof info.phone_mac);
      json_copy_text(o, "phone_ip", info.phone_ip, sizeof info.phone_ip);
      json_copy_text(o, "phone_name", info.phone_name, sizeof info.phone_name);
      json_copy_text(o, "pair_conv_id", info.pair_conv_id, sizeof info.pair_conv_id);
    }
  } else if (msg->data != nullptr) {
    // A short payload leaves the rest zero and a long one is cut at 144 bytes: 40 bytes fill
    // phone_mac and the first 8 bytes of phone_ip.
    std::memcpy(&info, msg->data, std::min<size_t>(msg->len, sizeof info));
    // The phone may fill a field to its last byte, and the fields are used as zero-terminated
    // strings afterwards.
    Terminate(info.phone_mac);
    Terminate(info.phone_ip);
    Terminate(info.phone_name);
    Terminate(info.pair_conv_id);
  }
  return info;
}

// Reads the device description of a new-framing PLEQ_CMD_P2C_DEV_INFO.
void ReadDeviceInfo(pair_manager* pm, const event_msg* msg) {
  json_ptr obj = json_parse_payload(msg);
  const cJSON* o = obj.get();
  // A missing id becomes 0, and a larger number keeps its low 16 bits: 65537 is stored as 1.
  pm->vid = static_cast<uint16_t>(json_get_int(o, "device_vid", 0));
  pm->pid = static_cast<uint16_t>(json_get_int(o, "device_pid", 0));
  pm->rev = static_cast<uint16_t>(json_get_int(o, "device_rev", 0));
  // The device's audio function runs at one of these two rates only; any
  // other answer keeps the rate the pairing started with.
  const int32_t rate = json_get_int(o, "codec_samplerate", 0);
  if (rate == 16000 || rate == 32000) pm->codec_samplerate = rate;
  static const char* const kTexts[] = {"sw_version", "update_url", "device_gruu",
                                       "device_name", "sip_version", "codec_name"};
  for (const char* key : kTexts) {
    // One missing text leaves all the texts and the update url at their former values, while the
    // ids and the rate above have already been taken. device_gruu has to be present although it is
    // not stored here; handle_gruu is where a GRUU is passed on.
    if (json_get_text(o, key) == nullptr) return;
  }
  json_copy_text(o, "device_name", pm->device_name, sizeof pm->device_name);
  json_copy_text(o, "sw_version", pm->sw_version, sizeof pm->sw_version);
  json_copy_text(o, "sip_version", pm->sip_version, sizeof pm->sip_version);
  // json_copy_text writes no further than its zero byte, so the field is cleared first to leave
  // nothing of a longer earlier name behind.
  std::memset(pm->codec_name, 0, sizeof pm->codec_name);
  json_copy_text(o, "codec_name", pm->codec_name, sizeof pm->codec_name);
  StoreUpdateUrl(pm, json_get_text(o, "update_url"));
}

// Creates the virtual device and plugs it in; true when it is on the bus.
bool PlugInDevice(pair_manager* pm) {
  device_factory* factory = pm->devices.load(std::memory_order_acquire);
  device_port* device = nullptr;
  if (factory == nullptr || factory->open(kVbusHardwareId, &device) != 0 || device == nullptr) return false;
  // Recorded before the plug-in is tried, so that after a failed attach stop_pairing still finds
  // the device and can end it.
  pm->usb_device = device;
  // Has to precede attach, since the descriptors announce the sample rate. ReadDeviceInfo may have
  // just changed that rate, so it must have run by now.
  device->set_owner(pm, pm->srtp_enable.load(std::memory_order_relaxed), pm->codec_samplerate);
  // Set only after a successful attach. handle_dev_info ignores further device information while
  // it is not 0, which prevents a second device from being opened.
  if (device->attach(pm->device_name, pm->vid, pm->pid, pm->rev) == 0) pm->device_ready = 1;
  return pm->device_ready == 1;
}

}  // namespace

std::string phone_syslog_name(const char* mac) { return PhoneSyslogFileName(mac); }

// Accepts http and https in any letter case, with at least one character behind the scheme and
// nothing but visible ASCII throughout.
bool update_url_acceptable(const char* url) {
  if (url == nullptr) return false;
  // Looks one character past the limit, which is enough to tell a text of exactly kMaxTextChars
  // from one that is too long without reading on to its end.
  const size_t len = strnlen(url, CConfig::kMaxTextChars + 1);
  if (len > CConfig::kMaxTextChars) return false;
  size_t scheme = 0;
  if (strncasecmp(url, "http://", 7) == 0) scheme = 7;
  else if (strncasecmp(url, "https://", 8) == 0) scheme = 8;
  if (scheme == 0 || len == scheme) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Leaves 0x21 to 0x7E: spaces, line breaks, other control characters and bytes of non-ASCII
    // letters are refused.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// This handler and the five after it differ only in the HID option and the log line; Forward drops
// the request unless the phone is paired.
int handle_pc_audio_mute(void* ctx, const event_msg* msg) {
  Forward(ctx, msg, HID_OPT_PC_AUDIO_MUTE_REQUEST, "recv <==== PLEQ_CMD_P2C_MUTE_REQUEST\n");
  return 0;
}

int handle_accept_call(void* ctx, const event_msg* msg) {
  Forward(ctx, msg, HID_OPT_ACCEPT_CALL, "recv cmd <==== PLEQ_CMD_P2C_ACCEPT_CALL\n");
  return 0;
}

int handle_un_sign(void* ctx, const event_msg* msg) {
  Forward(ctx, msg, HID_OPT_SIGNOUT_REQUEST, "recv cmd <==== PLEQ_CMD_COM_UN_SIGN\n");
  return 0;
}

int handle_cancel_help_login(void* ctx, const event_msg* msg) {
  Forward(ctx, msg, HID_OPT_HELP_SIGNIN_CANCEL, "recv cmd <==== PLEQ_CMD_P2C_CANCEL_HELP_LOGIN\n");
  return 0;
}

int handle_request_help_login(void* ctx, const event_msg* msg) {
  Forward(ctx, msg, HID_OPT_SIGNIN_REQUEST, "recv cmd <==== PLEQ_CMD_P2C_REQUEST_HELP_LOGIN\n");
  return 0;
}

int handle_help_login_fail(void* ctx, const event_msg* msg) {
  Forward(ctx, msg, HID_OPT_SIGNIN_FAILED, "recv cmd <==== PLEQ_CMD_P2C_HELP_LOGIN_FAIL\n");
  return 0;
}

int handle_acc_sign_out(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !Paired(pm)) return 0;
  // Only the GRUU handling in the HID interface is stopped. The status and signed_in stay as they
  // are, unlike in handle_active_failed.
  post_hid_option(pm, HID_OPT_STOP_GRUU);
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_ACC_SIGN_OUT\n");
  return 0;
}

int handle_call_deactive(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !Paired(pm)) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_CALL_DEACTIVE\n");
  CloseAudio(pm);
  return 0;
}

int handle_pleq_disable(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_PLEQ_DISABLE\n");
  // No check for a paired state: the phone may refuse at any step of the pairing, and stop_pairing
  // itself ignores a call when there is nothing to stop.
  StopWith(pm, UNPAIR_REASON_PLEQ_DISABLE);
  return 0;
}

int handle_un_pair(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv cmd <==== PLEQ_CMD_COM_UN_PAIR\n");
  pm->unpair_reason.store(UNPAIR_REASON_PHONE_UNPAIR, std::memory_order_release);
  // Has to come before stop_pairing, which closes the link. That is why StopWith, which stores the
  // reason and stops at once, is not used here.
  send_bare_cmd(pm, PLEQ_CMD_COM_CLOSE_FD);
  stop_pairing(pm);
  return 0;
}

int handle_close_fd(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_COM_CLOSE_FD\n");
  StopWith(pm, UNPAIR_REASON_PHONE_CLOSE_FD);
  return 0;
}

int handle_support_new_format(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  // From here on NewFraming is true, and the payloads that follow are read as JSON.
  pm->peer_version = 1;
  // The probe has been answered, so its timeout must not fire any more.
  remove_timer(pm, &pm->detect_timer_id);
  // The phone may answer the probe more than once; the flag keeps the paired info from being
  // requested again each time.
  if (pm->paired_info_requested == 0) {
    pm->paired_info_requested = 1;
    send_bare_cmd(pm, PLEQ_CMD_C2P_GET_PAIRED_INFO);
  }
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_ERR, "message use new format\n");
  return 0;
}

int handle_paired_info(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  pm->unanswered_paired_info = 0;
  // The length alone tells the two answers apart: the old record has 144 bytes, and a JSON object
  // with the four members is far longer than 4.
  if (msg->len == 4 && msg->data != nullptr) {
    // The phone is paired with another PC, whose address these bytes are.
    if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "connect conflict !!!\n");
    uint32_t pc = 0;
    // Copied bytewise because the payload need not be aligned for a uint32_t; the address keeps
    // the byte order it had on the wire.
    std::memcpy(&pc, msg->data, sizeof pc);
    pm->conflict_info.store(pc, std::memory_order_release);
    pm->unpair_reason.store(UNPAIR_REASON_CONNECT_CONFLICT, std::memory_order_release);
    // Comes after the address and the reason are stored, so that whoever reacts to this status
    // finds both.
    set_pair_status(pm, STATUS_CONNECT_CONFLICT);
    stop_pairing(pm);
    return 0;
  }
  pm->rx_since_tick = 1;
  // Replaces a keepalive that already runs, so a repeated answer does not leave two timers behind.
  arm_keepalive_timer(pm);
  const paired_info info = ReadPairedInfo(pm, msg);
  // A phone that knows this PC's conversation id, or a pairing that was
  // interrupted only by the link, needs no pairing code.
  if (std::strncmp(info.pair_conv_id, pm->conv_id, sizeof pm->conv_id) == 0 || pm->pair_check_needed == 0) {
    // Skips the pairing code: the answer goes to handle_dev_info, which plugs in the device and
    // completes the pairing.
    send_bare_cmd(pm, PLEQ_CMD_C2P_GET_DEV_INFO);
  } else {
    // The answer goes to handle_pairing_mode_result, which decides whether the user has to enter a
    // code.
    send_bare_cmd(pm, PLEQ_CMD_C2P_GET_PAIRING_MODE);
    // Without TLS a phone may not answer the question: ask for the device
    // anyway after a while.
    if (pm->use_tls == 0) arm_dev_info_timer(pm);
  }
  NamePhoneSyslog(pm, info.phone_mac);
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv cmd <==== PLEQ_CMD_P2C_PAIRED_INFO\n");
  return 0;
}

int handle_pairing_mode_result(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !HasPayload(msg)) return 0;
  // The phone did answer, so the fallback that would ask for the device information after a while
  // is no longer needed.
  remove_timer(pm, &pm->dev_info_timer_id);
  if (!NewFraming(pm)) {
    pm->pair_mode = msg->data[0];
  } else if (json_ptr obj = json_parse_payload(msg)) {
    // An object without the member gives mode 0, no code wanted. A payload that does not parse
    // leaves pair_mode unchanged, and the former value decides below.
    pm->pair_mode = static_cast<uint8_t>(json_get_int(obj.get(), "pair_mode", 0));
  }
  // Mode 1 waits for the user's code and mode 0 goes on to the device information; another value
  // does neither.
  if (pm->pair_mode == 1) {
    pair_manager_notify_ui(pm, PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  } else if (pm->pair_mode == 0) {
    send_bare_cmd(pm, PLEQ_CMD_C2P_GET_DEV_INFO);
  }
  if (MayLog(pm)) {
    log_print(LOG_FILE_APP, LOG_INFO, "recv cmd <==== PLEQ_CMD_P2C_PAIRING_MODE_RESULT pleq pairing mode %d\n",
              pm->pair_mode);
  }
  return 0;
}

int handle_verification_result(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  // A result that arrives after pairing stopped must not move the status
  // out of STATUS_IDLE: no start could follow.
  if (pm == nullptr || !HasPayload(msg) || Status(pm) == STATUS_IDLE) return 0;
  int32_t result;
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    // The fallback is 1, so a JSON answer that is unreadable or lacks the member counts as a wrong
    // code and never as a right one.
    result = json_get_int(obj.get(), "pair_code_ver_result", 1);
  } else {
    result = PayloadLe32(msg);
  }
  if (MayLog(pm)) {
    log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_VERIFICATION_RESULT result : %d \n",
              result);
  }
  if (result != 0) {
    // A wrong code only changes the status; the pairing is not stopped here and the link stays
    // open.
    set_pair_status(pm, STATUS_PIN_FAILED);
    return 0;
  }
  // With the code accepted, the path joins the one of a phone that needed none.
  set_pair_status(pm, STATUS_PIN_SUCCEED);
  send_bare_cmd(pm, PLEQ_CMD_C2P_GET_DEV_INFO);
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "pin check success\n");
  return 0;
}

int handle_pair_mode_switch(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !HasPayload(msg)) return 0;
  uint8_t mode;
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    mode = static_cast<uint8_t>(json_get_int(obj.get(), "pair_mode", 0));
  } else {
    mode = msg->data[0];
  }
  // A repeated message with the mode already in force must not end a running pairing.
  if (mode == pm->pair_mode) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_PAIR_MODE_SWITCH mode %d \n", mode);
  pm->pair_mode = mode;
  // The phone now wants a pairing code, or no longer wants the one the user
  // is being asked for: pair again.
  if (mode == 1 || Status(pm) == STATUS_PIN_CHECK) StopWith(pm, UNPAIR_REASON_PAIR_MODE_SWITCH);
  return 0;
}

int handle_dev_name(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  // In the old framing name, vendor id and product id arrive as separate commands and are only
  // stored. They must be there before handle_dev_info runs, which plugs in the device with
  // whatever has been stored by then.
  payload_text(msg, 0, pm->device_name, sizeof pm->device_name);
  // The name is the phone's own text, so it is escaped before it goes into the log.
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "device_name: %s\n", log_escape(pm->device_name).c_str());
  return 0;
}

int handle_dev_vid(void* ctx, const event_msg* msg) {
  if (pair_manager* pm = Manager(ctx, msg)) pm->vid = PayloadBe16(msg);
  return 0;
}

int handle_dev_pid(void* ctx, const event_msg* msg) {
  if (pair_manager* pm = Manager(ctx, msg)) pm->pid = PayloadBe16(msg);
  return 0;
}

int handle_dev_info(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  // Information that comes after pairing stopped must not create a device, and a repeated one must
  // not create a second.
  if (pm == nullptr || Status(pm) == STATUS_IDLE || !HasPayload(msg) || pm->device_ready != 0) return 0;
  if (NewFraming(pm)) {
    ReadDeviceInfo(pm, msg);
  } else {
    pm->rev = PayloadBe16(msg);  // the last of the four old-framing pieces
  }
  if (!PlugInDevice(pm)) {
    if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_ERR, "usb device init fail\n");
    pm->unpair_reason.store(UNPAIR_REASON_USB_INIT_FAIL, std::memory_order_release);
    pair_manager_notify_ui(pm, PLEQ_MSG_TO_UI_USB_INIT_FAIL, 0);
    stop_pairing(pm);  // also ends a device that was made but not plugged in
    return 0;
  }
  pm->trans_switches = 0;  // this transport works with this phone
  // Opens the handlers that require a paired phone, so it waits until the device is on the bus and
  // can take their requests.
  set_pair_status(pm, STATUS_PAIRED);
  if (pm->peer_version >= 2) {
    // Queued in the pair manager's own FIFO instead of being sent from here; phones with a lower
    // version get the lock state from handle_active_ok.
    event_send(pm->fifo, PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_UPDATE_PC_STATUS, pm->pc_status, nullptr, 0);
  }
  send_version_info(pm);
  return 0;
}

int handle_active_ok(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  // Only STATUS_PAIRED passes, so a second message while already signed in does not repeat the
  // steps below.
  if (pm == nullptr || Status(pm) != STATUS_PAIRED) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv cmd <==== PLEQ_CMD_P2C_ACTIVE_OK\n");
  post_hid_option(pm, HID_OPT_STOP_GRUU);
  set_pair_status(pm, STATUS_PAIREDSIGNIN);
  pm->signed_in = 1;
  if (pm->peer_version > 1) return 0;  // newer phones follow the PC's state themselves
  // Brings the phone in line with the PC at sign-in: 0 sends an unlock, any other pc_status a
  // lock.
  if (pm->pc_status != 0) {
    send_phone_lock(pm, 1);
    if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "paired sign in pc is locked , lock the phone directly\n");
  } else {
    send_phone_lock(pm, 0);
    if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "paired sign unlock directly\n");
  }
  return 0;
}

int handle_active_failed(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  // Before the phone is paired there is no sign-in to fall back from, so the failure ends the
  // whole attempt.
  if (!Paired(pm)) {
    stop_pairing(pm);
    return 0;
  }
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv cmd <==== PLEQ_CMD_P2C_ACTIVE_FAILED\n");
  // Has to look at the status before it is set to STATUS_PAIRED below, since only a signed-in
  // phone is locked.
  if (Status(pm) == STATUS_PAIREDSIGNIN && pm->peer_version <= 1) send_phone_lock(pm, 1);
  // The counterpart of HID_OPT_STOP_GRUU in handle_active_ok: without a sign-in, the GRUU handling
  // starts again.
  post_hid_option(pm, HID_OPT_START_GRUU);
  pm->signed_in = 0;
  set_pair_status(pm, STATUS_PAIRED);
  return 0;
}

int handle_gruu(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  // A signed-in phone is left out on purpose of the state check: handle_active_ok has already
  // stopped the GRUU handling by then.
  if (pm == nullptr || Status(pm) != STATUS_PAIRED || !HasPayload(msg)) return 0;
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    if (const char* gruu = json_get_text(obj.get(), "device_gruu")) {
      // gruu points into obj, so it has to be posted while the tree still exists; the device port
      // copies the data. The length counts the zero byte.
      post_hid_option(pm, HID_OPT_SET_GRUU, gruu, static_cast<uint32_t>(std::strlen(gruu) + 1));
    }
    return 0;
  }
  // One byte more than the largest old payload, which leaves room for the zero byte.
  char gruu[kOldPayloadMax + 1];
  const size_t n = payload_text(msg, 0, gruu, sizeof gruu);
  post_hid_option(pm, HID_OPT_SET_GRUU, gruu, static_cast<uint32_t>(n + 1));
  return 0;
}

int handle_dtmf_value(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !Paired(pm) || !HasPayload(msg)) return 0;
  uint8_t digit[2];
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    digit[0] = static_cast<uint8_t>(json_get_int(obj.get(), "dtmf_key", 0));
    digit[1] = static_cast<uint8_t>(json_get_int(obj.get(), "dtmf_type", 0));
  } else {
    digit[0] = static_cast<uint8_t>(PayloadByte(msg, 0));
    digit[1] = static_cast<uint8_t>(PayloadByte(msg, 1));
  }
  // The order {key, type} is what HID_OPT_DTMF expects: old payload bytes 05 01 mean key 5, type
  // 1. A missing part is passed on as 0.
  post_hid_option(pm, HID_OPT_DTMF, digit, sizeof digit);
  return 0;
}

int handle_call_start(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !Paired(pm) || !HasPayload(msg)) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_CALL_START\n");
  int32_t port;
  // Zeroed as a whole because post_audio_create_rtp copies all 128 bytes, not just the text.
  // Without a key from the phone it stays an empty line.
  char crypto_line[kAudioCryptoLineSize] = {};
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    port = json_get_int(obj.get(), "rtp_port", 0);
    json_copy_text(obj.get(), "strp_key", crypto_line, sizeof crypto_line);  // so spelled on the wire
  } else {
    // Old layout: four bytes of port, then the crypto line from byte 4 on.
    port = static_cast<int32_t>(PayloadBe32(msg));
    payload_text(msg, 4, crypto_line, sizeof crypto_line);
  }
  // The audio goes to the address kept for the link; the payload supplies only the port and the
  // crypto line.
  if (pm->usb_device != nullptr) pm->usb_device->post_audio_create_rtp(pm->phone_ip, port, crypto_line);
  OPENSSL_cleanse(crypto_line, sizeof crypto_line);  // key material
  return 0;
}

int handle_call_end(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !Paired(pm) || !HasPayload(msg)) return 0;
  int32_t hung_up;
  // The old framing has no such field, so the audio session is closed there every time; a JSON
  // object without the member does the same.
  int32_t need_clean = 1;
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    hung_up = json_get_int(obj.get(), "hung_up", 0);
    need_clean = json_get_int(obj.get(), "need_clean", 1);
  } else {
    hung_up = PayloadLe32(msg);
  }
  // The two values act independently: hung_up 0 with need_clean 1 closes the audio session without
  // reporting a hang-up to Lync.
  if (hung_up != 0) post_hid_option(pm, HID_OPT_HUNGUP);
  if (need_clean != 0) CloseAudio(pm);
  if (MayLog(pm)) {
    log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_CALL_END, need hung_up:%d need_clean:%d\n",
              hung_up, need_clean);
  }
  return 0;
}

int handle_notify_inactive(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  const int32_t status = Status(pm);
  // Only version 1 is locked from here, a narrower condition than in handle_active_failed, which
  // includes version 0. The UI is told in any state.
  if (status == STATUS_PAIREDSIGNIN && pm->peer_version == 1) send_phone_lock(pm, 1);
  pair_manager_notify_ui(pm, PLEQ_MSG_TO_UI_LYNC_INACTIVE, 0);
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "lync client is inactive, current pair status:%d\n", status);
  return 0;
}

int handle_syslog_info(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !NewFraming(pm)) return 0;
  json_ptr obj = json_parse_payload(msg);
  // An unreadable payload still reaches the UI, as operation type 0.
  pair_manager_notify_ui(pm, PLEQ_MSG_TO_UI_SYSLOG_INFO, json_get_int(obj.get(), "operate_type", 0));
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_SYSLOG_INFO\n");
  return 0;
}

int handle_send_update_url(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !HasPayload(msg)) return 0;
  if (NewFraming(pm)) {
    json_ptr obj = json_parse_payload(msg);
    if (const char* url = json_get_text(obj.get(), "update_url")) StoreUpdateUrl(pm, url);
    return 0;
  }
  char url[kOldPayloadMax + 1];
  payload_text(msg, 0, url, sizeof url);
  StoreUpdateUrl(pm, url);
  return 0;
}

int handle_sip_version(void* ctx, const event_msg* msg) {
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || !HasPayload(msg)) return 0;
  if (MayLog(pm)) log_print(LOG_FILE_APP, LOG_INFO, "recv <==== PLEQ_CMD_P2C_SIP_VERSION\n");
  // Read as plain text whatever the framing; in the JSON device description the same field is
  // filled by ReadDeviceInfo.
  payload_text(msg, 0, pm->sip_version, sizeof pm->sip_version);
  return 0;
}

void register_p2c_handlers() {
  struct Row {
    const char* name;
    cmd_handler fn;
  };
  static const Row kRows[] = {
      {"handle_support_new_format", handle_support_new_format},
      {"handle_dtmf_value", handle_dtmf_value},
      {"handle_pc_audio_mute", handle_pc_audio_mute},
      {"handle_call_end", handle_call_end},
      {"handle_call_start", handle_call_start},
      {"handle_dev_name", handle_dev_name},
      {"handle_dev_vid", handle_dev_vid},
      {"handle_dev_pid", handle_dev_pid},
      {"handle_verification_result", handle_verification_result},
      {"handle_pleq_disable", handle_pleq_disable},
      {"handle_pair_mode_switch", handle_pair_mode_switch},
      {"handle_accept_call", handle_accept_call},
      {"handle_active_ok", handle_active_ok},
      {"handle_un_sign", handle_un_sign},
      {"handle_un_pair", handle_un_pair},
      {"handle_dev_info", handle_dev_info},
      {"handle_cancel_help_login", handle_cancel_help_login},
      {"handle_request_help_login", handle_request_help_login},
      {"handle_help_login_fail", handle_help_login_fail},
      {"handle_active_failed", handle_active_failed},
      {"handle_gruu", handle_gruu},
      {"handle_pairing_mode_result", handle_pairing_mode_result},
      {"handle_paired_info", handle_paired_info},
      {"handle_send_update_url", handle_send_update_url},
      {"handle_sip_version", handle_sip_version},
      {"handle_call_deactive", handle_call_deactive},
      {"handle_notify_inactive", handle_notify_inactive},
      {"handle_acc_sign_out", handle_acc_sign_out},
      {"handle_close_fd", handle_close_fd},
      {"handle_syslog_info", handle_syslog_info},
  };
  // Handlers are registered by the text in the table, not by command code, so a new handler needs
  // its own row, and a changed text has to match the name it is looked up by.
  for (const Row& r : kRows) cmd_register_handler(CMD_OWNER_PAIR_MANAGER, r.name, r.fn);
}
