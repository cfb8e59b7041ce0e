#include "libdsp/codecs/g711.h"

#include <array>
#include <bit>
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

}  // namespace

uint8_t g711_linear_to_alaw(int16_t x) {
  // Negative samples are coded from their one's complement, so -1 and 0
  // share a magnitude and differ only in the sign bit.
  const uint32_t v = x >= 0 ? static_cast<uint32_t>(x) : static_cast<uint32_t>(-1 - x);
  const int mask = x >= 0 ? 0xd5 : 0x55;
  const int seg = segment_of(v);  // at most 7 for 15-bit magnitudes
  const int mant = static_cast<int>(v >> (seg != 0 ? seg + 3 : 4)) & 0x0f;
  return static_cast<uint8_t>(((seg << 4) | mant) ^ mask);
}

uint8_t g711_linear_to_ulaw(int16_t x) {
  const uint32_t v = x >= 0 ? static_cast<uint32_t>(x + kUlawBias) : static_cast<uint32_t>(kUlawBias - 1 - x);
  const int mask = x >= 0 ? 0xff : 0x7f;
  const int seg = segment_of(v);
  if (seg >= 8) return static_cast<uint8_t>(0x7f ^ mask);
  const int mant = static_cast<int>(v >> (seg + 3)) & 0x0f;
  return static_cast<uint8_t>(((seg << 4) | mant) ^ mask);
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
