// Expand (concealment of missing audio) and the background-noise model of
// the playout engine, with the pitch analysis, gain ramps and cross-fades
// the playout operations share.
//
// Expand continues the speech history by repeating its last pitch period,
// mixes in an unvoiced component shaped by a short-term predictor, fades
// the result out over time and lays the background noise under it. In
// background-noise-only mode it produces pure background noise. Positions
// in the history are indices; the vectors and filter memory of an expand
// run live in the first 265 x fs_mult samples of the history, which only
// expand touches while a run lasts.
#pragma once

#include <cstdint>

struct dsp_rx;

struct expand_state {
  int16_t overlap_len;   // samples at the end of the history a new signal fades into
  int16_t expand_count;  // expands in a row; 200 instead of an overflow
  int32_t ar_coef;       // index in hist of the unvoiced predictor, Q12, 7 values
  int32_t ar_state;      // index in hist of the unvoiced filter memory, 6 values
  int16_t ar_scale;
  int16_t ar_shift;
  int16_t voice_mix;      // Q14, the voiced share the mix moves towards
  int16_t cur_voice_mix;  // Q14
  int32_t exp_vec0;       // index in hist of expansion vector 0
  int32_t exp_vec1;       // index in hist of expansion vector 1
  int16_t exp_lags[3];
  int16_t max_lag;
  int16_t lag_step;
  int16_t lag_index;    // -1 before the first expand
  int16_t expand_mute;  // Q14 gain of the concealment
  int32_t overlap_ptr;  // index in hist: hist_len - overlap_len
  int16_t expand_continue;
  int16_t stop_muting;
  int16_t mute_slope;  // per sample, Q20
  int16_t bgn_mode;    // 0..15, from the RX channel
};

struct bgn_model {
  int32_t bgn_energy;  // mean energy per sample of the noise
  int32_t bgn_max_energy;
  int32_t bgn_threshold;  // segments below it count as noise
  int32_t bgn_count;      // fraction accumulator of the threshold's growth
  int16_t bgn_state[10];  // memory of the noise synthesis filter
  int16_t bgn_lpc[11];    // Q12, first coefficient 4096
  int16_t bgn_mute;       // Q14 gain of the noise under concealment
  int16_t bgn_scale;
  int16_t bgn_scale_shift;
  int16_t bgn_valid;
};

// Q12 decimation filters to 4 kHz, per fs_mult 1, 2, 4, 6 (index 0..3).
struct decimation {
  int16_t factor;
  int16_t taps;
  int16_t delay;  // delay compensation of the time-scaling decimation
  const int16_t* coef;
};
// The filter of a playout rate's fs_mult, or null for another.
const decimation* decimation_for(int fs_mult);

// Sets up the expand state with the given overlap; a run starts afresh.
void playout_init_expand(dsp_rx* rx, int overlap);
// Without bgn_only: one stretch of concealment into `out` (room for
// overlap_len + max_lag samples), its length in *len; may fade into the
// last overlap_len history samples. With bgn_only: *len samples of
// background noise (<= 0 asks for 120 x fs_mult, at most 750). 0.
int playout_expand(int* len, dsp_rx* rx, int16_t* out, int bgn_only);
// n samples of background noise. n.
int playout_background_noise(int n, dsp_rx* rx, int16_t* out);
// One update of the noise model from the last 256 samples of the history.
void background_noise_update(dsp_rx* rx);

// Pitch correlation at 4 kHz of the last samples of the window: 54 values
// at lags 10..63 into corr, their scale in *scale. Returns 51, the count
// the peak search covers.
int pitch_correlator(const int16_t* window, int16_t* scale, const dsp_rx* rx, int16_t window_len, int16_t* corr);
// npeaks peaks of corr[0..count-1]: lags in playout samples and values.
// corr must hold one readable value beyond count; it is modified.
int find_correlation_peaks(int16_t* lags, int16_t* corr, int count, int npeaks, int fs_mult, int16_t* values);
// Parabolic fit around y[0..2] at the rate's grid; *lag holds the 4 kHz
// index of y[1] on entry and the lag in playout samples on return. 0.
int parabolic_peak_fit(int16_t* value, const int16_t* y, int16_t* lag, int fs_mult);
// The lag from..to (inclusive) with the smallest sum of |x[j] - x[j-lag]|
// over n samples, the first on ties; -1 and the largest int when the range
// is empty.
int16_t lag_of_min_abs_difference(int16_t from, const int16_t* x, int16_t to, int16_t n, int32_t* min);

extern const int16_t random_noise_table[256];
void noise_from_table(uint32_t* index, int16_t n, int16_t step, int16_t* out);
// x = x * g with g falling from 1.0 by slope (Q20) per sample.
void mute_ramp(int16_t* x, int16_t n, int16_t slope);
// out = in * g, g moving from *gain by slope (Q20) per sample towards 1.0
// (down to 0 for a negative slope); *gain is the final g.
void unmute_ramp(int16_t* out, const int16_t* in, int16_t* gain, int16_t slope, int16_t n);
// out = a * w + b * (1 - w), w falling from *w by inc per sample.
void crossfade_voiced_unvoiced(const int16_t* b, int16_t* out, const int16_t* a, int16_t* w, int16_t inc, int16_t n);
// Normalised correlation in Q14 of two segments with energies e1, e2 and
// cross product c (both energies brought to 15 bits, the shift made even);
// -1 when the energies give no root.
int32_t normalised_correlation(int32_t c, int32_t e1, int32_t e2);
// Sum of x[i]^2 >> shift over n samples in 64 bits, limited to the int32
// range.
int32_t energy_scaled(const int16_t* x, int n, int shift);
