// Comfort-noise codec (RFC 3389): the encoder describes one block of
// background noise as a SID payload (a level byte in -dBov and quantised
// reflection coefficients); the decoder recreates noise of that level and
// spectral shape. The TX channel's encoder instance sends SIDs in silence;
// the playout engine feeds received SIDs to its decoder and generates
// noise from it. Fixed point throughout; the encoder works at order 5, the
// decoder at order 12.
#pragma once

#include <cstdint>

// The longest SID payload the codec writes (order + 1 bytes).
constexpr int CNG_MAX_SID_BYTES = 16;
// The longest block the codec takes.
constexpr int CNG_MAX_BLOCK = 640;
// Reflection coefficients the decoder plays (and the most a SID carries).
constexpr int CNG_MAX_ORDER = 12;
// Level index of a block below the whole level table.
constexpr int CNG_LEVEL_BELOW = 94;

struct cng_encoder {
  int16_t order;                 // coefficients per SID: 5
  int32_t energy;                // level of the last analysed block, at least 1
  int16_t refl[CNG_MAX_ORDER];   // its reflection coefficients, Q15
};

struct cng_decoder {
  uint32_t seed;  // the noise generator; 7777 after init
  int32_t target_energy;
  int32_t used_energy;  // moves half way towards the target per block
  int16_t target_refl[CNG_MAX_ORDER];  // Q15, zero beyond the SID's order
  int16_t used_refl[CNG_MAX_ORDER];    // moves a fifth of the way per block
  int16_t filter_hi[CNG_MAX_ORDER];    // the last 12 outputs, oldest first
  int16_t filter_lo[CNG_MAX_ORDER];    // their low parts
};

// Clears the record and sets the order to 5. 0.
int cng_encoder_init(cng_encoder* enc, int16_t sample_rate);
// -1 when n is negative or above 640; 0 when the block's analysis is
// unstable (no SID, the record unchanged); else the SID length (6) with the
// payload written to `sid`.
int cng_encode_sid(cng_encoder* enc, const int16_t* samples, int n, uint8_t* sid);
// Clears the record and sets the seed to 7777. 0.
int cng_decoder_init(cng_decoder* dec);
// Takes one received SID payload. A level byte above 93 is read as 93 and
// written back so. 0, or -1 for an empty payload.
int cng_read_sid(cng_decoder* dec, uint8_t* sid, int length);
// n samples of noise into `out`: 0, or -1 when n is negative or above 640.
// The new-period flag does not change the result.
int cng_generate(cng_decoder* dec, int16_t* out, int n, int new_period);

// The codec's inner steps, for tests.
// 2^30 / n spaced values of the rising half of a Hann window (Q14).
void hanning_window(int n, int16_t* w);
// r[0..order] of n samples with the shift in *scale that keeps the sums in
// 32 bits; order + 1.
int auto_correlation(int n, const int16_t* x, int order, int32_t* r, int* scale);
// Significant bits of x (0 for 0).
int bit_width_u32(uint32_t x);
// 12 reflection coefficients (Q15) to the 13 predictor coefficients (Q12).
void cng_reflection_to_lpc(const int16_t* k, int16_t* a);
