// A long call on the session's manual clocks, as fast as it runs: the host
// plays every 10 ms step, the phone's clock runs `ppm` fast (or slow) and
// sends its tone through a network that loses, reorders and delays packets
// by a fixed pseudo-random trace, and both ends check what they get. Shared
// by the short soak test and the hour-long soak program in bench/.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "call_rig.h"

namespace media_test {

struct SoakOptions {
  int minutes = 2;
  int rate = 16000;
  int srtp = 1;
  int ppm = 300;            // the phone's clock against ours
  uint32_t seed = 1;
  int loss_per_mille = 10;  // phone to PC
  int reorder_per_mille = 20;
  int max_jitter_steps = 3;  // ordinary delay, 0 to 30 ms
  int spike_per_mille = 2;   // now and then 80 ms
};

struct SoakMinute {
  double freq = 0;  // what the host heard over the minute's last second
  double rms = 0;
  int32_t max_buffer_ms = 0;
};

struct SoakResult {
  int64_t steps = 0;
  int64_t phone_sent = 0;
  int64_t phone_lost = 0;      // dropped by the network on purpose
  int64_t pc_packets = 0;      // what reached the phone
  int64_t pc_seq_errors = 0;   // a sequence number other than the next
  int64_t phone_unprotect_failures = 0;
  int64_t capture_answers = 0;
  std::vector<SoakMinute> minutes;
  bool still_streaming = false;
  bool reopened = false;
};

// The phone's side without allocations: packets built into fixed slots and
// held there until the network lets them go.
class SoakNetwork {
 public:
  struct Slot {
    int64_t due = -1;  // the step that delivers it; -1 free
    int length = 0;
    uint8_t bytes[kRtpPacketBytes];
  };

  explicit SoakNetwork(uint32_t seed) : rand_(seed ? seed : 1) {}

  uint32_t Next() {
    rand_ ^= rand_ << 13;
    rand_ ^= rand_ >> 17;
    rand_ ^= rand_ << 5;
    return rand_;
  }
  Slot* Free() {
    for (Slot& s : slots_) {
      if (s.due < 0) return &s;
    }
    return nullptr;
  }
  // Delivers what is due at `step`, oldest due first.
  template <typename Send>
  void Deliver(int64_t step, Send send) {
    for (;;) {
      Slot* first = nullptr;
      for (Slot& s : slots_) {
        if (s.due >= 0 && s.due <= step && (first == nullptr || s.due < first->due)) first = &s;
      }
      if (first == nullptr) return;
      send(first->bytes, first->length);
      first->due = -1;
    }
  }

 private:
  uint32_t rand_;
  Slot slots_[64];
};

inline SoakResult RunSoak(const SoakOptions& o,
                          const std::function<bool(int minute, const SoakMinute&)>& progress = nullptr) {
  SoakResult r;
  CallRig rig(o.srtp, o.rate);
  if (!rig.Open()) return r;
  rig.record_answers = false;
  const int n = o.rate / 100;
  SoakNetwork net(o.seed);
  const int64_t total = static_cast<int64_t>(o.minutes) * 60 * 100;

  // The phone's stream state and its clock in microseconds.
  uint16_t seq = 7;
  uint32_t ts = 1000;
  const uint32_t ssrc = 0x50484f4e;
  int64_t next_send_us = 0;  // on the phone's clock
  uint64_t phone_sample = 0;
  int16_t tone[480];
  int32_t expected_pc_seq = -1;

  std::vector<uint8_t> playback(kAudioRequestHeaderBytes + 2 * static_cast<size_t>(n));
  const uint8_t capture[kAudioRequestHeaderBytes] = {};
  uint64_t host_sample = 0;
  uint8_t buf[kRtpPacketBytes];
  // The host's last second of each minute, taken from the capture answers.
  std::vector<int16_t> heard;
  heard.reserve(static_cast<size_t>(o.rate));
  SoakMinute minute;

  auto send_to_session = [&](const uint8_t* bytes, int length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rig.port());
    to.sin_addr.s_addr = htonl(kLoopback);
    sendto(rig.phone.fd(), bytes, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };

  for (int64_t step = 0; step < total; ++step) {
    // The phone: every 10 ms of its own clock, one packet into the network.
    const int64_t our_us = (step + 1) * 10000;
    const int64_t phone_us = our_us + our_us * o.ppm / 1000000;
    while (next_send_us < phone_us) {
      next_send_us += 10000;
      for (int i = 0; i < n; ++i) {
        tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 700 * static_cast<double>(phone_sample) / o.rate)));
        ++phone_sample;
      }
      ++r.phone_sent;
      const uint32_t roll = net.Next() % 1000;
      SoakNetwork::Slot* slot = net.Free();
      if (roll < static_cast<uint32_t>(o.loss_per_mille) || slot == nullptr) {
        ++r.phone_lost;
      } else {
        rtp_write_header(slot->bytes, 108, false, seq, ts, ssrc);
        for (int i = 0; i < n; ++i) put_be16(slot->bytes + 12 + 2 * i, static_cast<uint16_t>(tone[i]));
        slot->length = 12 + 2 * n;
        if (rig.phone.kit() != nullptr) {
          pleq::srtp_protect(rig.phone.kit()->session, slot->bytes, &slot->length, kRtpPacketBytes);
        }
        int64_t delay = net.Next() % static_cast<uint32_t>(o.max_jitter_steps + 1);
        if (net.Next() % 1000 < static_cast<uint32_t>(o.spike_per_mille)) delay = 8;
        if (net.Next() % 1000 < static_cast<uint32_t>(o.reorder_per_mille)) delay += 1;
        slot->due = step + delay;
      }
      ++seq;
      ts += static_cast<uint32_t>(n);
    }
    net.Deliver(step, send_to_session);

    // The host: one playback and one capture request per step.
    std::memset(playback.data(), 0, kAudioRequestHeaderBytes);
    for (int i = 0; i < n; ++i) {
      const int16_t v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * static_cast<double>(host_sample++) / o.rate)));
      std::memcpy(playback.data() + kAudioRequestHeaderBytes + 2 * i, &v, 2);
    }
    rig.s().pb_cache_list.Push(static_cast<uint32_t>(playback.size()), playback.data());
    rig.s().cp_cache_list.Push(sizeof capture, capture);
    const int before = rig.answer_count;
    rig.Step();
    r.capture_answers += rig.answer_count - before >= 2 ? 1 : 0;
    ++r.steps;

    // The phone hears the PC.
    for (;;) {
      const ssize_t got = recv(rig.phone.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) break;
      int length = static_cast<int>(got);
      if (rig.phone.kit() != nullptr) {
        const int u = pleq::srtp_unprotect(rig.phone.kit()->session, buf, &length);
        if (u != pleq::SRTP_OK && u != pleq::SRTP_OK_NEW_STREAM) {
          ++r.phone_unprotect_failures;
          continue;
        }
      }
      const uint16_t s = get_be16(buf + 2);
      if (expected_pc_seq >= 0 && s != static_cast<uint16_t>(expected_pc_seq)) ++r.pc_seq_errors;
      expected_pc_seq = static_cast<uint16_t>(s + 1);
      ++r.pc_packets;
    }

    // Once a second: the playout's level; the minute's last second: what
    // the host heard.
    const int64_t in_minute = step % 6000;
    if (step % 100 == 0) {
      dsp_rx_update_stats(g_libdsp.rx);
      minute.max_buffer_ms = std::max(minute.max_buffer_ms, g_libdsp.rx->stats.buffer_ms);
    }
    if (in_minute >= 5900) {
      const int16_t* out = g_libdsp.rx_pcm;
      heard.insert(heard.end(), out, out + n);
    }
    if (in_minute == 5999) {
      const ToneSeen t = Analyse(heard, o.rate);
      minute.freq = t.freq;
      minute.rms = t.rms;
      r.minutes.push_back(minute);
      if (progress && !progress(static_cast<int>(r.minutes.size()), minute)) break;
      heard.clear();
      minute = SoakMinute{};
    }
  }
  r.still_streaming = rig.s().stream_ready == 1;
  // No stuck state: the host stops, the stream closes, a new call opens.
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 0);
  audio_change_status(&rig.s(), AUDIO_DIR_CAPTURE, 0);
  rig.Advance(kRtpDelayCloseMs);
  r.reopened = rig.s().rtp_socket == platform::kNoSocket && rig.Open();
  return r;
}

}  // namespace media_test
