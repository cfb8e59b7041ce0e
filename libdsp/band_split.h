// Band split and join: two-channel quadrature-mirror filter banks, each
// built from two cascades of three first-order all-pass sections, that turn
// one 32 kHz block into a low and a high 16 kHz band and back; and the
// rounding scale-and-add of the same family.
#pragma once

#include <cstdint>

// State of one all-pass cascade: each section's last input and last output.
// Zero before first use; the owner clears it when it sets up.
constexpr int BAND_FILTER_STATE_WORDS = 6;

// Scratch the split and join need: four int32 signals of the band length.
constexpr int band_scratch_words(int band_len) { return 4 * band_len; }

// Q16 coefficients of the two cascades.
extern const uint16_t band_coef_f1[3];
extern const uint16_t band_coef_f2[3];

// Splits n samples at 32 kHz into n/2 low-band and n/2 high-band samples
// (an odd last sample is ignored).
void band_split_32k(int n, int32_t* scratch, const int16_t* in, int16_t* low, int16_t* high, int32_t state1[6],
                    int32_t state2[6]);
// Joins b samples of each band into 2b samples at 32 kHz.
void band_join_32k(int b, int32_t* scratch, const int16_t* low, const int16_t* high, int16_t* out,
                   int32_t state1[6], int32_t state2[6]);

// The all-pass cascade over n values: section 1 from `in` to `out`, section
// 2 back into `in`, section 3 into `out`; `in` is left holding the
// intermediate signal.
void band_filter_allpass(int32_t* in, int n, int32_t* out, const uint16_t coef[3], int32_t state[6]);

// low[i] = sat16((f1[i] + f2[i] + 1024) >> 11), high[i] = sat16((f1[i] - f2[i] + 1024) >> 11).
void band_split_combine(const int32_t* f1, const int32_t* f2, int16_t* low, int16_t* high, int b);
// sum[i] = (low[i] + high[i]) * 1024, diff[i] = (low[i] - high[i]) * 1024.
void band_join_prepare(const int16_t* low, const int16_t* high, int32_t* sum, int32_t* diff, int b);
// out[2i] = sat16((g2[i] + 512) >> 10), out[2i+1] = sat16((g1[i] + 512) >> 10).
void band_join_interleave(const int32_t* g1, const int32_t* g2, int16_t* out, int b);

// out[i] = (a[i]*scale_a + b[i]*scale_b + r) >> shift with
// r = (int16)(1 << shift) >> 1, stored as int16 (for shifts 1..14 r is
// 2^(shift-1)); the sum wraps at 32 bits.
void scale_add_round(const int16_t* a, const int16_t* b, int shift, int16_t scale_a, int16_t scale_b, int16_t* out,
                     int16_t count);
