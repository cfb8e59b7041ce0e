// The HID context as far as the device itself uses it, until the HID
// interface replaces this stand-in with its own record and thread. The
// audio session is media/audio_session.h.
//
// What is here is what the device's lifecycle and routing need: the
// interrupt request queue, the message FIFO with its wake event, the tick
// event the 2 ms clock sets, the thread's ended flag and what the pair
// manager writes before the device is plugged in.
//
// The stand-in thread answers every interrupt request with an empty answer
// (as for a Lync that has not yet shown it is alive). Messages posted to
// its FIFO reach the thread and the dispatcher, which drops them with a log
// line while no handler is installed for them. HID control requests
// (interface 3) get an empty answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/event_fifo.h"
#include "common/ticking.h"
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

// The interrupt thread of the device. Returns 0 once the device's shutdown
// event is set.
int dealwith_interrupt_endpoint(usb_handle* dev);
