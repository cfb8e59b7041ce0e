/*
 * Converts between 16-bit samples and big-endian bytes; no function here touches its instance, so
 * calls are independent and need no open hook.
 */
#include "libdsp/codecs/l16.h"

#include <cstdint>

int l16_encode(encoder_instance*, const int16_t* samples, int n, uint8_t* out) {
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    // Going through the unsigned type fixes the bit pattern before the split: -2 becomes 0xFFFE
    // and is written as FF, then FE.
    const uint16_t v = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<uint8_t>(v >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(v);
  }
  return 2 * n;
}

int l16_decode(decoder_instance*, const uint8_t* payload, int length, int16_t* out, int* speech_type) {
  if (speech_type != nullptr) *speech_type = 0;
  if (payload == nullptr || length <= 0) return 0;
  const int n = length / 2;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>((payload[2 * i] << 8) | payload[2 * i + 1]));
  }
  return n;
}

int l16_samples_in_payload(decoder_instance*, const uint8_t*, int length) { return length / 2; }
