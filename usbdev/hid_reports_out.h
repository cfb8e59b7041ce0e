// The HID side of the virtual device, and its direction towards the host:
// the options the pair manager posts (what the phone did: a call accepted or
// hung up, a key pressed, a sign-in asked for, its gruu) and the input
// reports that tell Lync about them.
//
// Threads. The pair manager's worker posts options into the context's FIFO;
// the device's interrupt thread applies them and answers the interrupt-IN
// requests of endpoint 0x83, at most one per 100 ms tick, with the first
// pending report in a fixed order. The ticks come from the thread's own
// timeout, on a 100 ms grid that starts when the device opens, and only
// while a request waits or the host's next one is on its way (a HID host
// asks again as soon as it has its answer); otherwise the thread sleeps.
// The reader thread (hid_reports_in.h) also writes some of the flags
// (Lync's keep-alives) and clears the gruu text, and the pair manager's
// worker reads lync_keepalive_seen. So every flag shared
// between threads is an atomic, and the gruu text and its send position live
// under gruu_lock. The reader's own fields (buffers, mute bytes, status word,
// name list, credential slots) are touched by the reader thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/event_fifo.h"
#include "common/ticking.h"
#include "common/timer_container.h"
#include "platform/event.h"

struct pair_manager;
struct usb_handle;
struct vbus_request;

// The gruu text room: 1023 bytes and its zero byte.
inline constexpr size_t kGruuBytes = 1024;
// The two display-information buffers: UTF-16LE text and two zero bytes.
inline constexpr size_t kDisplayBufBytes = 1024;
// One credential slot; three of them make one sign-in.
inline constexpr size_t kCredentialSlotBytes = 1024;
inline constexpr int kCredentialSlots = 3;
// A name-list text: 127 bytes and its zero byte.
inline constexpr size_t kNameTextBytes = 128;
// How often the gruu is sent to Lync again while it is wanted.
inline constexpr uint32_t kGruuRepeatMs = 3000;
// Telephony events waiting for their reports: room for every event the
// phone can produce while Lync reads nothing for a while. DTMF keys may take
// at most kDtmfQueueKeys places, so hook and mute events always find room
// behind a burst of keys.
inline constexpr uint32_t kTelephonyQueueEvents = 48;
inline constexpr uint32_t kDtmfQueueKeys = 32;
// The refused events are logged at most this often.
inline constexpr uint64_t kTelephonyDropLogMs = 1000;
// Credential chunks of one sign-in come in one burst, a few milliseconds
// apart: this much silence ends a burst. A chunk after it begins a new
// sign-in, a set left incomplete that long is wiped, and a burst found broken
// is discarded up to it.
inline constexpr uint64_t kCredentialQuietMs = 750;
// Input report sizes, report id included.
inline constexpr uint32_t kTelephonyReportBytes = 3;
inline constexpr uint32_t kUcReportBytes = 33;

// Which buffer the display-information chunks of report 0x15 fill.
enum hid_info_state : int32_t {
  ctdspname = 0,
  ctdlginfo = 1,
};

// One conversation Lync has named while call audio was active.
struct name_list_entry {
  char dialog_info[kNameTextBytes];
  char display_name[kNameTextBytes];
  name_list_entry* next;
  name_list_entry* prev;
};

// What the HID interface reads and writes of the call-audio session: whether
// call audio with the phone is active, and the caller's names that were sent
// to the phone. The session implements it; texts are UTF-8, at most 127
// bytes. Called on the device's reader thread.
class hid_call_state {
 public:
  virtual ~hid_call_state() = default;
  virtual bool device_active() const = 0;
  virtual bool name_update_sent() const = 0;
  // Stores both names and marks them as sent to the phone.
  virtual void set_call_names(const char* dlg_info, const char* display_name) = 0;
  // Clears both names; the sent mark stays as it is.
  virtual void clear_call_names() = 0;
  virtual void clear_name_update_sent() = 0;
};

// The sign-in credentials being received from Lync: three text slots filled
// in order, then posted together and wiped. A set that cannot be completed
// as sent (dismissed, a chunk missing, a text begun again) is wiped whole, and
// the rest of that burst is discarded, so that no later sign-in is shifted by
// the slots the broken one would fill.
struct lync_credentials {
  uint8_t slot[kCredentialSlots][kCredentialSlotBytes];
  int32_t completed;    // slots completed, 0 to 2
  uint32_t total;       // the announced length of the text being received
  uint32_t offset;      // the bytes of it stored so far
  int32_t in_text;      // 1 between a first chunk and its last
  int32_t discarding;   // 1 from a break to the end of its burst
  uint64_t last_ms;     // when the last chunk came
};

// A telephony event of the phone waiting for its input report: a hook
// reset, then the report itself.
enum telephony_kind : uint8_t {
  TELEPHONY_ACCEPT = 1,
  TELEPHONY_HUNGUP = 2,
  TELEPHONY_MUTE = 3,
  TELEPHONY_DTMF = 4,
};
struct telephony_event {
  uint8_t kind;
  uint8_t key;  // TELEPHONY_DTMF: the key, 0 to 11
};

// The phone's telephony events in the order they happened. Interrupt thread
// only; count is atomic so that other threads may watch it.
struct telephony_queue {
  telephony_event events[kTelephonyQueueEvents];
  uint32_t head;
  std::atomic<uint32_t> count;
  uint32_t keys;     // DTMF events among them
  int32_t reset_sent;  // the head's hook reset has gone out
  // Events refused while the queue was full, not logged yet: logged at most
  // once a second, so that a phone gone wild cannot flood the log.
  uint32_t dropped;
  uint8_t dropped_kind;  // the last one refused
  uint8_t dropped_key;
  uint64_t drops_logged_ms;  // when the last such line was written; 0 never
};

struct hid_context {
  // --- the reader thread's (reports from Lync) ---
  int8_t mute_request = 0;  // the PC-audio mute state Lync last asked for
  int8_t mute_sent = 0;     // the mute state last sent to the phone
  uint8_t dspname_buf[kDisplayBufBytes] = {};
  uint8_t dlginfo_buf[kDisplayBufBytes] = {};
  // Where the next display-information chunk goes, in the buffer of
  // info_state.
  uint32_t write_pos = 0;
  int32_t info_state = ctdspname;
  uint16_t lync_status = 0;  // the last status word of report 0x16
  name_list_entry* name_list = nullptr;
  lync_credentials credentials = {};
  // The call-audio session's part the reports touch; null: no call audio.
  std::atomic<hid_call_state*> call{nullptr};

  // --- the gruu text, sent to Lync in chunks by the interrupt thread ---
  std::mutex gruu_lock;
  char gruu[kGruuBytes] = {};
  uint32_t gruu_pos = 0;  // the next part of gruu to send

  // --- flags shared between the reader, interrupt and worker threads ---
  std::atomic<int32_t> lync_alive{0};           // Lync has sent a keep-alive
  std::atomic<int32_t> lync_keepalive_seen{0};  // since the pair manager last looked
  std::atomic<int32_t> gruu_enabled{0};         // the gruu is being sent
  std::atomic<int32_t> keepalive_reply{0};      // answer Lync's keep-alive
  // Pending input reports, set by the options and cleared when sent.
  std::atomic<int32_t> signout_request{0};
  std::atomic<int32_t> signin_failed{0};
  std::atomic<int32_t> signin_request{0};
  std::atomic<int32_t> help_signin_cancel{0};
  // Accept, hang-up, mute and keys: each reported in its turn.
  telephony_queue telephony = {};
  // Set by the interrupt thread as its last act.
  std::atomic<int32_t> exited{0};

  // --- plumbing ---
  // Where commands for the phone go; written by the pair manager's worker
  // before the device is plugged in.
  std::atomic<pair_manager*> owner{nullptr};
  // The HID message FIFO, woken through fifo_event; null when it could not
  // be made.
  event_fifo* fifo = nullptr;
  // Forces a tick at once (tests step the ticks with it).
  std::unique_ptr<platform::Event> tick_event;
  std::unique_ptr<platform::Event> fifo_event;
  // Set when an interrupt-IN request arrives, into hd_cache_list or at the
  // bus driver (platform::VbusHandle::TakeInterruptRequests), so that a
  // sleeping interrupt thread takes up its ticks.
  std::unique_ptr<platform::Event> request_event;
  // Interrupt-IN requests waiting for an input report.
  CTQueue hd_cache_list;
  // The periodic gruu timer: 0 none, -1 could not be added. Interrupt
  // thread only.
  int32_t gruu_timer_id = 0;
  timer_container timers = {};
};

// The constructor: every flag, buffer and text cleared, the timers ready,
// both events and the FIFO made ("event_init fail" and a null FIFO when it
// cannot be). Installs the option handler with the dispatcher.
hid_context* hid_context_init(hid_context* ctx);
// The destructor: events, FIFO with its messages, name list, timers; the
// credential slots are wiped.
void hid_context_release(hid_context* ctx);

// Posts PLEQ_MSG_TO_HID_SET_OPTION {option, a copy of len data bytes} and
// wakes the interrupt thread. 0; -1 when the context or its FIFO is missing,
// the message cannot be made or the FIFO is full (the option is lost).
int post_hid_set_option(hid_context* ctx, int32_t option, const void* data, uint32_t len);

// The dispatcher's handler of PLEQ_MSG_TO_HID_SET_OPTION, on the interrupt
// thread: ctx is the hid_context. Returns 0.
int on_msg_hid_set_option(void* ctx, const event_msg* msg);

// (Re)starts the periodic gruu timer and starts sending the gruu.
void start_gruu_timer(hid_context* ctx);
// The gruu timer's callback: each expiry sends the gruu again. Returns 0.
int gruu_timer_cb(void* ctx, int id, int event, int periodic);

// Builds the input report that answers the next interrupt-IN request: the
// first pending report in order of precedence that fits into room bytes
// (its flag cleared, its event taken), or none. A report that does not fit
// stays pending for a request that can take it whole. Writes it into out
// (room for kUcReportBytes) and returns its length, 0 for an empty answer.
uint32_t hid_next_input_report(hid_context* ctx, uint8_t* out, uint32_t room = kUcReportBytes);
// Answers one interrupt-IN request with hid_next_input_report.
void hid_build_input_report(const vbus_request& req, usb_handle* dev);

// One pass of the interrupt thread for a tick: answers the oldest queued
// interrupt request, or else the oldest the bus driver keeps apart (when
// the device takes them so), then runs the due timers. True when it
// answered one.
bool hid_on_tick(usb_handle* dev);
// The next tick of the grid that starts at origin_ms with ticks every
// period_ms (> 0): the first after now_ms, or the origin while now_ms is
// before it. Ticks keep the grid's phase however long the thread slept.
uint64_t hid_next_tick_ms(uint64_t origin_ms, uint64_t period_ms, uint64_t now_ms);
// The interrupt thread. Returns 0 once the device's shutdown event is set.
int dealwith_interrupt_endpoint(usb_handle* dev);
