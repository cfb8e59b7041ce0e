// The playout engine and its operations: the received stream played at a
// constant delay, concealment of a lost packet, accelerate on a periodic
// tone, DTMF tones heard by spandsp's receiver, and streams that used to
// hang or read past their buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/cng.h"
#include "libdsp/dtmf_tone.h"
#include "libdsp/merge.h"
#include "libdsp/rx_channel.h"
#include "spandsp_peer.h"

namespace {

using channel_fixture::ProgramRx;
using channel_fixture::ProgramTx;
using channel_fixture::RtpPacket;

constexpr uint32_t kSsrc = 0x1234;

// A voiced, speech-like signal: a 125 Hz pulse train through a resonance,
// with a slowly changing envelope.
std::vector<int16_t> Voiced(int rate, int n, uint32_t seed = 1) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  double y1 = 0, y2 = 0;
  const double w = 2 * M_PI * 700.0 / rate;
  const double r = std::exp(-2 * M_PI * 120.0 / rate);
  const int period = rate / 125;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<int32_t>(seed >> 16) % 200) - 100;
    const double x = (i % period == 0 ? 4000.0 : 0.0) + noise;
    const double y = x + 2 * r * std::cos(w) * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * i / (0.7 * rate));
    s[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(std::max(-32000.0, std::min(32000.0, y * env))));
  }
  return s;
}

std::vector<uint8_t> L16Packet(uint16_t seq, uint32_t ts, const int16_t* x, int n, uint32_t ssrc = kSsrc) {
  std::vector<uint8_t> payload(static_cast<size_t>(2 * n));
  for (int i = 0; i < n; ++i) {
    payload[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(x[i]) >> 8);
    payload[2 * i + 1] = static_cast<uint8_t>(x[i]);
  }
  return RtpPacket(static_cast<uint8_t>(channel_fixture::kProgramPt), seq, ts, ssrc, payload);
}

// Plays `blocks` packets of `signal`, one per block, skipping those in
// `lost`; returns the output.
std::vector<int16_t> Play(int rate, const std::vector<int16_t>& signal, int blocks, const std::vector<int>& lost) {
  ProgramRx r(rate);
  EXPECT_EQ(r.Open(), DSP_OK);
  const int n = rate / 100;
  std::vector<int16_t> out;
  for (int k = 0; k < blocks; ++k) {
    bool drop = false;
    for (int l : lost) drop = drop || l == k;
    if (!drop) {
      EXPECT_EQ(r.Write(L16Packet(static_cast<uint16_t>(1000 + k), 5000u + static_cast<uint32_t>(k * n),
                                  signal.data() + k * n, n)),
                0);
    }
    const std::vector<int16_t> b = r.Step();
    EXPECT_EQ(b.size(), static_cast<size_t>(n));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The delay d at which out[i + d] == in[i] for every i from `from` on, or
// -1.
int ConstantDelay(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t from, int max_delay) {
  for (int d = 0; d <= max_delay; ++d) {
    bool all = true;
    for (size_t i = from; all && i + d < out.size() && i < in.size(); ++i) all = out[i + d] == in[i];
    if (all) return d;
  }
  return -1;
}

// The buffer first grows to its target by pre-emptive expand (the start
// delay); from then on a clean stream plays unchanged.
constexpr int kSettled = 100;

TEST(Playout, CleanStreamIsTheInputBehindAConstantDelay) {
  for (int rate : {16000, 32000}) {
    const int n = rate / 100;
    const std::vector<int16_t> sig = Voiced(rate, 300 * n);
    const std::vector<int16_t> out = Play(rate, sig, 300, {});
    const int d = ConstantDelay(sig, out, static_cast<size_t>(kSettled * n), 12 * n);
    ASSERT_GE(d, 0) << rate;
    // Never beyond the largest delay (120 ms).
    EXPECT_LE(d, 12 * n) << rate;
  }
}

TEST(Playout, OneLostPacketChangesOnlyTheConcealedAndMergedSpan) {
  for (int rate : {16000, 32000}) {
    const int n = rate / 100;
    const int lost = 150;
    const std::vector<int16_t> sig = Voiced(rate, 300 * n);
    const std::vector<int16_t> clean = Play(rate, sig, 300, {});
    const std::vector<int16_t> lossy = Play(rate, sig, 300, {lost});
    const int d0 = ConstantDelay(sig, clean, static_cast<size_t>(kSettled * n), 12 * n);
    ASSERT_GE(d0, 0);
    // Nothing changes before the packet fails to arrive, and the change
    // starts at most a few blocks before its samples were due out (the
    // level dip steers the time scaling of what is still buffered).
    size_t first = 0;
    while (first < lossy.size() && lossy[first] == clean[first]) ++first;
    const size_t lost_at = static_cast<size_t>(lost * n + d0);
    ASSERT_LT(first, lossy.size()) << rate;
    EXPECT_GE(first, static_cast<size_t>(lost * n)) << rate;
    EXPECT_GE(first + static_cast<size_t>(3 * n), lost_at) << rate;
    // Then the input plays again exactly, later by the concealment kept.
    const int d1 = ConstantDelay(sig, lossy, lossy.size() - static_cast<size_t>(50 * n), 16 * n);
    ASSERT_GE(d1, d0) << rate;
    EXPECT_LE(d1, d0 + 2 * n) << rate;
    size_t from = lossy.size() - static_cast<size_t>(50 * n + d1);
    while (from > 0 && lossy[from - 1 + static_cast<size_t>(d1)] == sig[from - 1]) --from;
    const size_t span = from + static_cast<size_t>(d1) - first;
    EXPECT_LE(span, static_cast<size_t>(6 * n)) << rate;
    EXPECT_GT(span, static_cast<size_t>(n)) << rate;
  }
}

// A dsp_rx with its playout set up at `rate`, for the operations alone.
std::unique_ptr<dsp_rx> PlayoutAt(int rate) {
  auto rx = std::make_unique<dsp_rx>();
  dsp_rx_init(&rx->hdr);
  rx->out_rate = static_cast<uint32_t>(rate);
  EXPECT_EQ(playout_init(rate, rx.get(), 0), 0);
  return rx;
}

TEST(Playout, AccelerateOnAFiveMillisecondToneRemovesExactlyOnePeriod) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    auto rx = PlayoutAt(rate);
    const int fs = rate / 8000;
    const int count = 240 * fs;
    const int period = 40 * fs;  // 200 Hz
    std::vector<int16_t> in(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const double ph = 2 * M_PI * (i % period) / period;
      in[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(9000 * std::sin(ph) + 4000 * std::sin(3 * ph)));
    }
    std::vector<int16_t> out(PLAYOUT_OP_SAMPLES);
    int out_len = 0;
    ASSERT_EQ(playout_compress(&out_len, count, rx.get(), in.data(), out.data(), 0), 0);
    EXPECT_EQ(rx->playout.last_op, LAST_OP_ACCELERATE) << rate;
    ASSERT_EQ(out_len, count - period) << rate;
    // One period of a periodic signal gone: the rest is the signal itself.
    for (int i = 0; i < out_len; ++i) ASSERT_EQ(out[i], in[i]) << rate << " " << i;
    EXPECT_EQ(rx->playout_counters.removed_correlated, static_cast<uint32_t>(period));

    // Silence loses a period as quiet signal; loud white noise loses nothing.
    std::vector<int16_t> quiet(static_cast<size_t>(count), 0);
    ASSERT_EQ(playout_compress(&out_len, count, rx.get(), quiet.data(), out.data(), 0), 0);
    EXPECT_EQ(rx->playout.last_op, LAST_OP_ACCELERATE_LOW);
    EXPECT_LT(out_len, count);
    std::vector<int16_t> noise(static_cast<size_t>(count));
    uint32_t seed = 5;
    for (auto& s : noise) {
      seed = seed * 1664525u + 1013904223u;
      s = static_cast<int16_t>(seed >> 17);
    }
    ASSERT_EQ(playout_compress(&out_len, count, rx.get(), noise.data(), out.data(), 0), 0);
    EXPECT_EQ(rx->playout.last_op, LAST_OP_ACCELERATE_FAIL);
    EXPECT_EQ(out_len, count);
    // Too short to run: a copy and the failure.
    EXPECT_EQ(playout_compress(&out_len, 238 * fs, rx.get(), in.data(), out.data(), 0), -1);
    EXPECT_EQ(out_len, 238 * fs);
  }
}

TEST(Playout, PreemptiveExpandInsertsNothingAfterFifteenMillisecondsPlayed) {
  auto rx = PlayoutAt(8000);
  std::vector<int16_t> in(240);
  for (int i = 0; i < 240; ++i) in[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * (i % 40) / 40)));
  std::vector<int16_t> out(PLAYOUT_OP_SAMPLES);
  int out_len = 0;
  ASSERT_EQ(playout_stretch(&out_len, rx.get(), in.data(), 240, 150, out.data(), 0), 0);
  EXPECT_EQ(rx->playout.last_op, LAST_OP_PREEMPTIVE_FAIL);
  EXPECT_EQ(out_len, 240);
  ASSERT_EQ(playout_stretch(&out_len, rx.get(), in.data(), 240, 0, out.data(), 0), 0);
  EXPECT_EQ(rx->playout.last_op, LAST_OP_PREEMPTIVE);
  EXPECT_EQ(out_len, 280);
  for (int i = 0; i < 280; ++i) ASSERT_EQ(out[i], in[i % 40]) << i;
}

TEST(DtmfTone, EdgeCases) {
  dtmf_tone_gen g;
  EXPECT_EQ(dtmf_tone_init(11025, &g), -1);
  EXPECT_EQ(dtmf_tone_set(&g, 5, 0), -1);
  ASSERT_EQ(dtmf_tone_init(8000, &g), 0);
  EXPECT_EQ(dtmf_tone_set(&g, 16, 0), -1);
  int16_t a[160], b[160];
  for (int volume : {37, -1}) {
    ASSERT_EQ(dtmf_tone_set(&g, 1, volume), 0);
    dtmf_tone_generate(&g, a, 160);
    for (int16_t s : a) ASSERT_EQ(s, 0) << volume;
  }
  // 770 + 1336 Hz at full volume: both oscillators start at -sin.
  ASSERT_EQ(dtmf_tone_set(&g, 5, 0), 0);
  EXPECT_EQ(dtmf_tone_generate(&g, a, 160), 160);
  EXPECT_LT(a[0], 0);
  EXPECT_LT(a[1], 0);
  // -sin(w) for each, mixed and scaled: (-9315 * 23171 - 14206 * 32768 + 16384) >> 15, x 16141.
  const int32_t mix = (-9315 * 23171 - 14206 * 32768 + 16384) >> 15;
  EXPECT_EQ(a[0], (mix * 16141 + 8192) >> 14);
  // Two calls continue the phase as one.
  dtmf_tone_set(&g, 5, 3);
  dtmf_tone_generate(&g, a, 160);
  dtmf_tone_set(&g, 5, 3);
  dtmf_tone_generate(&g, b, 80);
  dtmf_tone_generate(&g, b + 80, 80);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(a[i], b[i]);
  EXPECT_EQ(dtmf_tone_generate(&g, a, 0), 0);
}

// To 8 kHz through a windowed-sinc low pass at 3.4 kHz.
std::vector<int16_t> To8k(const std::vector<int16_t>& x, int rate) {
  const int f = rate / 8000;
  if (f == 1) return x;
  const int taps = 32 * f + 1;
  std::vector<double> h(static_cast<size_t>(taps));
  const double fc = 3400.0 / rate;
  for (int i = 0; i < taps; ++i) {
    const double m = i - (taps - 1) / 2.0;
    const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
    h[static_cast<size_t>(i)] = sinc * (0.54 - 0.46 * std::cos(2 * M_PI * i / (taps - 1)));
  }
  std::vector<int16_t> y;
  for (size_t k = 0; k * f < x.size(); ++k) {
    double acc = 0;
    for (int i = 0; i < taps; ++i) {
      const long j = static_cast<long>(k * f) - i;
      if (j >= 0) acc += h[static_cast<size_t>(i)] * x[static_cast<size_t>(j)];
    }
    y.push_back(static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, acc)))));
  }
  return y;
}

const char kDigits[] = "0123456789*#ABCD";

TEST(DtmfTone, SpandspHearsEverySixteenEventAtEveryRate) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    dtmf_tone_gen g;
    ASSERT_EQ(dtmf_tone_init(rate, &g), 0);
    std::vector<int16_t> x;
    const int tone = rate / 20;  // 50 ms tone, 50 ms pause
    for (unsigned e = 0; e < 16; ++e) {
      ASSERT_EQ(dtmf_tone_set(&g, e, 6), 0);
      const size_t at = x.size();
      x.resize(at + static_cast<size_t>(tone));
      dtmf_tone_generate(&g, x.data() + at, tone);
      x.resize(x.size() + static_cast<size_t>(tone), 0);
    }
    const std::vector<int16_t> y = To8k(x, rate);
    EXPECT_EQ(spandsp_peer::DecodeDtmf(y.data(), static_cast<int>(y.size())), kDigits) << rate;
  }
}

// Telephone events through the RX channel: every event heard in what the
// channel plays.
TEST(DtmfTone, TelephoneEventsPlayedByTheChannel) {
  for (int rate : {16000, 32000}) {
    ProgramRx r(rate, DSP_RX_OPT_DTMF | DSP_RX_OPT_DTMF_VOLUME);
    ASSERT_EQ(r.Open(), DSP_OK);
    const int n = rate / 100;
    const std::vector<int16_t> quiet(static_cast<size_t>(n), 0);
    std::vector<int16_t> out;
    uint16_t seq = 1;
    uint32_t ts = 0;
    int block = 0;
    auto audio = [&]() {
      EXPECT_EQ(r.Write(L16Packet(seq++, ts, quiet.data(), n)), 0);
      ts += static_cast<uint32_t>(n);
    };
    auto step = [&]() {
      const std::vector<int16_t> b = r.Step();
      out.insert(out.end(), b.begin(), b.end());
      ++block;
    };
    audio();
    step();
    for (int e = 0; e < 16; ++e) {
      const uint32_t start = ts;
      // 60 ms of event in 10 ms updates, the last three with the end bit,
      // sent alongside the audio of the same time.
      for (int k = 1; k <= 8; ++k) {
        const int duration = (k < 6 ? k : 6) * n;
        const std::vector<uint8_t> ev = {static_cast<uint8_t>(e), static_cast<uint8_t>((k >= 6 ? 0x80 : 0) | 6),
                                         static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
        // The repeated end packets may come after the event has finished
        // playing; the buffer then refuses them as unknown.
        const int w = r.Write(RtpPacket(101, seq++, start, kSsrc, ev));
        if (k <= 6) {
          ASSERT_EQ(w, 0) << e << " " << k;
        }
        audio();
        step();
      }
      for (int k = 0; k < 6; ++k) {
        audio();
        step();
      }
    }
    const std::vector<int16_t> y = To8k(out, rate);
    EXPECT_EQ(spandsp_peer::DecodeDtmf(y.data(), static_cast<int>(y.size())), kDigits) << rate;
  }
}

// Streams that restart (a new source, a jump of the timestamps) while a
// loss is being concealed: the concealment starts afresh and every block
// comes out.
TEST(Playout, ResyncDuringConcealmentStartsTheExpandAfresh) {
  for (int rate : {16000, 32000}) {
    ProgramRx r(rate);
    ASSERT_EQ(r.Open(), DSP_OK);
    const int n = rate / 100;
    const std::vector<int16_t> sig = Voiced(rate, 40 * n);
    uint16_t seq = 1;
    uint32_t ts = 1000;
    uint32_t ssrc = kSsrc;
    for (int k = 0; k < 40; ++k) {
      if (k == 10 || k == 25) {
        // Lost, concealed; then the source changes or the clock jumps.
        ASSERT_EQ(r.Step().size(), static_cast<size_t>(n));
        ASSERT_EQ(r.Step().size(), static_cast<size_t>(n));
        EXPECT_GT(r.rx->playout.expand.expand_count, 0) << k;
        if (k == 10) ssrc += 1;
        ts += k == 25 ? 0x7ff00000u : 0u;
      }
      ASSERT_EQ(r.Write(L16Packet(seq++, ts, sig.data() + k * n, n, ssrc)), 0);
      ts += static_cast<uint32_t>(n);
      ASSERT_EQ(r.Step().size(), static_cast<size_t>(n));
      if (k == 10 || k == 25) {
        EXPECT_EQ(r.rx->playout.expand.expand_count, 0) << k;
      }
    }
  }
}

// Merge with more unplayed history than its area holds and a start far
// into the correlation (the search then reads only padding).
TEST(Playout, MergeStaysInsideItsBuffers) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    auto rx = PlayoutAt(rate);
    rx_playout* p = &rx->playout;
    const int fs = rate / 8000;
    const std::vector<int16_t> hist = Voiced(rate, p->hist_len);
    std::copy(hist.begin(), hist.end(), p->hist);
    int len = 0;
    std::vector<int16_t> scratch(PLAYOUT_OP_SAMPLES);
    playout_expand(&len, rx.get(), scratch.data(), 0);  // a run to merge into
    for (int cur : {0, p->hist_len / 2, p->hist_len - 5 * fs}) {
      p->cur_pos = cur;
      for (int count : {1, 7 * fs, 80 * fs, 240 * fs}) {
        std::vector<int16_t> in = Voiced(rate, count, 7);
        std::vector<int16_t> out(PLAYOUT_OP_SAMPLES, 0x7777);
        int out_len = -1;
        ASSERT_EQ(playout_merge(out.data(), &out_len, rx.get(), in.data(), count), 0);
        EXPECT_EQ(p->last_op, LAST_OP_MERGE);
        EXPECT_GE(out_len, count - (p->hist_len - p->cur_pos)) << rate << " " << cur << " " << count;
        EXPECT_LE(out_len, PLAYOUT_OP_SAMPLES);
        p->cur_pos = cur;
      }
    }
  }
}

}  // namespace

namespace {

// A stream at twice the output rate goes through the channel's converter:
// every block is produced at the output rate and, once the start delay is
// built up, carries the stream's sound. (A pair the converter does not know
// gives silence and a failure; the converter's own tests hold that.)
TEST(Playout, StreamAtAnotherRateIsConverted) {
  ProgramRx r(16000);
  r.rx->codec_id = DSP_CODEC_L16_32K;
  ASSERT_EQ(r.Open(), DSP_OK);
  const std::vector<int16_t> sig = Voiced(32000, 20 * 320);
  int64_t energy = 0;
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(r.Write(L16Packet(static_cast<uint16_t>(k), static_cast<uint32_t>(k * 320), sig.data() + k * 320, 320)),
              0);
    int16_t out[160];
    ASSERT_EQ(playout_get_audio(r.rx.get(), out, 160), 160) << k;
    for (int16_t s : out) energy += static_cast<int64_t>(s) * s;
  }
  EXPECT_GT(energy, 0);
  EXPECT_EQ(r.rx->playout.playout_rate, 32000);
  EXPECT_EQ(r.rx->playout.converter_on, 1);
}

}  // namespace

namespace {

// The concealment is integer arithmetic throughout: a lossy stream gives the
// same samples on every build (the SSE2 and the portable lag search too).
// The hash pins this implementation's output for the trace (the input is
// integer too, so that no floating-point library enters it).
TEST(Playout, ConcealmentIsBitExact) {
  const struct {
    int rate;
    uint64_t hash;
  } cases[] = {{16000, 6755950721953907622ull}, {32000, 14435229800694182722ull}};
  for (const auto& c : cases) {
    const int n = c.rate / 100;
    std::vector<int16_t> sig(static_cast<size_t>(200 * n));
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = channel_fixture::SignalSample(static_cast<uint32_t>(i));
    // The noise table's starting point comes from the library's generator.
    dsp_config.seed = 20261217;
    const std::vector<int16_t> out = Play(c.rate, sig, 200, {60, 100, 101, 102, 150});
    uint64_t h = 0xcbf29ce484222325ull;
    for (int16_t s : out) {
      for (int b = 0; b < 2; ++b) {
        h ^= (static_cast<uint16_t>(s) >> (8 * b)) & 0xff;
        h *= 0x100000001b3ull;
      }
    }
    EXPECT_EQ(h, c.hash) << c.rate;
  }
}

}  // namespace

namespace {

using channel_fixture::ProgramRx;

constexpr uint32_t kCnSsrc = 0x2345;
constexpr uint8_t kCnPt = 13;

// What the comfort-noise decoder makes of one SID on its own: the first
// block of a period with its overlap dropped, then whole blocks.
std::vector<int16_t> GeneratedNoise(std::vector<uint8_t> sid, int n, int overlap, int blocks, cng_decoder* d) {
  cng_decoder_init(d);
  EXPECT_EQ(cng_read_sid(d, sid.data(), static_cast<int>(sid.size())), 0);
  std::vector<int16_t> first(static_cast<size_t>(n + overlap));
  EXPECT_EQ(cng_generate(d, first.data(), n + overlap, 1), 0);
  std::vector<int16_t> out(first.begin() + overlap, first.end());
  for (int k = 1; k < blocks; ++k) {
    std::vector<int16_t> b(static_cast<size_t>(n));
    EXPECT_EQ(cng_generate(d, b.data(), n, 0), 0);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Where `part` starts in `whole`, or -1.
long Find(const std::vector<int16_t>& whole, const std::vector<int16_t>& part) {
  const auto it = std::search(whole.begin(), whole.end(), part.begin(), part.end());
  return it == whole.end() ? -1 : it - whole.begin();
}

double RmsDbov(const int16_t* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(s / static_cast<double>(n) / (32768.0 * 32768.0));
}

// A stream falls silent with a SID: the channel plays the decoder's noise
// for it, sample for sample, and the speech that follows fades in from
// that noise continuing.
TEST(Playout, SidPacketsPlayTheDecodersComfortNoise) {
  const int rate = 16000;
  const int n = rate / 100;
  const int overlap = 5 * (rate / 8000);
  ProgramRx r(rate, DSP_RX_OPT_CN);
  ASSERT_EQ(r.Open(), DSP_OK);
  const std::vector<int16_t> speech = Voiced(rate, 30 * n, 7);
  const std::vector<int16_t> quiet(static_cast<size_t>(n), 0);
  // -40 dBov with a gently shaped spectrum (order 5, offset 127).
  const std::vector<uint8_t> sid = {40, 127 + 40, 127 - 20, 127 + 10, 127, 127};
  std::vector<int16_t> out;
  auto step = [&]() {
    const std::vector<int16_t> b = r.Step();
    out.insert(out.end(), b.begin(), b.end());
  };
  uint16_t seq = 1;
  uint32_t ts = 0;
  for (int k = 0; k < 30; ++k, ts += static_cast<uint32_t>(n)) {
    ASSERT_EQ(r.Write(L16Packet(seq++, ts, speech.data() + k * n, n, kCnSsrc)), 0);
    step();
  }
  ASSERT_EQ(r.Write(RtpPacket(kCnPt, seq++, ts, kCnSsrc, sid)), 0);
  const int noise_blocks = 60;
  for (int k = 0; k < noise_blocks; ++k) step();
  // The speech resumes with silence so that the join shows the fade alone.
  ts += static_cast<uint32_t>(noise_blocks * n);
  for (int k = 0; k < 10; ++k, ts += static_cast<uint32_t>(n)) {
    ASSERT_EQ(r.Write(L16Packet(seq++, ts, quiet.data(), n, kCnSsrc)), 0);
    step();
  }

  cng_decoder d{};
  const int played = noise_blocks - 10;
  const std::vector<int16_t> noise = GeneratedNoise(sid, n, overlap, played, &d);
  const long at = Find(out, noise);
  ASSERT_GE(at, 0) << "the comfort noise is not the decoder's";
  EXPECT_NEAR(RmsDbov(out.data() + at, noise.size()), RmsDbov(noise.data(), noise.size()), 1e-9);
  EXPECT_GT(RmsDbov(noise.data(), noise.size()), -50.0);
  EXPECT_LT(RmsDbov(noise.data(), noise.size()), -38.0);

  // The noise runs in whole blocks up to the join; the join fades in from
  // the next 32 samples of the same noise.
  const std::vector<int16_t> all = GeneratedNoise(sid, n, overlap, noise_blocks, &d);
  size_t len = 0;
  while (at + len < out.size() && len < all.size() && out[at + len] == all[len]) ++len;
  ASSERT_EQ(len % static_cast<size_t>(n), 0u);
  ASSERT_GE(len, noise.size());
  GeneratedNoise(sid, n, overlap, static_cast<int>(len) / n, &d);
  int16_t next[32];
  ASSERT_EQ(cng_generate(&d, next, 32, 0), 0);
  for (int i = 0; i < 16; ++i) {
    const int w = (i + 1) * 2;
    EXPECT_EQ(out[at + len + i], (next[i] * (32 - w) + 8) >> 5) << i;
  }
  for (size_t i = at + len + 16; i < at + len + static_cast<size_t>(n); ++i) EXPECT_EQ(out[i], 0) << i;
}

// With extended reports on, every output block goes to the level tracker:
// loud blocks raise the signal power as the blocks played.
TEST(Playout, OutputBlocksFeedTheSignalLevel) {
  const int rate = 16000;
  const int n = rate / 100;
  ProgramRx r(rate, 0, DSP_RX_XR_STATS);
  ASSERT_EQ(r.Open(), DSP_OK);
  const std::vector<int16_t> speech = Voiced(rate, 20 * n, 3);
  uint32_t expected = 0;
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(r.Write(L16Packet(static_cast<uint16_t>(k + 1), static_cast<uint32_t>(k * n), speech.data() + k * n,
                                n, kCnSsrc)),
              0);
    const std::vector<int16_t> b = r.Step();
    uint64_t sum = 0;
    for (int16_t x : b) sum += static_cast<uint32_t>(x * x) >> 8;
    const uint64_t p = std::min<uint64_t>(sum / static_cast<uint64_t>(n), 0xffff);
    if (p > 500) expected = static_cast<uint32_t>((expected * 629 + p * 395) / 1024);
  }
  EXPECT_GT(expected, 500u);
  EXPECT_EQ(r.rx->metrics.signal_power, expected);
}

}  // namespace
