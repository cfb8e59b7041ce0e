// The playout engine: one 10 ms block of PCM per call from what the packet
// store holds, through the decision, the decoder and the signal operations,
// cut from a sliding speech history.
//
// Each block asks the jitter control for one instruction and the packets to
// decode, decodes them, runs the operation (normal play, merge, expand,
// accelerate, pre-emptive expand, comfort noise, DTMF, decoder concealment,
// repeat or recovery), cuts the block from the history, overlays a DTMF
// tone, filters, converts to the output rate and meters the level.
#pragma once

#include <cstdint>

#include "libdsp/cng.h"
#include "libdsp/codecs/registry.h"
#include "libdsp/dtmf_tone.h"
#include "libdsp/expand.h"
#include "libdsp/resampler.h"

struct dsp_rx;

enum playout_instruction : uint16_t {
  PLAYOUT_NORMAL = 0x1000,
  PLAYOUT_MERGE = 0x2000,
  PLAYOUT_EXPAND = 0x3000,
  PLAYOUT_ACCELERATE = 0x4000,
  PLAYOUT_CNG = 0x5000,
  PLAYOUT_DTMF = 0x6000,
  PLAYOUT_DECODE_MISSING = 0x7000,
  PLAYOUT_CODEC_CNG = 0x8000,
  PLAYOUT_PREEMPTIVE_EXPAND = 0x9000,
  PLAYOUT_CONCEAL = 0xB000,
  PLAYOUT_CONCEAL_ADVANCE = 0xC000,
  PLAYOUT_REPEAT = 0xD000,
  PLAYOUT_REPEAT_ADVANCE = 0xE000,
  PLAYOUT_RECOVER = 0xF000,
};

enum playout_change : uint16_t {
  PLAYOUT_NEW_RATE = 0x200,
  PLAYOUT_NEW_CODEC = 0x400,
};

enum last_op_code {
  LAST_OP_NORMAL = 0,
  LAST_OP_EXPAND = 1,
  LAST_OP_MERGE = 2,
  LAST_OP_ACCELERATE = 3,
  LAST_OP_ACCELERATE_FAIL = 4,
  LAST_OP_CNG = 5,
  LAST_OP_ACCELERATE_LOW = 6,
  LAST_OP_DTMF = 7,
  LAST_OP_DECODE_MISSING = 8,
  LAST_OP_CODEC_CNG = 9,
  LAST_OP_PREEMPTIVE = 10,
  LAST_OP_PREEMPTIVE_FAIL = 11,
  LAST_OP_PREEMPTIVE_LOW = 12,
  LAST_OP_RECOVER = 13,
  LAST_OP_ERROR = 16,
  LAST_OP_BGN_ONLY = 0x200,  // flag on top of the code
};

// What the engine asks the jitter control for one block, and its answer.
// The packets taken are chained through their slots' play links, oldest
// first; their slots are already free again but keep their contents until
// the block has been decoded.
struct playout_request {
  uint32_t playout_ts;
  int32_t ready_samples;
  int32_t decoder_can_conceal;
  int32_t prev_op;
  int32_t frame_len;
  uint16_t instruction;
  uint16_t change;
  int32_t ts_advance;
  int32_t dtmf_state;
  int32_t dtmf_digit;
  int32_t dtmf_volume;
  uint16_t packet_first;  // JITTER_NO_SLOT when none
  uint16_t packet_last;
  int32_t packet_count;
};

// The speech history holds 565 x fs_mult samples, fs_mult at most 6.
constexpr int PLAYOUT_HIST_MAX = 3390;
// Scratch of one call: decoded samples and operation output.
constexpr int PLAYOUT_DECODE_SAMPLES = 6000;
constexpr int PLAYOUT_OP_SAMPLES = 6720;

// Sample counters of the playout operations: concealment (total, voiced
// share, noise share), samples concealed as silence, and the samples time
// scaling removed and inserted (total, on correlated speech, on quiet
// signal or background noise).
struct rx_playout_counters {
  uint32_t op_samples[3];
  uint32_t concealed;
  uint32_t removed, removed_correlated, removed_noise;
  uint32_t inserted, inserted_correlated, inserted_noise;
};

// The optional output filter: a biquad in Q12 whose previous outputs are
// kept in double precision (a high part and a 13-bit low part).
struct biquad_state {
  int32_t count;  // samples per call
  int32_t b0, b1, b2, a1, a2;
  int16_t h1, l1, h2, l2;
  int16_t x1, x2;
};

struct rx_playout {
  int32_t block_ms;
  int32_t block_len;    // samples per block at the playout rate
  int32_t cur_pos;      // index in hist of the next sample to play; >= -block_len
  int32_t hist_len;     // 565 x fs_mult
  uint32_t playout_ts;  // RTP timestamp following the last decoded sample
  uint32_t played_ts;   // timestamp of the sample at the play position, monotonic
  int32_t playout_rate;
  int32_t fs_mult;
  int32_t window;  // index in hist of the part that expand analyses
  int32_t window_len;
  int32_t last_frame_len;
  int32_t last_op;
  int32_t last_unexpected_pt;
  int16_t muting;
  uint32_t rand_index;
  uint32_t rand_step;
  const int16_t* cng_fade;  // the comfort-noise cross-fade row of the rate
  decoder_instance decoder;
  cng_decoder cng_dec;
  dtmf_tone_gen tone_gen;
  expand_state expand;
  bgn_model bgn;
  int32_t converter_on;
  resampler converter;
  int32_t band_split_state[2][8];
  int32_t meter_len;
  const int16_t* meter_buf;
  int32_t meter_period;
  int32_t meter_count;
  int32_t meter_mean;
  int32_t meter_level;
  biquad_state lowpass;
  int16_t hist[PLAYOUT_HIST_MAX];
};

// 0, or -1 for a rate other than 8000, 16000, 32000 and 48000 (nothing
// changed) or a failed sub-initialisation.
int playout_init(int rate, dsp_rx* rx, int16_t bgn_mode);
// out_samples when a block was written to `out`, -1 when not (no decoder,
// idle, or the block failed).
int playout_get_audio(dsp_rx* rx, int16_t* out, int out_samples);
// Clears the history and puts the play position at its end less the overlap.
int playout_flush_history(dsp_rx* rx);
// Sets up the converter from the playout rate to the output rate. 0.
int dsp_rx_setup_resampler(dsp_rx* rx);
int dsp_rx_level_meter_init(dsp_rx* rx);
int dsp_rx_level_meter(dsp_rx* rx);
// Closes an open decoder and opens it again; -1 without a descriptor, else
// the open hook's result (0 without one).
int decoder_reopen(decoder_instance* dec, int flags, int param1, int param2);
// The output filter for a rate: state cleared, count = rate / 100. 0.
int biquad_init(biquad_state* f, int rate);
// Filters `count` samples; in place allowed. 0.
int biquad_run(biquad_state* f, const int16_t* in, int16_t* out);
