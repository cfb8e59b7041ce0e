// The commands the PC sends to the phone: the handlers of c2p_cmd_table,
// which other threads request as PLEQ_MSG_C2P_CMD messages, and the commands
// the pairing conversation and the phone-command handlers build in place.
// Each payload is a JSON object in the new framing and a fixed byte layout in
// the old one, chosen by the framing the frame will go out in. Everything
// here runs on the pair manager's worker thread.
#pragma once

#include <cstdint>

#include "pairing/c2p_records.h"

struct pair_manager;
struct event_msg;

// True when the next frame goes out new-framed: the phone speaks the new
// framing and the link has its connection (a frame that opens a connection
// is always old-framed).
bool c2p_new_framing(const pair_manager* pm);

// The c2p_cmd_table handlers. Each does nothing in STATUS_IDLE, except
// send_update_pc_status, which always stores the PC state first. A handler
// whose input is a record or a text does nothing without message data;
// data shorter than its record reads as zero bytes behind it.
int send_cfg_user_info(void* ctx, const event_msg* msg);        // data: cfg_user_info
int send_empty_cmd(void* ctx, const event_msg* msg);            // the message's cmd, no payload
int send_clt_sign_in(void* ctx, const event_msg* msg);          // data: uint16 presence, little-endian
int send_clt_sign_out(void* ctx, const event_msg* msg);
int send_pin_verification(void* ctx, const event_msg* msg);     // data: the code text
int send_cancel_pairing_code(void* ctx, const event_msg* msg);
int send_device_active(void* ctx, const event_msg* msg);        // data: device_active_info
int send_device_update(void* ctx, const event_msg* msg);        // data: device_update_info
int send_call_mute_user(void* ctx, const event_msg* msg);       // value: mute state
int send_update_pc_status(void* ctx, const event_msg* msg);     // value: the PC state flags
int send_syslog_update(void* ctx, const event_msg* msg);        // value: 1 on, 0 off

// PLEQ_CMD_C2P_PHONE_LOCK with 1 (lock) or 0 (unlock): an int32 in the old
// framing, {"phone_lock": value} in the new. The send result; -1 when the
// JSON cannot be built.
int send_phone_lock(pair_manager* pm, int32_t lock);

// The PC's version information after the device is plugged in: in the new
// framing one PLEQ_CMD_C2P_VERSION_INFO; in the old PLEQ_CMD_C2P_PLEQ_VERSION,
// PLEQ_CMD_C2P_CONNECT_TYPE and PLEQ_CMD_C2P_PAIR_CONV_ID, in this order.
void send_version_info(pair_manager* pm);

// A command without payload; the send result.
int send_bare_cmd(pair_manager* pm, uint8_t cmd);

// Installs the c2p_cmd_table handlers.
void register_c2p_builders();
