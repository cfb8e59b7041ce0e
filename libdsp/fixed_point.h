// Integer signal-processing routines shared by the playout operations, the
// comfort-noise codec, the voice activity detector and the statistics.
//
// Samples are int16 and accumulators int32; fractions are in Q formats (Qn:
// the value times 2^n). Sums wrap around modulo 2^32 unless a saturation is
// named; right shifts of negative values are arithmetic and a right shift
// by a negative count is a left shift. A length <= 0 does nothing. No
// routine allocates or keeps state, and the results are bit-exact.
//
// "saturate-Q12" below: a 32-bit accumulator a limited to
// [-2^27, 2^27 - 2049] and then (a + 2048) >> 12, which always fits int16.
#pragma once

#include <cstdint>

// sqrt(x / 2^31) * 2^31 by a polynomial, for normalised 2^30 <= x < 2^31.
int32_t sqrt_poly(int32_t x);
// sqrt(v) with 16 significant bits; 0 for 0.
int32_t sqrt_fixed(int32_t v);
// The largest |x[i]|, with 32768 given as 32767; 0 for n <= 0.
int16_t max_abs_i16(int16_t n, const int16_t* x);
// The largest |x[i]| by unsigned comparison, at most 2^31 - 1; 0 for n <= 0.
int32_t max_abs_i32(int16_t n, const int32_t* x);
// Levinson-Durbin recursion in double-precision fixed point: predictor
// coefficients a[0..order] in Q12 (a[0] = 4096) and reflection
// coefficients refl[0..order-1] in Q15 from the autocorrelation
// r[0..order]. Returns 1, or 0 when a reflection coefficient after the first
// exceeds 32750 in magnitude (refl then holds those so far, a is untouched).
int16_t levinson_durbin(int16_t* refl, const int32_t* r, int16_t* a, int16_t order);
// All-pole filter: out[i] = saturate-Q12(in[i]*coef[0] - sum_{j=1}^{order-1}
// coef[j]*out[i-j]). `out` must be preceded by order - 1 samples of memory.
void filter_ar_q12(int16_t n, const int16_t* in, int16_t* out, const int16_t* coef, int16_t order);
// sum (a[i]*b[i]) >> shift, each product shifted before it is added.
int32_t dot_product_scaled(const int16_t* a, const int16_t* b, int shift, int16_t n);
// sum a[i]*b[i].
int32_t dot_product(const int16_t* a, const int16_t* b, int16_t n);
// out[k] = sum_{j<n} x[k*step + j]*y[j] for k < count (products shifted by
// `shift` when it is not 0); returns the last value (0 for count <= 0).
int32_t cross_correlation(int16_t shift, const int16_t* x, int16_t step, int32_t* out, const int16_t* y, int16_t n,
                          int16_t count);
// 124 samples src >> s (s > 0) or src << -s (otherwise), truncated to int16.
int16_t* shift_vector_124(int16_t* dst, const int16_t* src, int16_t s);
// n values (int16)(src >> s) for s >= 0; for s < 0 the low 16 bits of src
// shifted left by -s.
int16_t* shift_i32_to_i16(int16_t* dst, const int32_t* src, int16_t s, int16_t n);
// FIR filter: out[i] = saturate-Q12(sum_{j<taps} coef[j]*in[i-j]); `in`
// must be preceded by taps - 1 samples.
void filter_ma_q12(int16_t n, const int16_t* in, int16_t* out, const int16_t* coef, int16_t taps);
// Left shifts that bring a (or ~a for negative a) to bit 30: 0 for 0 and
// for values with bit 30 set, 30 for 1, 31 for -1.
int16_t norm_i32(int32_t a);
// floor(sqrt(a)) for 0 <= a < 2^31; 0 for negative a.
int32_t isqrt_floor(int32_t a);
// Decimating FIR: for k < m, p = start + factor*k, s = 2048 + sum_{i<taps}
// coef[i]*in[p-i], out[k] = s >> 12 limited to int16. The caller points
// `in` taps - 1 samples into its signal. 0, or -1 when m <= 0, taps <= 0 or
// len < factor*(m-1) + start + 1.
int downsample_fir(int16_t start, int16_t m, int16_t taps, int16_t factor, const int16_t* in, int16_t len,
                   int16_t* out, const int16_t* coef);
// num divided by the denominator hi*2^16 + lo*2 (hi normalised, lo a 15-bit
// low part), by one Newton step towards the reciprocal.
int32_t div_by_split_denominator(int16_t hi, int32_t num, int16_t lo);
// The right shift that lets `count` squares of the largest |x[i]| be summed
// in 31 bits.
int16_t square_scaling(uint32_t count, const int16_t* x, int16_t n);
