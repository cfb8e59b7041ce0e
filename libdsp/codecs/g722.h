// G.722 (ITU-T G.722): sub-band ADPCM of 16000 Hz audio at 64, 56 and 48
// kbit/s. Two samples make one code: 6 bits of the lower band (of which 5 or
// 4 are sent at 56 and 48 kbit/s) and 2 bits of the upper band.
#pragma once

#include <cstdint>

struct encoder_instance;
struct decoder_instance;

// The adaptive predictor and quantiser state of one sub-band.
struct g722_band {
  int32_t s;   // prediction of the next value (pole plus zero section)
  int32_t sz;  // zero-section prediction
  int32_t r1, r2;  // the last two reconstructed values
  int32_t p1, p2;  // the last two partial reconstructions (zero section plus difference)
  int32_t a1, a2;  // pole coefficients
  int32_t nb;      // logarithmic quantiser scale
  int32_t det;     // quantiser step size
  int32_t b[6];    // zero coefficients
  int32_t d[6];    // the last six quantised differences, newest first
};

// Encoder or decoder state: one per direction.
struct g722_state {
  int32_t bits;     // bits per code: 8 (64 kbit/s), 7 (56) or 6 (48); 0 before a reset
  uint32_t bit_acc;  // packing accumulator, least significant bit first
  int32_t bit_count;
  // QMF history: the encoder's last 22 input samples, oldest first; the
  // decoder's last 11 difference and sum values of the two bands.
  int16_t qmf_x[22];
  int16_t qmf_xd[11];
  int16_t qmf_xs[11];
  g722_band band[2];  // lower, upper
};

// Clears the state for the codec id's mode: DSP_CODEC_G722_64K, 56K or 48K.
// Another id leaves the state cleared with no mode, which encodes and
// decodes nothing.
void g722_reset(g722_state* state, uint32_t codec_id);

// One step of the adaptive predictor of a band with the quantised difference d.
void g722_band_update(g722_band* band, int32_t d);

// Codec hooks. The open hooks reset the instance's state for its codec id
// and ignore their other arguments.
int g722_encoder_open(encoder_instance* inst, uint32_t codec_id, int flag, int param1, int param2);
int g722_decoder_open(decoder_instance* inst, uint32_t codec_id, int flags, int param1, int param2);
// n samples (an odd last sample is not coded) to n/2 codes; at 56 and 48
// kbit/s the codes are packed least significant bit first across calls.
// Returns the bytes written.
int g722_encode(encoder_instance* inst, const int16_t* samples, int n, uint8_t* out);
// Unpacks every complete code of the payload and decodes it to two samples;
// returns the samples written (speech type 0). `out` holds two samples per
// code: 2 * length at 64 kbit/s, at most 2 * (8 * length + 7) / bits at 56
// and 48 kbit/s (bits left over from the last call complete a code).
int g722_decode(decoder_instance* inst, const uint8_t* payload, int length, int16_t* out, int* speech_type);
