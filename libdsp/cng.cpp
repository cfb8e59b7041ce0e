#include "libdsp/cng.h"

#include <cstring>

int cng_encoder_init(cng_encoder* enc, int16_t) {
  std::memset(enc, 0, sizeof *enc);
  enc->order = 5;
  return 0;
}

// Minimal form: no spectral analysis yet, so no block yields a SID.
int cng_encode_sid(cng_encoder*, const int16_t*, int n, uint8_t*) { return n > CNG_MAX_BLOCK ? -1 : 0; }

int cng_decoder_init(cng_decoder* dec) {
  std::memset(dec, 0, sizeof *dec);
  dec->seed = 7777;
  return 0;
}
