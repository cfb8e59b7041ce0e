// The HID context and the audio session as far as the device itself uses
// them, until the HID interface and the call-audio session replace these
// stand-ins with their own records and threads.
//
// What is here is what the device's lifecycle, routing and audio-class
// requests need: the three request queues with their tickers, the two
// message FIFOs with their wake events, the tick events the 2 ms clock
// sets, the threads' ended flags, what the pair manager writes before the
// device is plugged in, and the audio function's mute control.
//
// The stand-in threads answer what the device already defines: every
// interrupt request gets an empty answer (as for a Lync that has not yet
// shown it is alive), every playback request is answered at its 10 ms step
// and its PCM dropped, every capture request is answered at its 10 ms step
// with a block of silence. Messages posted to the two FIFOs reach their
// thread and the dispatcher, which drops them with a log line while no
// handler is installed for them. HID control requests (interface 3) get an
// empty answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/event_fifo.h"
#include "common/ticking.h"
#include "media/audio_session.h"
#include "platform/event.h"

struct pair_manager;
struct usb_handle;
struct vbus_request;

struct hid_context {
  // Interrupt-IN requests waiting for an input report.
  CTQueue hd_cache_list;
  // Written by the pair manager's worker before the device is plugged in.
  std::atomic<pair_manager*> owner{nullptr};
  // The HID message FIFO, woken through fifo_event; null when it could not
  // be made.
  event_fifo* fifo = nullptr;
  // Set every 100 ms by the device's clock.
  std::unique_ptr<platform::Event> tick_event;
  std::unique_ptr<platform::Event> fifo_event;
  // 1 when a keep-alive came from Lync since the pair manager last looked.
  std::atomic<int32_t> lync_keepalive_seen{0};
  // Set by the interrupt thread as its last act.
  std::atomic<int32_t> exited{0};
};

// Constructors and destructors. A constructor that cannot make an event or
// the FIFO logs it and leaves that part missing.
hid_context* hid_context_init(hid_context* ctx);
void hid_context_release(hid_context* ctx);

// The pair manager's posts: a message into the FIFO, its wake event set.
// 0, or -1 when the FIFO is missing or full or the message cannot be made.
int post_hid_set_option(hid_context* ctx, int32_t option, const void* data, uint32_t len);

// A control request of the HID interface: an empty answer. Returns 0.
int process_hid_requests(const vbus_request& req, usb_handle* dev);

// The interrupt and audio threads of the device. Both return 0 once the
// device's shutdown event is set.
int dealwith_interrupt_endpoint(usb_handle* dev);
int dealwith_audio_thread(usb_handle* dev);
