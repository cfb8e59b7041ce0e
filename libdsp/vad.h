// Voice activity detector: decides for each 10 ms block of 16-bit mono PCM
// whether it holds speech. A libdsp object with the common header (its
// `read` is null).
//
// The block is brought to 8 kHz; a tree of all-pass half-band splits gives
// six sub-band log energies (the features, Q4 dB); per band a two-component
// Gaussian mixture for noise and one for speech give a log-likelihood ratio;
// a test per band and a weighted global test decide. The mixtures adapt:
// the noise model in non-speech, the speech model in speech, and the noise
// means slowly towards a tracked minimum of each feature. A hangover
// stretches speech decisions. Everything is 16/32-bit fixed point with the
// widths, shifts and wraparounds written at each step.
#pragma once

#include <cstdint>

#include "libdsp/object.h"
#include "libdsp/resampler.h"

struct dsp_vad;

// One frame at the opened rate: 0 no speech, positive speech (the hangover
// count).
using vad_frame_fn = int16_t (*)(dsp_vad* vad, const int16_t* samples, int count);

constexpr int VAD_BANDS = 6;
constexpr int VAD_MIXTURE = 2 * VAD_BANDS;  // band + 6 * component
constexpr int VAD_MIN_SLOTS = 16;
constexpr int VAD_SPLITS = 5;

struct dsp_vad {
  dsp_object hdr;
  // ---- configuration (defaults written by init) ----
  uint32_t mode;           // aggressiveness 0..4 (low 3 bits used by open); 1
  const int16_t* samples;  // the block `process` analyses
  uint32_t rate_code;      // 80, 160, 320 or 480
  uint32_t min_energy;     // energy gate; 10
  uint32_t noise_update_rate;      // Q15; 655
  uint32_t noise_correction_rate;  // Q8; 154
  uint32_t speech_update_rate;     // Q15; 6554
  uint32_t local_threshold;        // 82
  uint32_t global_threshold;       // 285
  uint32_t hangover_short;         // after a speech run of up to 6 frames; 6
  uint32_t hangover_long;          // after a longer run; 9
  // ---- the last frame ----
  int32_t features[VAD_BANDS];  // the six features times 8
  int32_t band_llr[VAD_BANDS];
  int32_t llr_sum;
  int32_t decision;       // the last result; 1 after open
  vad_frame_fn frame_fn;  // chosen by open from the rate; null until then
  // ---- state (reset by open) ----
  int32_t rate_state[RESAMPLE_48K_TO_8K_STATE_WORDS];
  int16_t gmm_noise_mean[VAD_MIXTURE];  // Q7
  int16_t gmm_speech_mean[VAD_MIXTURE];
  int16_t gmm_noise_sd[VAD_MIXTURE];
  int16_t gmm_speech_sd[VAD_MIXTURE];
  int32_t frames_seen;  // frames past the energy gate since open
  int16_t hangover_left;
  int16_t speech_frames;  // the current run of speech frames, at most 6
  int16_t min_age[VAD_BANDS][VAD_MIN_SLOTS];
  int16_t min_value[VAD_BANDS][VAD_MIN_SLOTS];  // rising order
  int16_t min_median[VAD_BANDS];
  int16_t split_state_hi[VAD_SPLITS];
  int16_t split_state_lo[VAD_SPLITS];
  int16_t highpass_state[4];  // x1, x2, y1, y2
};

int dsp_vad_get_size(dsp_object* obj, int* size, int* alignment);
void dsp_vad_init(dsp_object* obj);
// Takes the input buffer's samples and rate when `input` is set; an unknown
// rate or a mode of 5..7 records DSP_ERR_CODEC in `status` (the result
// stays DSP_OK); DSP_ERR_FORMAT without input and without a rate.
int dsp_vad_open(dsp_object* obj);
// decision = frame_fn(samples) when a frame function and samples are set. 0.
int dsp_vad_process(dsp_object* obj);
// Decides on `count` samples at `data` (type ignored) and returns the
// result; 0 without a frame function. Counts beyond one block are cut to
// it.
int dsp_vad_write(dsp_object* obj, const void* data, int type, int count);

// The frame functions per rate.
int16_t vad_frame_8khz(dsp_vad* vad, const int16_t* samples, int count);
int16_t vad_frame_16khz(dsp_vad* vad, const int16_t* samples, int count);
int16_t vad_frame_32khz(dsp_vad* vad, const int16_t* samples, int count);
int16_t vad_frame_48khz(dsp_vad* vad, const int16_t* samples, int count);
// The leading zero bits of x (0 for 0).
int norm_u32(uint32_t x);
