// The pair manager: the one object that owns the connection to the phone.
// Its worker thread runs the pairing conversation, frames, sends,
// acknowledges and resends commands, and handles every command of the phone
// and every command the rest of the program wants sent. The desktop
// application creates it, drives it through the queued calls below, learns
// of its progress through one callback and destroys it at exit; the virtual
// device and its audio session post commands for the phone into its FIFO.
//
// Everything belongs to the worker except the fields marked "other threads",
// which are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/log_limit.h"
#include "common/event_fifo.h"
#include "common/timer_container.h"
#include "pairing/device_port.h"
#include "pairing/msg_list.h"
#include "pairing/phone_link.h"
#include "pairing/wire.h"

namespace platform {
class Event;
}

// Frees the wake event where its type is known, so that this header need
// not pull in the event header.
struct wake_event_deleter {
  void operator()(platform::Event* event) const;
};

enum pair_status : int32_t {
  STATUS_IDLE = 0,
  STATUS_GETIP = 1,
  STATUS_CONNECTING = 2,
  STATUS_PIN_CHECK = 3,
  STATUS_CONNECT_CONFLICT = 4,
  STATUS_PIN_FAILED = 5,
  STATUS_PIN_SUCCEED = 6,
  STATUS_UNPAIRING = 7,
  STATUS_PAIRING = 8,
  STATUS_PAIRED = 9,
  STATUS_PAIREDSIGNIN = 10,
};

// Why pairing stopped; read by the desktop application when the status
// falls to STATUS_IDLE. A negative reason makes the next start ask the
// pairing question again.
enum unpair_reason : int32_t {
  UNPAIR_REASON_CFG_CHANGED = -8,
  UNPAIR_REASON_PHONE_CLOSE_FD = -7,
  UNPAIR_REASON_CONNECT_CONFLICT = -6,
  UNPAIR_REASON_PAIR_MODE_SWITCH = -5,
  UNPAIR_REASON_USB_INIT_FAIL = -4,
  UNPAIR_REASON_PLEQ_DISABLE = -3,
  UNPAIR_REASON_USER_STOP = -2,
  UNPAIR_REASON_TRANS_SWITCH = -1,
  UNPAIR_REASON_NONE = 0,
  UNPAIR_REASON_PHONE_NOT_FOUND = 1,
  UNPAIR_REASON_LINK_FAIL = 2,
  UNPAIR_REASON_KEEPALIVE_LOST = 3,
  UNPAIR_REASON_PHONE_UNPAIR = 4,
};

// Event codes of the callback to the desktop application.
enum pleq_ui_msg : int32_t {
  PLEQ_MSG_TO_UI_PAIR_STATUS = 0x13001,     // argument: the new pair_status
  PLEQ_MSG_TO_UI_NEED_PAIR_CODE = 0x13002,  // argument: 0
  PLEQ_MSG_TO_UI_USB_INIT_FAIL = 0x13003,   // argument: 0
  PLEQ_MSG_TO_UI_LYNC_INACTIVE = 0x13004,   // argument: 0
  PLEQ_MSG_TO_UI_SYSLOG_INFO = 0x13005,     // argument: the phone's "operate_type"
};

// (user data, event code, argument); the result is not used. Runs on the
// thread that raised the event and returns once the UI has handled it.
using ui_event_cb = int (*)(void* user_data, int32_t code, int32_t arg);

// The worker's longest wait for its socket and its FIFO in one pass. It
// sleeps until its next timer or resend is due, so an idle worker costs next
// to nothing; every post wakes it, and this bound only limits how long a
// change that came without a wake can go unseen.
inline constexpr int kPairManagerLongestWaitMs = 1000;
// Room for the bytes of a frame whose rest has not arrived plus one read.
inline constexpr size_t kRxBufferSize = kRxFrameMax + kPhoneLinkReadSize;

// Lines of the command handlers per second, then a count of the rest: a
// pairing's whole conversation fits in the window.
inline constexpr uint32_t kHandlerLinesPerWindow = 50;

struct pair_manager {
  // The phone's conflict report: the IPv4 address (network order, as four
  // bytes in memory) of the PC it is paired with. Other threads: read by the
  // desktop application.
  std::atomic<uint32_t> conflict_info{0};
  // The worker's input queue, woken through `wake`. Other threads post.
  event_fifo* fifo = nullptr;
  // Set after every post, so the worker's wait ends at once.
  std::unique_ptr<platform::Event, wake_event_deleter> wake;
  // First argument of every ui_cb call. Other threads: written by the
  // desktop application right after pair_manager_init.
  std::atomic<void*> user_data{nullptr};
  int32_t paired_info_requested = 0;
  std::thread worker;
  int32_t keepalive_timer_id = 0;
  // The virtual device while it exists, and what makes it. `devices` is
  // installed by the program before the first start (other threads).
  device_port* usb_device = nullptr;
  std::atomic<device_factory*> devices{nullptr};
  timer_container timers{};
  int32_t detect_timer_id = 0;
  int32_t dev_info_timer_id = 0;
  // Other threads: written by pair_manager_stop_pair, read by the desktop
  // application.
  std::atomic<int32_t> unpair_reason{UNPAIR_REASON_NONE};
  // Other threads: read by all; STATUS_PIN_CHECK is set by the pairing-code
  // thread (pair_manager_enter_pin_check).
  std::atomic<int32_t> status{STATUS_IDLE};
  int32_t pc_status = 0;
  char device_name[128] = {};
  char codec_name[32] = {};
  int32_t codec_samplerate = 0;
  char sw_version[128] = {};
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t rev = 0;
  uint32_t phone_ip = 0;  // host byte order
  // Other threads: set by the desktop application on resume.
  std::atomic<int32_t> no_reconnect{0};
  // Other threads: the desktop application's SRTP switch.
  std::atomic<int32_t> srtp_enable{1};
  uint8_t pair_mode = 0;
  int32_t connect_type = 0;
  // The worker loops while this is 1. Other threads: read by
  // pair_manager_deinit.
  std::atomic<int32_t> running{1};
  int32_t signed_in = 0;
  // Other threads: set by the desktop application at exit.
  std::atomic<int32_t> exiting{0};
  char conv_id[48] = {};
  int32_t device_ready = 0;
  int32_t pair_check_needed = 1;
  int32_t rx_since_tick = 0;
  // Reconnections since the last complete frame from the phone; bounded, so
  // a phone that accepts and then says nothing ends pairing.
  int32_t silent_reconnects = 0;
  // Reconnections while the paired-information request was out and not
  // answered: a phone that acknowledges it (a frame, so not silent) and
  // never answers would otherwise be reconnected for ever.
  int32_t unanswered_paired_info = 0;
  // The command handlers' lines: a phone that floods commands must not
  // flood the log (worker thread only).
  log_limit handler_lines{kHandlerLinesPerWindow};
  // Monotonic milliseconds before which no reconnection goes out, and the
  // one-shot that sends one waiting for that time (0: none waits).
  uint64_t next_reconnect_ms = 0;
  int32_t reconnect_timer_id = 0;
  // 1 while the keepalive timer only watches the phone: armed when the probe
  // went out, until the paired information starts the keepalive proper.
  int32_t phone_watch_only = 0;
  int32_t lync_miss_count = 0;
  int32_t phone_miss_count = 0;
  int32_t resignin_count = 0;
  char own_version[32] = {};
  char sip_version[32] = {};
  // 0 old framing; 1 new framing; 2 or more the phone's version byte.
  int32_t peer_version = 0;
  int32_t seq = 0;  // last sequence number of a new-framing request
  int32_t use_tls = 1;
  // Transport switches (TLS to plain TCP or back) since the phone was last
  // paired; kept across starts, so that a phone that fails both ways ends
  // the switching instead of alternating for ever.
  int32_t trans_switches = 0;
  phone_link link;
  CMsgList sent_list;
  CMsgList recv_list;
  // Other threads: written by the desktop application right after
  // pair_manager_init, before the first start.
  std::atomic<ui_event_cb> ui_cb{nullptr};

  // Not a field of the protocol: the receive buffer, which holds the
  // beginning of a frame until its rest arrives, and how many bytes of a
  // refused frame are still to be skipped.
  uint8_t rx_buf[kRxBufferSize] = {};
  size_t rx_held = 0;
  size_t rx_skip = 0;
  // A stop that found the FIFO full; the worker runs it after its queue.
  std::atomic<int32_t> stop_pending{0};
  // Set by the worker as its last action.
  std::atomic<int32_t> worker_ended{0};
};

// Creates the pair manager and starts its worker. 0 with the pointer in
// *out; -1 for a null out (nothing logged); -2 when it cannot be allocated;
// -3 when the network layer cannot be set up; -5 when the FIFO cannot be
// made; -4 when the worker cannot be started. Nothing is left behind on a
// failure.
int pair_manager_init(pair_manager** out);

// The status's name ("STATUS_IDLE" ...), or "Unknown pair status".
const char* pair_status_name(int32_t status);

// The queued calls: 0 when the message was queued, -1 when the pair manager
// or its FIFO is missing, the message cannot be made or the FIFO is full.
int pair_manager_start_pair(pair_manager* pm);
// Writes the reason and the link's stop flag on the caller's thread, then
// queues the stop. A stop that finds the FIFO full is still carried out,
// after the queued messages, and counts as queued.
int pair_manager_stop_pair(pair_manager* pm, int32_t reason);
int pair_manager_update_pc_status(pair_manager* pm, int32_t flags);
// result < 0: the user cancelled; otherwise len bytes of code are the code.
int pair_manager_pair_code(pair_manager* pm, int32_t result, const char* code, uint32_t len);
int pair_manager_set_syslog(pair_manager* pm, int32_t on);
int pair_manager_set_audio_debug(pair_manager* pm, int32_t value);
// A command for the phone (PLEQ_MSG_C2P_CMD) with a copy of the data.
int pair_manager_post_cmd(pair_manager* pm, int32_t cmd, int32_t value, const void* data, uint32_t len);

// Installs what makes the virtual device; before the first start.
void pair_manager_set_device_factory(pair_manager* pm, device_factory* factory);

// The pairing-code thread's step: STATUS_PIN_CHECK, but only from a state in
// which a code is awaited (STATUS_PAIRING, STATUS_PIN_FAILED, or
// STATUS_PIN_CHECK already), then reported through ui_cb. 0 when set; -1,
// with nothing changed or reported, from any other state.
int pair_manager_enter_pin_check(pair_manager* pm);

// 0 while the worker runs; otherwise frees everything and returns 1. 1 for
// a null pointer.
int pair_manager_deinit(pair_manager* pm);

// Writes the status, then reports it (PLEQ_MSG_TO_UI_PAIR_STATUS). Worker.
void set_pair_status(pair_manager* pm, int32_t status);
// Calls ui_cb with user_data, when one is installed.
void pair_manager_notify_ui(pair_manager* pm, int32_t code, int32_t arg);

// The worker thread's function; returns when `running` has fallen to 0.
int pair_manager_thread(pair_manager* pm);

// Handler of PLEQ_MSG_TO_AUDIO_SET_DEBUG: in STATUS_PAIRED and
// STATUS_PAIREDSIGNIN, with a device, its audio session's debug request.
int handle_audio_set_debug(void* ctx, const event_msg* msg);

// A pair manager with its start values, its FIFO and wake, and no worker:
// the object pair_manager_init starts the worker on. Null when it or its
// parts cannot be made. Tests drive one directly.
pair_manager* pair_manager_create_unstarted();
// Frees a pair manager whose worker never ran or has ended: the link, the
// timers, the FIFO with every message still in it, the lists.
void pair_manager_destroy(pair_manager* pm);

// Frees a message, wiping its data first: data may be a credential.
void event_msg_free_wiped(event_msg* msg);

// Tests only: makes pair_manager_init fail as at the step with this result
// code (-2 .. -5); 0 for none.
void pair_manager_fail_init_for_test(int code);
