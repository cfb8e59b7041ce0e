// Normal play, merge and time scaling of the playout engine.
//
// Minimal form for the program's configuration (packets of one block, no
// time scaling): normal play and merge hand the decoded samples on as they
// are.
#pragma once

#include <cstdint>

struct dsp_rx;

// The decoded samples as the block's operation output. count, or -1 for a
// negative count.
int playout_normal(const int16_t* in, dsp_rx* rx, int count, int16_t* out, int* out_len);
// A packet arriving after concealment joined to the history. 0.
int playout_merge(int16_t* out, int* out_len, dsp_rx* rx, const int16_t* in, int count);
