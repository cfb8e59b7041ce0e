/*
 * Makes up sound when there is no packet to play: it repeats the last pitch period of the history,
 * mixes in noise shaped by a linear predictor, fades the result and lays modelled background noise
 * under it. The first call of a run analyses the history and keeps lags, vectors, filter and gains
 * in the playout state; later calls reuse them. playout_init_expand must come first, as it lays
 * out the areas at the front of the history that hold the vectors. background_noise_update learns
 * the noise model separately and replaces it only when a quiet segment passes its tests.
 */
#include "libdsp/expand.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libdsp/fixed_point.h"
#include "libdsp/rx_channel.h"
#include "libdsp/wrap.h"

// Readers mask the index with 255, and analyse copies the table from its start, so the length has
// to stay 256.
const int16_t random_noise_table[256] = {
    2680,  5532,   441,    5520,  16170,  -5146, -1024,  -8733,  3115,   9598,   -10380, -4959,  -1280,  -21716, 7133,
    -1522, 5814,   3348,   5474,  -2868,  864,   1717,   -7434,  15204,  1479,   -7036,  -8885,  418,    -1843,  13248,
    -775,  -3588,  8204,   -344,  -30,    5593,  3882,   8968,   3115,   -1480,  195,    3566,   -1625,  -5299,  109,
    -9349, -7180,  -14533, -7164, 5061,   -3232, -11863, -11237, -4664,  -5783,  10267,  -3333,  -8348,  -7829,  3840,
    2744,  -16040, 2750,   -9655, -7495,  1458,  -4034,  4160,   -1847,  -5502,  -8743,  1027,   -4531,  -1547,  -1810,
    10419, 12798,  8939,   7593,  -10005, 3439,  9909,   4696,   423,    11942,  -8184,  11111,  -4001,  -6003,  4259,
    -2650, -3911,  7216,   -6589, -890,   6300,  -8517,  564,    4720,   -4081,  -14095, -6534,  -966,   -4562,  209,
    6359,  -7152,  -5489,  4090,  9840,   6385,  -9657,  5884,   5156,   -630,   12403,  -22969, 4581,   -6685,  8741,
    -1839, -1745,  -2635,  1995,  -15176, 10142, 5700,   -9924,  -3248,  5750,   -1754,  1125,   169,    -9622,  59,
    1720,  -7955,  -4403,  -2426, 11491,  -4848, -908,   -8309,  2925,   -12985, -5645,  6564,   6531,   5300,   -130,
    -6136, 7349,   -6701,  4992,  -5492,  9519,  -2058,  -12778, -7836,  288,    1200,   -276,   -6697,  1233,   4645,
    -854,  -4942,  -10569, 10285, 8251,   1869,  -11952, -8930,  9262,   5660,   -15012, 5845,   4761,   2677,   -4354,
    -1923, 9126,   -8383,  9758,  408,    4486,  -7092,  -6126,  1988,   -17531, -1680,  6889,   -3842,  -6402,  260,
    -5382, -1241,  1172,   18060, 6782,   3414,  -1910,  6114,   -13344, -7565,  231,    9616,   -4009,  -588,   11409,
    9416,  -1477,  158,    7374,  -4154,  -3505, 24340,  -4978,  4737,   -157,   9415,   -9455,  -770,   -7441,  -16756,
    2785,  8318,   -1923,  9827,  -124,   1435,  7934,   13394,  10742,  -15716, 19100,  9712,   -10134, 2619,   -11105,
    -5265, 9321,   2528,   -1834, 4148,   -1518, -1907,  -3143,  -1335,  -808,   -2791,  13706,  8484,   -1247,  2565,
    -6774,
};

namespace {

constexpr int16_t kDecim8[3] = {1229, 1638, 1229};
constexpr int16_t kDecim16[5] = {614, 819, 1229, 819, 614};
constexpr int16_t kDecim32[7] = {584, 512, 625, 667, 625, 512, 584};
constexpr int16_t kDecim48[7] = {1019, 390, 427, 440, 427, 390, 1019};
// The factors bring each rate down to 4 kHz: 8 / 2, 16 / 4, 32 / 8 and 48 / 12.
constexpr decimation kDecimations[4] = {
    {2, 3, 2, kDecim8}, {4, 5, 3, kDecim16}, {8, 7, 4, kDecim32}, {12, 7, 4, kDecim48}};

// Mute slopes per fs_mult 1..6 (index 0 unused), Q20 per sample.
constexpr int16_t kSlow[7] = {0, 1049, 524, 349, 262, 209, 174};
constexpr int16_t kMedium[7] = {0, 2097, 1048, 699, 524, 419, 349};
// At 8 kHz a full fade takes 2^20 / 5243, about 200 samples or 25 ms; kMedium needs about 500 and
// kSlow about 1000. The slopes shrink as the rate grows, so the times stay alike.
constexpr int16_t kFast[7] = {0, 5243, 2621, 1747, 1310, 1048, 873};

// {240u, 128u^2, 128u} for u = 1/2 .. 3/2 (the peak's position between the
// three correlation points, 1 at the middle).
constexpr int16_t kParabola[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},   {200, 89, 107},
    {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139}, {270, 162, 144}, {280, 174, 149},
    {300, 200, 160}, {320, 228, 171}, {330, 242, 176}, {340, 257, 181}, {360, 288, 192}};
// The rows each rate's grid uses: one per playout sample.
constexpr int8_t kGrid1[] = {0, 8, 16};
// Each grid has 2 x fs_mult + 1 entries with row 8, the middle point, at its centre.
constexpr int8_t kGrid2[] = {0, 4, 8, 12, 16};
constexpr int8_t kGrid4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
constexpr int8_t kGrid6[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};

const int8_t* grid_for(int fs_mult) {
  switch (fs_mult) {
    case 1:
      return kGrid1;
    case 2:
      return kGrid2;
    case 4:
      return kGrid4;
    default:
      return kGrid6;
  }
}

int fs_index(int fs_mult) { return fs_mult < 1 ? 1 : (fs_mult > 6 ? 6 : fs_mult); }

int16_t max16(int16_t a, int16_t b) { return a > b ? a : b; }

// The longest random vector (and background-noise request).
constexpr int kRandomMax = 750;
// The longest pitch lag: 120 samples at 8 kHz, scaled to 48 kHz.
constexpr int kLagMax = 720;

int32_t auto_corr(const int16_t* x, int n, int lag, int shift) {
  int64_t s = 0;
  // Starting at lag keeps the reads inside the segment. Each product is shifted before it is
  // added, and the 64-bit sum is saturated at the end.
  for (int j = lag; j < n; ++j) s += (x[j] * x[j - lag]) >> shift;
  return sat32(s);
}

// n random values of the table at the current index and a fresh step.
void draw_noise(dsp_rx* rx, int n, int16_t* out) {
  rx_playout* p = &rx->playout;
  // Adding 2 keeps an odd step odd, and an odd step visits all 256 entries before one repeats. A
  // longer vector therefore changes the step after 256 values; otherwise it would start to repeat.
  p->rand_step = (p->rand_step + 2) & 255;
  const int first = n < 256 ? n : 256;
  noise_from_table(&p->rand_index, static_cast<int16_t>(first), static_cast<int16_t>(p->rand_step), out);
  if (n > 256) {
    p->rand_step = (p->rand_step + 2) & 255;
    noise_from_table(&p->rand_index, static_cast<int16_t>(n - 256), static_cast<int16_t>(p->rand_step), out + 256);
  }
}

void count_concealed(dsp_rx* rx, int n, bool voiced) {
  rx->playout_counters.op_samples[0] += static_cast<uint32_t>(n);
  rx->playout_counters.op_samples[voiced ? 1 : 2] += static_cast<uint32_t>(n);
}

// The first analysis of an expand run: pitch lags, voicing, expansion
// vectors, unvoiced predictor and fade. Fills the random vector.
void analyse(dsp_rx* rx, int16_t* random) {
  rx_playout* p = &rx->playout;
  expand_state* x = &p->expand;
  const int fs = p->fs_mult;
  int16_t* hist = p->hist;
  const int end = p->hist_len;  // E
  // Lengths are counted in samples at 8 kHz and scaled: 20 is 2.5 ms, 120 is 15 ms and 160 is 20
  // ms at each rate.
  const int l4 = 4 * fs, l20 = 20 * fs, l60 = 60 * fs, l120 = 120 * fs, l160 = 160 * fs;

  x->lag_step = 1;
  // playout_expand adds the step before use, so the first stretch takes index 0.
  x->lag_index = -1;
  x->expand_mute = 16384;
  p->bgn.bgn_mute = 0;
  p->rand_step = 1;

  // Pitch candidates from the correlation at 4 kHz.
  int16_t corr[64] = {};
  int16_t scale = 0;
  const int count = pitch_correlator(hist + p->window, &scale, rx, static_cast<int16_t>(p->window_len), corr);
  int16_t clag[3] = {};
  int16_t value[3] = {};
  find_correlation_peaks(clag, corr, count, 3, fs, value);
  int16_t dlag[3];
  int32_t dist[3];
  int ds = 0;
  for (int k = 0; k < 3; ++k) {
    // Correlation index 0 stands for a delay of 10 samples at 4 kHz, which is l20 at the playout
    // rate, so adding l20 turns a scaled index into a lag. Index 30 at fs_mult 1 gives 60 + 20 =
    // 80 samples, a pitch of 100 Hz.
    clag[k] = static_cast<int16_t>(clag[k] + l20);
    const int from = clag[k] - l4 > l20 ? clag[k] - l4 : l20;
    const int to = clag[k] + l4 < l120 - 1 ? clag[k] + l4 : l120 - 1;
    dlag[k] = lag_of_min_abs_difference(static_cast<int16_t>(from), hist + end - l20, static_cast<int16_t>(to),
                                        static_cast<int16_t>(l20), &dist[k]);
    if (dlag[k] < l20) dlag[k] = static_cast<int16_t>(l20);  // an empty range keeps the shortest lag
    // One shift serves all three distances; separate shifts would make them incomparable below.
    const int s = 16 - norm_i32(dist[k]);
    if (s > ds) ds = s;
  }
  int16_t dist16[3];
  for (int k = 0; k < 3; ++k) dist16[k] = low16(dist[k] >> ds);
  int best = 0;
  for (int k = 1; k < 3; ++k) {
    // The highest value per distance wins, cross-multiplied so that a distance of 0 needs no
    // division. Value 90 with distance 5 beats 100 with 10, as 900 exceeds 500.
    if (static_cast<int32_t>(value[k]) * dist16[best] > static_cast<int32_t>(value[best]) * dist16[k]) best = k;
  }
  int dist_lag = dlag[best];
  int corr_lag = clag[best];
  // Hard caps: every later length derives from these lags.
  if (corr_lag < l20) corr_lag = l20;
  if (corr_lag > l120) corr_lag = l120;
  x->max_lag = static_cast<int16_t>(dist_lag > corr_lag ? dist_lag : corr_lag);

  // Refine the lag by correlation between the two estimates.
  int corr_len = dist_lag + 10 < l120 ? dist_lag + 10 : l120;
  if (corr_len < l60) corr_len = l60;
  const int lmin = dist_lag < corr_lag ? dist_lag : corr_lag;
  const int nl = (dist_lag > corr_lag ? dist_lag - corr_lag : corr_lag - dist_lag) + 1;
  const int span = corr_len + lmin + nl;
  const int32_t mx = max_abs_i16(static_cast<int16_t>(span - 1), hist + end - span);
  // The bits beyond 31 that corr_len squares of the peak could need. For a peak of 32767 and 60
  // samples it is 31 - 1 - 25 = 5.
  int cshift = 31 - norm_i32(mx * mx) - norm_i32(corr_len);
  if (cshift < 0) cshift = 0;
  int32_t c[kLagMax + 1];
  const int16_t* last = hist + end - corr_len;
  int best_k = 0;
  for (int k = 0; k < nl; ++k) {
    c[k] = dot_product_scaled(last, last - lmin - k, cshift, static_cast<int16_t>(corr_len));
    if (c[k] > c[best_k]) best_k = k;
  }
  const int lag_b = lmin + best_k;
  const int32_t e1 = energy_scaled(last, corr_len, cshift);
  const int32_t e2 = energy_scaled(last - lag_b, corr_len, cshift);
  // Stays 0, which later means no voiced share, when either stretch has no energy.
  int16_t cc = 0;
  if (e1 > 0 && e2 > 0) {
    const int32_t q = normalised_correlation(c[best_k], e1, e2);
    // Saturated rather than wrapped to 16 bits, then capped at 1.0.
    const int16_t q16 = sat16(q);
    cc = q16 > 16384 ? static_cast<int16_t>(16384) : q16;
  }

  // Expansion vectors: the last period, and the one before scaled to its
  // energy when the two are alike.
  const int m = x->overlap_len + x->max_lag;
  // b lies one lag before a, and both include the overlap, so that a stretch can be faded into the
  // history's tail.
  const int16_t* a = hist + end - m;
  const int16_t* b = a - dist_lag;
  const int32_t ea = energy_scaled(a, m, cshift);
  const int32_t eb = energy_scaled(b, m, cshift);
  int16_t* v0 = hist + x->exp_vec0;
  int16_t* v1 = hist + x->exp_vec1;
  int32_t amp;
  std::memmove(v0, a, static_cast<size_t>(m) * sizeof *v0);
  // The earlier period is used only if the energies differ by less than about four times. amp is
  // the square root of their ratio in Q13: equal energies give 8192, twice the energy gives 11585.
  if (ea / 4 < eb && eb / 4 < ea) {
    int s = 16 - norm_i32(eb);
    if (s < 0) s = 0;
    const int16_t div = low16(eb >> s);
    const int32_t ratio = div == 0 ? INT32_MAX : shift_right_signed(ea, s - 13) / div;
    amp = isqrt_floor(wrap_shl32(ratio, 13));
    for (int j = 0; j < m; ++j) v1[j] = sat16((b[j] * amp + 4096) >> 13);
  } else {
    // Too unlike to mix, so both vectors hold the last period. amp now only tells the fade below
    // which way the level went: 4096 for falling or for silence before, 16384 for rising.
    std::memmove(v1, a, static_cast<size_t>(m) * sizeof *v1);
    amp = eb == 0 ? 4096 : (ea / 4 < eb ? 4096 : 16384);
  }
  if (dist_lag == corr_lag) {
    x->exp_lags[0] = x->exp_lags[1] = x->exp_lags[2] = static_cast<int16_t>(dist_lag);
  } else {
    // Stretches step through these lengths, so the repeated period varies a little: dist_lag 80
    // and corr_lag 83 give 80, 81 and 82.
    x->exp_lags[0] = static_cast<int16_t>(dist_lag);
    x->exp_lags[1] = static_cast<int16_t>((dist_lag + corr_lag) >> 1);
    x->exp_lags[2] =
        static_cast<int16_t>(dist_lag > corr_lag ? (dist_lag + corr_lag - 1) >> 1 : (dist_lag + corr_lag + 1) >> 1);
  }

  // Unvoiced predictor from the last 20 ms.
  const int16_t* tail = hist + end - l160;
  const int16_t amx = max_abs_i16(static_cast<int16_t>(l160), tail);
  const int head = 16 - norm_i32(amx);
  // A full-scale peak shifts by 7, and each spare bit takes 2 off since a product gains it twice:
  // a peak of 8000 has two spare bits and shifts by 3.
  int ashift = 7 + 2 * (head < 0 ? head : 0);
  if (ashift < 0) ashift = 0;
  int32_t r[7];
  for (int k = 0; k < 7; ++k) r[k] = auto_corr(tail, l160, k, ashift);
  int16_t* coef = hist + x->ar_coef;
  // With no energy there is nothing to fit, and the coefficients already stored remain.
  if (r[0] > 0) {
    int16_t refl[6];
    int16_t lpc[7];
    if (levinson_durbin(refl, r, lpc, 6) == 1) {
      std::memcpy(coef, lpc, sizeof lpc);
    } else {
      static constexpr int16_t kFlat[7] = {4096, 0, 0, 0, 0, 0, 0};
      std::memcpy(coef, kFlat, sizeof kFlat);
    }
  }

  // Random vector for the first stretch.
  const int nr = (dist_lag < 40 ? 2 * dist_lag : dist_lag) + 30;
  // At 48 kHz dist_lag is at most 719, so nr is at most 749 and stays below kRandomMax.
  if (nr <= 256) {
    std::memcpy(random, random_noise_table, static_cast<size_t>(nr) * sizeof *random);
  } else {
    std::memcpy(random, random_noise_table, sizeof random_noise_table);
    p->rand_step = (p->rand_step + 2) & 255;
    const int more = nr - 256 < kRandomMax - 256 ? nr - 256 : kRandomMax - 256;
    noise_from_table(&p->rand_index, static_cast<int16_t>(more), static_cast<int16_t>(p->rand_step), random + 256);
  }

  // The noise filter starts from the last six samples of the history, so it goes on from the
  // signal rather than from rest.
  std::memcpy(hist + x->ar_state, hist + end - 6, 6 * sizeof *hist);

  // Excitation gain from the prediction residual of the last 128 samples.
  int16_t res[128];
  filter_ma_q12(128, hist + end - 128, res, coef, 7);
  // Up to a peak of 4000 the sum of 128 squares, at most 2048000000, fits 32 bits unshifted.
  const int rs = max_abs_i16(128, res) > 4000 ? 4 : 0;
  const int32_t e = dot_product_scaled(res, res, rs, 128);
  // ar_scale / 2^ar_shift comes out as the residual's rms over 8192. k is made odd so that k - rs
  // + 7 is even and halves exactly. For an rms of 100, e is 1280000, k is 7, the scale 12800 and
  // the shift 20: 12800 / 2^20 = 100 / 8192.
  int k = norm_i32(e) - 3;
  if ((k & 1) == 0) k += 1;
  x->ar_scale = static_cast<int16_t>(isqrt_floor(shift_right_signed(e, -k)));
  x->ar_shift = static_cast<int16_t>(((k - rs + 7) >> 1) + 13);

  // The voiced share from the correlation.
  x->voice_mix = 0;
  // Up to about 0.48 the voiced share is 0; above that a cubic in the correlation sets it. A
  // correlation of 16384 gives 16424, hence the cap at 16384, fully voiced.
  if (cc > 7875) {
    const int32_t c1 = cc;
    const int32_t c2 = low16((c1 * c1) >> 14);
    const int32_t c3 = low16((c2 * c1) >> 14);
    const int64_t vm = (19931 * static_cast<int64_t>(c1) + 5776 * static_cast<int64_t>(c3) -
                        16422 * static_cast<int64_t>(c2) - 84852736) >>
                       12;
    x->voice_mix = static_cast<int16_t>(vm > 16384 ? 16384 : (vm > 0 ? vm : 0));
  }

  // How fast the concealment fades.
  const int fi = fs_index(fs);
  // The level grew by more than 1.5 times. For amp 16384 and a lag of 80, t is 5120, s is 6553 and
  // the slope 3277, a quarter of full scale over one lag. stop_muting spares the first stretch
  // from the fade.
  if (amp > 12288) {
    // Saturated, so that a long lag at 48 kHz cannot turn the slope around.
    const int16_t t = sat16((amp * dist_lag) >> 8);
    const int16_t s = t == 0 ? -1 : sat16(wrap_shl32(amp - 8192, 12) / t);
    x->mute_slope = static_cast<int16_t>(amp > 14746 ? (s + 1) >> 1 : (s + 4) >> 3);
    x->stop_muting = 1;
  } else if (x->voice_mix > 13107) {
    x->stop_muting = 0;
    if (amp > 8028) {
      x->mute_slope = max16(kFast[fi], x->mute_slope);
    } else {
      // Reaches the measured drop after one lag: amp 4096 and a lag of 80 give 6553, and 80 steps
      // of that are half of 2^20.
      x->mute_slope = dist_lag == 0 ? -1 : sat16(((8192 - amp) << 7) / dist_lag);
    }
  } else {
    x->stop_muting = 0;
    const int32_t diff = (8192 - amp) << 7;
    const int16_t s = dist_lag == 0 ? -1 : sat16((diff > 0 ? diff : 0) / dist_lag);
    // Weakly voiced sound fades at least at the fast slope, even when the level was not falling.
    x->mute_slope = max16(s, kFast[fi]);
  }
}

}  // namespace

const decimation* decimation_for(int fs_mult) {
  switch (fs_mult) {
    case 1:
      return &kDecimations[0];
    case 2:
      return &kDecimations[1];
    case 4:
      return &kDecimations[2];
    case 6:
      return &kDecimations[3];
    default:
      return nullptr;
  }
}

// Gives c / sqrt(e1 x e2) in Q14, or -1 when the scaled energies leave no divisor. The sum of the
// shifts is made even because the square root halves it. With c, e1 and e2 all 1000000 both shifts
// are 5, the root is 31250 and the result 512000000 / 31250 = 16384.
int32_t normalised_correlation(int32_t c, int32_t e1, int32_t e2) {
  int s1 = 16 - norm_i32(e1);
  int s2 = 16 - norm_i32(e2);
  if (s1 < 0) s1 = 0;
  if (s2 < 0) s2 = 0;
  if (((s1 + s2) & 1) != 0) s1 += 1;
  const int32_t den = isqrt_floor(low16(e1 >> s1) * low16(e2 >> s2));
  if (den == 0) return -1;
  return shift_right_signed(c, (s1 + s2) / 2 - 14) / den;
}

int32_t energy_scaled(const int16_t* x, int n, int shift) {
  int64_t s = 0;
  for (int i = 0; i < n; ++i) s += static_cast<int64_t>(x[i] * x[i]) >> shift;
  return sat32(s);
}

// The index moves before each read and stays with the caller, so the next draw goes on from there.
// Wrapping past 32 bits does no harm, as only the low eight bits count.
void noise_from_table(uint32_t* index, int16_t n, int16_t step, int16_t* out) {
  for (int i = 0; i < n; ++i) {
    *index += static_cast<uint32_t>(step);
    out[i] = random_noise_table[*index & 255];
  }
}

// The gain runs in Q20, with 32 added so that the shift down to Q14 rounds. It starts at 1.0 in
// each call, so a level carried between stretches has to be applied separately.
void mute_ramp(int16_t* x, int16_t n, int16_t slope) {
  int32_t g = (1 << 20) + 32;
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>((x[i] * low16(g >> 6) + 8192) >> 14);
    g -= slope;
    if (g < 0) g = 0;  // a fade ends at silence, never turns the sign
  }
}

// The gain runs in Q20 and is handed back in Q14, so the next block goes on from there. The ramp
// is held between 0 and 16384, and a negative slope turns it into a fade. out and in may be the
// same array.
void unmute_ramp(int16_t* out, const int16_t* in, int16_t* gain, int16_t slope, int16_t n) {
  int32_t acc = *gain * 64 + 32;
  int32_t g = *gain;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>((in[i] * g + 8192) >> 14);
    acc += slope;
    if (acc < 0) acc = 0;
    g = acc >> 6 < 16384 ? acc >> 6 : 16384;
  }
  *gain = static_cast<int16_t>(g);
}

// Gives a the share w and b the rest. The loop must run upwards because playout_expand passes a as
// a later part of out: each a[i] is read before a write reaches it.
void crossfade_voiced_unvoiced(const int16_t* b, int16_t* out, const int16_t* a, int16_t* w, int16_t inc, int16_t n) {
  int32_t wv = *w;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>((a[i] * wv + b[i] * (16384 - wv) + 8192) >> 14);
    wv -= inc;
  }
  *w = static_cast<int16_t>(wv);
}

namespace {

// Sum of |x[j] - y[j]| over n samples; at most 32767 x 65535 < 2^31, so a
// 32-bit sum cannot overflow. The terms are never negative, so the sum may
// stop, reporting `limit`, as soon as it reaches `limit`: such a lag cannot
// win.
int32_t abs_difference(const int16_t* x, const int16_t* y, int n, int32_t limit) {
  int32_t s = 0;
  int j = 0;
#if defined(__SSE2__)
  // Eight differences per step in 32-bit lanes (a difference of two int16
  // needs 17 bits); |d| as (d ^ sign) - sign.
  const __m128i zero = _mm_setzero_si128();
  for (; j + 16 <= n; j += 16) {
    __m128i acc = zero;
    for (int i = j; i < j + 16; i += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
      // Pairing a value with itself and shifting right by 16 widens it with its sign.
      const __m128i a_lo = _mm_srai_epi32(_mm_unpacklo_epi16(a, a), 16);
      const __m128i a_hi = _mm_srai_epi32(_mm_unpackhi_epi16(a, a), 16);
      const __m128i b_lo = _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16);
      const __m128i b_hi = _mm_srai_epi32(_mm_unpackhi_epi16(b, b), 16);
      const __m128i d_lo = _mm_sub_epi32(a_lo, b_lo);
      const __m128i d_hi = _mm_sub_epi32(a_hi, b_hi);
      const __m128i s_lo = _mm_srai_epi32(d_lo, 31);
      const __m128i s_hi = _mm_srai_epi32(d_hi, 31);
      acc = _mm_add_epi32(acc, _mm_sub_epi32(_mm_xor_si128(d_lo, s_lo), s_lo));
      acc = _mm_add_epi32(acc, _mm_sub_epi32(_mm_xor_si128(d_hi, s_hi), s_hi));
    }
    // Two shuffles fold the four lane sums into the lowest lane.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
    s += _mm_cvtsi128_si32(acc);
    if (s >= limit) return limit;
  }
#else
  for (; j + 16 <= n; j += 16) {
    for (int i = j; i < j + 16; ++i) s += std::abs(x[i] - y[i]);
    if (s >= limit) return limit;
  }
#endif
  for (; j < n; ++j) s += std::abs(x[j] - y[j]);
  return s < limit ? s : limit;
}

}  // namespace

// Tries the lags from `from` to `to` inclusive, passing the best sum so far as the limit. A tie
// keeps the shorter lag; an empty range gives -1 and INT32_MAX. The samples from x - to onwards
// must exist.
int16_t lag_of_min_abs_difference(int16_t from, const int16_t* x, int16_t to, int16_t n, int32_t* min) {
  int32_t best = INT32_MAX;
  int16_t lag = -1;
  for (int l = from; l <= to; ++l) {
    const int32_t s = abs_difference(x, x - l, n, best);
    if (s < best) {
      best = s;
      lag = static_cast<int16_t>(l);
    }
  }
  *min = best;
  return lag;
}

int pitch_correlator(const int16_t* window, int16_t* scale, const dsp_rx* rx, int16_t window_len, int16_t* corr) {
  const decimation* d = decimation_for(rx->playout.fs_mult);
  // Stays zero for a rate without a decimation row, which makes the correlations zero too.
  int16_t ds[124] = {};
  if (d != nullptr) {
    const int n = d->factor * 124;
    // Each 4 kHz sample ends its group; the filter may read up to two
    // samples before the last n, which the window holds.
    downsample_fir(static_cast<int16_t>(d->factor - 1), 124, d->taps, d->factor, window + window_len - n,
                   static_cast<int16_t>(n), ds, d->coef);
  }
  // Brings the peak up to 15 bits: 1000 has a norm of 21, is shifted left by 5 and becomes 32000.
  const int e = norm_i32(max_abs_i16(124, ds));
  shift_vector_124(ds, ds, static_cast<int16_t>(16 - e));
  int32_t c[54];
  // Delays of 10 to 63 samples at 4 kHz, 2.5 to 15.75 ms, over 60 samples. The shift of 6 keeps
  // the sum of 60 full-scale products within 32 bits.
  for (int i = 0; i < 54; ++i) c[i] = dot_product_scaled(ds + 54 - i, ds + 64, 6, 60);
  // Leaves at most 13 bits, headroom for the products in parabolic_peak_fit.
  int g = 18 - norm_i32(max_abs_i32(54, c));
  if (g < 0) g = 0;
  for (int i = 0; i < 54; ++i) corr[i] = low16(c[i] >> g);
  *scale = static_cast<int16_t>(g - 2 * e + 38);
  return 51;
}

// Lays a parabola through three neighbouring correlations and picks the grid row by its peak
// without dividing: m is compared with -o times the midpoints between rows. For y = 100, 200, 180
// at fs_mult 2, l is 320, o is -120 and m is 38400, which lies between 120 x 270 and 120 x 330. So
// t is 1, the value 206 and, for index 30, the lag 121.
int parabolic_peak_fit(int16_t* value, const int16_t* y, int16_t* lag, int fs_mult) {
  const int d = *lag;
  const int32_t y0 = y[0], y1 = y[1], y2 = y[2];
  const int32_t l = 4 * y1 - 3 * y0 - y2;
  const int32_t o = y0 + y2 - 2 * y1;
  const int32_t m = 120 * l;
  const int8_t* grid = grid_for(fs_mult);
  // The grid has fs points each side of the middle.
  const int fs = fs_mult == 1 || fs_mult == 2 || fs_mult == 4 ? fs_mult : 6;
  const int middle = fs;
  const int32_t c0 = kParabola[grid[middle - 1]][0];
  const int32_t step = 240 - c0;
  const int32_t mid = (c0 + 240) / 2;
  int t = 0;
  if (m < -o * mid) {
    t = 1;
    while (t < fs && !(-o * (mid - t * step) < m)) ++t;
    t = -t;
  } else if (!(-o * (mid + step) >= m)) {
    t = 1;
    while (t < fs && !(-o * (mid + (t + 1) * step) > m)) ++t;
  }
  const int16_t* row = kParabola[grid[middle + t]];
  *value = low16((o * row[1] + l * row[2] + 256 * y0) >> 8);
  *lag = static_cast<int16_t>(2 * fs_mult * d + t);
  return 0;
}

// Takes the highest point, refines it, then zeroes it and up to two neighbours each side so that
// the next round finds another peak; corr is used up. The point after the last searched one may be
// read, so corr must hold it.
int find_correlation_peaks(int16_t* lags, int16_t* corr, int count, int npeaks, int fs_mult, int16_t* values) {
  const int last = npeaks == 1 ? count - 1 : count - 2;
  for (int k = 0; k < npeaks; ++k) {
    int d = 0;
    for (int i = 1; i <= last; ++i) {
      if (corr[i] > corr[d]) d = i;
    }
    if ((d > 0 && d < last) || (d == last && d > 0 && corr[d + 1] < corr[d])) {
      lags[k] = static_cast<int16_t>(d);
      parabolic_peak_fit(&values[k], corr + d - 1, &lags[k], fs_mult);
    } else if (d == last && d > 0) {
      // The curve has not fallen by the edge, so the peak is put halfway to the next point.
      values[k] = static_cast<int16_t>((corr[d] + corr[d + 1]) >> 1);
      lags[k] = static_cast<int16_t>(fs_mult * (2 * d + 1));
    } else {
      values[k] = corr[0];
      lags[k] = 0;
    }
    const int lo = d - 2 > 0 ? d - 2 : 0;
    const int hi = d + 2 < last ? d + 2 : last;
    for (int i = lo; i <= hi; ++i) corr[i] = 0;
  }
  return 0;
}

void playout_init_expand(dsp_rx* rx, int overlap) {
  rx_playout* p = &rx->playout;
  expand_state* x = &p->expand;
  const int fs = p->fs_mult;
  x->overlap_len = static_cast<int16_t>(overlap);
  // hist starts with two vectors of 126 x fs_mult samples, then six filter states and the
  // coefficients. A vector holds overlap plus lag, and lags reach 120 x fs_mult, so the overlap
  // may take at most 6 x fs_mult.
  x->exp_vec0 = 0;
  x->exp_vec1 = 126 * fs;
  x->ar_state = 252 * fs;
  x->ar_coef = 252 * fs + 6;
  x->overlap_ptr = p->hist_len - overlap;
  x->expand_mute = 16384;
  x->expand_continue = 0;
  x->stop_muting = 0;
  x->mute_slope = 0;
  x->exp_lags[0] = x->exp_lags[1] = x->exp_lags[2] = 0;
  // A run starts afresh with its own analysis: a stream that starts again
  // never reuses the lags of the one before.
  x->expand_count = 0;
  x->lag_index = -1;
  x->lag_step = 1;
  x->max_lag = 0;
}

// *len is read only with bgn_only and is set to the samples produced; otherwise a call gives one
// lag. out then needs room for overlap_len more, since the voiced part is written with its overlap
// in front.
int playout_expand(int* len, dsp_rx* rx, int16_t* out, int bgn_only) {
  rx_playout* p = &rx->playout;
  expand_state* x = &p->expand;
  bgn_model* bg = &p->bgn;
  const int fs = p->fs_mult;
  const int fi = fs_index(fs);
  const int l120 = 120 * fs;
  int16_t random[kRandomMax] = {};
  int n = 0;

  if (bgn_only != 0) {
    n = *len >= 1 && *len < kRandomMax ? *len : (*len >= kRandomMax ? kRandomMax : l120);
    draw_noise(rx, n, random);
  } else {
    // The analysis runs at the start of a run, and again if the kept lag is outside the permitted
    // range.
    if (x->expand_count > 0 && x->max_lag >= 20 * fs && x->max_lag <= l120) {
      draw_noise(rx, x->max_lag, random);
    } else {
      analyse(rx, random);
    }
    if (x->expand_count == 0) x->cur_voice_mix = 16384;
    // The index walks 0, 1, 2, 1, 0, 1 and so on, turning at either end.
    x->lag_index = static_cast<int16_t>(x->lag_index + x->lag_step);
    if (x->lag_index <= 0) {
      x->lag_index = 0;
      x->lag_step = 1;
    } else if (x->lag_index >= 2) {
      x->lag_index = 2;
      x->lag_step = -1;
    }
    int lag = x->exp_lags[x->lag_index];
    if (lag < 1) lag = 1;
    if (lag > x->max_lag) lag = x->max_lag;
    n = lag;

    // Voiced part: one period from the vectors plus the overlap.
    const int16_t* v0 = p->hist + x->exp_vec0 + (x->max_lag - lag);
    // Skipping max_lag - lag samples makes the stretch end with the vector, so the first
    // overlap_len samples taken from v0 lie exactly one lag before the history's tail.
    const int16_t* v1 = p->hist + x->exp_vec1 + (x->max_lag - lag);
    const int vn = x->overlap_len + lag;
    for (int i = 0; i < vn; ++i) {
      switch (x->lag_index) {
        case 0:
          out[i] = v0[i];
          break;
        case 1:
          out[i] = static_cast<int16_t>((3 * v0[i] + v1[i] + 2) >> 2);
          break;
        default:
          out[i] = static_cast<int16_t>((v0[i] + v1[i] + 1) >> 1);
      }
    }
    // Only a stretch still audible (mute above 0.05) and more than half voiced is faded into the
    // history, rewriting its last overlap_len samples in place.
    if (x->expand_mute > 819 && x->cur_voice_mix > 8192) {
      int16_t* ov = p->hist + p->hist_len - x->overlap_len;
      int32_t wo = p->cng_fade[0];
      int32_t wn = p->cng_fade[2];
      for (int i = 0; i < x->overlap_len; ++i) {
        ov[i] = static_cast<int16_t>((((out[i] * x->expand_mute) >> 14) * wn + ov[i] * wo + 16384) >> 15);
        wo += p->cng_fade[1];
        wn += p->cng_fade[3];
      }
    } else if (x->expand_mute == 0) {
      // The concealment is silent by now, so later calls take the longest lag and cover more time
      // each.
      x->max_lag = static_cast<int16_t>(l120);
      x->exp_lags[0] = x->exp_lags[1] = x->exp_lags[2] = static_cast<int16_t>(l120);
    }

    // Unvoiced part: shaped random excitation.
    int16_t u[6 + kLagMax];
    std::memcpy(u, p->hist + x->ar_state, 6 * sizeof *u);
    int16_t exc[kLagMax];
    const int32_t round = x->ar_shift > 0 ? 1 << (x->ar_shift - 1 > 30 ? 30 : x->ar_shift - 1) : 0;
    for (int i = 0; i < lag; ++i) exc[i] = low16(shr32(random[i] * x->ar_scale + round, x->ar_shift));
    filter_ar_q12(static_cast<int16_t>(lag), exc, u + 6, p->hist + x->ar_coef, 7);
    // The last six outputs become the filter state, so the noise runs on into the next stretch.
    std::memcpy(p->hist + x->ar_state, u + lag, 6 * sizeof *u);
    const int16_t* uv = u + 6;

    // Mix, moving the voiced share towards its target.
    int sh = 26 - norm_i32(x->max_lag);
    if (sh < 0) sh = 0;
    if (sh > 8) sh = 8;
    // inc and the shift below belong together: for max_lag 100, sh is 2, inc is 64 and a drop from
    // 16384 to 12288 takes 4096 >> 6 = 64 samples.
    const int16_t inc = x->expand_continue != 0 ? 0 : static_cast<int16_t>(256 >> sh);
    int k = (x->cur_voice_mix - x->voice_mix) >> (8 - sh);
    if (k > lag) k = lag;
    // A target above the current share gives a negative count; with a non-zero inc the share then
    // jumps there at once.
    if (k < 0) k = 0;
    crossfade_voiced_unvoiced(uv, out, out + x->overlap_len, &x->cur_voice_mix, inc, static_cast<int16_t>(k));
    if (k < lag) {
      if (inc != 0) x->cur_voice_mix = x->voice_mix;
      const int32_t w = x->cur_voice_mix;
      for (int i = k; i < lag; ++i) {
        out[i] = static_cast<int16_t>((out[x->overlap_len + i] * w + uv[i] * (16384 - w) + 8192) >> 14);
      }
    }

    // Fade the concealment out.
    if (x->expand_count == 3) x->mute_slope = max16(x->mute_slope, kSlow[fi]);
    // The least slope grows with the run: kSlow from the fourth stretch, kMedium from the eighth.
    if (x->expand_count == 7) x->mute_slope = max16(x->mute_slope, kMedium[fi]);
    if (!(x->expand_count == 0 && x->stop_muting == 1)) {
      // The level reached so far is applied first, since mute_ramp starts at 1.0 again.
      for (int i = 0; i < lag; ++i) out[i] = static_cast<int16_t>((out[i] * x->expand_mute + 8192) >> 14);
      if (x->expand_continue == 0) {
        mute_ramp(out, static_cast<int16_t>(lag), x->mute_slope);
        int32_t g = ((16384 - ((x->mute_slope * lag + 8192) >> 6)) * x->expand_mute + 8192) >> 14;
        if (g < 0) g = 0;
        // From the fifth stretch on, a gain that no longer falls is set to 0, so the fade cannot
        // stall.
        x->expand_mute = static_cast<int16_t>(x->expand_count > 3 && g >= x->expand_mute ? 0 : g);
      }
    }
  }

  // Background noise under it, or alone.
  int16_t noise[10 + kRandomMax];
  std::memcpy(noise, bg->bgn_state, sizeof bg->bgn_state);
  int16_t* nz = noise + 10;
  if (bg->bgn_valid != 0) {
    int16_t exc[kRandomMax];
    const int sshift = bg->bgn_scale_shift;
    const int32_t round = sshift > 1 ? 1 << (sshift - 1 > 30 ? 30 : sshift - 1) : 0;
    for (int i = 0; i < n; ++i) exc[i] = low16(shr32(random[i] * bg->bgn_scale + round, sshift));
    filter_ar_q12(static_cast<int16_t>(n), exc, nz, bg->bgn_lpc, 11);
    std::memcpy(bg->bgn_state, nz + n - 10, sizeof bg->bgn_state);
  } else {
    std::memset(nz, 0, static_cast<size_t>(n) * sizeof *nz);
  }
  static constexpr int16_t kNoiseFade[7] = {0, -32, -16, -16, -8, -8, -5};
  // In mode 1 the noise itself fades out after 200 stretches: at 8 kHz, 32 a sample takes 32768
  // samples, about 4 seconds.
  if (x->bgn_mode == 1 && x->expand_count >= 200 && bg->bgn_mute > 0) {
    unmute_ramp(nz, nz, &bg->bgn_mute, kNoiseFade[fi], static_cast<int16_t>(n));
  } else if (bg->bgn_mute < 16384 && bgn_only == 0) {
    if (x->expand_continue != 0 || x->bgn_mode == 2 || (x->bgn_mode == 1 && x->expand_count >= 200)) {
      for (int i = 0; i < n; ++i) nz[i] = static_cast<int16_t>((nz[i] * bg->bgn_mute + 8192) >> 14);
    } else {
      // The noise rises by the slope with which the voice fades, so one replaces the other.
      unmute_ramp(nz, nz, &bg->bgn_mute, x->mute_slope, static_cast<int16_t>(n));
    }
  }
  if (bgn_only != 0) {
    std::memcpy(out, nz, static_cast<size_t>(n) * sizeof *out);
  } else {
    for (int i = 0; i < n; ++i) out[i] = sat16(out[i] + nz[i]);
    // Restarting at 200 instead of 0 keeps a long run from looking like a new one, which would set
    // off another analysis.
    x->expand_count = x->expand_count == INT16_MAX ? 200 : static_cast<int16_t>(x->expand_count + 1);
  }
  p->last_op = LAST_OP_EXPAND;
  *len = n;
  if (!(x->expand_continue != 0 && bgn_only == 0)) count_concealed(rx, n, x->expand_mute != 0 && bgn_only == 0);
  return 0;
}

int playout_background_noise(int n, dsp_rx* rx, int16_t* out) {
  int done = 0;
  // Each call writes at least one sample.
  while (done < n) {
    // playout_expand gives at most 750 samples, so 960 are filled as 750 and 210.
    int want = n - done;
    playout_expand(&want, rx, out + done, 1);
    if (want <= 0) break;
    done += want;
  }
  return n;
}

void background_noise_update(dsp_rx* rx) {
  rx_playout* p = &rx->playout;
  bgn_model* bg = &p->bgn;
  const int16_t* s = p->hist + p->hist_len - 256;
  // The autocorrelation of the segment alone: samples before it count as 0.
  const int32_t mx = max_abs_i16(256, s);
  // Leaves room for 256 added squares. Together with the shift in m below it makes 8, so m is the
  // mean energy per sample.
  int sh = 8 - norm_i32(mx * mx);
  if (sh < 0) sh = 0;
  int32_t r[11];
  for (int k = 0; k < 11; ++k) r[k] = auto_corr(s, 256, k, sh);
  const int32_t m = r[0] >> (8 - sh);

  if (m >= bg->bgn_threshold) {
    // A loud segment: the threshold creeps up by 229/65536, saturating.
    const uint32_t th = static_cast<uint32_t>(bg->bgn_threshold);
    // bgn_count carries the fraction lost by the 16-bit shift, so that small thresholds creep up
    // too. A threshold of 6553600 grows by 100 x 229 = 22900.
    bg->bgn_count =
        wrap_add32(bg->bgn_count, static_cast<int32_t>((th & 0xffffu) * 229u) + ((low16(bg->bgn_count) * 229) >> 16));
    const int32_t grow = low16(bg->bgn_threshold >> 16) * 229 + (bg->bgn_count >> 16);
    bg->bgn_threshold = sat_add32(bg->bgn_threshold, grow);
    bg->bgn_count &= 0xffff;
    bg->bgn_max_energy -= bg->bgn_max_energy >> 10;
    if (m > bg->bgn_max_energy) bg->bgn_max_energy = m;
    // The threshold is kept from falling below 2^-20 of the slowly decaying maximum, about 60 dB
    // under it.
    const int32_t floor = static_cast<int32_t>((static_cast<int64_t>(bg->bgn_max_energy) + (1 << 19)) >> 20);
    if (floor > bg->bgn_threshold) bg->bgn_threshold = floor;
    return;
  }
  if (r[0] <= 0) return;
  // The threshold drops to a quieter segment at once, even if the tests below then keep the old
  // model.
  bg->bgn_threshold = m > 1 ? m : 1;
  bg->bgn_count = 0;
  int16_t refl[10];
  int16_t lpc[11];
  if (levinson_durbin(refl, r, lpc, 10) != 1) return;
  int16_t res[64];
  filter_ma_q12(64, s + 256 - 64, res, lpc, 11);
  int64_t e = 0;
  // The last 64 samples must keep at least a twentieth of the mean energy after prediction: for m
  // 1000, e has to reach 3200.
  for (int i = 0; i < 64; ++i) e += res[i] * res[i];
  // Too predictable to be noise.
  if (20 * e < 64 * static_cast<int64_t>(m) || m <= 0) return;
  // The parts of the model change together, after the last test, so a rejected segment leaves the
  // old model whole.
  std::memcpy(bg->bgn_lpc, lpc, sizeof lpc);
  std::memcpy(bg->bgn_state, s + 256 - 10, sizeof bg->bgn_state);
  bg->bgn_energy = m > 1 ? m : 1;
  bg->bgn_threshold = bg->bgn_energy;
  bg->bgn_count = 0;
  const int32_t xe = static_cast<int32_t>(e > 32768 ? 32768 : e);
  // As in analyse, scale / 2^shift is the rms over 8192, here with k even because 64 samples add 6
  // bits. For xe 6400, an rms of 10, k is 16, the scale 20480 and the shift 24.
  int k = norm_i32(xe) - 1;
  if ((k & 1) != 0) k -= 1;
  bg->bgn_scale = static_cast<int16_t>(isqrt_floor(shift_right_signed(xe, -k)));
  bg->bgn_scale_shift = static_cast<int16_t>(((k + 6) >> 1) + 13);
  bg->bgn_valid = 1;
}
