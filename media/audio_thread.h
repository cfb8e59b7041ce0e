// The device's audio thread and its 10 ms steps. Every 10 ms of the
// playback clock a TX step answers one playback request, feeds its PCM to
// the TX channel and sends what the channel gives to the phone (SRTP-
// protected when SRTP is on). Every 10 ms of the capture clock an RX step
// drains the stream's socket into the RX channel (only the phone's
// address, only what passes SRTP; refused datagrams are read on a budget of
// their own), takes one block out of the playout and
// answers one capture request with it. Between steps: the session's
// messages and timers.
//
// The clocks are the session's two manual tickers, which the device's 2 ms
// clock advances. While a stream runs the thread wakes for the clock
// itself: it sleeps until the clock's next 10 ms boundary (an absolute
// time on the clock's own grid), runs the clock there and takes the steps
// it finds due in the same wake, so one wake a step serves the clock and
// both directions. Otherwise (a thread catching up, a device whose clock
// cannot hand its wakes over) the clock's own thread sets tick_event when
// a step is due, so the thread wakes for its 10 ms steps, not for every
// period. Each wake runs at most one step per direction, so a thread that
// fell behind catches up one step per period. A thread held up longer than the playout can bridge drops
// the steps it owes (logged once per stall) instead of sending them all in
// a burst. While the thread has nothing to step (no stream, no timer, no
// request) the clock counts the steps itself and leaves the thread asleep.
// Nothing is allocated per step: every buffer is on the thread's stack.
#pragma once

#include <cstdint>

#include "media/audio_session.h"
#include "platform/event.h"

// One popped request: the bus driver's 48-byte header and its data.
inline constexpr uint32_t kAudioRequestBytes = 4096;
inline constexpr uint32_t kAudioRequestHeaderBytes = 48;
// One RTP packet or datagram, protected or unprotected in place.
inline constexpr int kRtpPacketBytes = 1600;
// The thread looks at its timers at least this often while it has any.
inline constexpr int kAudioWaitMs = 100;
// Owed steps beyond this (200 ms, what the playout can bridge) are dropped.
inline constexpr int64_t kAudioStallSteps = 20;

// What the thread needs of the device: the writers of its two answers.
struct audio_answers {
  void* device;
  void (*playback)(void* device, const uint8_t* request, uint32_t length);
  void (*capture)(void* device, const uint8_t* request, uint32_t length, const uint8_t* pcm,
                  uint32_t pcm_length);
  // Tells the device's clock that the thread may need it again (a message
  // may have opened a stream or a close timer); may be null.
  void (*clock_wanted)(void* device) = nullptr;
  // While the thread wakes for the device's clock itself: true with the
  // clock's next wake (an absolute CLOCK_MONOTONIC time) in *at; false
  // while the clock wakes the thread through tick_event. May be null.
  bool (*clock_next_wake)(void* device, timespec* at) = nullptr;
  // Runs the clock on this thread once that time has come: true when it
  // found steps due, which the thread then takes in the same wake.
  bool (*clock_wake)(void* device) = nullptr;
  // Set when the thread may have become the clock's waker: it looks at
  // clock_next_wake again. May be null.
  platform::Event* clock_changed = nullptr;
  // Around the answers of one wake's steps: the device hands them on
  // together at step_end. May be null.
  void (*step_begin)(void* device) = nullptr;
  void (*step_end)(void* device) = nullptr;
};

// Bytes of one 10 ms block at the session's rate: 320 at 16000 Hz, 640 for
// anything else.
int audio_block_bytes(int32_t sample_rate);

// Runs until shutdown is set; then sets the session's exited flag. 0.
int audio_thread_run(audio_session* session, platform::Event* shutdown, const audio_answers& answers);

// One wake by the tick: the due playback step, the due capture step, the
// timers. request and pcm are kAudioRequestBytes each.
void audio_thread_tick(audio_session* session, const audio_answers& answers, uint8_t* request, uint8_t* pcm);
// A thread that owes more than kAudioStallSteps steps in a direction
// keeps only the step due now; the first drop of a stall is logged. The
// number of steps dropped.
int64_t audio_drop_stalled_steps(audio_session* session);
// Hands every queued message to the dispatcher, then runs the timers.
void audio_thread_messages(audio_session* session);
// Called by the device's clock right after it advanced the tickers. While
// the thread has no stream, no pending timer and no queued request, a wake
// would only count the due steps: they are counted here instead (one per
// direction, as a wake takes) and true tells the clock not to wake the
// thread. False: the clock wakes it as usual.
bool audio_take_idle_tick(audio_session* session);

// The TX step: the bytes of the last packet sent, 0 when none was, -1 when
// a send failed, the negated SRTP result when protecting failed.
int send_rtp_to_phone(const void* pcm, audio_session* session, int block_size);
// One datagram of length bytes (packet holds kRtpPacketBytes) from `from`
// through the receive path: the guard's verdict (sender, SRTP or the
// stream's RTP, charged to the step's budgets), the reply-port latch, the
// RX channel. 1 when it reached the channel, 0 when it was refused;
// *result becomes the step's result as below.
int audio_rx_datagram(audio_session* session, uint8_t* packet, int length, const sockaddr_in& from,
                      int* result);
// The RX step: 0, or the negated SRTP result of the step's last datagram
// that failed to unprotect.
int recv_rtp_from_phone(audio_session* session, void* pcm_out, int block_size);
