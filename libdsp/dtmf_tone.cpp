#include "libdsp/dtmf_tone.h"

#include <cstring>

#include "libdsp/object.h"

int dtmf_tone_init(int rate, dtmf_tone_gen* g) {
  std::memset(g, 0, sizeof *g);
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  g->rate_code = static_cast<uint32_t>(hz_to_rate_code(rate));
  return 0;
}
