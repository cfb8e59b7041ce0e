// The handlers of p2c_cmd_table: what the pair manager does with each
// command of the phone. Payloads are JSON objects in the new framing and
// fixed byte layouts in the old one; missing members and short payloads read
// as zero or empty, as each handler says. Call control is forwarded to the
// virtual device as HID options and audio commands posted into its threads'
// FIFOs; the handlers never call into those threads. Worker thread only.
#pragma once

#include <cstddef>
#include <string>

struct event_msg;

// Forwarded to the virtual device in STATUS_PAIRED and STATUS_PAIREDSIGNIN.
int handle_pc_audio_mute(void* ctx, const event_msg* msg);
int handle_accept_call(void* ctx, const event_msg* msg);
int handle_un_sign(void* ctx, const event_msg* msg);
int handle_cancel_help_login(void* ctx, const event_msg* msg);
int handle_request_help_login(void* ctx, const event_msg* msg);
int handle_help_login_fail(void* ctx, const event_msg* msg);
int handle_acc_sign_out(void* ctx, const event_msg* msg);
int handle_call_deactive(void* ctx, const event_msg* msg);
int handle_dtmf_value(void* ctx, const event_msg* msg);
int handle_call_start(void* ctx, const event_msg* msg);
int handle_call_end(void* ctx, const event_msg* msg);
int handle_gruu(void* ctx, const event_msg* msg);  // STATUS_PAIRED only

// The phone ends pairing.
int handle_pleq_disable(void* ctx, const event_msg* msg);
int handle_un_pair(void* ctx, const event_msg* msg);
int handle_close_fd(void* ctx, const event_msg* msg);

// The pairing road.
int handle_support_new_format(void* ctx, const event_msg* msg);
int handle_paired_info(void* ctx, const event_msg* msg);
int handle_pairing_mode_result(void* ctx, const event_msg* msg);
int handle_verification_result(void* ctx, const event_msg* msg);
int handle_pair_mode_switch(void* ctx, const event_msg* msg);
int handle_dev_name(void* ctx, const event_msg* msg);
int handle_dev_vid(void* ctx, const event_msg* msg);
int handle_dev_pid(void* ctx, const event_msg* msg);
int handle_dev_info(void* ctx, const event_msg* msg);  // DEV_INFO and DEV_REV
int handle_active_ok(void* ctx, const event_msg* msg);
int handle_active_failed(void* ctx, const event_msg* msg);

// What the phone tells the PC and the desktop application.
int handle_notify_inactive(void* ctx, const event_msg* msg);
int handle_syslog_info(void* ctx, const event_msg* msg);
int handle_send_update_url(void* ctx, const event_msg* msg);
int handle_sip_version(void* ctx, const event_msg* msg);

// The phone-syslog file's name for the phone's MAC address text: its hex
// digits with the separators (':', '-', '.') removed, or "phone_syslog" when
// the text is empty or holds anything else, so that what the phone sends
// never names a path.
std::string phone_syslog_name(const char* mac);

// Whether a URL from the phone may be kept as the update address: http or
// https, printable ASCII without spaces, at most 511 characters.
bool update_url_acceptable(const char* url);

// Installs the p2c_cmd_table handlers.
void register_p2c_handlers();
