// A call on loopback for the audio thread's tests: the session streaming to
// a fake phone (a UDP socket with its own SRTP kit), the host's requests
// queued by hand, the answers recorded, and the 10 ms steps run one by one
// on the session's manual clocks.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "libdsp/rtp.h"
#include "media/audio_thread.h"
#include "media/libdsp_adapter.h"
#include "media/sdes.h"
#include "media/srtp_kit.h"
#include "session_rig.h"

namespace media_test {

using Samples = std::vector<int16_t>;

// A sine block: n samples of freq Hz at rate, continuing from sample index
// *at.
inline Samples Tone(double freq, int rate, int n, uint64_t* at, double amplitude = 8000) {
  Samples out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * static_cast<double>(*at) / rate)));
    ++*at;
  }
  return out;
}

// The strongest frequency (by zero crossings) and the RMS level of a signal.
struct ToneSeen {
  double freq = 0;
  double rms = 0;
};
// Measured over the sound only: a stretch of at least kSilenceRun exact
// zeros is a step that had nothing to carry (a thread that fell behind on a
// loaded machine fills it with silence), which says nothing about the tone.
inline constexpr size_t kSilenceRun = 16;
inline ToneSeen Analyse(const Samples& s, int rate) {
  ToneSeen t;
  std::vector<bool> sound(s.size(), true);
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == 0) ++j;
    if (j - i >= kSilenceRun) std::fill(sound.begin() + static_cast<std::ptrdiff_t>(i), sound.begin() + static_cast<std::ptrdiff_t>(j), false);
    i = j > i ? j : i + 1;
  }
  size_t kept = 0;
  int crossings = 0;
  double energy = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!sound[i]) continue;
    ++kept;
    energy += static_cast<double>(s[i]) * s[i];
    if (i > 0 && sound[i - 1] && ((s[i - 1] < 0) != (s[i] < 0))) ++crossings;
  }
  if (kept < 2) return t;
  t.rms = std::sqrt(energy / static_cast<double>(kept));
  t.freq = crossings / 2.0 * rate / static_cast<double>(kept);
  return t;
}

// L16 payloads travel big-endian; USB PCM is little-endian.
inline Samples FromL16(const uint8_t* p, size_t bytes) {
  Samples s(bytes / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(get_be16(p + 2 * i));
  return s;
}
inline Samples FromUsb(const std::vector<uint8_t>& b) {
  Samples s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Waits up to 2 s for a datagram on fd.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 2000) == 1;
}

// The phone's end of the stream.
class FakePhone {
 public:
  FakePhone(const char* ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    platform::SetNonBlocking(fd_);
  }
  ~FakePhone() {
    platform::CloseSocket(fd_);
    if (kit_ != nullptr) pleq::srtp_kit_destroy(kit_);
  }
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  uint16_t Port() const { return platform::LocalPort(fd_); }
  int fd() const { return fd_; }
  // Keys: what the phone receives is protected with the session's local
  // line, what it sends with its own.
  bool Keys(const char* session_line, const char* phone_line) {
    if (kit_ != nullptr) pleq::srtp_kit_destroy(kit_);
    kit_ = nullptr;
    const pleq::srtp_kit_params p{session_line, static_cast<int>(std::strlen(session_line)), phone_line,
                                  static_cast<int>(std::strlen(phone_line))};
    return pleq::srtp_kit_create(&kit_, &p) == 0;
  }
  pleq::srtp_kit* kit() { return kit_; }
  int unprotect_failures = 0;

  // An RTP packet as the phone builds it (protected when it has keys).
  std::vector<uint8_t> Packet(const Samples& s, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    std::vector<uint8_t> p(kRtpPacketBytes);
    rtp_write_header(p.data(), 108, false, seq, ts, ssrc);
    for (size_t i = 0; i < s.size(); ++i) put_be16(p.data() + 12 + 2 * i, static_cast<uint16_t>(s[i]));
    int length = static_cast<int>(12 + 2 * s.size());
    if (kit_ != nullptr) pleq::srtp_protect(kit_->session, p.data(), &length, kRtpPacketBytes);
    p.resize(static_cast<size_t>(length));
    return p;
  }
  // The next packet of the phone's own stream.
  std::vector<uint8_t> Next(const Samples& s) {
    const std::vector<uint8_t> p = Packet(s, seq_, ts_, ssrc_);
    ++seq_;
    ts_ += static_cast<uint32_t>(s.size());
    return p;
  }
  void SendTo(uint16_t port, const std::vector<uint8_t>& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(kLoopback);
    sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Every datagram waiting, unprotected when the phone has keys (a packet
  // that fails is left out and counted). With want, waits (bounded) until
  // that many came: loopback delivery may lag the send on a busy machine.
  std::vector<std::vector<uint8_t>> ReceiveAll(size_t want = 0) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[kRtpPacketBytes];
    for (;;) {
      if (out.size() < want && !Readable(fd_)) break;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      int length = static_cast<int>(n);
      if (kit_ != nullptr) {
        const int r = pleq::srtp_unprotect(kit_->session, buf, &length);
        if (r != pleq::SRTP_OK && r != pleq::SRTP_OK_NEW_STREAM) {
          ++unprotect_failures;
          continue;
        }
      }
      out.emplace_back(buf, buf + length);
    }
    return out;
  }

 private:
  int fd_ = -1;
  pleq::srtp_kit* kit_ = nullptr;
  uint16_t seq_ = 1000;
  uint32_t ts_ = 5000;
  uint32_t ssrc_ = 0x0badcafe;
};

// A log hook that drops every line: the steps log at level 7 every 10 ms.
inline int QuietLog(int, int, const char*, va_list) { return 0; }

// One answer the thread wrote.
struct Answered {
  std::vector<uint8_t> request;
  std::vector<uint8_t> pcm;
};

class CallRig : public SessionRig {
 public:
  explicit CallRig(int32_t srtp = 1, int32_t rate = 16000) : SessionRig(srtp, rate), rate_(rate) {
    previous_hook_ = g_log_hook.exchange(&QuietLog);
    libdsp_init();
    answers_ = audio_answers{this, &CallRig::OnPlayback, &CallRig::OnCapture};
  }
  ~CallRig() { g_log_hook.store(previous_hook_); }

  // The host starts both directions and the phone answers with its line.
  bool Open() {
    audio_change_status(&s(), AUDIO_DIR_PLAYBACK, 1);
    audio_change_status(&s(), AUDIO_DIR_CAPTURE, 1);
    TakePosted();
    char phone_line[pleq::kCryptoLineBytes] = "";
    if (s().srtp_enable.load() != 0) {
      if (pleq::gen_srtp_crypto_line(phone_line) != 0) return false;
      if (!phone.Keys(s().encode_key, phone_line)) return false;
    }
    return Create(phone_line, kLoopback, phone.Port()) == 0;
  }

  int rate() const { return rate_; }
  int block_samples() const { return rate_ / 100; }
  uint16_t port() const { return LocalPort(); }

  // A playback request carrying the samples.
  void QueuePlayback(const Samples& pcm) {
    std::vector<uint8_t> r(kAudioRequestHeaderBytes + pcm.size() * 2, 0);
    r[0] = 0xAA;  // recognisable in the answer
    std::memcpy(r.data() + kAudioRequestHeaderBytes, pcm.data(), pcm.size() * 2);
    s().pb_cache_list.Push(static_cast<uint32_t>(r.size()), r.data());
  }
  void QueueCapture() {
    std::vector<uint8_t> r(kAudioRequestHeaderBytes, 0);
    r[0] = 0xCC;
    s().cp_cache_list.Push(static_cast<uint32_t>(r.size()), r.data());
  }

  // A step once what the phone sent has reached the stream's socket.
  void StepWhenSent() {
    Readable(s().rtp_socket);
    Step();
  }

  // One 10 ms step of both clocks, as the device's timer and the thread
  // run it.
  void Step() {
    s().pb_ticker.AdvanceManualMs(10);
    s().cp_ticker.AdvanceManualMs(10);
    audio_thread_tick(&s(), answers_, request_, pcm_);
  }

  // Off: answers are counted, not kept (no allocation in the answer path).
  bool record_answers = true;
  int answer_count = 0;
  std::vector<Answered> playback_answers;
  std::vector<Answered> capture_answers;
  FakePhone phone;

 private:
  static void OnPlayback(void* self, const uint8_t* request, uint32_t length) {
    auto* rig = static_cast<CallRig*>(self);
    ++rig->answer_count;
    if (rig->record_answers) rig->playback_answers.push_back({{request, request + length}, {}});
  }
  static void OnCapture(void* self, const uint8_t* request, uint32_t length, const uint8_t* pcm, uint32_t n) {
    auto* rig = static_cast<CallRig*>(self);
    ++rig->answer_count;
    if (rig->record_answers) rig->capture_answers.push_back({{request, request + length}, {pcm, pcm + n}});
  }

  int rate_;
  log_hook previous_hook_ = nullptr;
  audio_answers answers_{};
  uint8_t request_[kAudioRequestBytes] = {};
  uint8_t pcm_[kAudioRequestBytes] = {};
};

}  // namespace media_test
