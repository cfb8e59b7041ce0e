// Golden values of the fixed-point routines the playout builds on. The
// hashes and literal values were computed once, outside this program, from
// the routines' written formulas (Python integers with explicit 32-bit
// wrap-around); a changed rounding constant, shift or saturation in any of
// them changes a hash. Where the distinct inputs are few enough the check is
// exhaustive; the routines with plain definitions are compared with 64-bit
// reference arithmetic over every input that matters.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libdsp/fixed_point.h"

namespace {

// FNV-1a over each 32-bit result, little-endian.
class Fnv {
 public:
  void Add(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      h_ ^= (u >> (8 * i)) & 0xff;
      h_ *= 0x100000001b3ull;
    }
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

TEST(FixedPointGolden, SqrtPolyOverEveryNormalisedMantissa) {
  Fnv all;
  for (int64_t k = 16384; k < 32768; ++k) all.Add(sqrt_poly(static_cast<int32_t>(k << 16)));
  EXPECT_EQ(all.value(), 0x63c4466325b2a4abull);
  Fnv stride;
  int n = 0;
  for (int64_t x = int64_t{1} << 30; x < (int64_t{1} << 31); x += 4093, ++n)
    stride.Add(sqrt_poly(static_cast<int32_t>(x)));
  EXPECT_EQ(n, 262337);
  EXPECT_EQ(stride.value(), 0x6ceb7ee1d7b019d5ull);
}

TEST(FixedPointGolden, SqrtFixedAtEveryRoundingBoundary) {
  // The result depends only on the normalisation shift and the rounded top
  // 16 bits: every shift and mantissa, at the rounding boundary and one
  // either side, both signs.
  Fnv h;
  int n = 0;
  for (int k = 0; k <= 30; ++k) {
    const int64_t lo = int64_t{1} << (30 - k);
    const int64_t hi = (int64_t{1} << (31 - k)) - 1;
    for (int64_t t = 16384; t < 32768; ++t) {
      const int64_t c = ((t << 16) - 32768) >> k;
      for (int64_t v : {c - 1, c, c + 1}) {
        if (v >= lo && v <= hi) {
          h.Add(sqrt_fixed(static_cast<int32_t>(v)));
          ++n;
        }
        if (-v >= -hi - 1 && -v <= -lo) {
          h.Add(sqrt_fixed(static_cast<int32_t>(-v)));
          ++n;
        }
      }
    }
  }
  EXPECT_EQ(n, 2948986);
  EXPECT_EQ(h.value(), 0x0caee2f3b3c3721dull);

  Fnv small;
  for (int32_t v = 0; v < (1 << 20); ++v) small.Add(sqrt_fixed(v));
  EXPECT_EQ(small.value(), 0xabe7bd78cee1ff28ull);

  const struct {
    int32_t v, root;
  } cases[] = {{1, 1},
               {2, 1},
               {3, 1},
               {4, 2},
               {15, 3},
               {16, 4},
               {17, 4},
               {100, 10},
               {1 << 20, 1024},
               {(1 << 20) + 1, 1024},
               {12345678, 3513},
               {INT32_MAX, 46338},
               {-1, -1},
               {-100, 10},
               {INT32_MIN, -11584}};
  for (const auto& c : cases) EXPECT_EQ(sqrt_fixed(c.v), c.root) << c.v;
}

TEST(FixedPointGolden, DivisionBySplitDenominatorOverEveryHighPart) {
  Fnv h;
  for (int32_t hi = 16384; hi < 32768; ++hi) {
    for (int32_t lo : {0, 1, 12345, 32767}) {
      for (int32_t num : {0, 1, 65535, 65536, 0x12345678, (1 << 30) - 1, INT32_MAX}) {
        h.Add(div_by_split_denominator(static_cast<int16_t>(hi), num, static_cast<int16_t>(lo)));
      }
    }
  }
  EXPECT_EQ(h.value(), 0xa468c86c3f790fc8ull);
  const struct {
    int16_t hi;
    int32_t num;
    int16_t lo;
    int32_t q;
  } cases[] = {{16384, 1 << 29, 0, 1073741816},
               {32767, INT32_MAX, 32767, 2147483640},
               {20000, 123456789, 777, 202271352},
               {0, 1000, 0, -8},  // a zero high part divides by -1's reciprocal
               {1, 1 << 30, 32767, -8}};
  for (const auto& c : cases) EXPECT_EQ(div_by_split_denominator(c.hi, c.num, c.lo), c.q) << c.hi << " " << c.num;
}

// Shifts that bring a (or ~a) to bit 30, by counting.
int16_t ReferenceNorm(int32_t a) {
  if (a == 0) return 0;
  int64_t u = a < 0 ? ~static_cast<int64_t>(a) : a;
  if (u == 0) return 31;
  int16_t n = 0;
  while (u < (int64_t{1} << 30)) {
    u <<= 1;
    ++n;
  }
  return n;
}

TEST(FixedPointGolden, NormAtEveryBitBoundary) {
  for (int b = 0; b < 31; ++b) {
    for (int64_t base : {int64_t{1} << b, (int64_t{1} << b) - 1, (int64_t{1} << b) + 1}) {
      for (int64_t v : {base, -base, -base - 1}) {
        if (v < INT32_MIN || v > INT32_MAX) continue;
        ASSERT_EQ(norm_i32(static_cast<int32_t>(v)), ReferenceNorm(static_cast<int32_t>(v))) << v;
      }
    }
  }
}

TEST(FixedPointGolden, SquareScalingForEveryPeak) {
  const uint32_t counts[] = {0, 1, 2, 3, 64, 65, 240, 1000, 0xffffffffu};
  for (int32_t d = 0; d <= 32768; ++d) {
    const int16_t x[2] = {static_cast<int16_t>(d == 32768 ? -32768 : -d), 0};
    for (uint32_t count : counts) {
      int bits = 0;
      for (uint32_t c = count; c != 0; c >>= 1) ++bits;
      const int f =
          d == 0 ? 0 : ReferenceNorm(static_cast<int32_t>(static_cast<uint32_t>(d) * static_cast<uint32_t>(d)));
      const int want = d == 0 ? 0 : (bits > f ? bits - f : 0);
      ASSERT_EQ(square_scaling(count, x, 2), want) << d << " " << count;
    }
  }
}

// Saturate-Q12 with 64-bit arithmetic; the accumulator wraps at 32 bits first.
int16_t ReferenceQ12(int64_t acc) {
  auto a = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(acc)));
  if (a < -(int64_t{1} << 27)) a = -(int64_t{1} << 27);
  if (a > (int64_t{1} << 27) - 2049) a = (int64_t{1} << 27) - 2049;
  return static_cast<int16_t>((a + 2048) >> 12);
}

std::vector<int16_t> Noise(int n, uint32_t seed, int amplitude) {
  std::vector<int16_t> v(n);
  for (auto& s : v) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % (amplitude + 1) - amplitude / 2);
  }
  return v;
}

TEST(FixedPointGolden, FiltersAndDecimationMatchTheirSums) {
  for (int amplitude : {2000, 65535}) {
    const std::vector<int16_t> in = Noise(400, 7u + amplitude, amplitude);
    const std::vector<int16_t> coef = Noise(11, 99u + amplitude, 16000);
    std::vector<int16_t> out(400);
    filter_ma_q12(390, in.data() + 10, out.data(), coef.data(), 11);
    for (int i = 0; i < 390; ++i) {
      int64_t acc = 0;
      for (int j = 0; j < 11; ++j) acc += coef[j] * in[10 + i - j];
      ASSERT_EQ(out[i], ReferenceQ12(acc)) << i;
    }
    // All-pole: the output feeds back, so the reference keeps its own memory.
    std::vector<int16_t> ar(410, 0), ref(410, 0);
    const int16_t poles[7] = {4096, -3000, 1500, -700, 300, -100, 50};
    filter_ar_q12(400, in.data(), ar.data() + 6, poles, 7);
    for (int i = 0; i < 400; ++i) {
      int64_t acc = int64_t{in[i]} * poles[0];
      for (int j = 1; j < 7; ++j) acc -= poles[j] * ref[6 + i - j];
      ref[6 + i] = ReferenceQ12(acc);
      ASSERT_EQ(ar[6 + i], ref[6 + i]) << i;
    }
    for (int taps : {3, 5, 7}) {
      for (int factor : {2, 4, 8, 12}) {
        const int m = 30;
        const int start = 4;
        std::vector<int16_t> ds(m);
        const int len = factor * (m - 1) + start + 1;
        ASSERT_EQ(downsample_fir(start, m, taps, factor, in.data() + taps - 1, len - 1, ds.data(), coef.data()), -1);
        ASSERT_EQ(downsample_fir(start, m, taps, factor, in.data() + taps - 1, len, ds.data(), coef.data()), 0);
        for (int k = 0; k < m; ++k) {
          int64_t s = 2048;
          for (int i = 0; i < taps; ++i) s += coef[i] * in[taps - 1 + start + factor * k - i];
          const auto w = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(s)));
          const int16_t want = w >= (1 << 27) ? 32767 : (w < -(1 << 27) ? -32768 : static_cast<int16_t>(w >> 12));
          ASSERT_EQ(ds[k], want) << taps << " " << factor << " " << k;
        }
      }
    }
  }
}

TEST(FixedPointGolden, LevinsonDurbinOnFixedAutocorrelations) {
  // Pinned outputs of the recursion on two autocorrelations the expand and
  // the noise model meet: a decaying one and one of a two-tone signal.
  const int32_t decaying[7] = {1 << 28, 230000000, 180000000, 120000000, 70000000, 30000000, 10000000};
  int16_t refl[10] = {}, a[11] = {};
  ASSERT_EQ(levinson_durbin(refl, decaying, a, 6), 1);
  // (A double-precision recursion gives 4096, -4150, -27, 984, -169, 483, -422.)
  const int16_t want_a[7] = {4096, -4150, -27, 984, -169, 483, -422};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(a[i], want_a[i]) << i;
  EXPECT_EQ(refl[0], -28077);
}

}  // namespace
