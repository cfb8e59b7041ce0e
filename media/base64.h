// Base64 (RFC 4648, standard alphabet) for the key text of SDES crypto
// lines. The decoder is strict: a character outside the alphabet or a
// misplaced "=" makes the whole text unusable.
#pragma once

#include <cstdint>

namespace pleq {

constexpr int kBase64TextBytes = 128;  // text buffer, NUL included
constexpr int kBase64DataBytes = 128;  // decoded buffer
constexpr int kBase64Error = -22;

// Encodes len bytes into out as NUL-terminated text; the number of
// characters, or -1 when the text and its NUL would not fit 128 bytes.
int base64_encode(const uint8_t* data, int len, char out[kBase64TextBytes]);

// Decodes text into out (cleared first); the number of bytes, or -22 for a
// missing argument, a length that is not a multiple of 4, a character
// outside the alphabet, a misplaced "=" or more than 128 bytes of output.
int base64_decode(uint8_t out[kBase64DataBytes], const char* text);

// Builds the decoder's table; base64_decode runs it once by itself.
void base64_init_decode_table();

}  // namespace pleq
