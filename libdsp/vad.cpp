/*
 * Decides for each block of 16-bit PCM whether it holds speech, using fixed-point noise and speech
 * models that adapt as they run. Open loads the models, clears the filter memories and picks a
 * frame function by rate; process and write then call it through the same pointer. The frame
 * functions bring their block to 8 kHz and share one path: vad_features makes six log energies,
 * then vad_decide scores them, updates the models and applies the hangover. Models, filter
 * memories and minimum trackers carry over between blocks, so one object serves one stream, with
 * its blocks in order.
 */
#include "libdsp/vad.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "libdsp/fixed_point.h"
#include "libdsp/wrap.h"

namespace {

// Valid because the header is the first member of dsp_vad.
dsp_vad* as_vad(dsp_object* obj) { return reinterpret_cast<dsp_vad*>(obj); }

const dsp_methods kVadMethods = {dsp_vad_get_size, dsp_vad_init, dsp_vad_open, dsp_vad_process, dsp_vad_write,
                                 nullptr};

// Mixture tables, indexed band + 6 * component.
constexpr int16_t kNoiseWeight[VAD_MIXTURE] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
// In both weight tables the two components of a band add up to 128 (48 + 80 in band 0), so they
// are Q7 fractions of 1.
constexpr int16_t kSpeechWeight[VAD_MIXTURE] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
// Both mean tables hold twice the working value; open halves them, so 6738 becomes 3369 in Q7.
constexpr int16_t kNoiseMeanStored[VAD_MIXTURE] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                   7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kSpeechMeanStored[VAD_MIXTURE] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                    9473, 9571,  10879, 7581,  8180,  7483};
constexpr int16_t kNoiseSd[VAD_MIXTURE] = {378, 1064, 493, 582, 688, 593, 474, 697, 475, 688, 421, 455};
constexpr int16_t kSpeechSd[VAD_MIXTURE] = {555, 505, 567, 524, 585, 1231, 509, 828, 492, 1540, 1079, 850};
// Per band.
constexpr int16_t kBandWeight[VAD_BANDS] = {6, 8, 10, 12, 14, 16};
constexpr int16_t kMinSeparation[VAD_BANDS] = {544, 544, 576, 576, 576, 576};  // Q5
// In every band the two ceilings lie at least kMinSeparation apart, so both limits can hold at
// once: band 0 has 11392 - 9216 = 2176 in Q7, which is 544 in Q5.
constexpr int16_t kSpeechCeiling[VAD_BANDS] = {11392, 11392, 11520, 11520, 11520, 11520};
constexpr int16_t kNoiseCeiling[VAD_BANDS] = {9216, 9088, 8960, 8832, 8704, 8576};
constexpr int16_t kSpeechFloor[2] = {640, 768};
constexpr int16_t kSdFloor = 384;
constexpr int16_t kFirstCeiling = 12800;
// Larger than a feature can get, so an empty slot sorts behind every real value and is pushed out
// first.
constexpr int16_t kMinEmpty = 10000;
constexpr int16_t kMedianStart = 1600;
// Intermediate buffers of one 8 kHz frame.
constexpr int kFrame8k = 80;

struct mode_row {
  uint32_t hangover_short, hangover_long, local_threshold, global_threshold;
};
// Indexed by mode - 1. Mode 0 has no row and keeps the values in the object.
constexpr mode_row kModes[4] = {{8, 14, 24, 57}, {8, 14, 37, 100}, {6, 9, 82, 285}, {6, 9, 94, 1100}};


// First-order all-pass section with coefficient c (Q15) over n inputs.
void vad_allpass(const int16_t* in, int n, int step, int16_t c, int16_t* state, int16_t* out) {
  // The output is at half scale, which leaves headroom for adding the two branches of a split:
  // with c = 20972 (0.64), x = 1000 and a zero state, y = 20972000 >> 16 = 320. Only the upper 16
  // bits of the accumulator survive between calls.
  int32_t acc = wrap_shl32(*state, 16);
  for (int i = 0; i < n; ++i) {
    const int32_t x = in[i * step];
    acc = wrap_add32(acc, c * x);
    const int16_t y = low16(acc >> 16);
    out[i] = y;
    acc = wrap_shl32(wrap_sub32(x * 16384, c * y), 1);
  }
  *state = low16(acc >> 16);
}

// Splits n samples into a high and a low half band of n / 2 samples each.
void vad_split_filter(const int16_t* in, int n, int16_t* state_hi, int16_t* state_lo, int16_t* high, int16_t* low) {
  const int half = n / 2;
  int16_t u[kFrame8k / 2];
  int16_t l[kFrame8k / 2];
  // Even samples go through one all-pass and odd samples through the other. Their sum keeps the
  // low half band and their difference the high one, each at half the rate.
  vad_allpass(in, half, 2, 20972, state_hi, u);
  vad_allpass(in + 1, half, 2, 5571, state_lo, l);
  for (int i = 0; i < half; ++i) {
    high[i] = low16(u[i] - l[i]);
    low[i] = low16(l[i] + u[i]);
  }
}

void vad_highpass(const int16_t* in, int n, int16_t* st, int16_t* out) {
  for (int i = 0; i < n; ++i) {
    const int32_t x = in[i];
    // Second-order section in Q14. A constant input makes x - 2 * x1 + x2 zero, so an offset dies
    // out instead of counting as energy in the lowest band.
    const int32_t acc = wrap_add32(wrap_sub32(wrap_mul32(x - 2 * st[0] + st[1], 6631), 5620 * st[3]), 7756 * st[2]);
    const int16_t y = low16(acc >> 14);
    st[1] = st[0];
    st[0] = static_cast<int16_t>(x);
    st[3] = st[2];
    st[2] = y;
    out[i] = y;
  }
}

// The band's log energy in Q4 dB plus `offset`; accumulates the frame's
// total energy while it is at or below the gate.
int16_t vad_log_energy(const dsp_vad* vad, const int16_t* x, int n, int16_t offset, int16_t* total) {
  const int16_t s = square_scaling(static_cast<uint32_t>(n), x, static_cast<int16_t>(n));
  uint32_t e = 0;
  for (int i = 0; i < n; ++i) e += static_cast<uint32_t>((x[i] * x[i]) >> s);
  if (n == 0 || e == 0) return offset;
  // Normalises e to 15 bits, so that the block's energy is about e * 2^t. The ten bits below the
  // leading one then serve as the fraction of log2(e).
  const int k = 17 - norm_u32(e);
  e = k >= 0 ? e >> k : e << -k;
  const int t = s + k;
  const auto w = static_cast<int16_t>(14336 + ((e >> 4) & 1023));
  // 24660 is 160 * log10(2) in Q9, which turns log2 into Q4 dB. For e = 16384 and t = 0: w = 14336
  // and a = 674, that is 42.1 dB.
  const int32_t a = (w * 24660) >> 19;
  const int32_t b = (static_cast<int16_t>(t) * 24660) >> 9;
  int16_t f = low16(a + b);
  if (f < 0) f = 0;
  f = low16(f + offset);
  if (static_cast<int32_t>(*total) <= static_cast<int32_t>(vad->min_energy)) {
    // With t >= 0 the energy is at least 16384; adding min_energy + 1 is enough to pass a small
    // gate without overflowing the 16-bit total.
    const int32_t add = t < 0 ? static_cast<int32_t>(e >> -t) : static_cast<int32_t>(vad->min_energy) + 1;
    *total = low16(*total + add);
  }
  return f;
}

// The six features of an 8 kHz frame of n <= 80 samples; the frame's total
// energy.
int16_t vad_features(dsp_vad* vad, const int16_t* x, int n, int16_t* features) {
  int16_t total = 0;
  int16_t h1[kFrame8k / 2], l1[kFrame8k / 2];
  int16_t hi[kFrame8k / 4], lo[kFrame8k / 4];
  // Each split has its own state index, which must stay tied to its place in the tree. For 80
  // samples the bands shrink from 40 to 20, 10 and 5 samples, and the offset grows by 96 (6 dB)
  // per halving from 20 down. Because hi is reused, its energy must be taken before the next
  // split.
  vad_split_filter(x, n, &vad->split_state_hi[0], &vad->split_state_lo[0], h1, l1);
  vad_split_filter(h1, n / 2, &vad->split_state_hi[1], &vad->split_state_lo[1], hi, lo);
  features[5] = vad_log_energy(vad, hi, n / 4, 176, &total);
  features[4] = vad_log_energy(vad, lo, n / 4, 176, &total);
  int16_t l3[kFrame8k / 4];
  vad_split_filter(l1, n / 2, &vad->split_state_hi[2], &vad->split_state_lo[2], hi, l3);
  features[3] = vad_log_energy(vad, hi, n / 4, 176, &total);
  int16_t l4[kFrame8k / 8];
  vad_split_filter(l3, n / 4, &vad->split_state_hi[3], &vad->split_state_lo[3], hi, l4);
  features[2] = vad_log_energy(vad, hi, n / 8, 272, &total);
  int16_t l5[kFrame8k / 16];
  vad_split_filter(l4, n / 8, &vad->split_state_hi[4], &vad->split_state_lo[4], hi, l5);
  features[1] = vad_log_energy(vad, hi, n / 16, 368, &total);
  vad_highpass(l5, n / 16, vad->highpass_state, hi);
  features[0] = vad_log_energy(vad, hi, n / 16, 368, &total);
  return total;
}

// Probability of feature x (Q4) under one Gaussian (mean Q7, deviation Q7),
// Q20; *delta = (x - mean) / deviation^2 in Q11.
int32_t vad_gaussian_likelihood(int16_t x, int16_t m, int16_t d, int16_t* delta) {
  // 1 / deviation in Q10, rounded: a deviation of 378 gives 347.
  const int16_t inv = d == 0 ? -1 : low16((131072 + (d >> 1)) / d);
  const int16_t q = static_cast<int16_t>(inv >> 2);
  const int16_t inv2 = low16((q * q) >> 2);
  const int16_t e = low16(8 * x - m);
  *delta = low16((inv2 * e) >> 10);
  const int32_t t = (*delta * e) >> 9;
  int32_t ex = 0;
  // t is (x - mean)^2 / (2 * deviation^2) in Q10. From 22005 (about 21.5) on, the exponential
  // counts as 0, which also keeps u within 16 bits.
  if (t < 22005) {
    // Computes exp(-t) as a power of two: 5909 / 4096 is log2(e), and 1 + fraction stands in for
    // 2^fraction. For t = 1024: u = -1477, the mantissa is 1024 + 571, the shift is 2 and ex =
    // 398, or 0.389 against the exact 0.368.
    const int16_t u = low16(wrap_neg32(wrap_mul32(5909, t) >> 12));
    const int shift = (static_cast<int16_t>(~u) >> 10) + 1;
    ex = shift_right_signed(1024 | (u & 1023), shift);
  }
  // The constant factor 1 / sqrt(2 * pi) is left out; it would cancel in the noise-to-speech
  // comparison.
  return wrap_mul32(inv, ex);
}

// Keeps the 16 smallest recent values of band b's feature and returns the
// smoothed minimum level.
int16_t vad_track_minimum(dsp_vad* vad, int b, int16_t x) {
  int16_t* age = vad->min_age[b];
  int16_t* value = vad->min_value[b];
  for (int i = 0; i < VAD_MIN_SLOTS; ++i) {
    // A value expires at age 250: the later slots move down and the last one becomes empty. Its
    // age of 251 is already past this test.
    if (age[i] == 250) {
      for (int j = i; j < VAD_MIN_SLOTS - 1; ++j) {
        age[j] = age[j + 1];
        value[j] = value[j + 1];
      }
      age[VAD_MIN_SLOTS - 1] = 251;
      value[VAD_MIN_SLOTS - 1] = kMinEmpty;
    } else {
      age[i] = low16(age[i] + 1);
    }
  }
  // The new value goes before the first larger one in slots 0 to 14, or else into the last slot.
  // Either way the order stays rising and the old last value drops out.
  int p = VAD_MIN_SLOTS - 1;
  for (int i = 0; i < VAD_MIN_SLOTS - 1; ++i) {
    if (value[i] > x) {
      p = i;
      break;
    }
  }
  for (int j = VAD_MIN_SLOTS - 1; j > p; --j) {
    age[j] = age[j - 1];
    value[j] = value[j - 1];
  }
  value[p] = x;
  age[p] = 1;
  int16_t level = kMedianStart;
  // Takes the third smallest value once three frames have been seen, so that one or two stray lows
  // do not set the level.
  if (vad->frames_seen > 2) {
    level = value[2];
  } else if (vad->frames_seen > 0) {
    level = value[0];
  }
  int32_t a = 0;
  // Falls fast and rises slowly, keeping 0.2 or 0.99 of the old value. From 1600 a level of 600
  // gives 800 at once, while from 600 a level of 1600 gives only 610.
  if (vad->frames_seen != 0) a = level < vad->min_median[b] ? 6553 : 32439;
  const int32_t acc = wrap_add32(wrap_add32(wrap_mul32(32767 - a, level), wrap_mul32(a + 1, vad->min_median[b])), 16384);
  vad->min_median[b] = low16(acc >> 15);
  return vad->min_median[b];
}

// Left shifts that bring a positive v to bit 30; 31 for 0.
int norm_positive(int32_t v) { return v == 0 ? 31 : norm_i32(v); }

int16_t clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }

// Ends the speech run and returns the count before lowering it: after a hangover of 6, six
// non-speech frames still return 6 down to 1, then 0 follows.
int16_t hangover_step(dsp_vad* vad) {
  vad->speech_frames = 0;
  if (vad->hangover_left > 0) {
    const int16_t r = vad->hangover_left;
    vad->hangover_left = low16(r - 1);
    return r;
  }
  return 0;
}

// The band's mean over both components, in Q14 (Q7 mean times Q7 weight).
int32_t weighted(const int16_t* means, const int16_t* weights, int b) {
  return means[b] * weights[b] + means[b + VAD_BANDS] * weights[b + VAD_BANDS];
}

int16_t vad_decide(dsp_vad* vad, const int16_t* x, int16_t total) {
  // A frame this quiet leaves models, minimum trackers and frames_seen untouched, so digital
  // silence does not drag the noise model down.
  if (total <= static_cast<int16_t>(vad->min_energy)) return hangover_step(vad);

  int16_t dn[VAD_MIXTURE], ds[VAD_MIXTURE], wn[VAD_MIXTURE], ws[VAD_MIXTURE];
  int32_t global = 0;
  bool vote = false;
  for (int b = 0; b < VAD_BANDS; ++b) {
    int32_t pn[2], ps[2];
    for (int k = 0; k < 2; ++k) {
      const int g = b + VAD_BANDS * k;
      pn[k] = wrap_mul32(kNoiseWeight[g],
                         vad_gaussian_likelihood(x[b], vad->gmm_noise_mean[g], vad->gmm_noise_sd[g], &dn[g]));
      ps[k] = wrap_mul32(kSpeechWeight[g],
                         vad_gaussian_likelihood(x[b], vad->gmm_speech_mean[g], vad->gmm_speech_sd[g], &ds[g]));
    }
    const int32_t h0 = wrap_add32(pn[0], pn[1]);
    const int32_t h1 = wrap_add32(ps[0], ps[1]);
    // Whole-number log2 of speech over noise likelihood: h0 = 2^20 and h1 = 2^23 give 10 - 7 = 3.
    // A likelihood of 0 counts as norm 31.
    const int32_t llr = norm_positive(h0) - norm_positive(h1);
    vad->band_llr[b] = llr;
    global += llr * kBandWeight[b];
    // The division drops the remainder: a threshold of 82 becomes 20, so a single band needs a
    // ratio of 21 to decide for speech alone.
    if (llr > static_cast<int32_t>(vad->local_threshold / 4)) vote = true;

    const auto n = static_cast<int16_t>(h0 >> 12);
    if (n > 0) {
      // First component's share of the likelihood in Q14; an even split gives 8192. The second
      // gets the rest, so the two add up to 16384.
      wn[b] = low16(wrap_mul32(pn[0] & ~0xfff, 4) / n);
      wn[b + VAD_BANDS] = low16(16384 - wn[b]);
    } else {
      wn[b] = 16384;
      wn[b + VAD_BANDS] = 0;
    }
    const auto s = static_cast<int16_t>(h1 >> 12);
    if (s > 0) {
      ws[b] = low16(wrap_mul32(ps[0] & ~0xfff, 4) / s);
      ws[b + VAD_BANDS] = low16(16384 - ws[b]);
    } else {
      // With no measurable speech likelihood both shares are 0, so the frame does not pull the
      // speech model. The noise side instead gives its first component the full share and can
      // still follow.
      ws[b] = 0;
      ws[b + VAD_BANDS] = 0;
    }
  }
  // The band weights add up to 76, so against a threshold of 285 a ratio of 4 in every band (304)
  // is speech and 3 (228) is not.
  const bool speech = vote || static_cast<int64_t>(global) >= static_cast<int64_t>(vad->global_threshold);
  vad->llr_sum = global;

  const auto noise_rate = static_cast<int16_t>(vad->noise_update_rate);
  const auto correction_rate = static_cast<int16_t>(vad->noise_correction_rate);
  const auto speech_rate = static_cast<int16_t>(vad->speech_update_rate);
  int16_t prev_ceiling = kFirstCeiling;
  int16_t* nmean = vad->gmm_noise_mean;
  int16_t* smean = vad->gmm_speech_mean;
  for (int b = 0; b < VAD_BANDS; ++b) {
    const int16_t m = vad_track_minimum(vad, b, x[b]);
    const int16_t gn0 = low16(weighted(nmean, kNoiseWeight, b) >> 6);
    // Gap between the tracked minimum and the noise mean in Q8, taken before either component
    // moves so that both get the same correction.
    const int16_t c = low16(m * 16 - gn0);
    for (int k = 0; k < 2; ++k) {
      const int g = b + VAD_BANDS * k;
      const int16_t nm = nmean[g], sm = smean[g], ns = vad->gmm_noise_sd[g], ss = vad->gmm_speech_sd[g];
      int16_t v = nm;
      if (!speech) v = low16(v + low16(wrap_mul32(low16((wn[g] * dn[g]) >> 11), noise_rate) >> 22));
      // Runs in speech too, which lets the noise model follow a changed background. At the default
      // rate of 154, a gap of 256 adds 77 in Q7, about 0.6 of it.
      v = low16(v + low16((c * correction_rate) >> 9));
      nmean[g] = clamp16(v, (k + 5) * 128, (72 + k - b) * 128);
      if (speech) {
        const int16_t q = low16((ws[g] * ds[g]) >> 11);
        const int16_t r = low16((q * speech_rate) >> 21);
        // The upper limit comes from the ceiling of the band below plus 640; band 0 uses
        // kFirstCeiling.
        smean[g] = clamp16(low16(sm + ((r + 1) >> 1)), kSpeechFloor[k], prev_ceiling + 640);
        const int16_t e = low16(x[b] - ((sm + 4) >> 3));
        // 4096 is 1.0 in Q12: the deviation grows when the feature lies more than one deviation
        // from the old mean and shrinks when it lies closer.
        const int32_t t = wrap_mul32(((ds[g] * e) >> 3) - 4096, ws[g] >> 2) >> 4;
        const int16_t q2 = low16(t / low16(10 * ss));
        const int16_t sd = low16(ss + (static_cast<int16_t>(q2 + 128) >> 8));
        vad->gmm_speech_sd[g] = sd < kSdFloor ? kSdFloor : sd;
      } else {
        const int16_t e = low16(x[b] - (nm >> 3));
        const int32_t t = wrap_mul32(((dn[g] * e) >> 3) - 4096, (wn[g] + 2) >> 2) >> 14;
        const int16_t q2 = low16(t / ns);
        const int16_t sd = low16(ns + (static_cast<int16_t>(q2 + 32) >> 6));
        vad->gmm_noise_sd[g] = sd < kSdFloor ? kSdFloor : sd;
      }
    }
    // Keep the two models apart and below their ceilings.
    int32_t gn = weighted(nmean, kNoiseWeight, b);
    int32_t gs = weighted(smean, kSpeechWeight, b);
    // Q5, whereas the means are Q7, so a shortfall t needs 4 * t there: 13/4 is added to speech
    // and 3/4 taken from noise. For t = 100 that is 325 + 75 = 400.
    const int16_t diff = low16((gs >> 9) - (gn >> 9));
    if (diff < kMinSeparation[b]) {
      const int32_t t = kMinSeparation[b] - diff;
      for (int g : {b, b + VAD_BANDS}) {
        smean[g] = low16(smean[g] + ((13 * t) >> 2));
        nmean[g] = low16(nmean[g] - ((3 * t) >> 2));
      }
      gn = weighted(nmean, kNoiseWeight, b);
      gs = weighted(smean, kSpeechWeight, b);
    }
    // Uses the sums recomputed after the separation step. Taking the excess off both components
    // lowers the weighted mean by that same amount.
    const int16_t top_s = low16(gs >> 7);
    if (top_s > kSpeechCeiling[b]) {
      for (int g : {b, b + VAD_BANDS}) smean[g] = low16(smean[g] - (top_s - kSpeechCeiling[b]));
    }
    const int16_t top_n = low16(gn >> 7);
    if (top_n > kNoiseCeiling[b]) {
      for (int g : {b, b + VAD_BANDS}) nmean[g] = low16(nmean[g] - (top_n - kNoiseCeiling[b]));
    }
    prev_ceiling = kSpeechCeiling[b];
  }
  vad->frames_seen += 1;

  if (!speech) return hangover_step(vad);
  vad->speech_frames = low16(vad->speech_frames + 1);
  // The seventh speech frame in a row brings the long hangover. Holding the run at 6 makes every
  // further one pass the test again.
  if (vad->speech_frames > 6) {
    vad->speech_frames = 6;
    vad->hangover_left = static_cast<int16_t>(vad->hangover_long);
  } else {
    vad->hangover_left = static_cast<int16_t>(vad->hangover_short);
  }
  // The hangover count doubles as the speech result, so the configured hangovers must be above 0
  // for speech to be reported.
  return vad->hangover_left;
}

// Halves n samples with the two-state all-pass pair; n / 2 outputs.
void vad_downsample2(const int16_t* in, int n, int16_t* out, int32_t* st) {
  for (int i = 0; i + 1 < n; i += 2) {
    const int32_t x0 = in[i];
    const int32_t x1 = in[i + 1];
    // 5243 and 1392 are 0.64 and 0.17 in Q13. Each branch is at half scale, so their sum is the
    // low band at normal level; an odd last sample is dropped.
    const int16_t y1 = low16((st[0] >> 1) + ((5243 * x0) >> 14));
    st[0] = x0 - ((5243 * y1) >> 12);
    const int16_t y2 = low16((st[1] >> 1) + ((1392 * x1) >> 14));
    st[1] = x1 - ((1392 * y2) >> 12);
    out[i / 2] = low16(y1 + y2);
  }
}

void vad_set_mode(dsp_vad* vad, uint32_t mode) {
  if (mode == 0) return;
  if (mode > 4) {
    dsp_record_error(&vad->hdr, DSP_ERR_CODEC);
    return;
  }
  const mode_row& r = kModes[mode - 1];
  vad->hangover_short = r.hangover_short;
  vad->hangover_long = r.hangover_long;
  vad->local_threshold = r.local_threshold;
  vad->global_threshold = r.global_threshold;
}

void vad_clamp_params(dsp_vad* vad) {
  for (uint32_t* p : {&vad->min_energy, &vad->noise_update_rate, &vad->speech_update_rate, &vad->hangover_short,
                      &vad->hangover_long, &vad->local_threshold, &vad->global_threshold}) {
    if (*p > 32768) *p = 32768;
  }
  if (vad->noise_correction_rate > 256) vad->noise_correction_rate = 256;
}

// Guards the fixed stack buffers of the frame functions against larger or negative counts.
int clamp_count(int count, int block) { return count < 0 ? 0 : (count > block ? block : count); }

}  // namespace

int norm_u32(uint32_t x) { return x == 0 ? 0 : std::countl_zero(x); }

int16_t vad_frame_8khz(dsp_vad* vad, const int16_t* samples, int count) {
  int16_t f[VAD_BANDS];
  const int16_t total = vad_features(vad, samples, clamp_count(count, kFrame8k), f);
  for (int b = 0; b < VAD_BANDS; ++b) vad->features[b] = f[b] * 8;
  return vad_decide(vad, f, total);
}

int16_t vad_frame_16khz(dsp_vad* vad, const int16_t* samples, int count) {
  const int n = clamp_count(count, 2 * kFrame8k);
  int16_t low[kFrame8k];
  vad_downsample2(samples, n, low, &vad->rate_state[0]);
  return vad_frame_8khz(vad, low, n / 2);
}

int16_t vad_frame_32khz(dsp_vad* vad, const int16_t* samples, int count) {
  const int n = clamp_count(count, 4 * kFrame8k);
  int16_t half[2 * kFrame8k];
  // The first halving uses words 2 and 3, the second words 0 and 1; sharing a pair would mix the
  // memories of two rates.
  vad_downsample2(samples, n, half, &vad->rate_state[2]);
  int16_t low[kFrame8k];
  vad_downsample2(half, n / 2, low, &vad->rate_state[0]);
  return vad_frame_8khz(vad, low, n / 4);
}

int16_t vad_frame_48khz(dsp_vad* vad, const int16_t* samples, int count) {
  constexpr int kBlock = 6 * kFrame8k;
  const int n = clamp_count(count, kBlock);
  // The converter reads a whole block: a shorter one is padded, not read
  // past its end.
  int16_t padded[kBlock];
  const int16_t* in = samples;
  if (n < kBlock) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, samples, static_cast<size_t>(n) * sizeof *samples);
    in = padded;
  }
  int16_t low[kFrame8k];
  resample_48000_to_8000(in, kBlock, low, vad->rate_state, nullptr);
  // Only the part made from real samples is analysed: 240 samples are padded to 480, yet 40 of the
  // 80 outputs count.
  return vad_frame_8khz(vad, low, n / 6);
}

int dsp_vad_get_size(dsp_object*, int* size, int* alignment) {
  return dsp_report_size(static_cast<int>(sizeof(dsp_vad)), size, alignment);
}

void dsp_vad_init(dsp_object* obj) {
  dsp_vad* vad = as_vad(obj);
  std::memset(vad, 0, sizeof *vad);
  // Must follow the memset, which clears the header as well.
  dsp_object_set_header(obj, kVadMethods);
  vad->mode = 1;
  vad->min_energy = 10;
  vad->noise_update_rate = 655;
  vad->noise_correction_rate = 154;
  vad->speech_update_rate = 6554;
  // These four values last only with mode 0 or a rejected mode; modes 1 to 4 replace them at open.
  vad->local_threshold = 82;
  vad->global_threshold = 285;
  vad->hangover_short = 6;
  vad->hangover_long = 9;
}

int dsp_vad_open(dsp_object* obj) {
  dsp_vad* vad = as_vad(obj);
  // The sample pointer is kept, not the samples: process reads the input buffer again on each
  // call, so the buffer must outlive its use here.
  if (obj->input != nullptr) {
    vad->samples = obj->input->samples;
    vad->rate_code = obj->input->rate_code;
  } else if (vad->rate_code == 0) {
    return DSP_ERR_FORMAT;
  }
  std::memset(vad->rate_state, 0, sizeof vad->rate_state);
  for (int g = 0; g < VAD_MIXTURE; ++g) {
    vad->gmm_noise_mean[g] = static_cast<int16_t>(kNoiseMeanStored[g] / 2);
    vad->gmm_speech_mean[g] = static_cast<int16_t>(kSpeechMeanStored[g] / 2);
    vad->gmm_noise_sd[g] = kNoiseSd[g];
    vad->gmm_speech_sd[g] = kSpeechSd[g];
  }
  for (int b = 0; b < VAD_BANDS; ++b) {
    for (int i = 0; i < VAD_MIN_SLOTS; ++i) {
      vad->min_age[b][i] = 0;
      vad->min_value[b][i] = kMinEmpty;
    }
    vad->min_median[b] = kMedianStart;
  }
  std::memset(vad->split_state_hi, 0, sizeof vad->split_state_hi);
  std::memset(vad->split_state_lo, 0, sizeof vad->split_state_lo);
  std::memset(vad->highpass_state, 0, sizeof vad->highpass_state);
  switch (vad->rate_code) {
    case 80:
      vad->frame_fn = vad_frame_8khz;
      break;
    case 160:
      vad->frame_fn = vad_frame_16khz;
      break;
    case 320:
      vad->frame_fn = vad_frame_32khz;
      break;
    case 480:
      vad->frame_fn = vad_frame_48khz;
      break;
    default:
      dsp_record_error(obj, DSP_ERR_CODEC);
      break;
  }
  vad_set_mode(vad, vad->mode & 7);
  // Comes after the mode row, so the limits apply to the values finally in use.
  vad_clamp_params(vad);
  vad->frames_seen = 0;
  vad->hangover_left = 0;
  vad->speech_frames = 0;
  vad->decision = 1;
  return DSP_OK;
}

int dsp_vad_process(dsp_object* obj) {
  dsp_vad* vad = as_vad(obj);
  if (vad->frame_fn != nullptr && vad->samples != nullptr) {
    // The rate code is also the number of samples in 10 ms, hence the count.
    vad->decision = vad->frame_fn(vad, vad->samples, static_cast<int>(vad->rate_code));
  }
  return 0;
}

int dsp_vad_write(dsp_object* obj, const void* data, int, int count) {
  dsp_vad* vad = as_vad(obj);
  // This early 0 looks like silence to the caller, but the stored decision stays as it was.
  if (vad->frame_fn == nullptr || data == nullptr) return 0;
  vad->decision = vad->frame_fn(vad, static_cast<const int16_t*>(data), count);
  return vad->decision;
}
