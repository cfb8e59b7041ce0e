// Comfort-noise codec (RFC 3389): the SID encoder of the TX channel's
// encoder instance and the SID decoder of the playout engine.
//
// Minimal form for the program's configuration (comfort noise off on both
// channels): the records exist and initialise, the encoder produces no SID
// and the decoder holds only its seed.
#pragma once

#include <cstdint>

// The longest SID payload the codec writes (order + 1 bytes).
constexpr int CNG_MAX_SID_BYTES = 16;
// The longest block the codec takes.
constexpr int CNG_MAX_BLOCK = 640;

struct cng_encoder {
  int32_t order;
};

struct cng_decoder {
  uint32_t seed;
};

// Clears the record and sets the order to 5. 0.
int cng_encoder_init(cng_encoder* enc, int16_t sample_rate);
// -1 when n > 640; else the SID length written to `sid`, or 0 when the
// block gives none.
int cng_encode_sid(cng_encoder* enc, const int16_t* samples, int n, uint8_t* sid);
// Clears the record and sets the seed to 7777. 0.
int cng_decoder_init(cng_decoder* dec);
