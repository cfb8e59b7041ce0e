/*
 * Turns queued events into commands for the phone. A builder gets the pair manager as its context,
 * copies what it needs out of the message, and picks a form: a JSON object when c2p_new_framing
 * holds, otherwise a binary or text payload, sometimes spread over several frames. Builders return
 * 0 even when nothing was sent or a send failed. Several also change the manager's state, and
 * there the order of the state change and the send matters. register_c2p_builders makes the
 * builders available by name.
 */
#include "pairing/c2p_builders.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/event_fifo.h"
#include "common/log.h"
#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "pairing/conversation.h"
#include "pairing/json_util.h"
#include "pairing/pair_manager.h"

namespace {

// Does not look at msg->data: a builder that reads the data must check it for null itself.
pair_manager* Manager(void* ctx, const event_msg* msg) {
  if (ctx == nullptr || msg == nullptr) return nullptr;
  return static_cast<pair_manager*>(ctx);
}

// The manager when the builder may act: not in STATUS_IDLE.
pair_manager* ActiveManager(void* ctx, const event_msg* msg) {
  // The status can change right after this check; a builder that depends on a particular status
  // loads it again.
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr || pm->status.load(std::memory_order_acquire) == STATUS_IDLE) return nullptr;
  return pm;
}

// A record copied out of the message: what the data holds, zero bytes for
// whatever it lacks. It may hold a credential or a key, so it is wiped when
// it goes.
template <class Record>
struct RecordCopy {
  Record r{};
  explicit RecordCopy(const event_msg* msg) {
    // The data must not be null here. A message shorter than the record leaves the remaining
    // fields zero, and a longer one is cut to the record's size.
    std::memcpy(&r, msg->data, std::min<size_t>(msg->len, sizeof r));
  }
  ~RecordCopy() { OPENSSL_cleanse(&r, sizeof r); }
  RecordCopy(const RecordCopy&) = delete;
  RecordCopy& operator=(const RecordCopy&) = delete;
};

// A record's text field, cut so that the field's last byte ends it.
template <size_t N>
void Terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

// Lowest byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The old-framed form of a number. Negative values go out in two's complement, so -1 becomes four
// ff bytes.
int SendInt32(pair_manager* pm, uint8_t cmd, int32_t value) {
  uint8_t bytes[4];
  PutLe32(bytes, static_cast<uint32_t>(value));
  return send_cmd_to_phone(sizeof bytes, pm, bytes, cmd);
}

// A zero-terminated text with its zero byte as the payload, old-framed. An
// old frame holds at most kOldPayloadMax bytes, so the text is cut to one
// less: a longer one would be refused, and of the three sign-in frames, which
// the phone takes together, one would be missing.
int SendText(pair_manager* pm, uint8_t cmd, const char* text) {
  char payload[kOldPayloadMax];
  const size_t n = strnlen(text, sizeof payload - 1);
  std::memcpy(payload, text, n);
  payload[n] = '\0';
  const int r = send_cmd_to_phone(n + 1, pm, payload, cmd);
  OPENSSL_cleanse(payload, sizeof payload);  // may be a credential
  return r;
}

// Builds an object with the members add() puts in and sends it; -1 without
// sending when the object cannot be built.
template <class Fill>
int SendJson(pair_manager* pm, uint8_t cmd, Fill&& add) {
  // add() reports failure as soon as one member cannot be added, so the phone gets a complete
  // object or none.
  json_ptr obj = json_new_object();
  if (!obj || !add(obj.get())) {
    log_print(LOG_FILE_APP, LOG_ERR, "Send cmd(0x%x) to phone fail, no memory for its json\n", cmd);
    return -1;
  }
  return send_json_cmd_to_phone(pm, cmd, obj.get());
}

// cJSON keeps numbers as doubles, which hold every 32-bit integer exactly.
bool AddNumber(cJSON* obj, const char* key, double value) {
  return cJSON_AddNumberToObject(obj, key, value) != nullptr;
}

bool AddText(cJSON* obj, const char* key, const char* text) {
  return cJSON_AddStringToObject(obj, key, text) != nullptr;
}

int SendJsonNumber(pair_manager* pm, uint8_t cmd, const char* key, double value) {
  return SendJson(pm, cmd, [&](cJSON* o) { return AddNumber(o, key, value); });
}

}  // namespace

// Asked anew for each command, as both the peer's version and the socket can change. A peer
// version of 0 selects the old form, even with a socket.
bool c2p_new_framing(const pair_manager* pm) {
  return pm->peer_version != 0 && phone_link_has_socket(&pm->link);
}

int send_bare_cmd(pair_manager* pm, uint8_t cmd) { return send_cmd_to_phone(0, pm, nullptr, cmd); }

// Also used by the sign-out and PC-status builders, so it must work for either form: a
// little-endian int32 or a JSON number.
int send_phone_lock(pair_manager* pm, int32_t lock) {
  if (!c2p_new_framing(pm)) return SendInt32(pm, PLEQ_CMD_C2P_PHONE_LOCK, lock);
  return SendJsonNumber(pm, PLEQ_CMD_C2P_PHONE_LOCK, "phone_lock", lock);
}

void send_version_info(pair_manager* pm) {
  // One byte longer than the field, because an id that fills the field has no zero byte of its own
  // and AddText reads up to one.
  char conv_id[sizeof pm->conv_id + 1] = {};
  std::memcpy(conv_id, pm->conv_id, sizeof pm->conv_id);
  if (c2p_new_framing(pm)) {
    SendJson(pm, PLEQ_CMD_C2P_VERSION_INFO, [&](cJSON* o) {
      return AddText(o, "pleq_version", pm->own_version) && AddNumber(o, "connect_type", pm->connect_type) &&
             AddText(o, "pair_conv_id", conv_id);
    });
    return;
  }
  // The old form needs three frames for what one JSON object carries.
  SendText(pm, PLEQ_CMD_C2P_PLEQ_VERSION, pm->own_version);
  SendInt32(pm, PLEQ_CMD_C2P_CONNECT_TYPE, pm->connect_type);
  // The whole field, zero bytes behind the id included: the phone reads a
  // fixed 48-byte field.
  send_cmd_to_phone(sizeof pm->conv_id, pm, pm->conv_id, PLEQ_CMD_C2P_PAIR_CONV_ID);
}

int send_cfg_user_info(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr || msg->data == nullptr) return 0;
  RecordCopy<cfg_user_info> info(msg);
  // A full field or a cut record may lack its zero byte, and both forms below read the fields as C
  // strings.
  Terminate(info.r.sip_uri);
  Terminate(info.r.auth_uri);
  Terminate(info.r.password);
  if (c2p_new_framing(pm)) {
    SendJson(pm, PLEQ_CMD_C2P_CFG_USER_INFO, [&](cJSON* o) {
      return AddText(o, "sip_uri", info.r.sip_uri) && AddText(o, "auth_uri", info.r.auth_uri) &&
             AddText(o, "password", info.r.password);
    });
    return 0;
  }
  // One frame per field, each cut by SendText if it is too long. The record is wiped by its
  // destructor on either way out.
  SendText(pm, PLEQ_CMD_C2P_CFG_SIP_URI, info.r.sip_uri);
  SendText(pm, PLEQ_CMD_C2P_CFG_AUTH_URI, info.r.auth_uri);
  SendText(pm, PLEQ_CMD_C2P_CFG_PASSWORD, info.r.password);
  return 0;
}

// The command code comes from the message itself, so this one builder serves any command without a
// payload. Only the low byte of the code is sent.
int send_empty_cmd(void* ctx, const event_msg* msg) {
  if (pair_manager* pm = ActiveManager(ctx, msg)) send_bare_cmd(pm, static_cast<uint8_t>(msg->cmd));
  return 0;
}

int send_clt_sign_in(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr || msg->data == nullptr) return 0;
  // Once signed in, a repeated request is dropped before it posts a HID option or sends a frame.
  if (pm->status.load(std::memory_order_acquire) == STATUS_PAIREDSIGNIN) return 0;
  uint8_t presence[2] = {};
  // Data of one byte leaves the second at zero, and empty data gives a presence of 0.
  std::memcpy(presence, msg->data, std::min<size_t>(msg->len, sizeof presence));
  post_hid_option(pm, HID_OPT_START_GRUU);
  if (c2p_new_framing(pm)) {
    // The first byte is the low one: 10 27 gives 0x2710, sent as 10000. The old form passes the
    // same two bytes on unchanged.
    SendJsonNumber(pm, PLEQ_CMD_C2P_CLT_SING_IN, "present_status", presence[0] | presence[1] << 8);
  } else {
    send_cmd_to_phone(sizeof presence, pm, presence, PLEQ_CMD_C2P_CLT_SING_IN);
  }
  return 0;
}

int send_clt_sign_out(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr) return 0;
  // Must run before set_pair_status below, which would replace the STATUS_PAIREDSIGNIN tested
  // here. Phones of version 0 or 1 are told to lock ahead of the sign-out; a newer one gets the
  // sign-out alone.
  if (pm->status.load(std::memory_order_acquire) == STATUS_PAIREDSIGNIN && pm->peer_version <= 1) {
    send_phone_lock(pm, 1);
  }
  // The manager's state is changed whether or not the sign-out command then reaches the phone.
  set_pair_status(pm, STATUS_PAIRED);
  pm->signed_in = 0;
  post_hid_option(pm, HID_OPT_START_GRUU);
  send_bare_cmd(pm, PLEQ_CMD_C2P_CLT_SING_OUT);
  return 0;
}

int send_pin_verification(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr || msg->data == nullptr) return 0;
  // The code is copied to the stack so that it can be wiped after either form has been sent.
  char code[64];
  payload_text(msg, 0, code, sizeof code);
  if (c2p_new_framing(pm)) {
    SendJson(pm, PLEQ_CMD_C2P_PIN_VERIFICATION, [&](cJSON* o) { return AddText(o, "pair_code", code); });
  } else {
    SendText(pm, PLEQ_CMD_C2P_PIN_VERIFICATION, code);
  }
  OPENSSL_cleanse(code, sizeof code);
  return 0;
}

int send_cancel_pairing_code(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr) return 0;
  // The reason is stored before stop_pairing runs, so it is already in place for anything that
  // ending the pairing sets off. The cancel command likewise goes out before the stop.
  pm->unpair_reason.store(UNPAIR_REASON_USER_STOP, std::memory_order_release);
  send_bare_cmd(pm, PLEQ_CMD_C2P_CANCEL_PAIRING_CODE);
  stop_pairing(pm);
  return 0;
}

int send_device_active(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr || msg->data == nullptr) return 0;
  RecordCopy<device_active_info> info(msg);
  Terminate(info.r.srtp_key);
  // Made unsigned so that the shifts below work on plain bits.
  const uint32_t port = static_cast<uint32_t>(info.r.rtp_port);
  if (c2p_new_framing(pm)) {
    // Only this form carries the codec, taken from the manager and not from the message.
    SendJson(pm, PLEQ_CMD_C2P_DEVICE_ACTIVE, [&](cJSON* o) {
      return AddNumber(o, "rtp_port", port) && AddText(o, "srtp_key", info.r.srtp_key) &&
             AddText(o, "codec_name", pm->codec_name) && AddNumber(o, "codec_samplerate", pm->codec_samplerate);
    });
    return 0;
  }
  // The port goes highest byte first, unlike the integers SendInt32 writes: 5004 becomes 00 00 13
  // 8c. The whole key field follows at its fixed size, not just the text in it, so the payload's
  // length does not depend on the key.
  uint8_t payload[4 + sizeof info.r.srtp_key];
  payload[0] = static_cast<uint8_t>(port >> 24);
  payload[1] = static_cast<uint8_t>(port >> 16);
  payload[2] = static_cast<uint8_t>(port >> 8);
  payload[3] = static_cast<uint8_t>(port);
  std::memcpy(payload + 4, info.r.srtp_key, sizeof info.r.srtp_key);
  send_cmd_to_phone(sizeof payload, pm, payload, PLEQ_CMD_C2P_DEVICE_ACTIVE);
  OPENSSL_cleanse(payload, sizeof payload);
  return 0;
}

int send_device_update(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr || msg->data == nullptr) return 0;
  RecordCopy<device_update_info> info(msg);
  Terminate(info.r.display_name);
  Terminate(info.r.conversation_id);
  if (c2p_new_framing(pm)) {
    SendJson(pm, PLEQ_CMD_C2P_DEVICE_UPDATE, [&](cJSON* o) {
      return AddText(o, "display_name", info.r.display_name) &&
             AddText(o, "conversation_id", info.r.conversation_id) &&
             AddNumber(o, "inc_call_type", info.r.inc_call_type);
    });
  } else {
    // The old form carries the display name alone; the conversation id and the call type are left
    // out.
    SendText(pm, PLEQ_CMD_C2P_DEVICE_UPDATE, info.r.display_name);
  }
  return 0;
}

// The value comes from msg->value, so unlike the record builders this one needs no data.
int send_call_mute_user(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr) return 0;
  if (c2p_new_framing(pm)) {
    SendJsonNumber(pm, PLEQ_CMD_C2P_CALL_MUTE_USER, "mute_status", msg->value);
  } else {
    SendInt32(pm, PLEQ_CMD_C2P_CALL_MUTE_USER, msg->value);
  }
  return 0;
}

int send_update_pc_status(void* ctx, const event_msg* msg) {
  // Uses Manager and not ActiveManager, so that the PC's state is remembered even in STATUS_IDLE,
  // when nothing is sent.
  pair_manager* pm = Manager(ctx, msg);
  if (pm == nullptr) return 0;
  pm->pc_status = msg->value;
  // Loaded once, so both tests below judge the same status.
  const int32_t status = pm->status.load(std::memory_order_acquire);
  if (status == STATUS_IDLE) return 0;
  // Any nonzero PC status means lock: 0 stays 0, while 1 or 5 becomes 1.
  const int32_t lock = msg->value != 0 ? 1 : 0;
  if (pm->peer_version >= 2) {
    SendJsonNumber(pm, PLEQ_CMD_C2P_UPDATE_PC_STATUS, "pc_status", msg->value);
  } else if (status == STATUS_PAIREDSIGNIN) {
    // Older phones know nothing of the PC's state but whether to lock.
    send_phone_lock(pm, lock);
  }
  return 0;
}

int send_syslog_update(void* ctx, const event_msg* msg) {
  pair_manager* pm = ActiveManager(ctx, msg);
  if (pm == nullptr) return 0;
  // The phone sends its syslog to the address by which this PC reaches it.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // getsockname gives the local end of the phone's connection. Without a socket, or with an
  // address that is not IPv4, there is nothing to announce and no command is sent.
  if (!phone_link_has_socket(&pm->link) ||
      getsockname(pm->link.sock, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    return 0;
  }
  uint8_t octets[4];
  std::memcpy(octets, &local.sin_addr.s_addr, sizeof octets);  // network order: first octet first
  // Any nonzero value switches the log on; both forms carry it as 0 or 1.
  const uint8_t on = msg->value != 0 ? 1 : 0;
  if (c2p_new_framing(pm)) {
    // The octets as a little-endian int32: a last octet of 128 or more
    // gives a negative number, which is what the phone expects.
    const auto server_ip = static_cast<int32_t>(static_cast<uint32_t>(octets[0]) | octets[1] << 8 |
                                                octets[2] << 16 | static_cast<uint32_t>(octets[3]) << 24);
    // With octets 1, 2, 3, 4 server_ip is 0x04030201, sent as 67305985.
    SendJson(pm, PLEQ_CMD_C2P_SYSLOG_UPDATE, [&](cJSON* o) {
      return AddNumber(o, "deadline", 1) && AddNumber(o, "log_method", on) && AddNumber(o, "log_level", 6) &&
             AddNumber(o, "server_ip", server_ip);
    });
    return 0;
  }
  // The same values as in the JSON form, one byte each, then a zero byte and the address with its
  // first octet first.
  const uint8_t payload[8] = {1, on, 6, 0, octets[0], octets[1], octets[2], octets[3]};
  send_cmd_to_phone(sizeof payload, pm, payload, PLEQ_CMD_C2P_SYSLOG_UPDATE);
  return 0;
}

// The names are plain strings that the compiler does not tie to the functions, so renaming a
// builder leaves its registered name as it was. A new builder needs its own line here.
void register_c2p_builders() {
  constexpr cmd_owner kOwner = CMD_OWNER_PAIR_MANAGER;
  cmd_register_handler(kOwner, "send_cfg_user_info", send_cfg_user_info);
  cmd_register_handler(kOwner, "send_empty_cmd", send_empty_cmd);
  cmd_register_handler(kOwner, "send_clt_sign_in", send_clt_sign_in);
  cmd_register_handler(kOwner, "send_clt_sign_out", send_clt_sign_out);
  cmd_register_handler(kOwner, "send_pin_verification", send_pin_verification);
  cmd_register_handler(kOwner, "send_cancel_pairing_code", send_cancel_pairing_code);
  cmd_register_handler(kOwner, "send_device_active", send_device_active);
  cmd_register_handler(kOwner, "send_device_update", send_device_update);
  cmd_register_handler(kOwner, "send_call_mute_user", send_call_mute_user);
  cmd_register_handler(kOwner, "send_update_pc_status", send_update_pc_status);
  cmd_register_handler(kOwner, "send_syslog_update", send_syslog_update);
}
