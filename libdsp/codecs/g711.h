// G.711 A-law and mu-law (ITU-T G.711) on 16-bit samples, one byte per
// sample.
#pragma once

#include <cstdint>

struct encoder_instance;
struct decoder_instance;

// Single-sample conversions. A-law codes the top 13 bits, mu-law the top 14
// with the bias 132 at 16-bit scale; a negative sample x is coded from -1 - x.
uint8_t g711_linear_to_alaw(int16_t x);
uint8_t g711_linear_to_ulaw(int16_t x);
int16_t g711_alaw_to_linear(uint8_t code);  // at most +-32256
int16_t g711_ulaw_to_linear(uint8_t code);  // at most +-32124

// Codec hooks: n samples give n bytes and length bytes give length samples
// (speech type 0). The instance is not used.
int g711a_encode(encoder_instance* inst, const int16_t* samples, int n, uint8_t* out);
int g711u_encode(encoder_instance* inst, const int16_t* samples, int n, uint8_t* out);
int g711a_decode(decoder_instance* inst, const uint8_t* payload, int length, int16_t* out, int* speech_type);
int g711u_decode(decoder_instance* inst, const uint8_t* payload, int length, int16_t* out, int* speech_type);
int g711_samples_in_payload(decoder_instance* inst, const uint8_t* payload, int length);
