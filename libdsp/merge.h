// The playout operations on decoded audio: normal play, which passes the
// samples through and smooths the join after concealment or comfort noise;
// merge, which joins a packet arriving after concealment to the concealed
// signal; accelerate, which removes one pitch period from 30 ms when the
// buffer is too full; and pre-emptive expand, which inserts one when it
// runs low.
#pragma once

#include <cstdint>

struct dsp_rx;

// count, or -1 for a negative count (0 samples change nothing at all).
int playout_normal(int16_t* in, dsp_rx* rx, int count, int16_t* out, int* out_len);
// Joins `in` to the concealment; the unplayed history is rewritten and
// `out` gets what follows it. 0.
int playout_merge(int16_t* out, int* out_len, dsp_rx* rx, int16_t* in, int count);
// Removes one pitch period. 0, or -1 when it cannot run (out then holds a
// copy of the input).
int playout_compress(int* out_len, int count, dsp_rx* rx, const int16_t* in, int16_t* out, int bgn_only);
// Inserts one pitch period after the first old_len samples, which are
// already played. 0, or -1 when it cannot run (copy).
int playout_stretch(int* out_len, dsp_rx* rx, const int16_t* in, int count, int old_len, int16_t* out, int bgn_only);
// 110 samples at 4 kHz from count samples at the rate. 0, or -1 for a rate
// outside 8/16/32/48 kHz or too short an input.
int decimate_to_4khz(int rate, int count, const int16_t* in, int16_t* out);
// Zeroes 32 samples. 32.
int clear_block32(int16_t* x);
