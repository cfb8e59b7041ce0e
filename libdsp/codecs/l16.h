// L16 (RFC 3551): 16-bit samples in network byte order.
#pragma once

#include <cstdint>

struct encoder_instance;
struct decoder_instance;

// n samples give 2n bytes, high byte first.
int l16_encode(encoder_instance* inst, const int16_t* samples, int n, uint8_t* out);
// length / 2 samples; an odd last byte is ignored; speech type 0.
int l16_decode(decoder_instance* inst, const uint8_t* payload, int length, int16_t* out, int* speech_type);
int l16_samples_in_payload(decoder_instance* inst, const uint8_t* payload, int length);
