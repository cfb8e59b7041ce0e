// DTMF tone generator: the dual tone the playout engine plays for a
// received telephone event.
//
// Minimal form for the program's configuration (telephone events off on the
// RX channel): the generator record exists and initialises for the playout
// rate; no tone is generated yet.
#pragma once

#include <cstdint>

struct dtmf_tone_gen {
  uint32_t rate_code;
  int32_t tone_end;  // history position up to which tone is already written
};

// Clears the generator and sets the rate code; -1 (generator cleared) for a
// rate other than 8000, 16000, 32000 and 48000.
int dtmf_tone_init(int rate, dtmf_tone_gen* g);
