/*
 * Splits a block by running its odd and even samples through two different all-pass cascades, then
 * taking their sum as the low band and their difference as the high band. Joining undoes the sum
 * and difference and gives each path the cascade it has not yet had, so both end up with the same
 * filtering and interleave again. The cascade states carry over from block to block, so each
 * stream and direction needs its own pair.
 */
#include "libdsp/band_split.h"

#include <cstdint>

#include "libdsp/wrap.h"

const uint16_t band_coef_f1[3] = {6418, 36982, 57261};
const uint16_t band_coef_f2[3] = {21333, 49062, 63010};

namespace {

// floor(a * d / 65536) for a Q16 coefficient a, without a 64-bit product.
inline int32_t scaled_diff(uint16_t a, int32_t d) {
  // The arithmetic shift floors and the low half is taken as unsigned, so the sum is the exact
  // floor for negative d too: a = 6418, d = -1 gives -6418 + 6417 = -1.
  const int32_t high = (d >> 16) * a;
  const int32_t low = static_cast<int32_t>(((static_cast<uint32_t>(d) & 0xffffu) * a) >> 16);
  return high + low;
}

// One all-pass section y[i] = x[i-1] + a (x[i] - y[i-1]), keeping its last
// input and output in state[0] and state[1].
void allpass_section(const int32_t* x, int n, int32_t* y, uint16_t a, int32_t* state) {
  int32_t x_prev = state[0];
  int32_t y_prev = state[1];
  for (int i = 0; i < n; ++i) {
    const int32_t yi = wrap_add32(x_prev, scaled_diff(a, sat_sub32(x[i], y_prev)));
    x_prev = x[i];
    y_prev = yi;
    y[i] = yi;
  }
  state[0] = x_prev;
  state[1] = y_prev;
}

}  // namespace

void band_filter_allpass(int32_t* in, int n, int32_t* out, const uint16_t coef[3], int32_t state[6]) {
  if (n <= 0) return;
  allpass_section(in, n, out, coef[0], &state[0]);
  allpass_section(out, n, in, coef[1], &state[2]);
  allpass_section(in, n, out, coef[2], &state[4]);
}

void band_split_combine(const int32_t* f1, const int32_t* f2, int16_t* low, int16_t* high, int b) {
  for (int i = 0; i < b; ++i) {
    // Samples enter at 1024 times their value, so a shift by 11 also halves the sum: a settled
    // constant input of 1000 gives (2048000 + 1024) >> 11 = 1000 here and 0 in the high band.
    low[i] = sat16(wrap_add32(wrap_add32(f1[i], f2[i]), 1024) >> 11);
    high[i] = sat16(wrap_add32(wrap_sub32(f1[i], f2[i]), 1024) >> 11);
  }
}

void band_join_prepare(const int16_t* low, const int16_t* high, int32_t* sum, int32_t* diff, int b) {
  for (int i = 0; i < b; ++i) {
    sum[i] = (low[i] + high[i]) * 1024;
    diff[i] = (low[i] - high[i]) * 1024;
  }
}

void band_join_interleave(const int32_t* g1, const int32_t* g2, int16_t* out, int b) {
  for (int i = 0; i < b; ++i) {
    out[2 * i] = sat16(wrap_add32(g2[i], 512) >> 10);
    out[2 * i + 1] = sat16(wrap_add32(g1[i], 512) >> 10);
  }
}

void band_split_32k(int n, int32_t* scratch, const int16_t* in, int16_t* low, int16_t* high, int32_t state1[6],
                    int32_t state2[6]) {
  const int b = n / 2;
  if (b <= 0) return;
  // Scratch: odd samples, their filtered form, even samples, theirs.
  int32_t* odd = scratch;
  int32_t* f1 = scratch + b;
  int32_t* even = scratch + 2 * b;
  int32_t* f2 = scratch + 3 * b;
  for (int i = 0; i < b; ++i) {
    even[i] = in[2 * i] * 1024;
    odd[i] = in[2 * i + 1] * 1024;
  }
  band_filter_allpass(odd, b, f1, band_coef_f1, state1);
  band_filter_allpass(even, b, f2, band_coef_f2, state2);
  band_split_combine(f1, f2, low, high, b);
}

void band_join_32k(int b, int32_t* scratch, const int16_t* low, const int16_t* high, int16_t* out,
                   int32_t state1[6], int32_t state2[6]) {
  if (b <= 0) return;
  int32_t* sum = scratch;
  int32_t* g1 = scratch + b;
  int32_t* diff = scratch + 2 * b;
  int32_t* g2 = scratch + 3 * b;
  band_join_prepare(low, high, sum, diff, b);
  // The sum restores the odd path, already filtered with f1, so it takes f2 here; the difference
  // takes f1.
  band_filter_allpass(sum, b, g1, band_coef_f2, state1);
  band_filter_allpass(diff, b, g2, band_coef_f1, state2);
  band_join_interleave(g1, g2, out, b);
}

void scale_add_round(const int16_t* a, const int16_t* b, int shift, int16_t scale_a, int16_t scale_b, int16_t* out,
                     int16_t count) {
  // Shifting a 32-bit value by a count outside 0..31 is undefined, hence the clamp.
  const int s = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
  const int32_t r = low16(wrap_shl32(1, s)) >> 1;
  for (int i = 0; i < count; ++i) {
    const int32_t v = wrap_add32(wrap_add32(a[i] * scale_a, b[i] * scale_b), r);
    out[i] = low16(v >> s);
  }
}
