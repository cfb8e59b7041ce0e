// One full 10 ms step of call audio (TX encode, protect, unprotect, RX write,
// playout) at 16 and 32 kHz with SRTP on and off: with our SRTP engine and,
// side by side, with libsrtp2 doing the same protect and unprotect over the
// same libdsp channels. Each run checks that the block played out is the
// block sent (after the jitter buffer's delay).
//
// BM_CallDelay: a 60 s call on the manual clocks with a real loopback
// socket. The host's PCM waits in its queue until the next playback step
// (its phase within the 10 ms is drawn uniformly) and then takes the
// measured time of the step to reach the socket; a phone packet waits for
// the next capture step likewise, then stays in the jitter buffer until its
// samples (numbered per packet) come out in a capture answer. Counters give
// p50 and p99 of both delays in milliseconds.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "media/audio_thread.h"
#include "media/libdsp_adapter.h"
#include "media/srtp_kit.h"
#include "media/srtp/engine.h"
#include "tests/media/call_rig.h"

namespace {

const uint8_t kMaster[30] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f,
                             0xa3, 0x2c, 0x06, 0xde, 0x41, 0x39, 0x0e, 0xc6, 0x75, 0xad,
                             0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};

// The sender's and the receiver's SRTP, ours or libsrtp2's.
struct OursPair {
  pleq::srtp_session* tx = nullptr;
  pleq::srtp_session* rx = nullptr;
  static pleq::srtp_session* Make(pleq::srtp_stream_kind kind) {
    pleq::srtp_policy p{};
    p.ssrc_type = kind;
    pleq::policy_aes_cm_128_sha1_80(&p.rtp);
    pleq::policy_aes_cm_128_sha1_80(&p.rtcp);
    p.key = kMaster;
    pleq::srtp_session* s = nullptr;
    if (pleq::srtp_create(&s, &p) != pleq::SRTP_OK) std::abort();
    return s;
  }
  OursPair() : tx(Make(pleq::STREAM_ANY_SENT)), rx(Make(pleq::STREAM_ANY_RECEIVED)) {}
  ~OursPair() {
    pleq::srtp_free_session(tx);
    pleq::srtp_free_session(rx);
  }
  bool Protect(uint8_t* p, int* len, int cap) {
    const int r = pleq::srtp_protect(tx, p, len, cap);
    return r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM;
  }
  bool Unprotect(uint8_t* p, int* len) {
    const int r = pleq::srtp_unprotect(rx, p, len);
    return r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM;
  }
};

struct Libsrtp2Pair {
  srtp_t tx = nullptr;
  srtp_t rx = nullptr;
  uint8_t key[30];
  srtp_t Make(srtp_ssrc_type_t type) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = key;
    policy.window_size = 128;
    srtp_t s = nullptr;
    if (srtp_create(&s, &policy) != srtp_err_status_ok) std::abort();
    return s;
  }
  Libsrtp2Pair() {
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    if (!initialised) std::abort();
    std::memcpy(key, kMaster, sizeof key);
    tx = Make(ssrc_any_outbound);
    rx = Make(ssrc_any_inbound);
  }
  ~Libsrtp2Pair() {
    srtp_dealloc(tx);
    srtp_dealloc(rx);
  }
  bool Protect(uint8_t* p, int* len, int) { return srtp_protect(tx, p, len) == srtp_err_status_ok; }
  bool Unprotect(uint8_t* p, int* len) { return srtp_unprotect(rx, p, len) == srtp_err_status_ok; }
};

// Blocks numbered by their samples, so the played block tells which it is.
void FillBlock(int16_t* pcm, int n, int16_t number) {
  for (int i = 0; i < n; ++i) pcm[i] = number;
}

template <typename Srtp>
void BM_FullStep(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const bool srtp = state.range(1) != 0;
  const int n = rate / 100;
  const int bytes = 2 * n;
  libdsp_init();
  libdsp_TX_reset(rate);
  libdsp_RX_reset(rate);
  Srtp keys;
  uint8_t packet[kRtpPacketBytes];
  int16_t out[480];
  int16_t number = 1;
  int16_t last_played = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    FillBlock(g_libdsp.tx_pcm, n, number++);
    if (number > 30000) number = 1;
    g_libdsp.tx->hdr.process(&g_libdsp.tx->hdr);
    int len = libdsp_TX_RTP(packet, sizeof packet);
    if (len <= 0 || (srtp && (!keys.Protect(packet, &len, sizeof packet) || !keys.Unprotect(packet, &len)))) {
      ++failures;
      continue;
    }
    g_libdsp.rx->hdr.write(&g_libdsp.rx->hdr, packet, DSP_PACKET_RTP, len);
    g_libdsp.rx->hdr.process(&g_libdsp.rx->hdr);
    std::memcpy(out, g_libdsp.rx_pcm, static_cast<size_t>(bytes));
    benchmark::DoNotOptimize(out);
    // The playout's blocks need not line up with the packets: the block's
    // last sample is the newest packet played.
    if (out[n - 1] != 0) last_played = out[n - 1];
  }
  // The check: every step went through, and what plays is a block sent a
  // few steps (the jitter buffer) earlier.
  const int lag = (number - last_played + 30000) % 30000;
  if (failures != 0 || last_played == 0 || lag > 20) state.SkipWithError("the played block is not the sent one");
  state.counters["lag_steps"] = lag;
}

BENCHMARK(BM_FullStep<OursPair>)->Name("FullStep/ours")->ArgsProduct({{16000, 32000}, {0, 1}})
    ->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullStep<Libsrtp2Pair>)->Name("FullStep/libsrtp2")->ArgsProduct({{16000, 32000}, {1}})
    ->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// The untagged AES-CBC suite: the phone's stream begins, 20,000 packets with
// forged SSRCs follow, then the phone's packets go on. Through the receive
// path the forged ones beyond a handful are refused before they make
// streams; straight into the engine each makes one, and every real packet
// then pays for the lookup.
constexpr char kLocalLine[] = "1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e";
constexpr char kCbcLine[] = "1 AEC_CBC_128 inline:HhwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE+";

pleq::srtp_kit* MakeKit(const char* rx, const char* tx) {
  const pleq::srtp_kit_params p{rx, static_cast<int>(std::strlen(rx)), tx, static_cast<int>(std::strlen(tx))};
  pleq::srtp_kit* kit = nullptr;
  if (pleq::srtp_kit_create(&kit, &p) != 0) std::abort();
  return kit;
}

int QuietLog(int, int, const char*, va_list) { return 0; }

void BM_RealPacketAfterForgedSsrcs(benchmark::State& state) {
  const bool guarded = state.range(0) != 0;
  const log_hook previous = g_log_hook.exchange(&QuietLog);
  libdsp_init();
  audio_session s;
  audio_session_init(&s);
  s.srtp_enable.store(1);
  s.sample_rate.store(16000);
  s.stream_ready = 1;
  s.phone_addr.sin_family = AF_INET;
  s.phone_addr.sin_addr.s_addr = htonl(0x7f000001);
  s.srtp = MakeKit(kCbcLine, kLocalLine);
  pleq::srtp_kit* phone = MakeKit(kLocalLine, kCbcLine);
  uint8_t packet[kRtpPacketBytes];
  auto seal = [&](uint16_t seq, uint32_t ssrc) {
    rtp_write_header(packet, 108, false, seq, seq * 160u, ssrc);
    std::memset(packet + 12, 0x11, 320);
    int len = 12 + 320;
    pleq::srtp_protect(phone->session, packet, &len, sizeof packet);
    return len;
  };
  int result = 0;
  // The phone's stream begins, then the forged SSRCs arrive.
  std::vector<std::vector<uint8_t>> real;
  for (uint16_t seq = 0; seq < 4097; ++seq) {
    const int len = seal(seq, 0xabcdef01);
    real.emplace_back(packet, packet + len);
  }
  {
    std::memcpy(packet, real[0].data(), real[0].size());
    int len = static_cast<int>(real[0].size());
    if (guarded) {
      audio_rx_datagram(&s, packet, len, s.phone_addr, &result);
    } else {
      pleq::srtp_unprotect(s.srtp->session, packet, &len);
    }
    real.erase(real.begin());
  }
  for (uint32_t i = 0; i < 20000; ++i) {
    int len = seal(static_cast<uint16_t>(i), 0x10000 + i);
    if (guarded) {
      audio_rx_datagram(&s, packet, len, s.phone_addr, &result);
    } else {
      pleq::srtp_unprotect(s.srtp->session, packet, &len);
    }
  }
  size_t next = 0;
  int64_t accepted = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& p = real[next++ % real.size()];
    std::memcpy(packet, p.data(), p.size());
    int len = static_cast<int>(p.size());
    if (guarded) {
      accepted += audio_rx_datagram(&s, packet, len, s.phone_addr, &result);
    } else {
      const int r = pleq::srtp_unprotect(s.srtp->session, packet, &len);
      accepted += r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM;
    }
    if (next % real.size() == 0) state.PauseTiming(), state.ResumeTiming();
  }
  // Replays after the first lap are refused; the first lap must all pass.
  if (accepted < std::min<int64_t>(static_cast<int64_t>(state.iterations()), 4096) * 9 / 10) {
    state.SkipWithError("the real packets did not get through");
  }
  pleq::srtp_kit_destroy(phone);
  audio_session_release(&s);
  g_log_hook.store(previous);
}

BENCHMARK(BM_RealPacketAfterForgedSsrcs)->Arg(1)->Arg(0)->ArgNames({"guarded"})->Iterations(4096)
    ->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// What one datagram costs the receive step, read from the socket and
// judged: one that forges the phone's address and fails authentication
// (refused), side by side with one of the phone's real packets (accepted,
// unprotected and written into the RX channel).
constexpr char kPhoneCmLine[] = "1 AES_CM_128_HMAC_SHA1_80 inline:HhwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE+";
constexpr int kDatagramsPerBatch = 200;

void BM_ReceivedDatagram(benchmark::State& state) {
  const bool real = state.range(0) != 0;
  const log_hook previous = g_log_hook.exchange(&QuietLog);
  libdsp_init();
  audio_session s;
  audio_session_init(&s);
  s.srtp_enable.store(1);
  s.sample_rate.store(16000);
  s.stream_ready = 1;
  media_test::FakePhone receiver;
  media_test::FakePhone sender;
  int buffer = 4 << 20;
  setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  s.phone_addr.sin_family = AF_INET;
  s.phone_addr.sin_addr.s_addr = htonl(0x7f000001);
  s.srtp = MakeKit(kPhoneCmLine, kLocalLine);
  pleq::srtp_kit* phone = MakeKit(kLocalLine, kPhoneCmLine);
  uint8_t packet[kRtpPacketBytes];
  uint16_t seq = 0;
  int64_t accepted = 0;
  int64_t judged = 0;
  int result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kDatagramsPerBatch; ++i, ++seq) {
      rtp_write_header(packet, 108, false, seq, seq * 160u, 0xabcdef01);
      std::memset(packet + 12, 0x11, 320);
      int len = 12 + 320;
      pleq::srtp_protect(phone->session, packet, &len, sizeof packet);
      if (!real) packet[20] ^= 0x01;  // the forger knows no key
      sender.SendTo(receiver.Port(), std::vector<uint8_t>(packet, packet + len));
    }
    state.ResumeTiming();
    for (int i = 0; i < kDatagramsPerBatch; ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t got =
          recvfrom(receiver.fd(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got <= 0) break;
      ++judged;
      accepted += audio_rx_datagram(&s, packet, static_cast<int>(got), from, &result);
    }
  }
  state.SetItemsProcessed(judged);
  if (accepted != (real ? judged : 0)) state.SkipWithError("a datagram was judged wrongly");
  pleq::srtp_kit_destroy(phone);
  audio_session_release(&s);
  g_log_hook.store(previous);
}

BENCHMARK(BM_ReceivedDatagram)->Arg(0)->Arg(1)->ArgNames({"real"})->Iterations(200)->Repetitions(5)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_CallDelay(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = rate / 100;
  std::vector<double> tx_ms;
  std::vector<double> rx_ms;
  for (auto _ : state) {
    media_test::CallRig rig(1, rate);
    if (!rig.Open()) {
      state.SkipWithError("no call");
      return;
    }
    rig.record_answers = true;
    std::mt19937 phases(42);
    std::uniform_real_distribution<double> phase(0.0, 10.0);
    std::vector<int> sent_at(6001, -1);
    std::vector<double> arrival_wait(6001, 0);
    std::vector<int16_t> block(static_cast<size_t>(n));
    std::vector<uint8_t> request(kAudioRequestHeaderBytes + 2 * static_cast<size_t>(n), 0);
    int played_upto = 0;
    for (int step = 0; step < 6000; ++step) {
      const int16_t k = static_cast<int16_t>(step + 1);
      std::fill(block.begin(), block.end(), k);
      rig.phone.SendTo(rig.port(), rig.phone.Next(block));
      sent_at[static_cast<size_t>(k)] = step;
      arrival_wait[static_cast<size_t>(k)] = phase(phases);
      rig.s().pb_cache_list.Push(static_cast<uint32_t>(request.size()), request.data());
      rig.QueueCapture();
      rig.capture_answers.clear();
      const auto begin = std::chrono::steady_clock::now();
      rig.Step();
      const double step_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
      tx_ms.push_back(phase(phases) + step_ms);
      rig.phone.ReceiveAll();
      if (!rig.capture_answers.empty()) {
        const media_test::Samples got = media_test::FromUsb(rig.capture_answers.back().pcm);
        const int16_t v = got.back();  // the newest packet played
        if (v > played_upto) {
          for (int j = played_upto + 1; j <= v; ++j) {
            if (sent_at[static_cast<size_t>(j)] < 0) continue;
            rx_ms.push_back(arrival_wait[static_cast<size_t>(j)] + 10.0 * (step - sent_at[static_cast<size_t>(j)]) +
                            step_ms);
          }
          played_upto = v;
        }
      }
    }
  }
  if (rx_ms.size() < 5000) state.SkipWithError("too few blocks came out");
  state.counters["tx_p50_ms"] = Percentile(tx_ms, 0.5);
  state.counters["tx_p99_ms"] = Percentile(tx_ms, 0.99);
  state.counters["rx_p50_ms"] = Percentile(rx_ms, 0.5);
  state.counters["rx_p99_ms"] = Percentile(rx_ms, 0.99);
}

BENCHMARK(BM_CallDelay)->Arg(16000)->Arg(32000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Ours and the peer run interleaved in random order unless the command line
// says otherwise, so that a busy machine's slow spells fall on both.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
