/*
 * Runs the RTP stream between this device and the phone: it invites the phone, opens the UDP
 * socket with optional SRTP, and closes the stream some time after playback and capture have both
 * stopped. Queued events reach the handlers, which pass them to audio_change_status,
 * rtp_stream_create and rtp_stream_destroy. A status change normally comes first; its invitation
 * sets device_active and, with SRTP on, makes the encode_key that the creation requires.
 * stream_ready marks the later stage, when the stream itself is open.
 */
#include "media/audio_session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "media/srtp_kit.h"
#include "pairing/c2p_records.h"
#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "pairing/pair_manager.h"

namespace {

// A null message gives a null session, so the handlers have a single test to make before they
// touch either.
audio_session* Session(void* ctx, const event_msg* msg) {
  return msg != nullptr ? static_cast<audio_session*>(ctx) : nullptr;
}

void ClearLines(audio_session* s) {
  // They hold key material.
  OPENSSL_cleanse(s->decode_key, sizeof s->decode_key);
  OPENSSL_cleanse(s->encode_key, sizeof s->encode_key);
}

// Fails with -1 while no owner is set. The acquire load lets this thread see what was written
// before the owner pointer was published with release order.
int PostToOwner(audio_session* s, int32_t cmd, const void* data, uint32_t len) {
  pair_manager* owner = s->owner.load(std::memory_order_acquire);
  if (owner == nullptr) return -1;
  return pair_manager_post_cmd(owner, cmd, 0, data, len);
}

// The crypto lines cross the phone link: over plain TCP anyone on the path
// reads the keys. The call still works; the log says so once.
void SayIfKeysInClear(audio_session* s) {
  if (s->keys_in_clear.load(std::memory_order_acquire) == 0 || s->keys_in_clear_said) return;
  s->keys_in_clear_said = 1;
  log_print(LOG_FILE_APP, LOG_WARN, "srtp keys travel without TLS on the link to the phone\n");
}

// Ends the stream's resources: the SRTP context, both lines, the socket.
void CloseStreamParts(audio_session* s) {
  // The pointer is nulled once the context is gone, so a second close cannot destroy it twice.
  if (s->srtp != nullptr) {
    pleq::srtp_kit_destroy(s->srtp);
    s->srtp = nullptr;
  }
  ClearLines(s);
  if (s->rtp_socket != platform::kNoSocket) {
    log_print(LOG_FILE_APP, LOG_INFO, "destroy rtp socket\n");
    platform::CloseSocket(s->rtp_socket);
  }
}

// A creation that failed after it began to set things up leaves nothing of
// itself: no socket, no lines, not active, no phone address.
void UndoCreation(audio_session* s) {
  platform::CloseSocket(s->rtp_socket);
  s->device_active.store(0, std::memory_order_release);
  ClearLines(s);
  s->phone_addr = sockaddr_in{};
}

int CreateFailed(const char* why) {
  // The reason goes through "%s" so that a percent sign in it is never taken as a format.
  log_print(LOG_FILE_APP, LOG_ERR, "%s", why);
  log_print(LOG_FILE_APP, LOG_ERR, "rtp stream create fail, close rtp socket\n");
  return -1;
}

void SetText(audio_session* s, char* field, const char* text) {
  std::lock_guard<std::mutex> g(s->names_lock);
  // Clearing the whole field first ensures a terminator even for text that is cut to
  // kCallTextBytes - 1, and leaves no remains of a longer earlier text. A null text empties the
  // field.
  std::memset(field, 0, kCallTextBytes);
  if (text != nullptr) std::strncpy(field, text, kCallTextBytes - 1);
}

void SendDeviceUpdate(audio_session* s) {
  device_update_info info{};
  {
    // The lock covers only the copying, so both texts come from one consistent moment and the post
    // runs without holding it. An empty dlg_info means there is no conversation to report, and
    // nothing is sent.
    std::lock_guard<std::mutex> g(s->names_lock);
    if (s->dlg_info[0] == '\0') return;
    std::memcpy(info.conversation_id, s->dlg_info, sizeof info.conversation_id);
    std::memcpy(info.display_name, s->display_name, sizeof info.display_name);
  }
  info.inc_call_type = 1;
  PostToOwner(s, PLEQ_CMD_C2P_DEVICE_UPDATE, &info, sizeof info);
}

void RegisterHandlers() {
  cmd_register_handler(CMD_OWNER_AUDIO_SESSION, "on_msg_audio_create_rtp", on_msg_audio_create_rtp);
  cmd_register_handler(CMD_OWNER_AUDIO_SESSION, "on_msg_audio_destroy_rtp", on_msg_audio_destroy_rtp);
  cmd_register_handler(CMD_OWNER_AUDIO_SESSION, "on_msg_audio_change_status", on_msg_audio_change_status);
}

}  // namespace

// Overwrites the socket, the SRTP pointer and the queue without closing them, so it must not run
// on a session that still has a stream open; audio_session_release comes first. The session is
// returned even when an event could not be created, with the failure only logged.
audio_session* audio_session_init(audio_session* s) {
  s->cp_cache_list.Start(&s->cp_ticker);
  s->pb_cache_list.Start(&s->pb_ticker);
  s->owner.store(nullptr);
  s->srtp_enable.store(0);
  s->srtp_debug.store(0);
  s->sample_rate.store(0);
  s->rtp_socket = platform::kNoSocket;
  s->srtp = nullptr;
  s->phone_addr = sockaddr_in{};
  s->rx_reset = s->tx_reset = 0;
  s->name_update_sent.store(0);
  SetText(s, s->dlg_info, nullptr);
  SetText(s, s->display_name, nullptr);
  s->close_timer_id = 0;
  ClearLines(s);
  s->exited.store(0);
  s->stream_ready = 0;
  s->device_active.store(0);
  s->mute.store(0);
  s->audio_capture_active = s->audio_playback_active = 0;
  s->keys_in_clear.store(0);
  s->keys_in_clear_said = 0;
  rx_guard_reset(&s->guard);
  timer_container_init(&s->timers);
  // The events have to exist before event_init, which receives the handle of fifo_event.
  s->tick_event = platform::Event::Create(platform::ResetMode::kAuto);
  s->fifo_event = platform::Event::Create(platform::ResetMode::kAuto);
  if (!s->tick_event || !s->fifo_event) log_print(LOG_FILE_APP, LOG_ERR, "CreateEvent fail\n");
  s->fifo = nullptr;
  event_init(&s->fifo, s->fifo_event.get());  // logs "event_init fail" itself
  RegisterHandlers();
  return s;
}

void audio_session_release(audio_session* s) {
  // No socket and no SRTP context may outlive the session, whatever opened
  // them.
  rtp_stream_destroy(s);
  // The queue goes before fifo_event, whose handle it was given. With fifo null, later calls of
  // the post functions return -1.
  if (s->fifo != nullptr) event_destroy(s->fifo);
  s->fifo = nullptr;
  s->tick_event.reset();
  s->fifo_event.reset();
  timer_container_destroy(&s->timers);
  s->close_timer_id = 0;
}

int post_audio_create_rtp(audio_session* s, uint32_t phone_ip, int32_t port, const char* line, uint32_t len) {
  if (s == nullptr || s->fifo == nullptr) return -1;
  // The address travels bit for bit through the signed command field and is cast back in the
  // handler. A 0 from here means only that the event was queued; whether the stream opened shows
  // in the log, as the handler drops that result.
  return event_send(s->fifo, PLEQ_MSG_TO_AUDIO_CREATE_RTP, static_cast<int32_t>(phone_ip), port, line,
                    line != nullptr ? len : 0) == 0
             ? 0
             : -1;
}

int post_audio_destroy_rtp(audio_session* s) {
  if (s == nullptr || s->fifo == nullptr) return -1;
  return event_send(s->fifo, PLEQ_MSG_TO_AUDIO_DESTORY_RTP, 0, 0, nullptr, 0) == 0 ? 0 : -1;
}

int on_msg_audio_create_rtp(void* ctx, const event_msg* msg) {
  if (audio_session* s = Session(ctx, msg)) {
    rtp_stream_create(s, static_cast<uint32_t>(msg->cmd), msg->value, reinterpret_cast<const char*>(msg->data),
                      msg->len);
  }
  return 0;
}

int on_msg_audio_destroy_rtp(void* ctx, const event_msg* msg) {
  if (audio_session* s = Session(ctx, msg)) rtp_stream_destroy(s);
  return 0;
}

int on_msg_audio_change_status(void* ctx, const event_msg* msg) {
  if (audio_session* s = Session(ctx, msg)) audio_change_status(s, msg->cmd, msg->value);
  return 0;
}

int invite_phone_open_rtp(audio_session* s) {
  device_active_info info{};
  // The pending close is cancelled before the active check. When audio resumes during the delay,
  // the call still returns -1 below, but the open stream is kept and not closed by the old timer.
  if (s->close_timer_id > 0) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "destroy delay close rtp timer\n");
    timer_del(&s->timers, s->close_timer_id);
    s->close_timer_id = 0;
  }
  if (s->device_active.load(std::memory_order_acquire) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "device already active\n");
    return -1;
  }
  const int32_t srtp_on = s->srtp_enable.load(std::memory_order_acquire);
  log_print(LOG_FILE_APP, LOG_INFO, "invite phone to open rtp port, srtp enable:%d\n", srtp_on);
  info.rtp_port = s->local_port;
  // A line that cannot be made (the random source failed) must not go out
  // empty as if SRTP were off: the invitation fails instead.
  bool ready = true;
  if (srtp_on != 0) {
    // The local line is made here and kept, because rtp_stream_create later builds the SRTP
    // context from this same encode_key.
    ready = pleq::gen_srtp_crypto_line(s->encode_key) == 0;
    std::memcpy(info.srtp_key, s->encode_key, sizeof info.srtp_key);
  }
  const bool posted = ready && PostToOwner(s, PLEQ_CMD_C2P_DEVICE_ACTIVE, &info, sizeof info) == 0;
  // The local copy holds the key too, so it is wiped whether or not the post succeeded.
  OPENSSL_cleanse(&info, sizeof info);
  if (posted) {
    if (srtp_on != 0) SayIfKeysInClear(s);
    // Set only after a successful post, so a failed invitation can be tried again on the next
    // status change.
    s->device_active.store(1, std::memory_order_release);
    return 0;
  }
  ClearLines(s);
  log_print(LOG_FILE_APP, LOG_ERR, "invite to open send fail\n");
  return -1;
}

int audio_change_status(audio_session* s, int direction, int setting) {
  // Any direction other than playback is treated as capture.
  if (direction != AUDIO_DIR_PLAYBACK) {
    s->audio_capture_active = setting;
  } else {
    s->audio_playback_active = setting;
  }
  log_print(LOG_FILE_APP, LOG_INFO, "audio_playback_active %d, audio_capture_active %d, timer id %d\n",
            s->audio_playback_active, s->audio_capture_active, s->close_timer_id);
  if (s->audio_playback_active != 0 || s->audio_capture_active != 0) {
    // The result is ignored on purpose of the flow: if playback is running and capture starts, or
    // one of the two stops, the invitation is refused as already active and the stream simply goes
    // on.
    invite_phone_open_rtp(s);
  } else if (s->device_active.load(std::memory_order_acquire) != 0) {
    // An older timer is replaced, so at most one delayed close is pending and the delay counts
    // from the latest stop. Without an active device there is nothing to close and no timer is
    // armed.
    if (s->close_timer_id > 0) timer_del(&s->timers, s->close_timer_id);
    s->close_timer_id = timer_arm(&s->timers, 0, s, kRtpDelayCloseMs, rtp_delay_close_cb);
  }
  return 0;
}

int rtp_delay_close_cb(void* user, int /*id*/, int event, int /*periodic*/) {
  if (event != TIMER_EVENT_EXPIRED || user == nullptr) return 0;
  auto* s = static_cast<audio_session*>(user);
  log_print(LOG_FILE_APP, LOG_INFO, "rtp delay close\n");
  // The expired timer's id is forgotten first, so that a later invitation does not try to delete
  // it.
  s->close_timer_id = 0;
  PostToOwner(s, PLEQ_CMD_C2P_DEVICE_UN_ACTIVE, nullptr, 0);
  rtp_stream_destroy(s);
  return 0;
}

int rtp_stream_create(audio_session* s, uint32_t ipv4, int port, const char* line, unsigned len) {
  const bool srtp_on = s->srtp_enable.load(std::memory_order_acquire) != 0;
  char why[64];
  // Refusals leave an open stream, its phone address included, as it was.
  if (srtp_on && s->encode_key[0] == '\0') return CreateFailed("rtp encode key miss\n");
  if (s->decode_key[0] != '\0') return CreateFailed("rtp decode key exist\n");
  // Without SRTP the phone may send no line, so the line cannot tell that a
  // stream is open; a second stream would fail on the taken port anyway.
  if (s->stream_ready != 0) return CreateFailed("rtp stream exist\n");
  if (srtp_on && len > static_cast<unsigned>(pleq::kCryptoLineBytes)) {
    std::snprintf(why, sizeof why, "decode key len %d > %d\n", static_cast<int>(len), pleq::kCryptoLineBytes);
    return CreateFailed(why);
  }
  // The search for the terminator stops at len, so a line without one is not read past its end. A
  // missing line counts as length 0.
  const size_t line_len = line != nullptr ? strnlen(line, len) : 0;
  // A line that fills the whole field is refused because the terminator needs the last byte;
  // kCryptoLineBytes - 1 characters is the longest accepted.
  if (line_len >= static_cast<size_t>(pleq::kCryptoLineBytes)) {
    std::snprintf(why, sizeof why, "decode key len %d > %d\n", static_cast<int>(line_len),
                  pleq::kCryptoLineBytes - 1);
    return CreateFailed(why);
  }
  // From here on the session is being changed, so each later failure has to go through
  // UndoCreation; a decode_key left behind would block the next attempt as "decode key exist".
  if (line_len > 0) std::memcpy(s->decode_key, line, line_len);
  s->decode_key[line_len] = '\0';
  if (line_len > 0) SayIfKeysInClear(s);

  s->rtp_socket = platform::UdpSocket();
  if (s->rtp_socket == platform::kNoSocket) {
    UndoCreation(s);
    return CreateFailed("Create rtp socket fail\n");
  }
  s->phone_addr = sockaddr_in{};
  s->phone_addr.sin_family = AF_INET;
  // Port and address arrive in host byte order and are converted here. Only the low 16 bits of
  // port are used.
  s->phone_addr.sin_port = htons(static_cast<uint16_t>(port));
  s->phone_addr.sin_addr.s_addr = htonl(ipv4);
  if (platform::BindAnyAddress(s->rtp_socket, s->local_port) != 0) {
    UndoCreation(s);
    std::snprintf(why, sizeof why, "Bind rtp port(%d) fail\n", s->local_port);
    return CreateFailed(why);
  }
  if (platform::SetNonBlocking(s->rtp_socket) != 0) {
    UndoCreation(s);
    return CreateFailed("Rtp set FIONBIO fail\n");
  }
  if (srtp_on) {
    // The kit takes the lines' text lengths, not their field sizes.
    const pleq::srtp_kit_params params{s->decode_key, static_cast<int>(std::strlen(s->decode_key)),
                                       s->encode_key, static_cast<int>(std::strlen(s->encode_key))};
    pleq::srtp_kit* kit = nullptr;
    if (pleq::srtp_kit_create(&kit, &params) < 0 || kit == nullptr) {
      UndoCreation(s);
      return CreateFailed("srtp kit create fail.\n");
    }
    s->srtp = kit;
  }
  // Reached only with the socket bound and, if wanted, the SRTP context in place. The guard and
  // the quiet count start afresh, so nothing from a previous stream affects this one.
  rx_guard_reset(&s->guard);
  s->rx_quiet_steps = 0;
  s->stream_ready = 1;
  s->rx_reset = 1;
  s->tx_reset = 1;
  // The device update is sent only when both directions are running, not for playback or capture
  // alone.
  if (s->audio_capture_active != 0 && s->audio_playback_active != 0) SendDeviceUpdate(s);
  return 0;
}

int rtp_stream_destroy(audio_session* s) {
  // Makes repeated calls harmless. device_active is part of the test because an invitation may be
  // out with no stream yet; its lines must then be wiped and the flag dropped, or the next
  // invitation would be refused.
  if (s->device_active.load(std::memory_order_acquire) == 0 && s->stream_ready == 0 &&
      s->rtp_socket == platform::kNoSocket) {
    return 0;
  }
  log_print(LOG_FILE_APP, LOG_ERR, "rtp stream destroy\n");
  // Both flags drop before the socket and the SRTP context are torn down, so the stream is no
  // longer marked ready while its parts disappear.
  s->stream_ready = 0;
  s->device_active.store(0, std::memory_order_release);
  CloseStreamParts(s);
  return 0;
}

void audio_session_set_dlg_info(audio_session* s, const char* text) { SetText(s, s->dlg_info, text); }

void audio_session_set_display_name(audio_session* s, const char* text) { SetText(s, s->display_name, text); }
