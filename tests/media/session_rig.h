// The audio session as the tests drive it: a session whose owner is a bare
// pair manager record (only its FIFO, which the tests read back), a manual
// clock for the session's timers, and the session's stream bound to a port
// the kernel picks.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/event_fifo.h"
#include "media/audio_session.h"
#include "pairing/pair_manager.h"
#include "platform/clock.h"

namespace media_test {

inline constexpr uint32_t kLoopback = 0x7f000001;

// One command the session posted for the phone.
struct Posted {
  int32_t cmd;
  std::vector<uint8_t> data;
};

class SessionRig {
 public:
  explicit SessionRig(int32_t srtp = 1, int32_t rate = 16000) : pm_(std::make_unique<pair_manager>()) {
    previous_clock_ = platform::SetClock(&clock_);
    event_init(&pm_->fifo, nullptr);
    audio_session_init(&s_);
    s_.local_port = 0;  // any free port: the tests read it back
    s_.owner.store(pm_.get());
    s_.srtp_enable.store(srtp);
    s_.sample_rate.store(rate);
  }
  ~SessionRig() {
    audio_session_release(&s_);
    TakePosted();
    event_destroy(pm_->fifo);
    pm_->fifo = nullptr;
    platform::SetClock(previous_clock_);
  }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  audio_session& s() { return s_; }
  pair_manager* pm() { return pm_.get(); }
  platform::ManualClock& clock() { return clock_; }

  // The commands posted since the last call, oldest first.
  std::vector<Posted> TakePosted() {
    std::vector<Posted> out;
    while (event_msg* m = event_get(pm_->fifo)) {
      Posted p{m->cmd, {}};
      if (m->data != nullptr) p.data.assign(m->data, m->data + m->len);
      out.push_back(std::move(p));
      event_msg_free(m);
    }
    return out;
  }
  std::vector<int32_t> TakePostedCmds() {
    std::vector<int32_t> cmds;
    for (const Posted& p : TakePosted()) cmds.push_back(p.cmd);
    return cmds;
  }

  // Time passes and the audio thread runs its due timers.
  void Advance(uint64_t ms) {
    clock_.Advance(ms);
    timer_process(&s_.timers);
  }

  // The stream's local port (0 without a socket).
  uint16_t LocalPort() const {
    return s_.rtp_socket == platform::kNoSocket ? 0 : platform::LocalPort(s_.rtp_socket);
  }

  // The phone answers an invitation: CREATE_RTP as its handler gets it, a
  // 128-byte zero-filled buffer holding the line.
  int Create(const char* line, uint32_t ip = kLoopback, int port = 40000) {
    char buf[128] = {};
    if (line != nullptr) std::memcpy(buf, line, strnlen(line, sizeof buf - 1));
    return rtp_stream_create(&s_, ip, port, buf, sizeof buf);
  }

 private:
  platform::ManualClock clock_{1000};
  platform::Clock* previous_clock_ = nullptr;
  std::unique_ptr<pair_manager> pm_;
  audio_session s_;
};

}  // namespace media_test
