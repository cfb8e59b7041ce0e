#include "libdsp/codecs/g711.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace {

constexpr int kUlawBias = 132;

// Segment of a magnitude: 0 below 256, then one more per doubling.
constexpr int segment_of(uint32_t v) { return 31 - std::countl_zero(v | 0xffu) - 7; }

constexpr int16_t alaw_expand(uint8_t code) {
  const int a = code ^ 0x55;
  const int seg = (a & 0x70) >> 4;
  int mag = (a & 0x0f) << 4;
  mag = seg != 0 ? (mag + 0x108) << (seg - 1) : mag + 8;
  return static_cast<int16_t>((a & 0x80) != 0 ? mag : -mag);
}

constexpr int16_t ulaw_expand(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  const int t = (((u & 0x0f) << 3) + kUlawBias) << ((u & 0x70) >> 4);
  return static_cast<int16_t>((u & 0x80) != 0 ? kUlawBias - t : t - kUlawBias);
}

template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> expand_table() {
  std::array<int16_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = Expand(static_cast<uint8_t>(c));
  return t;
}

constexpr std::array<int16_t, 256> kAlawToLinear = expand_table<alaw_expand>();
constexpr std::array<int16_t, 256> kUlawToLinear = expand_table<ulaw_expand>();

// Code for a magnitude v (before the sign's inversion pattern is applied):
// A-law codes v's top 12 bits, mu-law the top 13 bits of v + 132; a
// magnitude beyond the last segment gives the largest code.
constexpr uint8_t alaw_magnitude_code(uint32_t v) {
  const int seg = segment_of(v);  // at most 7 for 15-bit magnitudes
  const int mant = static_cast<int>(v >> (seg != 0 ? seg + 3 : 4)) & 0x0f;
  return static_cast<uint8_t>((seg << 4) | mant);
}

constexpr uint8_t ulaw_magnitude_code(uint32_t v) {
  const uint32_t biased = v + kUlawBias;
  const int seg = segment_of(biased);
  if (seg >= 8) return 0x7f;
  return static_cast<uint8_t>((seg << 4) | (static_cast<int>(biased >> (seg + 3)) & 0x0f));
}

// The codes depend only on v >> 3 (A-law) and v >> 2 (mu-law: 132 is a
// multiple of 4), so one table entry serves each group of magnitudes.
template <size_t N, int Shift, uint8_t (*Code)(uint32_t)>
constexpr std::array<uint8_t, N> compress_table() {
  std::array<uint8_t, N> t{};
  for (size_t m = 0; m < N; ++m) t[m] = Code(static_cast<uint32_t>(m) << Shift);
  return t;
}

constexpr std::array<uint8_t, 4096> kAlawByMagnitude = compress_table<4096, 3, alaw_magnitude_code>();
constexpr std::array<uint8_t, 8192> kUlawByMagnitude = compress_table<8192, 2, ulaw_magnitude_code>();

// Negative samples are coded from their one's complement -1 - x, so -1 and
// 0 share a magnitude and differ only in the sign bit.
inline uint32_t ones_complement_magnitude(int16_t x) { return static_cast<uint16_t>(x ^ (x >> 15)); }

}  // namespace

uint8_t g711_linear_to_alaw(int16_t x) {
  return static_cast<uint8_t>(kAlawByMagnitude[ones_complement_magnitude(x) >> 3] ^ (x >= 0 ? 0xd5 : 0x55));
}

uint8_t g711_linear_to_ulaw(int16_t x) {
  return static_cast<uint8_t>(kUlawByMagnitude[ones_complement_magnitude(x) >> 2] ^ (x >= 0 ? 0xff : 0x7f));
}

int16_t g711_alaw_to_linear(uint8_t code) { return kAlawToLinear[code]; }

int16_t g711_ulaw_to_linear(uint8_t code) { return kUlawToLinear[code]; }

int g711a_encode(encoder_instance*, const int16_t* samples, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) out[i] = g711_linear_to_alaw(samples[i]);
  return n > 0 ? n : 0;
}

int g711u_encode(encoder_instance*, const int16_t* samples, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) out[i] = g711_linear_to_ulaw(samples[i]);
  return n > 0 ? n : 0;
}

int g711a_decode(decoder_instance*, const uint8_t* payload, int length, int16_t* out, int* speech_type) {
  if (speech_type != nullptr) *speech_type = 0;
  if (payload == nullptr || length <= 0) return 0;
  for (int i = 0; i < length; ++i) out[i] = kAlawToLinear[payload[i]];
  return length;
}

int g711u_decode(decoder_instance*, const uint8_t* payload, int length, int16_t* out, int* speech_type) {
  if (speech_type != nullptr) *speech_type = 0;
  if (payload == nullptr || length <= 0) return 0;
  for (int i = 0; i < length; ++i) out[i] = kUlawToLinear[payload[i]];
  return length;
}

int g711_samples_in_payload(decoder_instance*, const uint8_t*, int length) { return length; }
