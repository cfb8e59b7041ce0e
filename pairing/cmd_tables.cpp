/*
 * Maps each message to the handler that serves it and runs that handler. Constant rows pair a code
 * with a handler name and an owner, and a parallel array of atomic slots holds the function
 * pointers, so modules can install handlers by name while other threads dispatch. A message's type
 * picks the table, then its command byte or the type itself picks the row, whose index also picks
 * the slot. A module has to register its handlers before its messages are dispatched, or they are
 * logged and dropped.
 */
#include "pairing/cmd_tables.h"

#include <atomic>
#include <cstring>
#include <span>

#include "common/log.h"

// The enumerator's text comes from the enumerator itself, so the two cannot
// drift apart.
#define ROW(code, handler, owner) cmd_handler_entry{code, #code, handler, owner}

namespace {
constexpr cmd_owner PM = CMD_OWNER_PAIR_MANAGER;
constexpr cmd_owner HID = CMD_OWNER_HID_CONTEXT;
constexpr cmd_owner AUDIO = CMD_OWNER_AUDIO_SESSION;
}  // namespace

// The array size must match the number of rows: too many rows do not compile, and too few leave a
// zeroed entry that would match command 0. Codes must stay unique within a table, because the
// lookup stops at the first match.
const std::array<cmd_handler_entry, 31> p2c_cmd_table = {
    ROW(PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE, "handle_support_new_format", PM),
    ROW(PLEQ_CMD_P2C_CALL_DTMF_VALUE, "handle_dtmf_value", PM),
    ROW(PLEQ_CMD_P2C_CALL_PC_AUDIO_MUTE, "handle_pc_audio_mute", PM),
    ROW(PLEQ_CMD_P2C_CALL_END, "handle_call_end", PM),
    ROW(PLEQ_CMD_P2C_CALL_START, "handle_call_start", PM),
    ROW(PLEQ_CMD_P2C_DEV_NAME, "handle_dev_name", PM),
    ROW(PLEQ_CMD_P2C_DEV_VID, "handle_dev_vid", PM),
    ROW(PLEQ_CMD_P2C_DEV_PID, "handle_dev_pid", PM),
    ROW(PLEQ_CMD_P2C_VERIFICATION_RESULT, "handle_verification_result", PM),
    ROW(PLEQ_CMD_P2C_PLEQ_DISABLE, "handle_pleq_disable", PM),
    ROW(PLEQ_CMD_P2C_PAIR_MODE_SWITCH, "handle_pair_mode_switch", PM),
    ROW(PLEQ_CMD_P2C_ACCEPT_CALL, "handle_accept_call", PM),
    ROW(PLEQ_CMD_P2C_ACTIVE_OK, "handle_active_ok", PM),
    ROW(PLEQ_CMD_COM_UN_SIGN, "handle_un_sign", PM),
    ROW(PLEQ_CMD_COM_UN_PAIR, "handle_un_pair", PM),
    ROW(PLEQ_CMD_P2C_DEV_REV, "handle_dev_info", PM),
    ROW(PLEQ_CMD_P2C_DEV_INFO, "handle_dev_info", PM),
    ROW(PLEQ_CMD_P2C_CANCEL_HELP_LOGIN, "handle_cancel_help_login", PM),
    ROW(PLEQ_CMD_P2C_REQUEST_HELP_LOGIN, "handle_request_help_login", PM),
    ROW(PLEQ_CMD_P2C_HELP_LOGIN_FAIL, "handle_help_login_fail", PM),
    ROW(PLEQ_CMD_P2C_ACTIVE_FAILED, "handle_active_failed", PM),
    ROW(PLEQ_CMD_P2C_GRUU, "handle_gruu", PM),
    ROW(PLEQ_CMD_P2C_PAIRING_MODE_RESULT, "handle_pairing_mode_result", PM),
    ROW(PLEQ_CMD_P2C_PAIRED_INFO, "handle_paired_info", PM),
    ROW(PLEQ_CMD_P2C_SEND_UPDATE_URL, "handle_send_update_url", PM),
    ROW(PLEQ_CMD_P2C_SIP_VERSION, "handle_sip_version", PM),
    ROW(PLEQ_CMD_P2C_CALL_DEACTIVE, "handle_call_deactive", PM),
    ROW(PLEQ_CMD_P2C_NOFITY_INACTIVE, "handle_notify_inactive", PM),
    ROW(PLEQ_CMD_P2C_ACC_SIGN_OUT, "handle_acc_sign_out", PM),
    ROW(PLEQ_CMD_COM_CLOSE_FD, "handle_close_fd", PM),
    ROW(PLEQ_CMD_P2C_SYSLOG_INFO, "handle_syslog_info", PM),
};

// Only commands requested through a PLEQ_MSG_C2P_CMD message need a row. Those the conversation
// sends directly with send_bare_cmd, such as PLEQ_CMD_C2P_KEEPALIVE, do without one.
const std::array<cmd_handler_entry, 12> c2p_cmd_table = {
    ROW(PLEQ_CMD_C2P_CFG_USER_INFO, "send_cfg_user_info", PM),
    ROW(PLEQ_CMD_C2P_CFG_CANCEL, "send_empty_cmd", PM),
    ROW(PLEQ_CMD_C2P_CLT_SING_IN, "send_clt_sign_in", PM),
    ROW(PLEQ_CMD_C2P_CLT_SING_OUT, "send_clt_sign_out", PM),
    ROW(PLEQ_CMD_C2P_PIN_VERIFICATION, "send_pin_verification", PM),
    ROW(PLEQ_CMD_C2P_CANCEL_PAIRING_CODE, "send_cancel_pairing_code", PM),
    ROW(PLEQ_CMD_C2P_DEVICE_ACTIVE, "send_device_active", PM),
    ROW(PLEQ_CMD_C2P_DEVICE_UN_ACTIVE, "send_empty_cmd", PM),
    ROW(PLEQ_CMD_C2P_DEVICE_UPDATE, "send_device_update", PM),
    ROW(PLEQ_CMD_C2P_CALL_MUTE_USER, "send_call_mute_user", PM),
    ROW(PLEQ_CMD_C2P_UPDATE_PC_STATUS, "send_update_pc_status", PM),
    ROW(PLEQ_CMD_C2P_SYSLOG_UPDATE, "send_syslog_update", PM),
};

// Keyed by message type, which leaves cmd free to carry an argument, as
// PLEQ_MSG_TO_AUDIO_SET_DEBUG does.
const std::array<cmd_handler_entry, 7> msg_table = {
    ROW(PLEQ_MSG_C2C_NOTIFY_START_PAIR, "handle_notify_start_pair", PM),
    ROW(PLEQ_MSG_C2C_NOTIFY_STOP_PAIR, "handle_notify_stop_pair", PM),
    ROW(PLEQ_MSG_TO_AUDIO_SET_DEBUG, "handle_audio_set_debug", PM),
    ROW(PLEQ_MSG_TO_HID_SET_OPTION, "on_msg_hid_set_option", HID),
    ROW(PLEQ_MSG_TO_AUDIO_CREATE_RTP, "on_msg_audio_create_rtp", AUDIO),
    ROW(PLEQ_MSG_TO_AUDIO_DESTORY_RTP, "on_msg_audio_destroy_rtp", AUDIO),
    ROW(PLEQ_MSG_TO_AUDIO_CHANGE_STATUS, "on_msg_audio_change_status", AUDIO),
};

#undef ROW

namespace {

// The installed handlers, one slot per row. Written when a module is set up,
// read by the dispatching threads.
std::atomic<cmd_handler> p2c_slots[p2c_cmd_table.size()];
std::atomic<cmd_handler> c2p_slots[c2p_cmd_table.size()];
std::atomic<cmd_handler> msg_slots[msg_table.size()];

struct table_ref {
  std::span<const cmd_handler_entry> rows;
  // slots[i] holds the handler of rows[i], so both must have the same length and order.
  std::atomic<cmd_handler>* slots;
  bool keyed_by_type;  // internal messages; commands are keyed by their byte
};

const table_ref kP2c{p2c_cmd_table, p2c_slots, false};
const table_ref kC2p{c2p_cmd_table, c2p_slots, false};
const table_ref kMsg{msg_table, msg_slots, true};
const table_ref* const kTables[] = {&kP2c, &kC2p, &kMsg};

struct found_row {
  const cmd_handler_entry* row;
  std::atomic<cmd_handler>* slot;
};

const char* owner_name(cmd_owner owner) {
  switch (owner) {
    case CMD_OWNER_PAIR_MANAGER:
      return "pair manager";
    case CMD_OWNER_HID_CONTEXT:
      return "HID";
    case CMD_OWNER_AUDIO_SESSION:
      return "audio";
  }
  return "unknown";
}

// For example, 0x15001 gives kC2p and 0x14001 gives kP2c, while 0x16003 lies outside both ranges
// and gives kMsg. So does 0x14100, just past the P2C range, and no row matches it there.
const table_ref& table_for(uint32_t type) {
  if (type >= kC2pTypeFirst && type <= kC2pTypeLast) return kC2p;
  if (type < kP2cTypeFirst || type > kP2cTypeLast) return kMsg;
  return kP2c;
}

found_row find_row(uint32_t type, int32_t cmd) {
  const table_ref& t = table_for(type);
  // A negative cmd wraps to a large unsigned value, -1 to 0xFFFFFFFF, and so matches no row.
  const uint32_t key = t.keyed_by_type ? type : static_cast<uint32_t>(cmd);
  for (size_t i = 0; i < t.rows.size(); ++i) {
    if (t.rows[i].code == key) return {&t.rows[i], &t.slots[i]};
  }
  return {nullptr, nullptr};
}

}  // namespace

// Both owner and name must match exactly. "handle_dev_info" for the pair manager fills two slots
// and returns 2; a misspelt name returns 0 and leaves its row without a handler.
int cmd_register_handler(cmd_owner owner, const char* handler, cmd_handler fn) {
  if (handler == nullptr) return 0;
  int rows = 0;
  for (const table_ref* t : kTables) {
    for (size_t i = 0; i < t->rows.size(); ++i) {
      if (t->rows[i].owner == owner && std::strcmp(t->rows[i].handler, handler) == 0) {
        // Release pairs with the acquire load in dispatch_msg, so a thread that sees the pointer
        // also sees what the module set up before registering. Storing null does not wait for a
        // dispatch that has already loaded the old pointer.
        t->slots[i].store(fn, std::memory_order_release);
        ++rows;
      }
    }
  }
  return rows;
}

const cmd_handler_entry* cmd_lookup(uint32_t type, int32_t cmd) { return find_row(type, cmd).row; }

void dispatch_msg(event_msg* msg, cmd_owner owner, void* ctx) {
  if (msg == nullptr) return;
  const auto [row, slot] = find_row(msg->type, msg->cmd);
  // An unknown command falls through to the free without a log line.
  if (row != nullptr && ctx != nullptr) {
    if (row->owner != owner) {
      // Posted to the wrong thread's FIFO: its handler would misread ctx.
      log_print(LOG_FILE_APP, LOG_ERR, "dispatch_msg: %s is for the %s thread, not the %s thread; dropped\n",
                row->name, owner_name(row->owner), owner_name(owner));
    } else if (cmd_handler fn = slot->load(std::memory_order_acquire)) {
      fn(ctx, msg);
    } else {
      log_print(LOG_FILE_APP, LOG_WARN, "dispatch_msg: no %s for %s; dropped\n", row->handler, row->name);
    }
  }
  // Every path past the null check must reach this line, since the message is owned here; an early
  // return above would leak it.
  event_msg_free(msg);
}
