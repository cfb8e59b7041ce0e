// Sample-rate converter: one 10 ms block of 16-bit mono PCM at one of nine
// rates (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 Hz) to
// one 10 ms block at another.
//
// A converter is a member of a table of 70 rate pairs (every ordered pair of
// distinct rates except 44100 <-> 48000 Hz). Each member is a fixed chain of
// stages: half-band all-pass halving and doubling stages with two coefficient
// sets (A and B), a half-band low-pass stage, and four polyphase FIR stages
// (3:2, 4:3, 11:8, 16:11). Everything is integer arithmetic and bit-exact;
// every stage keeps its state from block to block, so a block given in
// pieces made of whole FIR blocks gives the same output as one call.
//
// The 11025-family rates run through the 11:8 and 16:11 stages as 11000,
// 22000 and 44000 Hz: their blocks are 110, 220 and 440 samples. The rate
// code of 44100 Hz is 441, so the 441st sample of such a block is neither
// read nor written.
#pragma once

#include <cstdint>

constexpr int RESAMPLER_STATE_WORDS = 72;
// Scratch a caller passes, in int32 words. The members keep their temporary
// signals on their own stack, so nothing needs more than this.
constexpr int RESAMPLER_SCRATCH_WORDS = 896;
// Rows of the member table.
constexpr int RESAMPLER_PAIRS = 70;

using resampler_init_fn = int (*)(int32_t* state);
using resampler_process_fn = void (*)(const int16_t* in, int count, int16_t* out, int32_t* state, void* scratch);

struct resampler {
  resampler_init_fn init;        // null before a successful lookup
  resampler_process_fn process;  // writes silence before a successful lookup
  uint16_t in_code;              // rate code of the input: the count callers pass
  uint16_t out_code;             // rate code of the output
  int32_t state[RESAMPLER_STATE_WORDS];
};

// 0 when the pair exists (the member's state is then cleared). -1 when it
// does not: `process` then writes `out_code` samples of silence (none for a
// rate without a code), so that a caller never plays what its buffer held.
int resampler_lookup(int in_hz, resampler* converter, int out_hz);

// `process` of a converter without a member: the silence above, its length
// kept in state[0] by the failed lookup.
void resampler_process_silence(const int16_t* in, int count, int16_t* out, int32_t* state, void* scratch);

// The 48000 -> 8000 Hz member (40 state words, 480 samples in, 80 out,
// whatever the count): the voice activity detector runs it on its own state.
constexpr int RESAMPLE_48K_TO_8K_STATE_WORDS = 40;
void resample_48000_to_8000(const int16_t* in, int count, int16_t* out, int32_t* state, void* scratch);

// One row of the member table, for tests and benchmarks.
struct resample_pair {
  int in_hz;
  int out_hz;
  int in_len;   // samples read per block (the count limit)
  int out_len;  // samples written per block
  int state_words;
  bool takes_count;  // the first stage is sized by the count
};
const resample_pair& resampler_pair_at(int row);
