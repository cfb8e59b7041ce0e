// Sample-rate converter: one 10 ms block at one rate to one 10 ms block at
// another.
//
// Minimal form for the program's configuration (the same rate on both sides
// of each channel, so nothing is converted): the record exists and a lookup
// knows no pair, which leaves the converter writing nothing.
#pragma once

#include <cstdint>

constexpr int RESAMPLER_STATE_WORDS = 72;
// Scratch a member may use, in int32 words.
constexpr int RESAMPLER_SCRATCH_WORDS = 896;

using resampler_init_fn = int (*)(int32_t* state);
using resampler_process_fn = void (*)(const int16_t* in, int count, int16_t* out, int32_t* state, void* scratch);

struct resampler {
  resampler_init_fn init;        // null before a successful lookup
  resampler_process_fn process;  // writes nothing before a successful lookup
  uint16_t in_code;
  uint16_t out_code;
  int32_t state[RESAMPLER_STATE_WORDS];
};

// 0 when the pair exists (the state is then initialised), -1 otherwise.
int resampler_lookup(int in_hz, resampler* converter, int out_hz);
// The process of a converter without a member: writes nothing.
void resampler_process_nothing(const int16_t* in, int count, int16_t* out, int32_t* state, void* scratch);
