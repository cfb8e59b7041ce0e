#include "libdsp/merge.h"

#include <climits>
#include <cstring>

#include "libdsp/expand.h"
#include "libdsp/fixed_point.h"
#include "libdsp/rx_channel.h"
#include "libdsp/wrap.h"

namespace {

constexpr int kMergeMax = 1260;
// The merge's expansion area: the unplayed history, the concealment and
// its periodic continuation up to the join.
constexpr int kMergeArea = 2 * kMergeMax + 2 * 750;

int base_op(int op) { return op & ~LAST_OP_BGN_ONLY; }

void copy(int16_t* out, const int16_t* in, int n) {
  if (n > 0) std::memmove(out, in, static_cast<size_t>(n) * sizeof *out);
}

// fs_shift: 0, 1, 2, 2 for 8, 16, 32, 48 kHz.
int fs_shift_of(int fs_mult) { return 30 - norm_i32(fs_mult); }

int shift_for_peak(int fs_shift, int32_t peak) {
  const int s = fs_shift - norm_i32(peak * peak) + 6;
  return s > 0 ? s : 0;
}

// x = x * muting, muting rising by inc per sample to 1.0.
void ramp_up(int16_t* x, int n, int16_t* muting, int inc) {
  int32_t m = *muting;
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>((x[i] * m + 8192) >> 14);
    m = m + inc < 16384 ? m + inc : 16384;
  }
  *muting = static_cast<int16_t>(m);
}

// Fades the first 8 x 2^s samples of x in from e, in Q5.
void fade_in_from(int16_t* x, const int16_t* e, int count, int s) {
  const int n = 8 << s;
  const int step = 4 >> s;
  for (int i = 0; i < n && i < count; ++i) {
    const int w = (i + 1) * step;
    x[i] = static_cast<int16_t>((e[i] * (32 - w) + x[i] * w + 8) >> 5);
  }
}

// The gain that brings a signal of energy `en` down to the noise energy
// `noise`, Q14 (16384 when it is not louder).
int32_t gain_to_noise(int32_t en, int32_t noise) {
  if (!(en > 0 && en > noise)) return 16384;
  const int k = norm_i32(en) - 16;
  const int32_t b = shift_right_signed(noise, -(k + 14));
  const int16_t e = low16(shift_right_signed(en, -k));
  if (e == 0) return 16384;
  return isqrt_floor(wrap_shl32(low16(b / e), 14));
}

// The pitch lag of 30 ms of audio at 4 kHz, searched over `entries` lags
// from 10; in playout samples.
int time_scaling_lag(dsp_rx* rx, const int16_t* d, int32_t mx, int entries) {
  const int fs = rx->playout.fs_mult;
  int sh = 6 - norm_i32(mx * mx);
  if (sh < 0) sh = 0;
  int32_t c[50];
  for (int k = 0; k < 50; ++k) c[k] = dot_product_scaled(d + 60, d + 50 - k, sh, 50);
  int g = 17 - norm_i32(max_abs_i32(50, c));
  if (g < 0) g = 0;
  // One readable zero beyond the searched entries.
  int16_t c16[51] = {};
  for (int k = 0; k < 50; ++k) c16[k] = low16(c[k] >> g);
  if (entries > 50) entries = 50;
  if (entries < 1) entries = 1;
  for (int k = entries; k < 50; ++k) c16[k] = 0;
  int16_t lag = 0;
  int16_t value = 0;
  find_correlation_peaks(&lag, c16, entries, 1, fs, &value);
  return lag + 20 * fs;
}

struct scaling_test {
  bool speech;
  int32_t correlation;  // Q14, -1 without a root
  int lag;
};

// Energies of the period at 15 ms and the one before, and whether the
// segment is active speech above the noise.
scaling_test test_segment(const dsp_rx* rx, const int16_t* in, int32_t mx, int lag) {
  const int fs = rx->playout.fs_mult;
  const int16_t* p = in + 120 * fs;
  const int16_t* q = p - lag;
  int sh2 = 31 - norm_i32(mx * mx) - norm_i32(lag);
  if (sh2 < 0) sh2 = 0;
  const int32_t eq = energy_scaled(q, lag, sh2);
  const int32_t ep = energy_scaled(p, lag, sh2);
  const int32_t cx = dot_product_scaled(p, q, sh2, static_cast<int16_t>(lag));
  const bgn_model* bg = &rx->playout.bgn;
  const int32_t nb = bg->bgn_valid != 0 ? bg->bgn_energy : 75000;
  int s = 16 - norm_i32(nb);
  if (s < 0) s = 0;
  int64_t thr = static_cast<int64_t>(lag) * low16(nb >> s);
  int64_t e = ((static_cast<int64_t>(ep) + eq) >> 4) >> s;
  const int k = norm_i32(sat32(e));
  if (k < 2 * sh2) {
    thr >>= 2 * sh2 - k;
    e <<= k;
  } else {
    e <<= 2 * sh2;
  }
  return {e > thr, normalised_correlation(cx > 0 ? cx : 0, ep, eq), lag};
}

void fail_copy(int* out_len, const int16_t* in, int count, int16_t* out) {
  copy(out, in, count);
  *out_len = count;
}

// The pitch period of the 30 ms and whether it is speech; false when the
// rate has no decimation (the input is then copied out).
bool search_period(dsp_rx* rx, const int16_t* in, int count, int entries, int* out_len, int16_t* out, scaling_test* t) {
  const int32_t mx = max_abs_i16(static_cast<int16_t>(count < INT16_MAX ? count : INT16_MAX), in);
  int16_t d[110];
  if (decimate_to_4khz(rx->playout.playout_rate, count, in, d) != 0) {
    fail_copy(out_len, in, count, out);
    return false;
  }
  *t = test_segment(rx, in, mx, time_scaling_lag(rx, d, mx, entries));
  return true;
}

// out = a * w + b * (1 - w) over n samples, w falling from 1 in n + 1 steps.
void crossfade_down(int16_t* out, const int16_t* a, const int16_t* b, int n) {
  const int32_t f = 16384 / (n + 1);
  int32_t w = 16384 - f;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>((a[i] * w + b[i] * (16384 - w) + 8192) >> 14);
    w -= f;
  }
}

void count_scaled(dsp_rx* rx, bool removed, int n, bool correlated) {
  rx_playout_counters* c = &rx->playout_counters;
  if (removed) {
    c->removed += static_cast<uint32_t>(n);
    (correlated ? c->removed_correlated : c->removed_noise) += static_cast<uint32_t>(n);
  } else {
    c->inserted += static_cast<uint32_t>(n);
    (correlated ? c->inserted_correlated : c->inserted_noise) += static_cast<uint32_t>(n);
  }
}

}  // namespace

int clear_block32(int16_t* x) {
  std::memset(x, 0, 32 * sizeof *x);
  return 32;
}

int decimate_to_4khz(int rate, int count, const int16_t* in, int16_t* out) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  const decimation* d = decimation_for(rate / 8000);
  const int len = count - d->taps + 1;
  if (len <= 0 || len > INT16_MAX) return -1;
  return downsample_fir(d->delay, 110, d->taps, d->factor, in + d->taps - 1, static_cast<int16_t>(len), out, d->coef);
}

int playout_normal(int16_t* in, dsp_rx* rx, int count, int16_t* out, int* out_len) {
  if (count < 0) return -1;
  if (count == 0) {
    *out_len = 0;
    return 0;
  }
  rx_playout* p = &rx->playout;
  expand_state* x = &p->expand;
  const int fs = p->fs_mult;
  const int fs_shift = fs_shift_of(fs);
  const int s = fs_shift < 2 ? fs_shift : 2;
  const int inc = 64 / fs;
  const int prev = base_op(p->last_op);
  copy(out, in, count);
  if (prev == LAST_OP_EXPAND || prev == LAST_OP_RECOVER) {
    // The block joins concealment: continue it under the first samples.
    const int32_t mx = max_abs_i16(static_cast<int16_t>(count < INT16_MAX ? count : INT16_MAX), in);
    x->lag_index = 0;
    x->lag_step = 0;
    x->expand_continue = 1;
    int16_t e[800] = {};
    int n = 0;
    playout_expand(&n, rx, e, prev == LAST_OP_RECOVER ? 1 : 0);
    x->expand_continue = 0;
    x->expand_count = 0;
    p->muting = prev == LAST_OP_RECOVER ? 0 : static_cast<int16_t>((p->muting * x->expand_mute) >> 14);
    // A new signal louder than the background noise starts at the noise
    // level.
    const int len = count < 64 * fs ? count : 64 * fs;
    const int sh = shift_for_peak(fs_shift, mx);
    const int32_t en = len >> sh == 0 ? INT32_MAX : energy_scaled(in, len, sh) / (len >> sh);
    const int32_t g = gain_to_noise(en, p->bgn.bgn_energy);
    if (g > p->muting) p->muting = static_cast<int16_t>(g < 16384 ? g : 16384);
    ramp_up(out, count, &p->muting, inc);
    fade_in_from(out, e, count, s);
  } else if (prev == LAST_OP_CNG) {
    p->muting = 16384;
    // The comfort noise continues under the join so that speech fades in
    // from it rather than from silence.
    int16_t cn[32];
    if (cng_generate(&p->cng_dec, cn, 32, 0) != 0) clear_block32(cn);
    fade_in_from(out, cn, count, s);
  } else if (p->muting < 16384) {
    ramp_up(out, count, &p->muting, inc);
  }
  p->last_op = LAST_OP_NORMAL;
  *out_len = count;
  return count;
}

int playout_merge(int16_t* out, int* out_len, dsp_rx* rx, int16_t* in, int count) {
  rx_playout* p = &rx->playout;
  expand_state* x = &p->expand;
  const int fs = p->fs_mult;
  const int l202 = 202 * fs;
  x->expand_continue = 1;
  x->lag_step = 1;
  x->lag_index = -1;
  if (p->cur_pos < 0) p->cur_pos = 0;
  int u = p->hist_len - p->cur_pos;
  if (u >= kMergeMax) {
    std::memmove(p->hist + p->hist_len - kMergeMax, p->hist + p->cur_pos, kMergeMax * sizeof *p->hist);
    p->cur_pos += u - kMergeMax;
    u = kMergeMax;
  }

  // X: the unplayed history followed by the concealment.
  int16_t exp[800] = {};
  int sx = 0;
  playout_expand(&sx, rx, exp, 0);
  x->expand_continue = 0;
  if (sx < 1) sx = 1;
  static_assert(kMergeArea >= kMergeMax + 800, "the area holds the history and one concealment");
  int16_t xa[kMergeArea];
  copy(xa, p->hist + p->cur_pos, u);
  const int first = sx < kMergeMax - u ? sx : kMergeMax - u;
  copy(xa + u, exp, first);
  int xlen = u + first;
  // Periodic continuation of the concealment up to `upto` samples.
  auto extend = [&](int upto) {
    if (upto > kMergeArea) upto = kMergeArea;
    for (int i = 0; xlen < upto; ++i, ++xlen) xa[xlen] = exp[i % sx];
  };
  extend(l202);

  const int32_t m0 = (p->muting * x->expand_mute) >> 14;
  p->muting = static_cast<int16_t>(m0);

  // Match the energy of the new audio to the concealment.
  const int fs_shift = fs_shift_of(fs);
  const int g = count < 64 * fs ? count : 64 * fs;
  const int32_t px = max_abs_i16(static_cast<int16_t>(g), xa);
  const int32_t py = max_abs_i16(static_cast<int16_t>(g), in);
  const int shx = shift_for_peak(fs_shift, px);
  const int shy = shift_for_peak(fs_shift, py);
  int32_t ex = energy_scaled(xa, g, shx);
  int32_t ey = energy_scaled(in, g, shy);
  if (shx > shy) ey = shr32(ey, shx - shy);
  if (shy > shx) ex = shr32(ex, shy - shx);
  int32_t v = 16384;
  if (ex < ey) {
    const int w = norm_i32(ey);
    const int16_t a = low16(shift_right_signed(ey, 17 - w));
    const int32_t b = shift_right_signed(ex, 3 - w);
    v = a == 0 ? isqrt_floor(32767 << 14) : isqrt_floor(wrap_shl32(low16(b / a), 14));
  }
  if (m0 < v) p->muting = static_cast<int16_t>(v < 16384 ? v : 16384);

  // Correlate at 4 kHz to find where the new audio fits.
  const decimation* d = decimation_for(fs);
  int16_t x4[100] = {};
  int16_t in4[40] = {};
  if (d != nullptr) {
    downsample_fir(0, 100, d->taps, d->factor, xa + d->taps - 1, static_cast<int16_t>(l202 - (d->taps - 1)), x4,
                   d->coef);
    const int m = count > 80 * fs ? 40 : (count - (d->taps - 1)) / d->factor;
    if (m > 0) {
      downsample_fir(0, static_cast<int16_t>(m), d->taps, d->factor, in + d->taps - 1,
                     static_cast<int16_t>(count - (d->taps - 1)), in4, d->coef);
    }
  }
  int dn = x->max_lag / (2 * fs) + 1;
  if (dn > 60) dn = 60;
  const int cshift = static_cast<int64_t>(px) * py > 26843546 ? 3 : 0;
  int32_t c[60];
  for (int k = 0; k < dn; ++k) c[k] = dot_product_scaled(in4, x4 + k, cshift, 40);
  int cs = 17 - norm_i32(max_abs_i32(static_cast<int16_t>(dn), c));
  if (cs < 0) cs = 0;
  // The search may start far into the correlation: everything past the D
  // values (and one beyond the search) reads as zero.
  int16_t c16[64 + kMergeMax] = {};
  for (int k = 0; k < dn; ++k) c16[k] = low16(c[k] >> cs);
  const int join = x->overlap_len + p->block_len;
  int h = (join > u ? join : u) - count;
  if (h < 0) h = 0;
  int a = h / (2 * fs);
  if (a > kMergeMax) a = kMergeMax;
  int16_t lag = 0;
  int16_t value = 0;
  find_correlation_peaks(&lag, c16 + a, dn, 1, fs, &value);
  int n = lag + h;
  // Bounded: each round adds at least one sample.
  while ((n + count < join || n + count < u) && n < kMergeArea) n += sx;
  if (n > kMergeArea - l202) n = kMergeArea - l202;
  extend(n + l202);

  int fade = l202 - n;
  if (60 * fs < fade) fade = 60 * fs;
  if (count < fade) fade = count;
  if (fade < 0) fade = 0;
  const int16_t inc = static_cast<int16_t>(4194 / fs);
  if (p->muting >= 16384) {
    copy(out + n + fade, in + fade, count - fade);
  } else {
    unmute_ramp(in, in, &p->muting, inc, static_cast<int16_t>(fade));
    unmute_ramp(out + n + fade, in + fade, &p->muting, inc, static_cast<int16_t>(count - fade));
  }
  copy(out, xa, n);
  crossfade_down(out + n, xa + n, in, fade);

  p->last_op = LAST_OP_MERGE;
  x->expand_count = 0;
  *out_len = count + n - u;
  if (n > u) {
    rx->playout_counters.op_samples[0] += static_cast<uint32_t>(n - u);
    rx->playout_counters.op_samples[x->expand_mute != 0 ? 1 : 2] += static_cast<uint32_t>(n - u);
  }
  copy(p->hist + p->cur_pos, out, u);
  copy(out, out + u, count + n - u);
  return 0;
}

int playout_compress(int* out_len, int count, dsp_rx* rx, const int16_t* in, int16_t* out, int bgn_only) {
  rx_playout* p = &rx->playout;
  const int fs = p->fs_mult;
  p->expand.expand_count = 0;
  if (count < 239 * fs) {
    fail_copy(out_len, in, count, out);
    p->last_op = LAST_OP_ACCELERATE_FAIL;
    return -1;
  }
  if (bgn_only != 0) {
    // Background noise alone: 8 ms go without a search.
    copy(out, in, count - 64 * fs);
    *out_len = count - 64 * fs;
    count_scaled(rx, true, 64 * fs, false);
    p->last_op = LAST_OP_ACCELERATE_LOW;
    return 0;
  }
  scaling_test t{};
  if (!search_period(rx, in, count, 50, out_len, out, &t)) {
    p->last_op = LAST_OP_ACCELERATE_FAIL;
    return -1;
  }
  const int lag = t.lag;
  if (t.speech && t.correlation <= 14746) {
    fail_copy(out_len, in, count, out);
    p->last_op = LAST_OP_ACCELERATE_FAIL;
    return 0;
  }
  p->last_op = t.speech ? LAST_OP_ACCELERATE : LAST_OP_ACCELERATE_LOW;
  const int l120 = 120 * fs;
  copy(out, in, l120 - lag);
  crossfade_down(out + l120 - lag, in + l120 - lag, in + l120, lag);
  copy(out + l120, in + l120 + lag, count - l120 - lag);
  *out_len = count - lag;
  count_scaled(rx, true, lag, t.speech);
  return 0;
}

int playout_stretch(int* out_len, dsp_rx* rx, const int16_t* in, int count, int old_len, int16_t* out, int bgn_only) {
  rx_playout* p = &rx->playout;
  const int fs = p->fs_mult;
  p->expand.expand_count = 0;
  const bool can_run = count >= 239 * fs && old_len < count - p->expand.overlap_len;
  if (!can_run || (bgn_only != 0 && count < 64 * fs)) {
    fail_copy(out_len, in, count, out);
    p->last_op = LAST_OP_PREEMPTIVE_FAIL;
    return -1;
  }
  if (bgn_only != 0) {
    copy(out, in, count);
    copy(out + count, in, 64 * fs);
    *out_len = count + 64 * fs;
    count_scaled(rx, false, 64 * fs, false);
    p->last_op = LAST_OP_PREEMPTIVE_LOW;
    return 0;
  }
  // The output never exceeds 6480 samples.
  const int entries = (6480 - count) / (2 * fs) - 10;
  scaling_test t{};
  if (!search_period(rx, in, count, entries < 50 ? entries : 50, out_len, out, &t)) {
    p->last_op = LAST_OP_PREEMPTIVE_FAIL;
    return -1;
  }
  int lag = t.lag;
  const int l120 = 120 * fs;
  if (!t.speech) {
    if (lag > count - old_len) lag = count - old_len;
    p->last_op = LAST_OP_PREEMPTIVE_LOW;
  } else if (t.correlation <= 14746 || l120 < old_len) {
    fail_copy(out_len, in, count, out);
    p->last_op = LAST_OP_PREEMPTIVE_FAIL;
    return 0;
  } else {
    p->last_op = LAST_OP_PREEMPTIVE;
  }
  const int m = l120 > old_len ? l120 : old_len;
  copy(out, in, m);
  crossfade_down(out + m, in + m, in + m - lag, lag);
  copy(out + m + lag, in + m, count - m);
  *out_len = count + lag;
  count_scaled(rx, false, lag, t.speech);
  return 0;
}
