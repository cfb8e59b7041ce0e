#include "libdsp/resampler.h"

#include <cstring>

#include "libdsp/object.h"

void resampler_process_nothing(const int16_t*, int, int16_t*, int32_t*, void*) {}

// Minimal form: no member is built yet, so every pair is unknown.
int resampler_lookup(int in_hz, resampler* converter, int out_hz) {
  std::memset(converter, 0, sizeof *converter);
  converter->process = resampler_process_nothing;
  converter->in_code = static_cast<uint16_t>(hz_to_rate_code(in_hz));
  converter->out_code = static_cast<uint16_t>(hz_to_rate_code(out_hz));
  return -1;
}
