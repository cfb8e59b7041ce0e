// DTMF tone generator: the dual tone the playout engine plays for a
// received telephone event. Two recursive sine oscillators in Q14, the row
// tone 3 dB below the column tone, scaled by a 1 dB-step volume table; the
// phase carries from call to call, so a tone runs on seamlessly.
#pragma once

#include <cstdint>

struct dtmf_tone_gen {
  uint32_t rate_code;
  int32_t tone_end;       // history position up to which tone is already written
  const int16_t* coefs;   // the oscillator coefficients of the rate, 8 values
  const int16_t* starts;  // the oscillators' start values of the rate
  int16_t coef_low;
  int16_t coef_high;
  int16_t amplitude;  // Q14
  int16_t low[2];     // the row oscillator's two previous values, older first
  int16_t high[2];    // the column oscillator's
};

// Clears the generator, selects the tables of the rate and sets the rate
// code; -1 (generator cleared, no tables) for a rate other than 8000,
// 16000, 32000 and 48000.
int dtmf_tone_init(int rate, dtmf_tone_gen* g);
// Starts the tone of telephone event 0..15 at volume 0..36 dB below the
// reference (any other volume: a silent tone whose timing still runs). -1
// without tables or for an event above 15, nothing changed.
int dtmf_tone_set(dtmf_tone_gen* g, unsigned event, int volume);
// Writes n samples of the running tone; n, or 0 for n <= 0.
int dtmf_tone_generate(dtmf_tone_gen* g, int16_t* out, int n);
