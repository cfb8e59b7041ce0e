// The pair manager's conversation with the phone: how pairing starts and
// stops, the format probe and its timeout, the keepalive that watches both
// the phone and Lync, and how a lost link is reconnected or ends pairing.
// Everything runs on the pair manager's worker: start and stop arrive as
// internal messages, the timers run in the worker's timer step and the
// lost-link handling inside its receive step.
#pragma once

#include <cstdint>
#include <string>

struct pair_manager;
struct event_msg;

// Starts pairing from STATUS_IDLE (nothing happens in another state or at
// exit). 0; -1 when no address is configured or the timers cannot be set up
// (the status stays STATUS_IDLE and no event is raised).
int start_pairing(pair_manager* pm);

// Ends pairing in any state but STATUS_IDLE and STATUS_UNPAIRING: removes
// the timers, says farewell to the phone, ends the virtual device, empties
// both message lists, closes the link and sets STATUS_IDLE. Returns 0.
int stop_pairing(pair_manager* pm);

// Closes the connection and sends the format probe on a new one. The send
// result; after a failed send no send connects on demand until the next
// start. Counts as a reconnection without a frame from the phone until one
// arrives, and sets the earliest time of the next one.
int reconnect_phone(pair_manager* pm);

// Fills conv_id with the configured id, or makes a new one from 32 random
// bytes and stores it in the configuration. Returns 0; a failed generator
// leaves conv_id empty.
int init_pair_conv_id(const std::string& configured, pair_manager* pm);

// The msg_table handlers of PLEQ_MSG_C2C_NOTIFY_START_PAIR and
// PLEQ_MSG_C2C_NOTIFY_STOP_PAIR. The stop also ends the worker at exit.
int handle_notify_start_pair(void* ctx, const event_msg* msg);
int handle_notify_stop_pair(void* ctx, const event_msg* msg);

// The timer callbacks (the pair manager as user data); each acts only on the
// timer's expiry and returns 0.
int detect_format_timeout_cb(void* user, int id, int event, int periodic);
int get_dev_info_timer_cb(void* user, int id, int event, int periodic);
int send_keepalive_to_phone_cb(void* user, int id, int event, int periodic);

// What the receive step does with a lost link: switch the transport, reconnect
// or stop pairing. 0, or -1 when pairing was stopped.
int conversation_link_lost(pair_manager* pm, int read_result);

// Adds the keepalive (replacing one that runs, including the watch armed
// with the probe) and the one-shot that asks for the device information;
// their ids go into the pair manager.
void arm_keepalive_timer(pair_manager* pm);
void arm_dev_info_timer(pair_manager* pm);
// Removes a timer by the id kept for it and forgets the id.
void remove_timer(pair_manager* pm, int32_t* id);

// Posts a HID option to the virtual device when it exists. 0 when posted.
int post_hid_option(pair_manager* pm, int32_t option, const void* data = nullptr, uint32_t len = 0);

// Intervals of the three timers, in milliseconds.
struct conversation_timing {
  uint32_t probe_timeout_ms = 1500;
  uint32_t dev_info_ms = 1000;
  uint32_t keepalive_ms = 3000;
  // Least time between two reconnections, so that no phone can keep the
  // worker reconnecting in a tight loop.
  uint32_t reconnect_spacing_ms = 1000;
};
// Tests shorten them; a pairing takes the values in force when it arms its
// timers.
void conversation_set_timing(const conversation_timing& timing);
conversation_timing conversation_get_timing();

// Installs the two msg_table handlers and the lost-link handling.
void register_conversation();
