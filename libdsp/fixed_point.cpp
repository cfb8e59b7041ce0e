#include "libdsp/fixed_point.h"

#include <bit>
#include <cstdint>

#include "libdsp/wrap.h"

namespace {

int16_t saturate_q12(int32_t a) {
  constexpr int32_t kLow = -(1 << 27);
  constexpr int32_t kHigh = (1 << 27) - 2049;
  a = a < kLow ? kLow : (a > kHigh ? kHigh : a);
  return static_cast<int16_t>((a + 2048) >> 12);
}

// A 32-bit value split into a 16-bit high part and a 15-bit low part, the
// double-precision form of the Levinson-Durbin recursion.
struct split32 {
  int32_t hi;
  int32_t lo;
};

split32 split(int32_t v) {
  const int32_t hi = v >> 16;
  return {hi, wrap_sub32(v, wrap_shl32(hi, 16)) >> 1};
}

int32_t join(split32 v) { return wrap_add32(wrap_shl32(v.hi, 16), wrap_shl32(v.lo, 1)); }

// The product of two split values in Q31: hi*hi plus the two cross terms
// (the low*low term is below the precision kept).
int32_t mul_split(split32 x, split32 y) {
  const int32_t sum = wrap_add32(wrap_add32(wrap_mul32(x.hi, y.hi), wrap_mul32(x.hi, y.lo) >> 15),
                                 wrap_mul32(x.lo, y.hi) >> 15);
  return wrap_shl32(sum, 1);
}

// 1 - k^2 in Q31 for a reflection coefficient k in split form.
int32_t one_minus_square(split32 k) {
  int32_t sq = wrap_shl32(wrap_add32(wrap_mul32(k.hi, k.lo) >> 14, wrap_mul32(k.hi, k.hi)), 1);
  sq = wrap_abs32(sq);
  return wrap_sub32(INT32_MAX, sq);
}

constexpr int kMaxOrder = 20;

}  // namespace

int32_t sqrt_poly(int32_t x) {
  const int32_t a = wrap_sub32(x >> 1, 1 << 30);
  const int32_t h = low16(a >> 16);
  const int32_t t = wrap_mul32(2, h * h);
  const int32_t b = wrap_neg32(t);
  const int32_t bh = b >> 16;
  const int32_t q = low16(wrap_mul32(2, bh * bh) >> 16);
  const int32_t c = low16(wrap_mul32(2, q * h) >> 16);
  const int32_t d = low16(t >> 16) * h;
  uint32_t r = static_cast<uint32_t>(a) + static_cast<uint32_t>(b >> 1) + 0x80000000u;
  r -= 40960u * static_cast<uint32_t>(q);
  r += 57344u * static_cast<uint32_t>(c);
  r += static_cast<uint32_t>(d) + 32768u;
  return static_cast<int32_t>(r);
}

int32_t sqrt_fixed(int32_t v) {
  if (v == 0) return 0;
  const int k = norm_i32(v);
  int32_t x = wrap_shl32(v, k);
  // Round to 16 significant bits without passing 2^31 - 1.
  x = x >= 0x7fff8000 ? INT32_MAX : wrap_add32(x, 32768);
  x = wrap_shl32(x >> 16, 16);
  if (x < 0) x = wrap_neg32(x);
  int32_t y = sqrt_poly(x) >> 16;
  // The polynomial gives sqrt(x / 2): an even shift needs the factor sqrt(2)
  // back, an odd one is absorbed by halving the shift.
  if ((k & 1) == 0) y = ((y * 46340 + 32768) >> 15) & ~1;
  return y >> (k >> 1);
}

int16_t max_abs_i16(int16_t n, const int16_t* x) {
  int32_t m = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t a = x[i] < 0 ? -x[i] : x[i];
    if (a > m) m = a;
  }
  return static_cast<int16_t>(m > 32767 ? 32767 : m);
}

int32_t max_abs_i32(int16_t n, const int32_t* x) {
  uint32_t m = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t u = static_cast<uint32_t>(x[i]);
    const uint32_t a = x[i] < 0 ? 0u - u : u;
    if (a > m) m = a;
  }
  return static_cast<int32_t>(m > 0x7fffffffu ? 0x7fffffffu : m);
}

int16_t levinson_durbin(int16_t* refl, const int32_t* r, int16_t* a, int16_t order) {
  if (order <= 0 || order > kMaxOrder) return 0;

  // Autocorrelation normalised by r[0]'s shift, in split form.
  split32 rs[kMaxOrder + 1];
  const int norm = norm_i32(r[0]);
  for (int i = 0; i <= order; ++i) rs[i] = split(wrap_shl32(r[i], norm));

  // k1 = -r1 / r0.
  const int32_t r1 = join(rs[1]);
  int32_t k = div_by_split_denominator(static_cast<int16_t>(rs[0].hi), wrap_abs32(r1), static_cast<int16_t>(rs[0].lo));
  if (r1 > 0) k = wrap_neg32(k);
  split32 ks = split(k);
  refl[0] = static_cast<int16_t>(ks.hi);

  // Predictor coefficients in Q27.
  split32 coef[kMaxOrder + 1];
  split32 next[kMaxOrder + 1];
  coef[1] = split(k >> 4);

  // Prediction error alpha = r0 (1 - k1^2), normalised with its shift kept.
  int32_t alpha = mul_split(rs[0], split(one_minus_square(ks)));
  int alpha_exp = norm_i32(alpha);
  split32 as = split(wrap_shl32(alpha, alpha_exp));

  for (int i = 2; i <= order; ++i) {
    // t = r_i + sum_{j=1}^{i-1} a_j r_{i-j}, the products taken in Q27 and
    // brought to Q31.
    int32_t t = 0;
    for (int j = 1; j < i; ++j) t = wrap_add32(t, mul_split(rs[j], coef[i - j]));
    t = wrap_add32(wrap_shl32(t, 4), join(rs[i]));

    // k_i = -t / alpha, undone by alpha's normalisation with saturation.
    k = div_by_split_denominator(static_cast<int16_t>(as.hi), wrap_abs32(t), static_cast<int16_t>(as.lo));
    if (t > 0) k = wrap_neg32(k);
    if (k != 0 && alpha_exp > norm_i32(k)) {
      k = k > 0 ? INT32_MAX : INT32_MIN;
    } else {
      k = wrap_shl32(k, alpha_exp);
    }
    ks = split(k);
    refl[i - 1] = static_cast<int16_t>(ks.hi);
    if ((ks.hi < 0 ? -ks.hi : ks.hi) > 32750) return 0;

    // a_j += k_i a_{i-j} for j < i, a_i = k_i.
    for (int j = 1; j < i; ++j) next[j] = split(wrap_add32(join(coef[j]), mul_split(ks, coef[i - j])));
    next[i] = split(k >> 4);
    for (int j = 1; j <= i; ++j) coef[j] = next[j];

    // alpha *= 1 - k_i^2, renormalised.
    alpha = mul_split(as, split(one_minus_square(ks)));
    const int n = norm_i32(alpha);
    as = split(wrap_shl32(alpha, n));
    alpha_exp += n;
  }

  // Q27 to Q12 with rounding.
  a[0] = 4096;
  for (int j = 1; j <= order; ++j) a[j] = low16(wrap_add32(wrap_shl32(join(coef[j]), 1), 32768) >> 16);
  return 1;
}

void filter_ar_q12(int16_t n, const int16_t* in, int16_t* out, const int16_t* coef, int16_t order) {
  if (order <= 0) return;
  for (int i = 0; i < n; ++i) {
    int32_t acc = in[i] * coef[0];
    for (int j = 1; j < order; ++j) acc = wrap_sub32(acc, coef[j] * out[i - j]);
    out[i] = saturate_q12(acc);
  }
}

int32_t dot_product_scaled(const int16_t* a, const int16_t* b, int shift, int16_t n) {
  if (shift == 0) return dot_product(a, b, n);
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<uint32_t>(shift_right_signed(a[i] * b[i], shift));
    s1 += static_cast<uint32_t>(shift_right_signed(a[i + 1] * b[i + 1], shift));
    s2 += static_cast<uint32_t>(shift_right_signed(a[i + 2] * b[i + 2], shift));
    s3 += static_cast<uint32_t>(shift_right_signed(a[i + 3] * b[i + 3], shift));
  }
  for (; i < n; ++i) s0 += static_cast<uint32_t>(shift_right_signed(a[i] * b[i], shift));
  return static_cast<int32_t>(s0 + s1 + s2 + s3);
}

int32_t dot_product(const int16_t* a, const int16_t* b, int16_t n) {
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<uint32_t>(a[i] * b[i]);
    s1 += static_cast<uint32_t>(a[i + 1] * b[i + 1]);
    s2 += static_cast<uint32_t>(a[i + 2] * b[i + 2]);
    s3 += static_cast<uint32_t>(a[i + 3] * b[i + 3]);
  }
  for (; i < n; ++i) s0 += static_cast<uint32_t>(a[i] * b[i]);
  return static_cast<int32_t>(s0 + s1 + s2 + s3);
}

int32_t cross_correlation(int16_t shift, const int16_t* x, int16_t step, int32_t* out, const int16_t* y, int16_t n,
                          int16_t count) {
  int32_t last = 0;
  for (int k = 0; k < count; ++k) {
    const int16_t* xk = x + k * step;
    last = shift != 0 ? dot_product_scaled(xk, y, shift, n) : dot_product(xk, y, n);
    out[k] = last;
  }
  return last;
}

int16_t* shift_vector_124(int16_t* dst, const int16_t* src, int16_t s) {
  for (int i = 0; i < 124; ++i) dst[i] = low16(s > 0 ? shr32(src[i], s) : wrap_shl32(src[i], -s));
  return dst;
}

int16_t* shift_i32_to_i16(int16_t* dst, const int32_t* src, int16_t s, int16_t n) {
  for (int i = 0; i < n; ++i) dst[i] = low16(shift_right_signed(src[i], s));
  return dst;
}

void filter_ma_q12(int16_t n, const int16_t* in, int16_t* out, const int16_t* coef, int16_t taps) {
  if (taps <= 0) return;
  for (int i = 0; i < n; ++i) {
    int32_t acc = 0;
    for (int j = 0; j < taps; ++j) acc = wrap_add32(acc, coef[j] * in[i - j]);
    out[i] = saturate_q12(acc);
  }
}

int16_t norm_i32(int32_t a) {
  if (a == 0) return 0;
  const uint32_t u = a < 0 ? ~static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
  if (u == 0) return 31;
  return static_cast<int16_t>(std::countl_zero(u) - 1);
}

int32_t isqrt_floor(int32_t a) {
  if (a < 0) return 0;
  // One result bit per step, from 2^15 down: subtract (2 root + bit) bit
  // where it fits, kept pre-shifted so that no step multiplies.
  uint32_t rem = static_cast<uint32_t>(a);
  uint32_t root = 0;
  uint32_t bit = 1u << 30;
  for (int i = 0; i < 16; ++i) {
    const uint32_t trial = root + bit;
    if (rem >= trial) {
      rem -= trial;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<int32_t>(root);
}

int downsample_fir(int16_t start, int16_t m, int16_t taps, int16_t factor, const int16_t* in, int16_t len,
                   int16_t* out, const int16_t* coef) {
  if (m <= 0 || taps <= 0) return -1;
  if (len < factor * (m - 1) + start + 1) return -1;
  for (int k = 0; k < m; ++k) {
    const int p = start + factor * k;
    int32_t s = 2048;
    for (int i = 0; i < taps; ++i) s = wrap_add32(s, coef[i] * in[p - i]);
    out[k] = static_cast<int16_t>(s >= (1 << 27) ? 32767 : (s < -(1 << 27) ? -32768 : s >> 12));
  }
  return 0;
}

int32_t div_by_split_denominator(int16_t hi, int32_t num, int16_t lo) {
  // g approximates 2^29 / hi; one Newton step refines the reciprocal e of
  // the whole denominator in Q31.
  const int32_t g = hi == 0 ? -1 : 0x1fffffff / hi;
  int32_t e = wrap_sub32(INT32_MAX, wrap_mul32(2, wrap_mul32(hi, g)));
  e = wrap_sub32(e, wrap_mul32(2, wrap_mul32(lo, g) >> 15));
  split32 es = split(e);
  e = wrap_add32(wrap_mul32(2, wrap_mul32(es.hi, g)), (wrap_mul32(low16(es.lo), g) >> 14) & ~1);
  es = split(e);
  const int32_t num_hi = num >> 16;
  const int32_t num_lo = static_cast<int32_t>(static_cast<uint32_t>(num) & 0xffffu);
  int32_t result = wrap_mul32(8, wrap_mul32(num_hi, es.hi));
  result = wrap_add32(result, (wrap_mul32(low16(es.lo), num_hi) >> 12) & ~7);
  result = wrap_add32(result, (wrap_mul32(num_lo >> 1, es.hi) >> 12) & ~7);
  return result;
}

int16_t square_scaling(uint32_t count, const int16_t* x, int16_t n) {
  const int c = 32 - std::countl_zero(count);
  // The largest magnitude, starting from -1 (so -1 with no samples).
  int32_t d = -1;
  for (int i = 0; i < n; ++i) {
    const int32_t a = x[i] < 0 ? -x[i] : x[i];
    if (a > d) d = a;
  }
  if (d == 0) return 0;
  const int f = norm_i32(d * d);
  return static_cast<int16_t>(c > f ? c - f : 0);
}
