// Expand (concealment of missing audio) and the background-noise model of
// the playout engine.
//
// Minimal form for the program's configuration: a missing block is
// concealed with silence; the background-noise model keeps its initial
// values.
#pragma once

#include <cstdint>

struct dsp_rx;

struct expand_state {
  int16_t overlap_len;  // samples at the end of the history a new signal fades into
  int16_t expand_count;  // expands in a row
  int16_t lag_index;     // -1 before the first expand
  int16_t expand_mute;   // Q14 gain of the concealment
  int16_t expand_continue;
  int16_t stop_muting;
  int16_t mute_slope;
  int16_t bgn_mode;  // 0..15, from the RX channel
};

struct bgn_state {
  int32_t bgn_energy;
  int32_t bgn_max_energy;
  int32_t bgn_threshold;
  int32_t bgn_count;
  int16_t bgn_filter[10];
  int16_t bgn_lpc[11];  // Q12, first coefficient 4096
  int16_t bgn_mute;
  int16_t bgn_scale;
  int16_t bgn_scale_shift;
  int16_t bgn_valid;
};

// Sets up the expand state with the given overlap.
void playout_init_expand(dsp_rx* rx, int overlap);
// Without bgn_only: one stretch of concealment into `out`, its length in
// *len. With bgn_only: *len samples of background noise (<= 0 asks for
// 120 x fs_mult, at most 750). 0.
int playout_expand(int* len, dsp_rx* rx, int16_t* out, int bgn_only);
