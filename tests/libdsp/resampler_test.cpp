// The sample-rate converter: the impulse responses of the plain doubling
// and halving members, every member's block sizes and its passband
// behaviour on a tone, pieces against one call, and the failed lookup.
#include "libdsp/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr int kSentinel = 12345;

struct converter_run {
  resampler conv{};
  int32_t scratch[RESAMPLER_SCRATCH_WORDS]{};

  int lookup(int in_hz, int out_hz) { return resampler_lookup(in_hz, &conv, out_hz); }
  void block(const int16_t* in, int count, int16_t* out) { conv.process(in, count, out, conv.state, scratch); }
};

std::vector<int16_t> Impulse(int n) {
  std::vector<int16_t> x(static_cast<size_t>(n), 0);
  x[0] = 1000;
  return x;
}

TEST(Resampler, ImpulseResponsesOfDoublingAndHalving) {
  const struct {
    int in_hz, out_hz;
    std::vector<int16_t> begins;
  } cases[] = {
      {8000, 16000, {14, 98, 322, 639, 795, 527, -46, -406, -219, 196, 263, -54}},
      {16000, 8000, {49, 320, 263, -203, 98, -27, -14, 35}},
  };
  for (const auto& c : cases) {
    converter_run r;
    ASSERT_EQ(r.lookup(c.in_hz, c.out_hz), 0);
    const int in_len = c.in_hz / 100;
    const std::vector<int16_t> in = Impulse(in_len);
    std::vector<int16_t> out(static_cast<size_t>(c.out_hz / 100), kSentinel);
    r.block(in.data(), r.conv.in_code, out.data());
    const std::vector<int16_t> head(out.begin(), out.begin() + static_cast<long>(c.begins.size()));
    EXPECT_EQ(head, c.begins) << c.in_hz << " -> " << c.out_hz;
  }
}

TEST(Resampler, TableHoldsEveryPairOnceInOrder) {
  const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  std::set<std::pair<int, int>> seen;
  for (int row = 0; row < RESAMPLER_PAIRS; ++row) {
    const resample_pair& p = resampler_pair_at(row);
    EXPECT_TRUE(seen.insert({p.in_hz, p.out_hz}).second) << row;
  }
  for (int a : rates) {
    for (int b : rates) {
      const bool missing = a == b || (a == 44100 && b == 48000) || (a == 48000 && b == 44100);
      EXPECT_EQ(seen.count({a, b}), missing ? 0u : 1u) << a << " -> " << b;
    }
  }
  EXPECT_EQ(resampler_pair_at(0).out_hz, 11025);
  EXPECT_EQ(resampler_pair_at(69).in_hz, 44100);
  EXPECT_EQ(resampler_pair_at(69).out_hz, 32000);
}

// An unknown pair must not leave the caller playing whatever its buffer
// held: the converter writes one block of silence and nothing beyond.
TEST(Resampler, UnknownPairWritesSilenceAndFails) {
  const struct {
    int in_hz, out_hz, silent;
  } cases[] = {{44100, 48000, 480}, {48000, 44100, 441}, {16000, 16000, 160}, {16000, 7000, 0}, {9000, 8000, 80}};
  for (const auto& c : cases) {
    converter_run r;
    EXPECT_EQ(r.lookup(c.in_hz, c.out_hz), -1) << c.in_hz << " -> " << c.out_hz;
    EXPECT_EQ(r.conv.init, nullptr);
    std::vector<int16_t> in(480, 777);
    std::vector<int16_t> out(482, kSentinel);
    r.block(in.data(), r.conv.in_code, out.data());
    for (int i = 0; i < 482; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], i < c.silent ? 0 : kSentinel) << i;
  }
}

// Every member reads its own block and writes exactly its output block,
// whatever count the caller passes; counts beyond the block are cut to it.
TEST(Resampler, EveryMemberKeepsToItsBlocks) {
  for (int row = 0; row < RESAMPLER_PAIRS; ++row) {
    const resample_pair& p = resampler_pair_at(row);
    for (int count : {p.in_len, p.in_len + 1, 100000}) {
      converter_run r;
      ASSERT_EQ(r.lookup(p.in_hz, p.out_hz), 0);
      std::vector<int16_t> in(static_cast<size_t>(p.in_len), 3000);
      std::vector<int16_t> out(1000, kSentinel);
      r.block(in.data(), count, out.data());
      int written = 0;
      while (written < 1000 && out[static_cast<size_t>(written)] != kSentinel) ++written;
      EXPECT_EQ(written, p.out_len) << p.in_hz << " -> " << p.out_hz << " count " << count;
    }
  }
  // 44100 Hz blocks carry 441 samples; the last is never read.
  converter_run a;
  converter_run b;
  ASSERT_EQ(a.lookup(44100, 16000), 0);
  ASSERT_EQ(b.lookup(44100, 16000), 0);
  EXPECT_EQ(a.conv.in_code, 441);
  std::vector<int16_t> in(441, 500);
  std::vector<int16_t> out_a(160);
  std::vector<int16_t> out_b(160);
  a.block(in.data(), 441, out_a.data());
  in[440] = -30000;
  b.block(in.data(), 441, out_b.data());
  EXPECT_EQ(out_a, out_b);
}

// The amplitude and phase of `f` Hz in x, least squares over the samples
// from `from` on; the residual's power relative to the signal's.
struct tone_fit {
  double amplitude;
  double residual_db;
};

tone_fit FitTone(const std::vector<double>& x, int from, double f, double fs) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = static_cast<size_t>(from); i < x.size(); ++i) {
    const double w = 2 * M_PI * f * static_cast<double>(i) / fs;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  double res = 0, sig = 0;
  for (size_t i = static_cast<size_t>(from); i < x.size(); ++i) {
    const double w = 2 * M_PI * f * static_cast<double>(i) / fs;
    const double fit = a * std::sin(w) + b * std::cos(w);
    res += (x[i] - fit) * (x[i] - fit);
    sig += fit * fit;
  }
  return {std::hypot(a, b), 10 * std::log10(res / sig)};
}

// The 11025-family rates run as 11000, 22000 and 44000 Hz.
double RunRate(int hz) { return hz % 11025 == 0 ? hz / 11025 * 11000.0 : hz; }

// A 1 kHz tone passes every member at unit gain and comes out clean: a
// miswired stage or a wrong coefficient shows here for the members that
// have no vector of their own.
TEST(Resampler, EveryMemberPassesATone) {
  constexpr int kBlocks = 30;
  for (int row = 0; row < RESAMPLER_PAIRS; ++row) {
    const resample_pair& p = resampler_pair_at(row);
    converter_run r;
    ASSERT_EQ(r.lookup(p.in_hz, p.out_hz), 0);
    std::vector<double> y;
    std::vector<int16_t> in(481);
    std::vector<int16_t> out(480);
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < p.in_len; ++i) {
        const double t = static_cast<double>(b * p.in_len + i) / RunRate(p.in_hz);
        in[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 1000 * t)));
      }
      r.block(in.data(), r.conv.in_code, out.data());
      y.insert(y.end(), out.begin(), out.begin() + p.out_len);
    }
    const tone_fit fit = FitTone(y, p.out_len * 5, 1000, RunRate(p.out_hz));
    EXPECT_NEAR(fit.amplitude, 10000, 600) << p.in_hz << " -> " << p.out_hz;
    EXPECT_LT(fit.residual_db, -40) << p.in_hz << " -> " << p.out_hz;
  }
}

TEST(Resampler, ConstantInputSettlesExactly) {
  for (auto [in_hz, out_hz] : {std::pair{8000, 16000}, std::pair{16000, 8000}}) {
    converter_run r;
    ASSERT_EQ(r.lookup(in_hz, out_hz), 0);
    std::vector<int16_t> in(static_cast<size_t>(in_hz / 100), 1000);
    std::vector<int16_t> out(static_cast<size_t>(out_hz / 100));
    for (int b = 0; b < 20; ++b) r.block(in.data(), r.conv.in_code, out.data());
    for (int16_t v : out) ASSERT_EQ(v, 1000) << in_hz << " -> " << out_hz;
  }
}

// Members sized by the count carry their state from piece to piece: two
// halves give what one call gives.
TEST(Resampler, PiecesEqualOneCall) {
  for (int row = 0; row < RESAMPLER_PAIRS; ++row) {
    const resample_pair& p = resampler_pair_at(row);
    if (!p.takes_count) continue;
    converter_run whole;
    converter_run pieces;
    ASSERT_EQ(whole.lookup(p.in_hz, p.out_hz), 0);
    ASSERT_EQ(pieces.lookup(p.in_hz, p.out_hz), 0);
    std::vector<int16_t> in(static_cast<size_t>(p.in_len));
    uint32_t seed = 99;
    for (int b = 0; b < 3; ++b) {
      for (auto& v : in) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768);
      }
      std::vector<int16_t> a(static_cast<size_t>(p.out_len), kSentinel);
      std::vector<int16_t> c(static_cast<size_t>(p.out_len), kSentinel);
      whole.block(in.data(), p.in_len, a.data());
      const int half = p.in_len / 2;
      pieces.block(in.data(), half, c.data());
      pieces.block(in.data() + half, p.in_len - half, c.data() + p.out_len / 2);
      ASSERT_EQ(a, c) << p.in_hz << " -> " << p.out_hz << " block " << b;
    }
  }
}

TEST(Resampler, FortyEightToEightIgnoresTheCount) {
  converter_run a;
  converter_run b;
  ASSERT_EQ(a.lookup(48000, 8000), 0);
  ASSERT_EQ(b.lookup(48000, 8000), 0);
  std::vector<int16_t> in(480);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 37) % 2000);
  std::vector<int16_t> out_a(81, kSentinel);
  std::vector<int16_t> out_b(81, kSentinel);
  a.block(in.data(), 480, out_a.data());
  b.block(in.data(), 7, out_b.data());
  EXPECT_EQ(out_a, out_b);
  EXPECT_EQ(out_a[80], kSentinel);
  // The detector's entry is the same member.
  int32_t state[RESAMPLE_48K_TO_8K_STATE_WORDS] = {};
  std::vector<int16_t> out_c(81, kSentinel);
  resample_48000_to_8000(in.data(), 480, out_c.data(), state, nullptr);
  EXPECT_EQ(out_a, out_c);
}

}  // namespace
