#include "libdsp/codecs/g722.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libdsp/codecs/registry.h"
#include "libdsp/wrap.h"

// Tables of ITU-T G.722. Lower-band quantiser indices run 1..30 (index 0
// and 31 are padding); codes are the 6-bit lower-band values of the
// recommendation.
namespace {

// Decision levels of the 6-bit lower-band quantiser, scaled by the step size >> 12.
constexpr int32_t kQ6[32] = {0,   35,  72,  110, 150, 190, 233, 276,  323,  370,  422,  473,  530,  587,  650,  714,
                             786, 858, 940, 1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0, 0};
// Codes for negative and positive differences by quantiser index.
constexpr uint8_t kIlNeg[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr uint8_t kIlPos[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};

// Inverse quantisers of the lower band with 6, 5 and 4 bits.
constexpr int32_t kQm6[64] = {
    -136,  -136,  -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280, -11192, -10232,
    -9360, -8576, -7856, -7192, -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,  -3168,  -2776,
    -2400, -2032, -1688, -1360, -1040,  -728,   24808,  21904,  19008,  16704,  14984,  13512,  12280,
    11192, 10232, 9360,  8576,  7856,   7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,
    3168,  2776,  2400,  2032,  1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr int32_t kQm5[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184, -6864, -5712, -4696,
                              -3784, -2960, -2208,  -1520,  -880,   23352,  17560, 14120, 11664, 9752,  8184,
                              6864,  5712,  4696,   3784,   2960,   2208,   1520,  880,   280,   -280};
constexpr int32_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                              20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};

// Lower-band scale-factor adaptation.
constexpr int32_t kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int32_t kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
// Antilog table of the step-size computation.
constexpr int32_t kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                              2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                              3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

// Upper band: inverse quantiser, codes and scale-factor adaptation.
constexpr int32_t kQm2[4] = {-7408, -1616, 7408, 1616};
constexpr int32_t kWh[3] = {0, -214, 798};
constexpr int32_t kRh2[4] = {2, 1, 2, 1};

// Every other QMF coefficient (h0, h2, ... h22); the odd ones are the same
// values in reverse order.
constexpr int16_t kQmf[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// The per-code helpers run inside the block loops on band states held in
// locals, so that the predictor chain stays in registers.
#define G722_INLINE inline __attribute__((always_inline))

constexpr int32_t kLowNbMax = 18432;
constexpr int32_t kHighNbMax = 22528;

// The leakage factors 1 - 2^-7 and 1 - 2^-8 as the recommendation applies
// them, (x * 32512) >> 15 and (x * 32640) >> 15: x less x/128 (x/256)
// rounded up, which is the same value without a multiplication.
G722_INLINE int32_t leak7(int32_t x) { return x - ((x + 127) >> 7); }
G722_INLINE int32_t leak8(int32_t x) { return x - ((x + 255) >> 8); }

// Step size from the logarithmic scale; `base` is 8 for the lower and 10
// for the upper band.
G722_INLINE int32_t step_size(int32_t nb, int32_t base) {
  const int32_t mant = kIlb[(nb >> 6) & 31];
  const int32_t shift = base - (nb >> 11);
  const int32_t v = shift < 0 ? mant << -shift : mant >> shift;
  return v << 2;
}

// Eight 16-bit lanes: the six zero-section taps of a band (lanes 6 and 7
// carry zero differences, so they add nothing).
typedef int16_t v8hi __attribute__((vector_size(16)));
typedef uint16_t v8hu __attribute__((vector_size(16)));
typedef int32_t v8si __attribute__((vector_size(32)));

G722_INLINE v8hi splat(int32_t x) {
  const int16_t v = static_cast<int16_t>(x);
  return v8hi{v, v, v, v, v, v, v, v};
}

// The high 16 bits of the lane products.
G722_INLINE v8hi mul_high(v8hi a, v8hi b) {
#if defined(__SSE2__)
  return reinterpret_cast<v8hi>(_mm_mulhi_epi16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
#else
  const v8si p = __builtin_convertvector(a, v8si) * __builtin_convertvector(b, v8si);
  return __builtin_convertvector(p >> 16, v8hi);
#endif
}

// The sum of the lanes, in 32 bits.
G722_INLINE int32_t lane_sum(v8hi a) {
#if defined(__SSE2__)
  __m128i s = _mm_madd_epi16(reinterpret_cast<__m128i>(a), _mm_set1_epi16(1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
#else
  const v8si w = __builtin_convertvector(a, v8si);
  return w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
#endif
}

// A band's state while a block runs: the scalars of g722_band, and its
// zero coefficients and past differences as lanes, newest difference in
// lane 0.
struct band_regs {
  int32_t s, sz, r1, r2, p1, p2, a1, a2, nb, det;
  v8hi b;
  v8hi d;
};

G722_INLINE band_regs load_band(const g722_band& g) {
  band_regs r = {g.s, g.sz, g.r1, g.r2, g.p1, g.p2, g.a1, g.a2, g.nb, g.det, v8hi{}, v8hi{}};
  for (int i = 0; i < 6; ++i) {
    r.b[i] = static_cast<int16_t>(g.b[i]);
    r.d[i] = static_cast<int16_t>(g.d[i]);
  }
  return r;
}

G722_INLINE void store_band(const band_regs& r, g722_band* g) {
  g->s = r.s;
  g->sz = r.sz;
  g->r1 = r.r1;
  g->r2 = r.r2;
  g->p1 = r.p1;
  g->p2 = r.p2;
  g->a1 = r.a1;
  g->a2 = r.a2;
  g->nb = r.nb;
  g->det = r.det;
  for (int i = 0; i < 6; ++i) {
    g->b[i] = r.b[i];
    g->d[i] = r.d[i];
  }
}

G722_INLINE void lower_scale_update(band_regs& b, int32_t ril) {
  int32_t nb = leak7(b.nb) + kWl[kRl42[ril]];
  nb = nb < 0 ? 0 : (nb > kLowNbMax ? kLowNbMax : nb);
  b.nb = nb;
  b.det = step_size(nb, 8);
}

G722_INLINE void upper_scale_update(band_regs& b, int32_t ih) {
  int32_t nb = leak7(b.nb) + kWh[kRh2[ih]];
  nb = nb < 0 ? 0 : (nb > kHighNbMax ? kHighNbMax : nb);
  b.nb = nb;
  b.det = step_size(nb, 10);
}

// Zero section: sign-sign adaptation of the six coefficients against the
// past differences and the new one d (zero counts as positive), then d
// shifted in and the section's prediction sum_i (b_i * 2 d_i) >> 15. With
// the leakage (b * 32640) >> 15 = b - ceil(b / 256) a coefficient stays
// within 16 bits on its own, differences stay below 2^14 in magnitude, and
// each term fits 16 bits, so no lane overflows.
G722_INLINE int32_t zero_section(band_regs& bd, int32_t d) {
  const v8hi dv = splat(d);
  const v8hi differ = (bd.d ^ dv) >> 15;  // -1 where the signs differ
  const v8hi step = splat(d == 0 ? 0 : 128);
  const v8hi rounded_up = reinterpret_cast<v8hi>((bd.b & 255) != 0);  // -1 where b / 256 is not whole
  bd.b = bd.b - (bd.b >> 8) + rounded_up + ((step ^ differ) - differ);
  const v8hi fresh = {static_cast<int16_t>(d), 0, 0, 0, 0, 0, 0, 0};
  bd.d = __builtin_shufflevector(bd.d, fresh, 8, 0, 1, 2, 3, 4, 9, 9);
  const v8hi twice = bd.d + bd.d;
  // Each term (b * 2d) >> 15 from the product's high half and the top bit of
  // its low half (taken on unsigned lanes, where it wraps by definition).
  const v8hi high = mul_high(bd.b, twice);
  const v8hu low = reinterpret_cast<v8hu>(bd.b) * reinterpret_cast<v8hu>(twice);
  return lane_sum((high << 1) | reinterpret_cast<v8hi>(low >> 15));
}

// The adaptive predictor: reconstruct, adapt the pole and zero sections
// and predict the next value. Every value stays within 16 bits.
G722_INLINE void band_update(band_regs& bd, int32_t d) {
  const int32_t r = sat16(bd.s + d);
  const int32_t p = sat16(bd.sz + d);

  // Signs as the recommendation compares them: zero counts as positive.
  const int32_t sg0 = p >> 15;
  const int32_t sg1 = bd.p1 >> 15;
  const int32_t sg2 = bd.p2 >> 15;

  // Second pole coefficient.
  const int32_t a1x4 = sat16(bd.a1 * 4);
  int32_t w = sg0 == sg1 ? -a1x4 : a1x4;
  if (w > 32767) w = 32767;
  int32_t a2 = (sg0 == sg2 ? 128 : -128) + (w >> 7) + leak7(bd.a2);
  a2 = a2 > 12288 ? 12288 : (a2 < -12288 ? -12288 : a2);

  // First pole coefficient, bounded by the stability limit 15360 - a2
  // (so |a1| < 27648 and the sum needs no saturation).
  int32_t a1 = (sg0 == sg1 ? 192 : -192) + leak8(bd.a1);
  const int32_t lim = 15360 - a2;
  a1 = a1 > lim ? lim : (a1 < -lim ? -lim : a1);

  const int32_t sz = zero_section(bd, d);

  bd.r2 = bd.r1;
  bd.r1 = r;
  bd.p2 = bd.p1;
  bd.p1 = p;
  bd.a1 = a1;
  bd.a2 = a2;

  const int32_t sp = sat16(((a1 * sat16(r * 2)) >> 15) + ((a2 * sat16(bd.r2 * 2)) >> 15));
  bd.sz = sat16(sz);
  bd.s = sat16(sp + bd.sz);
}

// Lower-band quantiser index 1..30 for the magnitude wd: the first decision
// level above wd (30 when none is). The levels rise monotonically, so the
// index is 30 less the number of levels above wd; counting needs no chain
// of dependent steps, and the levels depend only on the step size, known
// before the difference is. Lanes 0, 30 and 31 of the table are 0 and never
// above.
G722_INLINE int32_t lower_quantiser_index(int32_t wd, int32_t det) {
  int32_t above = 0;
  for (int i = 0; i < 32; ++i) above += ((kQ6[i] * det) >> 12) > wd ? 1 : 0;
  return 30 - above;
}

// Encodes one pair's band signals to the 8-bit code.
G722_INLINE int32_t encode_code(band_regs& lo, band_regs& hi, int32_t xlow, int32_t xhigh) {
  const int32_t el = sat16(xlow - lo.s);
  const int32_t wdl = el >= 0 ? el : -(el + 1);
  const int32_t idx = lower_quantiser_index(wdl, lo.det);
  const int32_t ilow = el < 0 ? kIlNeg[idx] : kIlPos[idx];
  // The predictor adapts on the 4-bit code so that it tracks a decoder of any mode.
  const int32_t ril = ilow >> 2;
  const int32_t dlow = (lo.det * kQm4[ril]) >> 15;
  lower_scale_update(lo, ril);
  band_update(lo, dlow);

  const int32_t eh = sat16(xhigh - hi.s);
  const int32_t wdh = eh >= 0 ? eh : -(eh + 1);
  const int32_t mih = wdh >= ((564 * hi.det) >> 12) ? 2 : 1;
  const int32_t ihigh = eh < 0 ? (mih == 1 ? 1 : 0) : (mih == 1 ? 3 : 2);
  const int32_t dhigh = (hi.det * kQm2[ihigh]) >> 15;
  upper_scale_update(hi, ihigh);
  band_update(hi, dhigh);

  return (ihigh << 6) | ilow;
}

// Decodes one code of Bits bits to the two band values.
template <int Bits>
G722_INLINE void decode_code(band_regs& lo, band_regs& hi, int32_t code, int32_t* rlow, int32_t* rhigh) {
  int32_t ilow, ihigh, wq, ril;
  if constexpr (Bits == 8) {
    ilow = code & 0x3f;
    ihigh = (code >> 6) & 3;
    wq = kQm6[ilow];
    ril = ilow >> 2;
  } else if constexpr (Bits == 7) {
    ilow = code & 0x1f;
    ihigh = (code >> 5) & 3;
    wq = kQm5[ilow];
    ril = ilow >> 1;
  } else {
    ilow = code & 0x0f;
    ihigh = (code >> 4) & 3;
    wq = kQm4[ilow];
    ril = ilow;
  }
  const int32_t rl = lo.s + ((lo.det * wq) >> 15);
  *rlow = rl > 16383 ? 16383 : (rl < -16384 ? -16384 : rl);
  const int32_t dlow = (lo.det * kQm4[ril]) >> 15;
  lower_scale_update(lo, ril);
  band_update(lo, dlow);

  const int32_t dhigh = (hi.det * kQm2[ihigh]) >> 15;
  const int32_t rh = hi.s + dhigh;
  *rhigh = rh > 16383 ? 16383 : (rh < -16384 ? -16384 : rh);
  upper_scale_update(hi, ihigh);
  band_update(hi, dhigh);
}

// Pairs per pass of the block loops; the stack buffers hold one pass. The
// filters run in groups of kLanes pairs of fixed width, which the compiler
// turns into vector code.
constexpr int kPassPairs = 160;
constexpr int kLanes = 8;
static_assert(kPassPairs % kLanes == 0, "a pass is whole groups");

// Two 12-tap filters over `groups` groups of kLanes outputs:
// f[k] = sum_i a[k + i] * kQmf[i], g[k] = sum_i b[k + i] * kQmf[11 - i].
// The inputs hold 11 values before the first output's own, and are padded
// to whole groups.
void qmf_filters(const int16_t* a, const int16_t* b, int groups, int32_t* f, int32_t* g) {
  for (int k = 0; k < groups * kLanes; k += kLanes) {
    int32_t fa[kLanes] = {};
    int32_t ga[kLanes] = {};
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < kLanes; ++j) {
        fa[j] += a[k + j + i] * kQmf[i];
        ga[j] += b[k + j + i] * kQmf[11 - i];
      }
    }
    for (int j = 0; j < kLanes; ++j) {
      f[k + j] = fa[j];
      g[k + j] = ga[j];
    }
  }
}

int groups_of(int pairs) { return (pairs + kLanes - 1) / kLanes; }

template <int Bits>
int encode_block(g722_state* st, const int16_t* samples, int n, uint8_t* out) {
  int pairs_left = n / 2;
  int written = 0;
  // The analysis window of a pair is the 22 samples before it and the pair,
  // oldest first; split into the first and the second sample of each pair,
  // that is 11 of each before the pair's own.
  int16_t first[11 + kPassPairs + kLanes] = {};
  int16_t second[11 + kPassPairs + kLanes] = {};
  for (int m = 0; m < 11; ++m) {
    first[m] = st->qmf_x[2 * m];
    second[m] = st->qmf_x[2 * m + 1];
  }
  int32_t odd[kPassPairs];
  int32_t even[kPassPairs];
  band_regs lo = load_band(st->band[0]);
  band_regs hi = load_band(st->band[1]);
  while (pairs_left > 0) {
    const int pairs = pairs_left < kPassPairs ? pairs_left : kPassPairs;
    for (int k = 0; k < pairs; ++k) {
      first[11 + k] = samples[2 * k];
      second[11 + k] = samples[2 * k + 1];
    }
    qmf_filters(first, second, groups_of(pairs), odd, even);
    for (int k = 0; k < pairs; ++k) {
      const int32_t code = encode_code(lo, hi, (even[k] + odd[k]) >> 14, (even[k] - odd[k]) >> 14);
      if constexpr (Bits == 8) {
        out[written++] = static_cast<uint8_t>(code);
      } else {
        st->bit_acc |= static_cast<uint32_t>(code >> (8 - Bits)) << st->bit_count;
        st->bit_count += Bits;
        if (st->bit_count >= 8) {
          out[written++] = static_cast<uint8_t>(st->bit_acc);
          st->bit_acc >>= 8;
          st->bit_count -= 8;
        }
      }
    }
    std::memmove(first, first + pairs, 11 * sizeof first[0]);
    std::memmove(second, second + pairs, 11 * sizeof second[0]);
    samples += 2 * pairs;
    pairs_left -= pairs;
  }
  store_band(lo, &st->band[0]);
  store_band(hi, &st->band[1]);
  for (int m = 0; m < 11; ++m) {
    st->qmf_x[2 * m] = first[m];
    st->qmf_x[2 * m + 1] = second[m];
  }
  return written;
}

// QMF synthesis of the decoded band pairs in xd and xs (each preceded by
// the 11 values of the history) into 2 * pairs samples, limited to 16 bits.
void synthesise(g722_state* st, int16_t* xd, int16_t* xs, int pairs, int16_t* out) {
  int32_t s1[kPassPairs];
  int32_t s2[kPassPairs];
  qmf_filters(xs, xd, groups_of(pairs), s2, s1);
  for (int k = 0; k < pairs; ++k) {
    out[2 * k] = sat16(s1[k] >> 11);
    out[2 * k + 1] = sat16(s2[k] >> 11);
  }
  std::memcpy(st->qmf_xd, xd + pairs, sizeof st->qmf_xd);
  std::memcpy(st->qmf_xs, xs + pairs, sizeof st->qmf_xs);
}

// Decodes one code into the pair slot `k` of the synthesis input.
template <int Bits>
G722_INLINE void decode_pair(band_regs& lo, band_regs& hi, int32_t code, int16_t* xd, int16_t* xs, int k) {
  int32_t rl, rh;
  decode_code<Bits>(lo, hi, code, &rl, &rh);
  // Both values lie in -16384..16383, so sum and difference fit 16 bits.
  xd[11 + k] = static_cast<int16_t>(rl - rh);
  xs[11 + k] = static_cast<int16_t>(rl + rh);
}

template <int Bits>
int decode_block(g722_state* st, const uint8_t* payload, int length, int16_t* out) {
  constexpr uint32_t kMask = (1u << Bits) - 1;
  // Difference and sum of the two bands per pair, behind the history.
  int16_t xd[11 + kPassPairs + kLanes] = {};
  int16_t xs[11 + kPassPairs + kLanes] = {};
  std::memcpy(xd, st->qmf_xd, sizeof st->qmf_xd);
  std::memcpy(xs, st->qmf_xs, sizeof st->qmf_xs);
  band_regs lo = load_band(st->band[0]);
  band_regs hi = load_band(st->band[1]);
  uint32_t acc = st->bit_acc;
  int count = st->bit_count;
  int pending = 0;
  int produced = 0;
  for (int j = 0; j < length; ++j) {
    acc |= static_cast<uint32_t>(payload[j]) << count;
    count += 8;
    while (count >= Bits) {
      decode_pair<Bits>(lo, hi, static_cast<int32_t>(acc & kMask), xd, xs, pending);
      acc >>= Bits;
      count -= Bits;
      if (++pending == kPassPairs) {
        synthesise(st, xd, xs, pending, out + produced);
        produced += 2 * pending;
        pending = 0;
        std::memcpy(xd, st->qmf_xd, sizeof st->qmf_xd);
        std::memcpy(xs, st->qmf_xs, sizeof st->qmf_xs);
      }
    }
  }
  if (pending > 0) {
    synthesise(st, xd, xs, pending, out + produced);
    produced += 2 * pending;
  }
  st->bit_acc = acc;
  st->bit_count = count;
  store_band(lo, &st->band[0]);
  store_band(hi, &st->band[1]);
  return produced;
}

}  // namespace

void g722_reset(g722_state* state, uint32_t codec_id) {
  std::memset(state, 0, sizeof *state);
  switch (codec_id) {
    case DSP_CODEC_G722_64K:
      state->bits = 8;
      break;
    case DSP_CODEC_G722_56K:
      state->bits = 7;
      break;
    case DSP_CODEC_G722_48K:
      state->bits = 6;
      break;
    default:
      state->bits = 0;
      break;
  }
  state->band[0].det = 32;
  state->band[1].det = 8;
}

void g722_band_update(g722_band* band, int32_t d) {
  band_regs r = load_band(*band);
  band_update(r, d);
  store_band(r, band);
}

int g722_encoder_open(encoder_instance* inst, uint32_t, int, int, int) {
  g722_reset(&inst->state.g722, inst->codec_id);
  return 0;
}

int g722_decoder_open(decoder_instance* inst, uint32_t, int, int, int) {
  g722_reset(&inst->state.g722, inst->codec_id);
  return 0;
}

int g722_encode(encoder_instance* inst, const int16_t* samples, int n, uint8_t* out) {
  g722_state* st = &inst->state.g722;
  switch (st->bits) {
    case 8:
      return encode_block<8>(st, samples, n, out);
    case 7:
      return encode_block<7>(st, samples, n, out);
    case 6:
      return encode_block<6>(st, samples, n, out);
    default:
      return 0;  // no mode: the state was never reset for a G.722 codec
  }
}

int g722_decode(decoder_instance* inst, const uint8_t* payload, int length, int16_t* out, int* speech_type) {
  if (speech_type != nullptr) *speech_type = 0;
  if (payload == nullptr || length <= 0) return 0;
  g722_state* st = &inst->state.g722;
  switch (st->bits) {
    case 8:
      return decode_block<8>(st, payload, length, out);
    case 7:
      return decode_block<7>(st, payload, length, out);
    case 6:
      return decode_block<6>(st, payload, length, out);
    default:
      return 0;
  }
}
