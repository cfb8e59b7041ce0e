// Band split and join, and the rounding scale-and-add.
#include "libdsp/band_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kBlock = 320;  // 10 ms at 32 kHz
constexpr int kBand = kBlock / 2;

// Split and Join pass the same s1 and s2, so one instance should serve one direction only; the
// round-trip tests keep one for each. The counts differ too: Split takes the number of input
// samples, Join the number of samples per band.
struct Splitter {
  int32_t s1[BAND_FILTER_STATE_WORDS] = {};
  int32_t s2[BAND_FILTER_STATE_WORDS] = {};
  int32_t scratch[band_scratch_words(kBand)];

  void Split(const int16_t* in, int n, int16_t* low, int16_t* high) { band_split_32k(n, scratch, in, low, high, s1, s2); }
  void Join(const int16_t* low, const int16_t* high, int b, int16_t* out) {
    band_join_32k(b, scratch, low, high, out, s1, s2);
  }
};

double Rms(const int16_t* x, int n) {
  double s = 0;
  // Converting one factor to double makes the product and sum floating point: 320 full-scale
  // squares add up to about 3.4e11, beyond a 32-bit int.
  for (int i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / n);
}

TEST(BandSplit, ConstantInputGoesToTheLowBand) {
  Splitter sp;
  std::vector<int16_t> in(kBlock, 1000);
  int16_t low[kBand], high[kBand];
  // The filters start from zero state, so the first outputs hold a transient. Each pass overwrites
  // low and high, and only the fifth block, after settling, is checked.
  for (int block = 0; block < 5; ++block) sp.Split(in.data(), kBlock, low, high);
  for (int i = 0; i < kBand; ++i) {
    EXPECT_EQ(low[i], 1000) << i;
    EXPECT_EQ(high[i], 0) << i;
  }
}

TEST(BandSplit, OddCountIgnoresTheLastSample) {
  std::vector<int16_t> in(kBlock + 1);
  // Values stay within -10000 to 9999; i = 3 gives 23757 % 20000 - 10000 = -6243.
  for (int i = 0; i <= kBlock; ++i) in[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  Splitter a, b;
  int16_t la[kBand], ha[kBand], lb[kBand], hb[kBand];
  a.Split(in.data(), kBlock + 1, la, ha);
  b.Split(in.data(), kBlock, lb, hb);
  for (int i = 0; i < kBand; ++i) {
    ASSERT_EQ(la[i], lb[i]);
    ASSERT_EQ(ha[i], hb[i]);
  }
  // Equal samples alone would not show whether the odd sample had entered the filter memory and
  // could affect a later block.
  for (int i = 0; i < BAND_FILTER_STATE_WORDS; ++i) ASSERT_EQ(a.s1[i], b.s1[i]);
}

TEST(BandSplit, StateCarriesAcrossBlocks) {
  std::vector<int16_t> in(2 * kBlock);
  // At 32 kHz, 0.05 and 2.9 radians per sample are about 255 Hz and 14.8 kHz, so both bands carry
  // signal. The peak of 13000 fits in 16 bits.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i) + 5000 * std::sin(2.9 * i));
  Splitter whole, parts;
  std::vector<int16_t> lw(kBlock), hw(kBlock), lp(kBlock), hp(kBlock);
  // The single call yields 320 samples per band, twice what the scratch in Splitter is sized for,
  // so it bypasses Split and brings its own.
  int32_t big_scratch[band_scratch_words(kBlock)];
  band_split_32k(2 * kBlock, big_scratch, in.data(), lw.data(), hw.data(), whole.s1, whole.s2);
  parts.Split(in.data(), kBlock, lp.data(), hp.data());
  parts.Split(in.data() + kBlock, kBlock, lp.data() + kBand, hp.data() + kBand);
  EXPECT_EQ(lw, lp);
  EXPECT_EQ(hw, hp);
}

TEST(BandSplit, ToneLandsInItsBand) {
  // 2 kHz belongs to the low band, 14 kHz to the high band.
  for (double freq : {2000.0, 14000.0}) {
    Splitter sp;
    std::vector<int16_t> in(kBlock);
    int16_t low[kBand], high[kBand];
    for (int block = 0; block < 4; ++block) {
      for (int i = 0; i < kBlock; ++i) {
        // Counting samples across blocks keeps the phase continuous; a jump at a block edge would
        // spread energy into the other band.
        in[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * freq * (block * kBlock + i) / 32000.0));
      }
      sp.Split(in.data(), kBlock, low, high);
    }
    const double lo = Rms(low, kBand), hi = Rms(high, kBand);
    if (freq < 8000) {
      // A ratio of 50 is about 34 dB, measured on the fourth block only.
      EXPECT_GT(lo, 50 * hi) << freq;
    } else {
      EXPECT_GT(hi, 50 * lo) << freq;
    }
  }
}

TEST(BandSplit, SplitThenJoinKeepsTheLevel) {
  // The pair is all-pass: a tone comes back at its level, with a phase shift.
  for (double freq : {300.0, 3000.0, 9000.0, 13000.0}) {
    Splitter split, join;
    std::vector<int16_t> in(kBlock), out(kBlock);
    int16_t low[kBand], high[kBand];
    for (int block = 0; block < 6; ++block) {
      for (int i = 0; i < kBlock; ++i) {
        in[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * freq * (block * kBlock + i) / 32000.0));
      }
      split.Split(in.data(), kBlock, low, high);
      join.Join(low, high, kBand, out.data());
    }
    // Each tone completes whole cycles in 10 ms (300 Hz makes 3), so the phase shift does not
    // alter the RMS.
    EXPECT_NEAR(Rms(out.data(), kBlock) / Rms(in.data(), kBlock), 1.0, 0.02) << freq;
  }
}

TEST(BandSplit, FullScaleInputSaturates) {
  Splitter split, join;
  std::vector<int16_t> in(kBlock), out(kBlock);
  int16_t low[kBand], high[kBand];
  // Three samples at the top, then three at the bottom: a square wave of period six.
  for (int i = 0; i < kBlock; ++i) in[i] = (i / 3) % 2 == 0 ? 32767 : -32768;
  bool railed = false;
  for (int block = 0; block < 4; ++block) {
    split.Split(in.data(), kBlock, low, high);
    join.Join(low, high, kBand, out.data());
    for (int16_t v : out) railed = railed || v == 32767 || v == -32768;
  }
  EXPECT_TRUE(railed);
}

TEST(BandSplit, AllpassHasUnitGainAtDc) {
  int32_t state[BAND_FILTER_STATE_WORDS] = {};
  std::vector<int32_t> in(200), out(200);
  for (int block = 0; block < 3; ++block) {
    // Refilling before each pass keeps the input constant even if the filter writes to its input
    // buffer.
    std::fill(in.begin(), in.end(), 1 << 20);
    band_filter_allpass(in.data(), 200, out.data(), band_coef_f1, state);
  }
  EXPECT_NEAR(out.back(), 1 << 20, 4);
}

TEST(ScaleAddRound, Cases) {
  // Expected values follow (a * sa + b * sb + rounding) >> shift. The first row has rounding term
  // 8192: (8192000 + 24576000 + 8192) >> 14 = 2000.
  struct Case {
    int16_t a, b;
    int shift;
    int16_t sa, sb;
    int16_t out;
  };
  const Case cases[] = {
      {1000, 3000, 14, 8192, 8192, 2000},
      {1000, 3000, 2, 3, 1, (3000 + 3000 + 2) >> 2},
      {-7, 2, 1, 1, 1, -2},  // (-5 + 1) >> 1
      {5, 6, 0, 1, 1, 11},   // no rounding term
      // At shift 15 the rounding term (int16)(1 << 15) >> 1 is -16384.
      {100, 0, 15, 16384, 0, 49},
      // At 16 it is 0, and the sum 2^31 wraps before the shift.
      {-32768, -32768, 16, -32768, -32768, -32768},
  };
  for (const Case& c : cases) {
    int16_t out = 0;
    scale_add_round(&c.a, &c.b, c.shift, c.sa, c.sb, &out, 1);
    EXPECT_EQ(out, c.out) << c.a << " " << c.b << " shift " << c.shift;
  }
}

}  // namespace
