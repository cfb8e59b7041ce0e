// The audio session as far as the device itself uses it, until the
// call-audio session replaces this stand-in with its own record and thread.
//
// What is here is what the device's lifecycle, routing and audio-class
// requests need: the two request queues with their tickers, the message
// FIFO with its wake event, the tick event the 2 ms clock sets, the thread's
// ended flag, what the pair manager writes before the device is plugged in,
// and the audio function's mute control.
//
// The stand-in thread answers what the device already defines: every
// playback request is answered at its 10 ms step and its PCM dropped, every
// capture request is answered at its 10 ms step with a block of silence.
// Messages posted to the FIFO reach the thread and the dispatcher, which
// drops them with a log line while no handler is installed for them.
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

struct audio_session {
  std::atomic<pair_manager*> owner{nullptr};
  event_fifo* fifo = nullptr;
  // Capture (isochronous IN) and playback (isochronous OUT) requests.
  CTQueue cp_cache_list;
  CTQueue pb_cache_list;
  // Written by the pair manager's worker before the device is plugged in;
  // the sample rate in Hz shapes the descriptors and the 10 ms blocks.
  std::atomic<int32_t> srtp_enable{0};
  std::atomic<int32_t> sample_rate{0};
  // The SRTP dump request, written by the pair manager's worker.
  std::atomic<int32_t> srtp_debug{0};
  // Manual clocks, advanced 2 ms at a time by the device's clock; partners
  // of the two queues.
  CTicking cp_ticker{0};
  CTicking pb_ticker{0};
  std::unique_ptr<platform::Event> fifo_event;
  // Set every 2 ms by the device's clock.
  std::unique_ptr<platform::Event> tick_event;
  // Set by the audio thread as its last act.
  std::atomic<int32_t> exited{0};
  // The audio function's mute control; only the reader thread uses it.
  int32_t mute = 0;
};

// Constructors and destructors. A constructor that cannot make an event or
// the FIFO logs it and leaves that part missing.
audio_session* audio_session_init(audio_session* session);
void audio_session_release(audio_session* session);

// The pair manager's posts: a message into the FIFO, its wake event set.
// 0, or -1 when the FIFO is missing or full or the message cannot be made.
int post_audio_create_rtp(audio_session* session, uint32_t phone_ip, int32_t port, const char* line,
                          uint32_t len);
int post_audio_destroy_rtp(audio_session* session);

// The audio thread of the device. Returns 0 once the device's shutdown
// event is set.
int dealwith_audio_thread(usb_handle* dev);
