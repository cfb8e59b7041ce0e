// The fixed-point routines: edge values, exact square roots, and the
// filters and recursions against straightforward reference arithmetic.
#include "libdsp/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

TEST(FixedPoint, NormEdgeValues) {
  const struct {
    int32_t a;
    int16_t norm;
  } cases[] = {
      {0, 0},          {1, 30},          {-1, 31},         {1 << 30, 0},      {-(1 << 30), 1},
      {INT32_MAX, 0},  {INT32_MIN, 0},   {2, 29},          {-2, 30},          {0x00010000, 14},
      {(1 << 30) - 1, 1}, {-(1 << 30) - 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(norm_i32(c.a), c.norm) << c.a;
}

// floor(sqrt(a)) by exact integer arithmetic.
int64_t ExactSqrt(int64_t a) {
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(a)));
  while (r * r > a) --r;
  while ((r + 1) * (r + 1) <= a) ++r;
  return r;
}

TEST(FixedPoint, IsqrtFloorIsExact) {
  EXPECT_EQ(isqrt_floor(INT32_MAX), 46340);
  EXPECT_EQ(isqrt_floor(15), 3);
  EXPECT_EQ(isqrt_floor(16), 4);
  EXPECT_EQ(isqrt_floor(0), 0);
  EXPECT_EQ(isqrt_floor(-1), 0);
  EXPECT_EQ(isqrt_floor(INT32_MIN), 0);
  // Every square and the value just below it, where floor changes.
  for (int64_t k = 1; k <= 46340; ++k) {
    ASSERT_EQ(isqrt_floor(static_cast<int32_t>(k * k)), k);
    ASSERT_EQ(isqrt_floor(static_cast<int32_t>(k * k - 1)), k - 1);
  }
  uint32_t seed = 1;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int32_t a = static_cast<int32_t>(seed >> 1);
    ASSERT_EQ(isqrt_floor(a), ExactSqrt(a)) << a;
  }
}

TEST(FixedPoint, SqrtFixedTracksTheSquareRoot) {
  EXPECT_EQ(sqrt_fixed(0), 0);
  // 2^29 and 2^28 normalise to the same 2^30: the odd shift halves the
  // polynomial's sqrt(x / 2) directly, the even one needs the sqrt(2)
  // correction (x 46340 in Q15, rounded, lowest bit cleared).
  const int32_t y = sqrt_fixed(1 << 29);
  EXPECT_EQ(y, 23188);
  EXPECT_EQ(sqrt_fixed(1 << 28), (((y * 46340 + 32768) >> 15) & ~1) >> 1);
  EXPECT_EQ(sqrt_fixed(1), 1);
  EXPECT_EQ(sqrt_fixed(2), 1);
  for (int64_t v = 1; v <= INT32_MAX; v += (v >> 10) + 1) {
    const double t = std::sqrt(static_cast<double>(v));
    ASSERT_LE(std::fabs(sqrt_fixed(static_cast<int32_t>(v)) - t), 1 + 0.001 * t) << v;
  }
}

TEST(FixedPoint, SqrtPolyOnNormalisedInputs) {
  // The values sqrt_fixed hands it: 2^30 .. 2^31 - 2^16 with the low 16 bits clear.
  for (int64_t k = 16384; k < 32768; ++k) {
    const int64_t x = k << 16;
    const double t = std::sqrt(static_cast<double>(x) / 2147483648.0) * 2147483648.0;
    ASSERT_LE(std::fabs(sqrt_poly(static_cast<int32_t>(x)) - t), 0.001 * t) << x;
  }
  EXPECT_EQ(sqrt_poly(0x7fff0000), INT32_MAX);
}

TEST(FixedPoint, MaxAbs) {
  const int16_t a[] = {-32768};
  EXPECT_EQ(max_abs_i16(1, a), 32767);
  const int16_t b[] = {3, -7, 5, 32767};
  EXPECT_EQ(max_abs_i16(3, b), 7);
  EXPECT_EQ(max_abs_i16(4, b), 32767);
  EXPECT_EQ(max_abs_i16(0, b), 0);
  EXPECT_EQ(max_abs_i16(-3, b), 0);
  const int32_t c[] = {-5, 3, INT32_MIN, INT32_MAX - 1};
  EXPECT_EQ(max_abs_i32(2, c), 5);
  EXPECT_EQ(max_abs_i32(3, c), INT32_MAX);
  EXPECT_EQ(max_abs_i32(0, c), 0);
}

TEST(FixedPoint, DotProducts) {
  const int16_t ones[] = {1, 1};
  EXPECT_EQ(dot_product_scaled(ones, ones, 1, 2), 0);  // each product shifted first
  EXPECT_EQ(dot_product_scaled(ones, ones, 0, 2), 2);
  const int16_t a[] = {3, -4, 5, 6, 7};
  const int16_t b[] = {2, 2, -2, 2, 3};
  EXPECT_EQ(dot_product(a, b, 5), 6 - 8 - 10 + 12 + 21);
  EXPECT_EQ(dot_product_scaled(a, b, 2, 5), 1 + -2 + -3 + 3 + 5);
  EXPECT_EQ(dot_product_scaled(a, b, -1, 5), 2 * 21);  // a negative shift is a left shift
  EXPECT_EQ(dot_product(a, b, 0), 0);
  // Sums wrap at 32 bits.
  const int16_t m[] = {-32768, -32768, -32768};
  EXPECT_EQ(dot_product(m, m, 3), static_cast<int32_t>(3u << 30));
}

TEST(FixedPoint, CrossCorrelation) {
  const int16_t x[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const int16_t y[] = {1, -1, 2};
  int32_t out[3] = {};
  EXPECT_EQ(cross_correlation(0, x, 2, out, y, 3, 3), 5 - 6 + 14);
  EXPECT_EQ(out[0], 1 - 2 + 6);
  EXPECT_EQ(out[1], 3 - 4 + 10);
  EXPECT_EQ(out[2], 5 - 6 + 14);
  EXPECT_EQ(cross_correlation(1, x, 1, out, y, 3, 2), (2 >> 1) + (-3 >> 1) + (8 >> 1));
  EXPECT_EQ(out[0], (1 >> 1) + (-2 >> 1) + (6 >> 1));
  EXPECT_EQ(cross_correlation(0, x, 1, out, y, 3, 0), 0);
}

TEST(FixedPoint, Shifts) {
  std::vector<int16_t> src(124), dst(124);
  for (int i = 0; i < 124; ++i) src[i] = static_cast<int16_t>(i * 300 - 18000);
  EXPECT_EQ(shift_vector_124(dst.data(), src.data(), 2), dst.data());
  for (int i = 0; i < 124; ++i) ASSERT_EQ(dst[i], src[i] >> 2);
  shift_vector_124(dst.data(), src.data(), -3);
  for (int i = 0; i < 124; ++i) ASSERT_EQ(dst[i], static_cast<int16_t>(src[i] * 8)) << i;  // truncated

  const int32_t wide[] = {0x12345678, -0x12345678, 70000};
  int16_t out[3];
  EXPECT_EQ(shift_i32_to_i16(out, wide, 16, 3), out);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -0x1235);
  EXPECT_EQ(out[2], 1);
  shift_i32_to_i16(out, wide, -4, 1);
  EXPECT_EQ(out[0], 0x6780);
}

TEST(FixedPoint, FilterMaCopiesAndSaturates) {
  // Two samples of memory before the block.
  int16_t in[] = {111, 222, 1000, -2000, 32767, -32768};
  int16_t out[4];
  const int16_t unit[] = {4096};
  filter_ma_q12(4, in + 2, out, unit, 1);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], -2000);
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], -32768);
  // Three taps of 2.0 on full-scale input exceed 2^27: the rails.
  const int16_t big[] = {8192, 8192, 8192};
  int16_t rails[] = {32767, 32767, 32767, -32768, -32768, -32768};
  filter_ma_q12(2, rails + 2, out, big, 3);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], 32767);
  filter_ma_q12(1, rails + 5, out, big, 3);
  EXPECT_EQ(out[0], -32768);
  // Rounding: (a + 2048) >> 12.
  const int16_t half[] = {2048};
  int16_t odd[] = {3, -3};
  filter_ma_q12(2, odd, out, half, 1);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -1);
}

TEST(FixedPoint, FilterArImpulseResponse) {
  // out[i] = in[i] + out[i-1] / 2, with one sample of memory.
  const int16_t coef[] = {4096, -2048};
  int16_t out[8] = {};
  const int16_t in[7] = {1000, 0, 0, 0, 0, 0, 0};
  filter_ar_q12(7, in, out + 1, coef, 2);
  const int16_t expected[7] = {1000, 500, 250, 125, 63, 32, 16};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[1 + i], expected[i]) << i;
}

// Double-precision Levinson-Durbin: predictor a (a[0] = 1) and reflection
// coefficients, with the sign convention of the fixed-point routine.
bool ReferenceLevinson(const std::vector<double>& r, int order, std::vector<double>* a, std::vector<double>* k) {
  a->assign(order + 1, 0.0);
  k->assign(order, 0.0);
  (*a)[0] = 1.0;
  double err = r[0];
  for (int i = 1; i <= order; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += (*a)[j] * r[i - j];
    const double ki = -acc / err;
    (*k)[i - 1] = ki;
    std::vector<double> next = *a;
    for (int j = 1; j < i; ++j) next[j] = (*a)[j] + ki * (*a)[i - j];
    next[i] = ki;
    *a = next;
    err *= 1 - ki * ki;
  }
  return true;
}

TEST(FixedPoint, LevinsonDurbinOnAnImpulse) {
  const int32_t r[7] = {1, 0, 0, 0, 0, 0, 0};
  int16_t refl[6] = {}, a[7];
  EXPECT_EQ(levinson_durbin(refl, r, a, 6), 1);
  EXPECT_EQ(a[0], 4096);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(a[j], 0) << j;
  for (int j = 0; j < 6; ++j) EXPECT_EQ(refl[j], 0) << j;
}

TEST(FixedPoint, LevinsonDurbinMatchesDoublePrecision) {
  // Autocorrelation of a resonant second-order process driven by noise.
  std::vector<double> x(4000);
  uint32_t seed = 3;
  double y1 = 0, y2 = 0;
  for (double& v : x) {
    seed = seed * 1664525u + 1013904223u;
    const double e = static_cast<double>(static_cast<int32_t>(seed)) / 2147483648.0 * 1000.0;
    v = e + 1.2 * y1 - 0.6 * y2;
    y2 = y1;
    y1 = v;
  }
  for (int order : {2, 6, 10}) {
    std::vector<int32_t> r(order + 1);
    std::vector<double> rd(order + 1);
    for (int k = 0; k <= order; ++k) {
      double s = 0;
      for (size_t n = k; n < x.size(); ++n) s += x[n] * x[n - k];
      rd[k] = s / 64.0;
      r[k] = static_cast<int32_t>(rd[k]);
    }
    std::vector<int16_t> refl(order), a(order + 1);
    ASSERT_EQ(levinson_durbin(refl.data(), r.data(), a.data(), static_cast<int16_t>(order)), 1) << order;
    std::vector<double> ad, kd;
    ReferenceLevinson(rd, order, &ad, &kd);
    EXPECT_EQ(a[0], 4096);
    for (int j = 1; j <= order; ++j) EXPECT_NEAR(a[j], ad[j] * 4096, 3) << "order " << order << " a" << j;
    for (int j = 0; j < order; ++j) EXPECT_NEAR(refl[j], kd[j] * 32768, 8) << "order " << order << " k" << j;
  }
}

TEST(FixedPoint, LevinsonDurbinStopsWhenUnstable) {
  // A pure sinusoid's autocorrelation is singular beyond order 2.
  int32_t r[11];
  for (int k = 0; k <= 10; ++k) r[k] = static_cast<int32_t>(std::lround(1e8 * std::cos(0.3 * k)));
  int16_t refl[10] = {}, a[11];
  for (int16_t& v : a) v = 1234;
  EXPECT_EQ(levinson_durbin(refl, r, a, 10), 0);
  for (int16_t v : a) EXPECT_EQ(v, 1234);  // the predictor is not written
  EXPECT_NEAR(refl[0], -std::cos(0.3) * 32768, 2);
}

TEST(FixedPoint, DownsampleFir) {
  int16_t in[16];
  for (int i = 0; i < 16; ++i) in[i] = static_cast<int16_t>(100 * i);
  const int16_t pick[] = {4096, 0};
  int16_t out[8];
  // Factor 3 from sample 1: 1, 4, 7, 10, 13 (taps look back one sample).
  ASSERT_EQ(downsample_fir(1, 5, 2, 3, in + 1, 15, out, pick), 0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], 100 * (2 + 3 * k)) << k;
  // One sample too short for the last output.
  EXPECT_EQ(downsample_fir(1, 5, 2, 3, in + 1, 14, out, pick), 0);
  EXPECT_EQ(downsample_fir(1, 5, 2, 3, in + 1, 13, out, pick), -1);
  EXPECT_EQ(downsample_fir(1, 0, 2, 3, in + 1, 15, out, pick), -1);
  EXPECT_EQ(downsample_fir(1, 5, 0, 3, in + 1, 15, out, pick), -1);
  // Saturation at both ends.
  const int16_t loud[] = {32767, 32767};
  int16_t rails[] = {32767, 32767, -32768, -32768};
  ASSERT_EQ(downsample_fir(0, 2, 2, 2, rails + 1, 3, out, loud), 0);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
}

TEST(FixedPoint, DivBySplitDenominator) {
  // num / (hi 2^16 + lo 2) in Q31 for normalised denominators.
  uint32_t seed = 5;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int16_t hi = static_cast<int16_t>(16384 + (seed >> 18) % 16384);
    const int16_t lo = static_cast<int16_t>((seed >> 3) & 0x7fff);
    const double den = hi * 65536.0 + lo * 2.0;
    const int32_t num = static_cast<int32_t>((seed % 1000 + 1) / 1001.0 * den);
    const double exact = num / den * 2147483648.0;
    ASSERT_NEAR(div_by_split_denominator(hi, num, lo), exact, 1e-4 * exact + 16) << hi << " " << lo << " " << num;
  }
  div_by_split_denominator(0, 1000, 0);  // a zero high part does not divide by zero
}

TEST(FixedPoint, SquareScaling) {
  const int16_t full[] = {1, -32768, 7};
  EXPECT_EQ(square_scaling(160, full, 3), 8);  // 8 significant bits, 2^30 needs no headroom
  const int16_t small[] = {1000, -3};
  EXPECT_EQ(square_scaling(160, small, 2), 0);
  EXPECT_EQ(square_scaling(1 << 20, small, 2), 10);
  const int16_t zero[] = {0, 0};
  EXPECT_EQ(square_scaling(160, zero, 2), 0);
  EXPECT_EQ(square_scaling(0, full, 3), 0);
  // With no samples the largest magnitude stays -1, whose square needs 30 shifts.
  EXPECT_EQ(square_scaling(0xffffffffu, full, 0), 2);
}

}  // namespace
