#include "media/audio_thread.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "libdsp/rtp.h"
#include "media/libdsp_adapter.h"
#include "media/srtp_kit.h"
#include "media/srtp_log.h"
#include "pairing/cmd_tables.h"
#include "platform/clock.h"

namespace {

// Packets the TX channel can give in one step: one with 10 ms packets; the
// bound keeps a misbehaving channel from holding the thread.
constexpr int kTxPacketsPerStep = 8;
// Datagrams taken from the socket per system call. A step normally finds
// the phone's one packet, and takes it in one call rather than in a second
// that only learns the socket is empty; a flood is read in batches.
constexpr int kRxBatch = 8;
constexpr int kDumpBytes = pleq::kSrtpDumpBytes;

bool ProtectOk(int r) {
  return r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM || r == pleq::SRTP_OK_KEY_SOFT_LIMIT;
}

pleq::srtp_kit* Kit(const audio_session* s) {
  return s->srtp_enable.load(std::memory_order_acquire) != 0 ? s->srtp : nullptr;
}

void DumpOnce(audio_session* s, pleq::srtp_kit* kit) {
  if (s->srtp_debug.load(std::memory_order_acquire) == 0) return;
  char dump[kDumpBytes] = {};
  pleq::srtp_kit_dump(kit, dump);
  log_print(LOG_FILE_APP, LOG_INFO, "%s", dump);
  s->srtp_debug.store(0, std::memory_order_release);
}

// A phone that vanished (or whose packets all fail) leaves the host hearing
// the playout's concealment; the log says when that began and ended.
void NoteQuiet(audio_session* s, int accepted) {
  if (accepted > 0) {
    if (s->rx_quiet_steps >= kRxQuietSteps) {
      log_print(LOG_FILE_APP, LOG_WARN, "rtp from the phone again after %d ms\n", s->rx_quiet_steps * 10);
    }
    s->rx_quiet_steps = 0;
    return;
  }
  // Bounded, so that the milliseconds said later still fit.
  if (s->rx_quiet_steps < INT32_MAX / 10) ++s->rx_quiet_steps;
  if (s->rx_quiet_steps == kRxQuietSteps) {
    log_print(LOG_FILE_APP, LOG_WARN, "no rtp from the phone for %d ms\n", kRxQuietSteps * 10);
  }
}

}  // namespace

int audio_block_bytes(int32_t sample_rate) { return sample_rate == 16000 ? 320 : 640; }

int send_rtp_to_phone(const void* pcm, audio_session* s, int block_size) {
  if (s->stream_ready == 0) return 0;
  // Our first packet tells the world the socket's port: other hosts'
  // datagrams are kept out from then on, even when the capture step, which
  // also asks, comes later.
  rx_guard_filter_once(&s->guard, s->rtp_socket, s->phone_addr.sin_addr.s_addr);
  libdsp_state& dsp = g_libdsp;
  if (s->tx_reset != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "dsp tx reset\n");
    libdsp_TX_reset(s->sample_rate.load(std::memory_order_acquire));
    s->tx_reset = 0;
  }
  if (block_size == dsp.tx_block_bytes) {
    std::memcpy(dsp.tx_pcm, pcm, static_cast<size_t>(block_size));
    dsp.tx->hdr.process(&dsp.tx->hdr);
  }
  uint8_t packet[kRtpPacketBytes];
  int result = 0;
  for (int i = 0; i < kTxPacketsPerStep; ++i) {
    int length = libdsp_TX_RTP(packet, sizeof packet);
    if (length <= 0) {
      log_print(LOG_FILE_APP, LOG_DEBUG, "libdsp_TX_RTP len:%d\n", length);
      return result;
    }
    if (pleq::srtp_kit* kit = Kit(s)) {
      const int r = pleq::srtp_protect(kit->session, packet, &length, sizeof packet);
      if (!ProtectOk(r)) {
        if (log_limit_may_log(&s->guard.send_fail, "protect or send")) {
          pleq::srtp_debug_print(0, "SRTP:srtp_protect():failed,%d\n", r);
          log_print(LOG_FILE_APP, LOG_ERR, "protect rtp pkg fail, len:%d, ret:%d\n", length, -r);
        }
        return -r;
      }
      DumpOnce(s, kit);
    }
    const ssize_t sent = sendto(s->rtp_socket, packet, static_cast<size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&s->phone_addr), sizeof s->phone_addr);
    const int err = errno;
    log_print(LOG_FILE_APP, LOG_DEBUG, "send rtp to phone: socket:%d ret:%d\n", s->rtp_socket,
              static_cast<int>(sent));
    if (sent != length) {
      if (log_limit_may_log(&s->guard.send_fail, "protect or send")) {
        log_print(LOG_FILE_APP, LOG_ERR, "send rtp pkg fail, socket %d, err_code:%d\n", s->rtp_socket, err);
      }
      return -1;
    }
    result = static_cast<int>(sent);
  }
  return result;
}

int audio_rx_datagram(audio_session* s, uint8_t* packet, int length, const sockaddr_in& from, int* result) {
  const rx_stream_view stream{s->phone_addr.sin_addr.s_addr, Kit(s), g_libdsp.rx->payload_type};
  if (!rx_guard_judge(&s->guard, stream, packet, &length, from, result)) return 0;
  // Only a packet that proved to be the phone's moves where we send.
  s->phone_addr.sin_port = from.sin_port;
  libdsp_state& dsp = g_libdsp;
  if (dsp.rx->hdr.write != nullptr) dsp.rx->hdr.write(&dsp.rx->hdr, packet, DSP_PACKET_RTP, length);
  return 1;
}

int recv_rtp_from_phone(audio_session* s, void* pcm_out, int block_size) {
  if (s->stream_ready == 0) return 0;
  libdsp_state& dsp = g_libdsp;
  if (s->rx_reset != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "dsp rx reset\n");
    libdsp_RX_reset(s->sample_rate.load(std::memory_order_acquire));
    s->rx_reset = 0;
  }
  rx_guard_filter_once(&s->guard, s->rtp_socket, s->phone_addr.sin_addr.s_addr);
  uint8_t packets[kRxBatch][kRtpPacketBytes];
  sockaddr_in froms[kRxBatch];
  iovec parts[kRxBatch];
  mmsghdr messages[kRxBatch];
  int result = 0;
  int accepted = 0;
  // Both budgets are capped, so that a flood cannot stretch the step; what
  // is left waits for the next steps (or is dropped by the kernel when its
  // buffer is full). A batch never takes more than the budgets have room
  // for, so nothing is read that the step would not judge.
  rx_guard_step_start(&s->guard);
  for (;;) {
    const unsigned wanted = static_cast<unsigned>(std::min(kRxBatch, rx_guard_read_room(&s->guard)));
    if (wanted == 0) break;
    for (unsigned i = 0; i < wanted; ++i) {
      parts[i] = iovec{packets[i], sizeof packets[i]};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &froms[i];
      messages[i].msg_hdr.msg_namelen = sizeof froms[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(s->rtp_socket, messages, wanted, MSG_DONTWAIT, nullptr);
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) {
      sockaddr_in& from = froms[i];
      if (messages[i].msg_hdr.msg_namelen < sizeof from) from.sin_family = AF_UNSPEC;
      // An empty datagram is judged (and refused) like any other short one.
      accepted += audio_rx_datagram(s, packets[i], static_cast<int>(messages[i].msg_len), from, &result);
    }
    // Fewer than asked for: the socket had no more just now.
    if (static_cast<unsigned>(got) < wanted) break;
  }
  NoteQuiet(s, accepted);
  if (block_size == dsp.rx_block_bytes) {
    dsp.rx->hdr.process(&dsp.rx->hdr);
    std::memcpy(pcm_out, dsp.rx_pcm, static_cast<size_t>(block_size));
  }
  return result;
}

int64_t audio_drop_stalled_steps(audio_session* s) {
  const int64_t owed = std::max(s->pb_ticker.DueSteps(), s->cp_ticker.DueSteps());
  if (owed <= kAudioStallSteps) {
    s->stall_logged = false;
    return 0;
  }
  // What is owed beyond that is gone for the phone and the host alike:
  // sending it now would only flood the phone's jitter buffer.
  const int64_t dropped = std::max(s->pb_ticker.SkipDueSteps(1), s->cp_ticker.SkipDueSteps(1));
  if (!s->stall_logged) {
    log_print(LOG_FILE_APP, LOG_WARN, "audio thread %lld ms behind its clock: %lld steps dropped\n",
              static_cast<long long>(owed * CTicking::kStepMs), static_cast<long long>(dropped));
    s->stall_logged = true;
  }
  return dropped;
}

void audio_thread_tick(audio_session* s, const audio_answers& answers, uint8_t* request, uint8_t* pcm) {
  audio_drop_stalled_steps(s);
  if (answers.step_begin != nullptr) answers.step_begin(answers.device);
  const int block = audio_block_bytes(s->sample_rate.load(std::memory_order_acquire));
  uint32_t playback_length = 0;
  bool playback_popped = false;
  if (s->pb_ticker.IsTick()) {
    std::memset(request, 0, kAudioRequestBytes);
    const uint8_t* samples = pcm;
    playback_popped = s->pb_cache_list.Pop(request, kAudioRequestBytes, &playback_length);
    if (playback_popped) {
      samples = request + kAudioRequestHeaderBytes;
    } else {
      std::memset(pcm, 0, kAudioRequestBytes);
    }
    send_rtp_to_phone(samples, s, block);
  }
  if (s->cp_ticker.IsTick()) {
    // The playback request waits in request for its answer.
    uint8_t capture_request[kAudioRequestBytes] = {};
    uint32_t length = 0;
    std::memset(pcm, 0, kAudioRequestBytes);
    recv_rtp_from_phone(s, pcm, block);
    if (s->cp_cache_list.Pop(capture_request, kAudioRequestBytes, &length)) {
      answers.capture(answers.device, capture_request, length, pcm, static_cast<uint32_t>(block));
    }
  }
  // Answered after both steps' work, right after the capture answer: the
  // bus driver hands a step's answers on together.
  if (playback_popped) answers.playback(answers.device, request, playback_length);
  if (answers.step_end != nullptr) answers.step_end(answers.device);
  timer_process(&s->timers);
}

void audio_thread_messages(audio_session* s) {
  if (s->fifo != nullptr) {
    while (event_msg* msg = event_get(s->fifo)) dispatch_msg(msg, CMD_OWNER_AUDIO_SESSION, s);
  }
  timer_process(&s->timers);
}

bool audio_take_idle_tick(audio_session* s) {
  if (s->steps_idle.load(std::memory_order_acquire) == 0) return false;
  if (!s->pb_cache_list.Empty() || !s->cp_cache_list.Empty()) return false;
  // What the thread's wake would have done: one due step per direction,
  // each with nothing to answer and no stream to feed.
  s->pb_ticker.IsTick();
  s->cp_ticker.IsTick();
  return true;
}

namespace {

// Without a stream both steps return at once, and the only timer of the
// session is the delayed close; so with neither a wake only counts.
void PublishIdle(audio_session* s) {
  const bool idle = s->stream_ready == 0 && s->close_timer_id <= 0;
  s->steps_idle.store(idle ? 1 : 0, std::memory_order_release);
}

}  // namespace

int audio_thread_run(audio_session* s, platform::Event* shutdown, const audio_answers& answers) {
  // A step must never wait on a disk: this thread's lines go to the log's
  // writer thread.
  log_defer_this_thread(true);
  uint8_t request[kAudioRequestBytes];
  uint8_t pcm[kAudioRequestBytes];
  s->pb_ticker.ResetTick();
  PublishIdle(s);
  platform::Event* events[4] = {s->tick_event.get(), s->fifo_event.get(), shutdown, answers.clock_changed};
  const size_t event_count = answers.clock_changed != nullptr ? 4 : 3;
  for (;;) {
    timespec clock_at{};
    const bool paced = answers.clock_next_wake != nullptr && answers.clock_wake != nullptr &&
                       answers.clock_next_wake(answers.device, &clock_at);
    // Idle, the session has no timer (its only one is the delayed close):
    // nothing is due until an event comes.
    const int wait_ms = s->steps_idle.load(std::memory_order_relaxed) != 0 ? platform::kWaitForever : kAudioWaitMs;
    const int which = paced ? platform::WaitForAnyUntil(events, event_count, clock_at)
                            : platform::WaitForAny(events, event_count, wait_ms);
    switch (which) {
      case 0:
        audio_thread_tick(s, answers, request, pcm);
        break;
      case 1:
        // A message may open a stream: the clock wakes the thread again
        // from here on, before the stream's first step is due.
        s->steps_idle.store(0, std::memory_order_release);
        if (answers.clock_wanted != nullptr) answers.clock_wanted(answers.device);
        audio_thread_messages(s);
        break;
      case 2:
        log_print(LOG_FILE_APP, LOG_INFO, "dealwith_audio_thread go to exit\n");
        s->exited.store(1, std::memory_order_release);
        return 0;
      case 3:
        // The clock's waker changed: the loop looks at its next wake.
        break;
      default:
        if (paced && which == platform::kWaitTimeout && answers.clock_wake(answers.device)) {
          audio_thread_tick(s, answers, request, pcm);
        } else {
          timer_process(&s->timers);
        }
        break;
    }
    PublishIdle(s);
  }
}
