// Received comfort-noise payloads are outside input: a series of arbitrary
// SIDs (any length, any level and coefficient bytes) through one decoder.
// After each SID has settled, a second of its noise may play at most 3 dB
// above the level it states; the generator must never refuse a block.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libdsp/cng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cng_decoder dec;
  cng_decoder_init(&dec);
  // Each SID: a length byte (1 to 16 bytes taken) and the payload.
  size_t at = 0;
  for (int sids = 0; sids < 6 && at < size; ++sids) {
    const size_t len = 1 + data[at++] % 16;
    if (at + len > size) break;
    uint8_t sid[16];
    std::memcpy(sid, data + at, len);
    at += len;
    if (cng_read_sid(&dec, sid, static_cast<int>(len)) != 0) std::abort();
    // The reader holds the level byte at 93 at most.
    const double stated = -static_cast<double>(sid[0]);
    int16_t y[160];
    for (int k = 0; k < 60; ++k) {
      if (cng_generate(&dec, y, 160, k == 0) != 0) std::abort();
    }
    double energy = 0;
    for (int k = 0; k < 100; ++k) {
      if (cng_generate(&dec, y, 160, 0) != 0) std::abort();
      for (int16_t v : y) energy += static_cast<double>(v) * v;
    }
    const double played = 10 * std::log10(energy / 16000 / (32768.0 * 32768.0 / 2) + 1e-30);
    if (played > stated + 3.0) std::abort();
  }
  return 0;
}
