// The audio session: the RTP side of the virtual USB phone device, one per
// device. It invites the phone to open its RTP stream when the host starts
// an audio direction, opens the local UDP socket and the SRTP context when
// the phone answers, and closes the stream 2000 ms after both directions
// went idle or at once when the phone or the pair manager says so.
//
// Threads: every stream function runs on the device's audio thread, which
// takes the session's messages from its FIFO and runs its timers. Other
// threads reach the session only through the FIFO (the two posters), the
// two request queues, the tick event and the atomic words below; the two
// display texts are written by the device's reader thread under their lock.
//
// The stream's state is the pair (device_active, stream_ready): idle (0, 0),
// invited (1, 0), streaming (1, 1). A stream opened without an invitation
// (SRTP off) is streaming with device_active 0; destruction closes it too.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/event_fifo.h"
#include "common/ticking.h"
#include "common/timer_container.h"
#include "media/rx_guard.h"
#include "media/sdes.h"
#include "platform/event.h"
#include "platform/net.h"

struct pair_manager;

namespace pleq {
struct srtp_kit;
}

// The local RTP port the phone is invited to send to.
inline constexpr uint16_t kRtpLocalPort = 18747;
// Both directions idle this long close the stream.
inline constexpr uint32_t kRtpDelayCloseMs = 2000;
// A phone silent this many capture steps (1 s) is said to be so.
inline constexpr int32_t kRxQuietSteps = 100;
// The dialog and display texts from Lync, with their NUL.
inline constexpr int kCallTextBytes = 128;

enum audio_direction : int32_t {
  AUDIO_DIR_PLAYBACK = 0,  // the speaker streaming interface
  AUDIO_DIR_CAPTURE = 1,   // the microphone streaming interface
};

struct audio_session {
  // The pair manager whose FIFO carries commands to the phone; written by
  // its worker before any CREATE_RTP can be posted.
  std::atomic<pair_manager*> owner{nullptr};
  // The session's FIFO, woken through fifo_event; null when it could not be
  // made.
  event_fifo* fifo = nullptr;
  // Capture (isochronous IN) and playback (isochronous OUT) requests.
  CTQueue cp_cache_list;
  CTQueue pb_cache_list;
  // 1: SRTP on for the streams of this device (the pair manager's switch).
  std::atomic<int32_t> srtp_enable{0};
  // Non-zero: dump the SRTP context once at the next protected packet.
  // Written by the pair manager's worker, cleared by the audio thread.
  std::atomic<int32_t> srtp_debug{0};
  // The stream's UDP socket, or platform::kNoSocket.
  int rtp_socket = platform::kNoSocket;
  // The phone's audio rate in Hz (16000 or 32000; 0 when the phone sent
  // none). Written by the pair manager's worker before plug-in.
  std::atomic<int32_t> sample_rate{0};
  // The stream's SRTP context; null without SRTP or without a stream.
  pleq::srtp_kit* srtp = nullptr;
  // Where RTP is sent (network byte order inside).
  sockaddr_in phone_addr{};
  // 1: the next RX (TX) step reconfigures its libdsp channel first.
  int32_t rx_reset = 0;
  int32_t tx_reset = 0;
  // 1 while the phone has the caller's names; the HID interface's own.
  std::atomic<uint8_t> name_update_sent{0};
  // Manual clocks advanced 2 ms at a time by the device's clock.
  CTicking cp_ticker{0};
  CTicking pb_ticker{0};
  std::unique_ptr<platform::Event> fifo_event;
  // Set every 2 ms by the device's clock.
  std::unique_ptr<platform::Event> tick_event;
  // The current conversation's dialog information and caller's display
  // name from Lync, UTF-8, NUL-terminated; under names_lock.
  std::mutex names_lock;
  char dlg_info[kCallTextBytes] = {};
  char display_name[kCallTextBytes] = {};
  // The pending delayed close: 0 none, -1 when arming failed.
  int32_t close_timer_id = 0;
  // The phone's crypto line (to unprotect) and the local one sent with the
  // invitation (to protect); empty when none.
  char decode_key[pleq::kCryptoLineBytes] = {};
  char encode_key[pleq::kCryptoLineBytes] = {};
  // Set by the audio thread as its last act.
  std::atomic<int32_t> exited{0};
  // 1 while a stream is open.
  int32_t stream_ready = 0;
  // 1 while a step could do nothing but count itself: no stream and no
  // timer pending. The device's clock then counts the steps in the thread's
  // place instead of waking it 500 times a second. Written by the audio
  // thread only; 0 until the thread has looked.
  std::atomic<int32_t> steps_idle{0};
  // The audio thread's own: the current stall's dropped steps are logged.
  bool stall_logged = false;
  // 1 from a successful invitation until the stream ends; read by the
  // reader thread.
  std::atomic<int32_t> device_active{0};
  // The audio function's mute control (reader thread).
  std::atomic<int32_t> mute{0};
  // The alternate settings last selected on the two streaming interfaces.
  int32_t audio_capture_active = 0;
  int32_t audio_playback_active = 0;
  timer_container timers{};

  // The port the stream binds; tests move it off the program's.
  uint16_t local_port = kRtpLocalPort;
  // 1 when the link to the phone is plain TCP, so the crypto lines travel
  // in the clear; written with the owner. Said once per session.
  std::atomic<int32_t> keys_in_clear{0};
  int32_t keys_in_clear_said = 0;
  // What the receive path lets through, and how loudly it complains.
  rx_guard guard;
  // Capture steps since the phone's last accepted packet; said once when
  // it passes kRxQuietSteps, and again when the phone is back.
  int32_t rx_quiet_steps = 0;
};

// The constructor: queues, tickers, events, FIFO and timers; every other
// field cleared. A FIFO that cannot be made is logged ("event_init fail")
// and left null. Also installs the session's message handlers.
audio_session* audio_session_init(audio_session* session);
// The destructor: closes a stream still open, then frees the events, the
// FIFO with its queued messages, the timers (each callback sees
// TIMER_EVENT_REMOVED) and the queues.
void audio_session_release(audio_session* session);

// The pair manager's posts into the session's FIFO, which wake it. 0; -1
// when the session or its FIFO is missing, the FIFO is full or the message
// cannot be made. The create message carries len bytes of line (the
// 128-byte zero-filled buffer holding the phone's line).
int post_audio_create_rtp(audio_session* session, uint32_t phone_ip, int32_t port, const char* line,
                          uint32_t len);
int post_audio_destroy_rtp(audio_session* session);

// The message handlers (context: the session), as the dispatcher calls them
// on the audio thread. Each does nothing for a null context.
int on_msg_audio_create_rtp(void* ctx, const event_msg* msg);
int on_msg_audio_destroy_rtp(void* ctx, const event_msg* msg);
int on_msg_audio_change_status(void* ctx, const event_msg* msg);

// Opens the stream to phone ipv4 (host order) and port; line is the
// phone's crypto line within len bytes. 0 or -1.
int rtp_stream_create(audio_session* session, uint32_t ipv4, int port, const char* line, unsigned len);
// Closes the open stream, if any. 0.
int rtp_stream_destroy(audio_session* session);
// A streaming interface's new alternate setting. 0.
int audio_change_status(audio_session* session, int direction, int setting);
// Sends PLEQ_CMD_C2P_DEVICE_ACTIVE (port and, with SRTP, a new local line).
// 0, or -1 when the device is active already or the post failed.
int invite_phone_open_rtp(audio_session* session);
// The delayed close's timer callback (user = the session).
int rtp_delay_close_cb(void* user, int id, int event, int periodic);

// The reader thread's texts for the next DEVICE_UPDATE; null clears.
void audio_session_set_dlg_info(audio_session* session, const char* text);
void audio_session_set_display_name(audio_session* session, const char* text);
