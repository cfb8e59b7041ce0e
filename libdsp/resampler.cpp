#include "libdsp/resampler.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libdsp/object.h"
#include "libdsp/wrap.h"

namespace {

// ---- stage kinds ----

enum stage : uint8_t {
  kADown,     // set A halving, int16 -> int16
  kAUp,       // set A doubling, int16 -> int16
  kBDown,     // set B halving, Q15r -> int16
  kBDownW,    // set B halving, int16 -> Q15r
  kBUp,       // set B doubling, int16 -> int32
  kBUpW,      // set B doubling, Q15r -> Q15r
  kBUpS,      // set B doubling, Q15r -> int16
  kLow,       // half-band low-pass, int16 -> int32
  kLowW,      // half-band low-pass, Q15r -> int32
  k3to2,      // FIR 3:2, int32 -> Q15r
  k4to3,      // FIR 4:3, int32 -> Q15r
  k11to8,     // FIR 11:8, int32 -> Q15r
  k16to11,    // FIR 16:11, int32 -> Q15r
  k16to11S,   // FIR 16:11, int32 -> int16
};

// Signals between stages: int16 values, int32 values, or Q15r (value x 32768
// + 16384, the 16384 being the rounding half of a later shift by 15).

constexpr int stage_state_words(stage s) { return s == kLow || s == kLowW ? 16 : 8; }

constexpr int kMaxStages = 9;

struct member {
  resample_pair pair;
  int stages;
  stage chain[kMaxStages];
};

// The member table, in lookup order.
constexpr member kMembers[RESAMPLER_PAIRS] = {
    {{8000, 11025, 80, 110, 16, false}, 2, {kBUp, k16to11S}},
    {{8000, 12000, 80, 120, 32, true}, 4, {kBUp, k4to3, kBUpS, kADown}},
    {{8000, 16000, 80, 160, 16, true}, 1, {kAUp}},
    {{8000, 22050, 80, 220, 24, false}, 3, {kBUp, k16to11, kBUpS}},
    {{8000, 24000, 80, 240, 24, false}, 3, {kBUp, k4to3, kBUpS}},
    {{8000, 32000, 80, 320, 16, true}, 2, {kAUp, kAUp}},
    {{8000, 44100, 80, 440, 32, false}, 4, {kBUp, k16to11, kBUpS, kAUp}},
    {{8000, 48000, 80, 480, 32, false}, 4, {kBUp, k4to3, kBUpW, kBUpS}},
    {{16000, 8000, 160, 80, 16, true}, 1, {kADown}},
    {{16000, 11025, 160, 110, 24, false}, 3, {kBUp, k16to11S, kADown}},
    {{16000, 22050, 160, 220, 16, false}, 2, {kBUp, k16to11S}},
    {{16000, 12000, 160, 120, 40, true}, 5, {kBUp, k4to3, kBUpS, kADown, kADown}},
    {{16000, 24000, 160, 240, 32, true}, 4, {kBUp, k4to3, kBUpS, kADown}},
    {{16000, 32000, 160, 320, 16, true}, 1, {kAUp}},
    {{16000, 44100, 160, 440, 24, false}, 3, {kBUp, k16to11, kBUpS}},
    {{16000, 48000, 160, 480, 24, false}, 3, {kBUp, k4to3, kBUpS}},
    {{32000, 8000, 320, 80, 16, true}, 2, {kADown, kADown}},
    {{32000, 11025, 320, 110, 32, false}, 4, {kBUp, k16to11S, kADown, kADown}},
    {{32000, 12000, 320, 120, 48, true}, 6, {kBUp, k4to3, kBUpS, kADown, kADown, kADown}},
    {{32000, 16000, 320, 160, 16, true}, 1, {kADown}},
    {{32000, 22050, 320, 220, 24, false}, 3, {kBUp, k16to11S, kADown}},
    {{32000, 24000, 320, 240, 40, true}, 5, {kBUp, k4to3, kBUpS, kADown, kADown}},
    {{32000, 44100, 320, 440, 16, false}, 2, {kBUp, k16to11S}},
    {{32000, 48000, 320, 480, 32, true}, 4, {kBUp, k4to3, kBUpS, kADown}},
    {{12000, 8000, 120, 80, 40, true}, 4, {kAUp, kLow, k3to2, kBDown}},
    {{12000, 11025, 120, 110, 72, true}, 8, {kAUp, kAUp, kLow, k3to2, kBDown, kBUp, k16to11S, kADown}},
    {{12000, 16000, 120, 160, 48, true}, 5, {kAUp, kAUp, kLow, k3to2, kBDown}},
    {{12000, 22050, 120, 220, 64, true}, 7, {kAUp, kAUp, kLow, k3to2, kBDown, kBUp, k16to11S}},
    {{12000, 24000, 120, 240, 16, true}, 1, {kAUp}},
    {{12000, 32000, 120, 320, 56, true}, 6, {kAUp, kAUp, kAUp, kLow, k3to2, kBDown}},
    {{12000, 44100, 120, 440, 72, true}, 8, {kAUp, kAUp, kLow, k3to2, kBDown, kBUp, k16to11S, kAUp}},
    {{12000, 48000, 120, 480, 16, true}, 2, {kAUp, kAUp}},
    {{24000, 8000, 240, 80, 32, false}, 3, {kLow, k3to2, kBDown}},
    {{24000, 11025, 240, 110, 64, true}, 7, {kAUp, kLow, k3to2, kBDown, kBUp, k16to11S, kADown}},
    {{24000, 12000, 240, 120, 16, true}, 1, {kADown}},
    {{24000, 16000, 240, 160, 40, true}, 4, {kAUp, kLow, k3to2, kBDown}},
    {{24000, 22050, 240, 220, 72, true}, 8, {kAUp, kAUp, kLow, k3to2, kBDown, kBUp, k16to11S, kADown}},
    {{24000, 32000, 240, 320, 48, true}, 5, {kAUp, kAUp, kLow, k3to2, kBDown}},
    {{24000, 44100, 240, 440, 64, true}, 7, {kAUp, kAUp, kLow, k3to2, kBDown, kBUp, k16to11S}},
    {{24000, 48000, 240, 480, 16, true}, 1, {kAUp}},
    {{48000, 8000, 480, 80, 40, false}, 4, {kBDownW, kLowW, k3to2, kBDown}},
    {{48000, 11025, 480, 110, 56, false}, 6, {kLow, k3to2, kBDown, kBUp, k16to11S, kADown}},
    {{48000, 12000, 480, 120, 16, true}, 2, {kADown, kADown}},
    {{48000, 16000, 480, 160, 32, false}, 3, {kLow, k3to2, kBDown}},
    {{48000, 22050, 480, 220, 64, true}, 7, {kAUp, kLow, k3to2, kBDown, kBUp, k16to11S, kADown}},
    {{48000, 24000, 480, 240, 16, true}, 1, {kADown}},
    {{48000, 32000, 480, 320, 40, true}, 4, {kAUp, kLow, k3to2, kBDown}},
    {{11025, 8000, 110, 80, 24, false}, 3, {kBUp, k11to8, kBDown}},
    {{11025, 12000, 110, 120, 72, false}, 9, {kAUp, kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS, kADown, kADown}},
    {{11025, 16000, 110, 160, 32, false}, 4, {kAUp, kBUp, k11to8, kBDown}},
    {{11025, 22050, 110, 220, 16, true}, 1, {kAUp}},
    {{11025, 24000, 110, 240, 64, false}, 8, {kAUp, kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS, kADown}},
    {{11025, 32000, 110, 320, 40, false}, 5, {kAUp, kAUp, kBUp, k11to8, kBDown}},
    {{11025, 44100, 110, 440, 16, true}, 2, {kAUp, kAUp}},
    {{11025, 48000, 110, 480, 56, false}, 7, {kAUp, kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS}},
    {{22050, 8000, 220, 80, 32, false}, 3, {kLow, k11to8, kBDown}},
    {{22050, 11025, 220, 110, 16, true}, 1, {kADown}},
    {{22050, 12000, 220, 120, 64, false}, 8, {kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS, kADown, kADown}},
    {{22050, 16000, 220, 160, 24, false}, 3, {kBUp, k11to8, kBDown}},
    {{22050, 24000, 220, 240, 72, true}, 9, {kAUp, kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS, kADown, kADown}},
    {{22050, 32000, 220, 320, 32, false}, 4, {kAUp, kBUp, k11to8, kBDown}},
    {{22050, 44100, 220, 440, 16, true}, 1, {kAUp}},
    {{22050, 48000, 220, 480, 64, true}, 8, {kAUp, kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS, kADown}},
    {{44100, 8000, 440, 80, 40, false}, 4, {kADown, kLow, k11to8, kBDown}},
    {{44100, 11025, 440, 110, 16, true}, 2, {kADown, kADown}},
    {{44100, 12000, 440, 120, 72, false}, 9, {kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS, kADown, kADown, kADown}},
    {{44100, 16000, 440, 160, 32, false}, 3, {kLow, k11to8, kBDown}},
    {{44100, 22050, 440, 220, 16, true}, 1, {kADown}},
    {{44100, 24000, 440, 240, 64, false}, 8, {kBUp, k11to8, kBDown, kBUp, k4to3, kBUpS, kADown, kADown}},
    {{44100, 32000, 440, 320, 24, false}, 3, {kBUp, k11to8, kBDown}},
};

// The plain doubling and halving members share one state size whatever
// they use.
constexpr bool is_generic(const member& m) {
  for (int i = 0; i < m.stages; ++i) {
    if (m.chain[i] != m.chain[0] || (m.chain[i] != kAUp && m.chain[i] != kADown)) return false;
  }
  return m.stages <= 2;
}

constexpr bool state_words_add_up() {
  for (const member& m : kMembers) {
    int words = 0;
    for (int i = 0; i < m.stages; ++i) words += stage_state_words(m.chain[i]);
    if (is_generic(m) ? m.pair.state_words != 16 : m.pair.state_words != words) return false;
    if (m.pair.state_words > RESAMPLER_STATE_WORDS) return false;
  }
  return true;
}
static_assert(state_words_add_up(), "a member's state is the sum of its stages' states");

// ---- all-pass branches ----
//
// Each branch is a chain of three first-order all-pass sections with the
// state s0..s3; sums wrap at 32 bits.

// Set A (Q16 coefficients).
constexpr uint32_t kSetAP[3] = {12199, 37471, 60255};
constexpr uint32_t kSetAQ[3] = {3284, 24441, 49528};

// floor(a * d / 65536) without overflow.
inline int32_t scaled_diff(uint32_t a, int32_t d) {
  return wrap_add32(wrap_mul32(d >> 16, static_cast<int32_t>(a)),
                    static_cast<int32_t>((static_cast<uint32_t>(d & 0xffff) * a) >> 16));
}

inline int32_t branch_a(const uint32_t* c, int32_t* s, int32_t x) {
  const int32_t t1 = wrap_add32(s[0], scaled_diff(c[0], wrap_sub32(x, s[1])));
  s[0] = x;
  const int32_t t2 = wrap_add32(s[1], scaled_diff(c[1], wrap_sub32(t1, s[2])));
  s[1] = t1;
  s[3] = wrap_add32(s[2], scaled_diff(c[2], wrap_sub32(t2, s[3])));
  s[2] = t2;
  return s[3];
}

// Set B (Q14 coefficients).
constexpr int32_t kSetBU[3] = {821, 6110, 12382};
constexpr int32_t kSetBL[3] = {3050, 9368, 15063};

// d >> 14, plus one for negative d (without a branch: the sign of an audio
// signal is not predictable).
inline int32_t t14(int32_t d) { return (d >> 14) + static_cast<int32_t>(static_cast<uint32_t>(d) >> 31); }

inline int32_t branch_b(const int32_t* c, int32_t* s, int32_t x) {
  const int32_t t1 = wrap_add32(s[0], wrap_mul32(wrap_add32(wrap_sub32(x, s[1]), 8192) >> 14, c[0]));
  s[0] = x;
  const int32_t t2 = wrap_add32(s[1], wrap_mul32(t14(wrap_sub32(t1, s[2])), c[1]));
  s[1] = t1;
  s[3] = wrap_add32(s[2], wrap_mul32(t14(wrap_sub32(t2, s[3])), c[2]));
  s[2] = t2;
  return s[3];
}

inline int32_t q15r(int32_t x) { return wrap_add32(wrap_mul32(x, 32768), 16384); }

// ---- FIR tables ----

constexpr int32_t kC32[2][8] = {{778, -2050, 1087, 23285, 12903, -3783, 441, 222},
                                {222, 441, -3783, 12903, 23285, 1087, -2050, 778}};
constexpr int32_t kC43[3][8] = {{767, -2362, 2434, 24406, 10620, -3838, 721, 90},
                                {386, -381, -2646, 19062, 19062, -2646, -381, 386},
                                {90, 721, -3838, 10620, 24406, 2434, -2362, 767}};
constexpr int32_t kC118[4][9] = {{117, -669, 2245, -6183, 26267, 13529, -3245, 845, -138},
                                 {-101, 612, -2283, 8532, 29790, -5138, 1789, -524, 91},
                                 {50, -292, 1016, -3064, 32010, 3933, -1147, 315, -53},
                                 {-156, 974, -3863, 18603, 21691, -6246, 2353, -712, 126}};
constexpr int32_t kC1611[5][9] = {{127, -712, 2359, -6333, 23456, 16775, -3695, 945, -154},
                                  {-39, 230, -830, 2785, 32366, -2324, 760, -218, 38},
                                  {117, -663, 2222, -6133, 26634, 13070, -3174, 831, -137},
                                  {-77, 457, -1677, 5958, 31175, -4136, 1405, -408, 71},
                                  {98, -560, 1900, -5406, 29240, 9423, -2480, 663, -110}};

// Samples of the longest intermediate signal (96 kHz for 10 ms).
constexpr int kMaxSignal = 960;
// A FIR stage puts its 8 kept inputs in front of the new ones: every signal
// starts at this index of its buffer.
constexpr int kHistory = 8;

inline int32_t fir_forward(const int32_t* c, int taps, const int32_t* in, int at) {
  int32_t acc = 16384;
  for (int j = 0; j < taps; ++j) acc = wrap_add32(acc, wrap_mul32(c[j], in[at + j]));
  return acc;
}

inline int32_t fir_backward(const int32_t* c, int taps, const int32_t* in, int at) {
  int32_t acc = 16384;
  for (int j = 0; j < taps; ++j) acc = wrap_add32(acc, wrap_mul32(c[j], in[at - j]));
  return acc;
}

// One FIR pair of the 11:8 and 16:11 stages: the forward sum from p and the
// backward sum from q over one coefficient row.
inline void fir9_dot_pair(const int32_t* c, const int32_t* in, int base, int p, int q, int32_t* first, int32_t* second) {
  *first = fir_forward(c, 9, in, base + p);
  *second = fir_backward(c, 9, in, base + q);
}

// The FIR stages. `buf` holds the new input from kHistory on; n inputs;
// returns the outputs written to `out` from kHistory on.
template <stage s>
int run_fir(int32_t* buf, int n, int32_t* out, int32_t* hist) {
  std::memcpy(buf, hist, kHistory * sizeof *buf);
  int o = kHistory;
  int used = 0;
  if constexpr (s == k3to2) {
    for (; used + 3 <= n; used += 3) {
      out[o++] = fir_forward(kC32[0], 8, buf, used);
      out[o++] = fir_forward(kC32[1], 8, buf, used + 1);
    }
  } else if constexpr (s == k4to3) {
    for (; used + 4 <= n; used += 4) {
      for (int k = 0; k < 3; ++k) out[o++] = fir_forward(kC43[k], 8, buf, used + k);
    }
  } else if constexpr (s == k11to8) {
      constexpr int kP[3] = {0, 2, 3};
      constexpr int kQ[3] = {17, 15, 14};
      for (; used + 11 <= n; used += 11, o += 8) {
        out[o] = wrap_add32(wrap_mul32(buf[used + 3], 32768), 16384);
        out[o + 4] = fir_forward(kC118[3], 9, buf, used + 5);
        for (int r = 0; r < 3; ++r) fir9_dot_pair(kC118[r], buf, used, kP[r], kQ[r], &out[o + 1 + r], &out[o + 7 - r]);
      }
  } else {
      constexpr int kP[5] = {0, 2, 3, 5, 6};
      constexpr int kQ[5] = {22, 20, 19, 17, 16};
      for (; used + 16 <= n; used += 16, o += 11) {
        if constexpr (s == k16to11) {
          out[o] = wrap_add32(wrap_mul32(buf[used + 3], 32768), 16384);
          for (int r = 0; r < 5; ++r) fir9_dot_pair(kC1611[r], buf, used, kP[r], kQ[r], &out[o + 1 + r], &out[o + 10 - r]);
        } else {
          out[o] = sat16(buf[used + 3]);
          for (int r = 0; r < 5; ++r) {
            int32_t a = 0;
            int32_t b = 0;
            fir9_dot_pair(kC1611[r], buf, used, kP[r], kQ[r], &a, &b);
            out[o + 1 + r] = sat16(a >> 15);
            out[o + 10 - r] = sat16(b >> 15);
          }
        }
      }
  }
  // The inputs behind the last whole block become the next call's history.
  std::memcpy(hist, buf + used, kHistory * sizeof *buf);
  return o - kHistory;
}

#if defined(__SSE2__)
// The low-pass stage's four branches as the four lanes of one vector: the
// same arithmetic as branch_b, lane by lane (products keep their low 32
// bits, as in the scalar form).
inline __m128i mul_low32(__m128i a, __m128i b, __m128i b_odd) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), b_odd);
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

inline __m128i t14_lanes(__m128i d) { return _mm_add_epi32(_mm_srai_epi32(d, 14), _mm_srli_epi32(d, 31)); }

template <bool Convert>
int lowpass_lanes(const int32_t* x, int n, int32_t* y, int32_t* st) {
  const int half = n / 2;
  // The inputs behind the odd input taken last (U2's first state word), so
  // that one load gives {previous odd, even, odd, next}.
  int32_t q[kMaxSignal + 2];
  q[0] = st[12];
  for (int i = 0; i < 2 * half; ++i) q[1 + i] = Convert ? q15r(x[i]) : x[i];
  q[1 + 2 * half] = 0;
  __m128i s0 = _mm_setr_epi32(st[0], st[4], st[8], st[12]);
  __m128i s1 = _mm_setr_epi32(st[1], st[5], st[9], st[13]);
  __m128i s2 = _mm_setr_epi32(st[2], st[6], st[10], st[14]);
  __m128i s3 = _mm_setr_epi32(st[3], st[7], st[11], st[15]);
  __m128i c[3], c_odd[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = _mm_setr_epi32(kSetBL[k], kSetBU[k], kSetBL[k], kSetBU[k]);
    c_odd[k] = _mm_srli_epi64(c[k], 32);
  }
  const __m128i round = _mm_set1_epi32(8192);
  for (int i = 0; i < half; ++i) {
    const __m128i in4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2 * i));
    const __m128i v = _mm_shuffle_epi32(in4, _MM_SHUFFLE(2, 1, 1, 0));  // L1, U1, L2, U2 inputs
    const __m128i t1 =
        _mm_add_epi32(s0, mul_low32(_mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(v, s1), round), 14), c[0], c_odd[0]));
    s0 = v;
    const __m128i t2 = _mm_add_epi32(s1, mul_low32(t14_lanes(_mm_sub_epi32(t1, s2)), c[1], c_odd[1]));
    s1 = t1;
    s3 = _mm_add_epi32(s2, mul_low32(t14_lanes(_mm_sub_epi32(t2, s3)), c[2], c_odd[2]));
    s2 = t2;
    const __m128i r = _mm_srai_epi32(s3, 1);
    const __m128i sum = _mm_srai_epi32(_mm_add_epi32(r, _mm_shuffle_epi32(r, _MM_SHUFFLE(2, 3, 0, 1))), 15);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y + 2 * i), _mm_shuffle_epi32(sum, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  alignas(16) int32_t lanes[4][4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), s0);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), s1);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), s2);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes[3]), s3);
  for (int branch = 0; branch < 4; ++branch) {
    for (int w = 0; w < 4; ++w) st[4 * branch + w] = lanes[w][branch];
  }
  return 2 * half;
}
#endif

// One half-band stage over n inputs of `in` (from kHistory on) into `out`,
// with its state `st`; returns the outputs written.
template <stage s>
[[gnu::always_inline]] inline int run_halfband(const int32_t* in, int n, int32_t* out, int32_t* st) {
  const int32_t* x = in + kHistory;
  int32_t* y = out + kHistory;
  const int half = n / 2;
  if constexpr (s == kADown) {
    // P takes the even inputs, Q the odd ones.
    for (int i = 0; i < half; ++i) {
      const int32_t p = branch_a(kSetAP, st, x[2 * i] * 1024);
      const int32_t q = branch_a(kSetAQ, st + 4, x[2 * i + 1] * 1024);
      y[i] = sat16(wrap_add32(wrap_add32(p, q), 1024) >> 11);
    }
    return half;
  } else if constexpr (s == kAUp) {
    // Q gives the even outputs, P the odd ones.
    for (int i = 0; i < n; ++i) {
      const int32_t v = x[i] * 1024;
      y[2 * i] = sat16(wrap_add32(branch_a(kSetAQ, st + 4, v), 512) >> 10);
      y[2 * i + 1] = sat16(wrap_add32(branch_a(kSetAP, st, v), 512) >> 10);
    }
    return 2 * n;
  } else if constexpr (s == kBDown || s == kBDownW) {
    // L takes the even inputs, U the odd ones.
    for (int i = 0; i < half; ++i) {
      const int32_t xe = s == kBDownW ? q15r(x[2 * i]) : x[2 * i];
      const int32_t xo = s == kBDownW ? q15r(x[2 * i + 1]) : x[2 * i + 1];
      const int32_t e = branch_b(kSetBL, st, xe) >> 1;
      const int32_t o = branch_b(kSetBU, st + 4, xo) >> 1;
      if constexpr (s == kBDownW) {
        y[i] = e + o;
      } else {
        y[i] = sat16((e + o) >> 15);
      }
    }
    return half;
  } else if constexpr (s == kBUp || s == kBUpW || s == kBUpS) {
    // U gives the even outputs, L the odd ones.
    for (int i = 0; i < n; ++i) {
      const int32_t v = s == kBUp ? q15r(x[i]) : x[i];
      const int32_t u = branch_b(kSetBU, st, v);
      const int32_t l = branch_b(kSetBL, st + 4, v);
      if constexpr (s == kBUpW) {
        y[2 * i] = u;
        y[2 * i + 1] = l;
      } else if constexpr (s == kBUp) {
        y[2 * i] = u >> 15;
        y[2 * i + 1] = l >> 15;
      } else {
        y[2 * i] = sat16(u >> 15);
        y[2 * i + 1] = sat16(l >> 15);
      }
    }
    return 2 * n;
  } else {
    // Four branches: L1, U1 for the even outputs, L2, U2 for the odd ones.
    // L1 takes the odd inputs one pair late, through U2's first state word
    // (the odd input U2 took last).
#if defined(__SSE2__)
    return lowpass_lanes<s == kLow>(x, n, y, st);
#else
    int32_t* l1 = st;
    int32_t* u1 = st + 4;
    int32_t* l2 = st + 8;
    int32_t* u2 = st + 12;
    for (int i = 0; i < half; ++i) {
      const int32_t xe = s == kLow ? q15r(x[2 * i]) : x[2 * i];
      const int32_t xo = s == kLow ? q15r(x[2 * i + 1]) : x[2 * i + 1];
      const int32_t a = branch_b(kSetBL, l1, u2[0]) >> 1;
      y[2 * i] = (a + (branch_b(kSetBU, u1, xe) >> 1)) >> 15;
      const int32_t b = branch_b(kSetBL, l2, xe) >> 1;
      y[2 * i + 1] = (b + (branch_b(kSetBU, u2, xo) >> 1)) >> 15;
    }
    return 2 * half;
#endif
  }
}

// One stage. The half-band stages keep their state in locals for the run,
// so that the recursion stays in registers instead of going through memory
// the output might share.
template <stage s>
int run_stage(int32_t* in, int n, int32_t* out, int32_t* state) {
  if constexpr (s == k3to2 || s == k4to3 || s == k11to8 || s == k16to11 || s == k16to11S) {
    return run_fir<s>(in, n, out, state);
  } else {
    int32_t st[stage_state_words(s)];
    std::memcpy(st, state, sizeof st);
    const int produced = run_halfband<s>(in, n, out, st);
    std::memcpy(state, st, sizeof st);
    return produced;
  }
}

// The block in and out of the stages' 32-bit signals. The last stage of
// every member gives values within 16 bits, so narrowing loses nothing.
void widen(const int16_t* in, int n, int32_t* out) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i sign = _mm_srai_epi16(v, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(v, sign));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(v, sign));
  }
#endif
  for (; i < n; ++i) out[i] = in[i];
}

void narrow(const int32_t* in, int n, int16_t* out) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<int16_t>(in[i]);
}

// The member of row Row with its chain unrolled, so that each stage runs
// as its own specialised loop.
template <int Row, size_t... K>
int run_chain(std::index_sequence<K...>, int32_t (*buf)[kHistory + kMaxSignal], int n, int32_t* state) {
  constexpr const member& m = kMembers[Row];
  int at = 0;
  ((n = run_stage<m.chain[K]>(buf[K % 2], n, buf[(K + 1) % 2], state + at), at += stage_state_words(m.chain[K])), ...);
  return n;
}

template <int Row>
void member_process(const int16_t* in, int count, int16_t* out, int32_t* state, void*) {
  constexpr const member& m = kMembers[Row];
  // A count beyond the block would run the stages past their buffers.
  int n = m.pair.in_len;
  if constexpr (m.pair.takes_count) n = count < 0 ? 0 : (count > n ? n : count);
  int32_t buf[2][kHistory + kMaxSignal];
  widen(in, n, buf[0] + kHistory);
  n = run_chain<Row>(std::make_index_sequence<static_cast<size_t>(m.stages)>{}, buf, n, state);
  narrow(buf[m.stages % 2] + kHistory, n, out);
}

template <int Words>
int member_init(int32_t* state) {
  std::memset(state, 0, Words * sizeof *state);
  return 0;
}

struct member_fns {
  resampler_init_fn init;
  resampler_process_fn process;
};

template <int... Rows>
constexpr auto make_fns(std::integer_sequence<int, Rows...>) {
  struct table {
    member_fns row[sizeof...(Rows)];
  };
  return table{{member_fns{member_init<kMembers[Rows].pair.state_words>, member_process<Rows>}...}};
}

constexpr auto kFns = make_fns(std::make_integer_sequence<int, RESAMPLER_PAIRS>{});

constexpr int row_of(int in_hz, int out_hz) {
  for (int r = 0; r < RESAMPLER_PAIRS; ++r) {
    if (kMembers[r].pair.in_hz == in_hz && kMembers[r].pair.out_hz == out_hz) return r;
  }
  return -1;
}

}  // namespace

void resample_48000_to_8000(const int16_t* in, int count, int16_t* out, int32_t* state, void* scratch) {
  constexpr int kRow = row_of(48000, 8000);
  static_assert(kMembers[kRow].pair.state_words == RESAMPLE_48K_TO_8K_STATE_WORDS);
  member_process<kRow>(in, count, out, state, scratch);
}

void resampler_process_silence(const int16_t*, int, int16_t* out, int32_t* state, void*) {
  const int32_t n = state[0];
  for (int32_t i = 0; i < n && i < kMaxSignal; ++i) out[i] = 0;
}

int resampler_lookup(int in_hz, resampler* converter, int out_hz) {
  std::memset(converter, 0, sizeof *converter);
  converter->process = resampler_process_silence;
  converter->in_code = static_cast<uint16_t>(hz_to_rate_code(in_hz));
  converter->out_code = static_cast<uint16_t>(hz_to_rate_code(out_hz));
  const int row = row_of(in_hz, out_hz);
  if (row < 0) {
    converter->state[0] = converter->out_code;
    return -1;
  }
  converter->init = kFns.row[row].init;
  converter->process = kFns.row[row].process;
  converter->init(converter->state);
  return 0;
}

const resample_pair& resampler_pair_at(int row) {
  return kMembers[row < 0 ? 0 : (row >= RESAMPLER_PAIRS ? RESAMPLER_PAIRS - 1 : row)].pair;
}
