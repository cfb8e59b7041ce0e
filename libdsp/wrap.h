// Wrapping and saturating integer helpers for libdsp.
//
// The media code relies on two's-complement 32-bit sums that wrap around, on
// arithmetic right shifts and on left shifts of negative values. Signed
// overflow is undefined in C++, so every operation that may wrap goes through
// unsigned arithmetic here; conversion back to a signed type is modular
// (C++20). Saturating forms are spelled out separately so that a reader sees
// at each call whether a value wraps or clips.
#pragma once

#include <cstdint>

// ---- wrapping 32-bit arithmetic ----

inline int32_t wrap_add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t wrap_sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int32_t wrap_mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

inline int32_t wrap_neg32(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }

// |a|, with the most negative value staying what it is (as the hardware does).
inline int32_t wrap_abs32(int32_t a) { return a < 0 ? wrap_neg32(a) : a; }

// a << s for 0 <= s <= 31, keeping the low 32 bits; s >= 32 gives 0.
inline int32_t wrap_shl32(int32_t a, int s) {
  return s >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(a) << s);
}

// Arithmetic right shift; counts of 32 and more give the sign.
inline int32_t shr32(int32_t a, int s) { return a >> (s > 31 ? 31 : s); }

// Right shift for s >= 0, left shift by -s for s < 0 (wrapping).
inline int32_t shift_right_signed(int32_t a, int s) { return s >= 0 ? shr32(a, s) : wrap_shl32(a, -s); }

// ---- saturation ----

inline int16_t sat16(int32_t x) {
  return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

inline int32_t sat32(int64_t x) {
  return static_cast<int32_t>(x > INT32_MAX ? INT32_MAX : (x < INT32_MIN ? INT32_MIN : x));
}

inline int32_t sat_add32(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) + b); }

inline int32_t sat_sub32(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) - b); }

// ---- 16-bit helpers ----

// The low 16 bits as a signed value (modular conversion).
inline int16_t low16(int32_t x) { return static_cast<int16_t>(x); }
