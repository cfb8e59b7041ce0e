#include "libdsp/codecs/g722.h"

#include <cstdint>
#include <cstring>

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
constexpr int32_t kQmf[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

constexpr int32_t kLowNbMax = 18432;
constexpr int32_t kHighNbMax = 22528;

// (x * 32512) >> 15 and (x * 32640) >> 15: the leakage factors 1 - 2^-7
// and 1 - 2^-8, written as one shift of the product.
inline int32_t leak7(int32_t x) { return (x * 32512) >> 15; }
inline int32_t leak8(int32_t x) { return (x * 32640) >> 15; }

// Step size from the logarithmic scale; `base` is 8 for the lower and 10
// for the upper band.
inline int32_t step_size(int32_t nb, int32_t base) {
  const int32_t mant = kIlb[(nb >> 6) & 31];
  const int32_t shift = base - (nb >> 11);
  const int32_t v = shift < 0 ? mant << -shift : mant >> shift;
  return v << 2;
}

inline void lower_scale_update(g722_band* b, int32_t ril) {
  int32_t nb = leak7(b->nb) + kWl[kRl42[ril]];
  nb = nb < 0 ? 0 : (nb > kLowNbMax ? kLowNbMax : nb);
  b->nb = nb;
  b->det = step_size(nb, 8);
}

inline void upper_scale_update(g722_band* b, int32_t ih) {
  int32_t nb = leak7(b->nb) + kWh[kRh2[ih]];
  nb = nb < 0 ? 0 : (nb > kHighNbMax ? kHighNbMax : nb);
  b->nb = nb;
  b->det = step_size(nb, 10);
}

// The adaptive predictor: reconstruct, adapt the pole and zero sections
// and predict the next value. Every value stays within 16 bits.
inline void band_update(g722_band* bd, int32_t d) {
  const int32_t r = sat16(bd->s + d);
  const int32_t p = sat16(bd->sz + d);

  // Signs as the recommendation compares them: zero counts as positive.
  const int32_t sg0 = p >> 15;
  const int32_t sg1 = bd->p1 >> 15;
  const int32_t sg2 = bd->p2 >> 15;

  // Second pole coefficient.
  const int32_t a1x4 = sat16(bd->a1 * 4);
  int32_t w = sg0 == sg1 ? -a1x4 : a1x4;
  if (w > 32767) w = 32767;
  int32_t a2 = (sg0 == sg2 ? 128 : -128) + (w >> 7) + leak7(bd->a2);
  a2 = a2 > 12288 ? 12288 : (a2 < -12288 ? -12288 : a2);

  // First pole coefficient, bounded by the stability limit 15360 - a2.
  int32_t a1 = sat16((sg0 == sg1 ? 192 : -192) + leak8(bd->a1));
  const int32_t lim = 15360 - a2;
  a1 = a1 > lim ? lim : (a1 < -lim ? -lim : a1);

  // Zero coefficients: sign-sign adaptation against the six past differences.
  const int32_t step = d == 0 ? 0 : 128;
  const int32_t sgd = d >> 15;
  int32_t sz = 0;
  int32_t dnew[6];
  dnew[0] = d;
  for (int i = 0; i < 6; ++i) {
    const int32_t bi = sat16(((bd->d[i] >> 15) == sgd ? step : -step) + leak8(bd->b[i]));
    bd->b[i] = bi;
    if (i > 0) dnew[i] = bd->d[i - 1];
  }
  for (int i = 0; i < 6; ++i) {
    bd->d[i] = dnew[i];
    sz += (bd->b[i] * sat16(dnew[i] * 2)) >> 15;
  }

  bd->r2 = bd->r1;
  bd->r1 = r;
  bd->p2 = bd->p1;
  bd->p1 = p;
  bd->a1 = a1;
  bd->a2 = a2;

  const int32_t sp = sat16(((a1 * sat16(r * 2)) >> 15) + ((a2 * sat16(bd->r2 * 2)) >> 15));
  bd->sz = sat16(sz);
  bd->s = sat16(sp + bd->sz);
}

// Lower-band quantiser index 1..30 for the magnitude wd: one more than the
// number of decision levels at or below it (levels 1..29), found by a
// five-step binary search over the monotone levels.
inline int32_t lower_quantiser_index(int32_t wd, int32_t det) {
  auto below = [&](int32_t i) { return ((kQ6[i] * det) >> 12) <= wd; };
  int32_t pos = below(16) ? 16 : 0;
  if (below(pos + 8)) pos += 8;
  if (below(pos + 4)) pos += 4;
  if (pos + 2 <= 29 && below(pos + 2)) pos += 2;
  if (pos + 1 <= 29 && below(pos + 1)) pos += 1;
  return pos + 1;
}

// Encodes one pair's band signals to the 8-bit code.
inline int32_t encode_code(g722_state* st, int32_t xlow, int32_t xhigh) {
  g722_band* lo = &st->band[0];
  const int32_t el = sat16(xlow - lo->s);
  const int32_t wdl = el >= 0 ? el : -(el + 1);
  const int32_t idx = lower_quantiser_index(wdl, lo->det);
  const int32_t ilow = el < 0 ? kIlNeg[idx] : kIlPos[idx];
  // The predictor adapts on the 4-bit code so that it tracks a decoder of any mode.
  const int32_t ril = ilow >> 2;
  const int32_t dlow = (lo->det * kQm4[ril]) >> 15;
  lower_scale_update(lo, ril);
  band_update(lo, dlow);

  g722_band* hi = &st->band[1];
  const int32_t eh = sat16(xhigh - hi->s);
  const int32_t wdh = eh >= 0 ? eh : -(eh + 1);
  const int32_t mih = wdh >= ((564 * hi->det) >> 12) ? 2 : 1;
  const int32_t ihigh = eh < 0 ? (mih == 1 ? 1 : 0) : (mih == 1 ? 3 : 2);
  const int32_t dhigh = (hi->det * kQm2[ihigh]) >> 15;
  upper_scale_update(hi, ihigh);
  band_update(hi, dhigh);

  return (ihigh << 6) | ilow;
}

// Decodes one code (of st->bits bits) to the two band values.
inline void decode_code(g722_state* st, int32_t code, int32_t* rlow, int32_t* rhigh) {
  int32_t ilow, ihigh, wq, ril;
  switch (st->bits) {
    case 8:
      ilow = code & 0x3f;
      ihigh = (code >> 6) & 3;
      wq = kQm6[ilow];
      ril = ilow >> 2;
      break;
    case 7:
      ilow = code & 0x1f;
      ihigh = (code >> 5) & 3;
      wq = kQm5[ilow];
      ril = ilow >> 1;
      break;
    default:
      ilow = code & 0x0f;
      ihigh = (code >> 4) & 3;
      wq = kQm4[ilow];
      ril = ilow;
      break;
  }
  g722_band* lo = &st->band[0];
  int32_t rl = lo->s + ((lo->det * wq) >> 15);
  *rlow = rl > 16383 ? 16383 : (rl < -16384 ? -16384 : rl);
  const int32_t dlow = (lo->det * kQm4[ril]) >> 15;
  lower_scale_update(lo, ril);
  band_update(lo, dlow);

  g722_band* hi = &st->band[1];
  const int32_t dhigh = (hi->det * kQm2[ihigh]) >> 15;
  int32_t rh = hi->s + dhigh;
  *rhigh = rh > 16383 ? 16383 : (rh < -16384 ? -16384 : rh);
  upper_scale_update(hi, ihigh);
  band_update(hi, dhigh);
}

// Pairs per pass of the block loops; the stack buffers hold one pass.
constexpr int kPassPairs = 160;

int encode_block(g722_state* st, const int16_t* samples, int n, uint8_t* out) {
  const int bits = st->bits;
  if (bits < 6 || bits > 8) return 0;
  int pairs_left = n / 2;
  int written = 0;
  // The analysis window of each pair is the 22 samples before it and the
  // pair itself, oldest first.
  int16_t x[22 + 2 * kPassPairs];
  std::memcpy(x, st->qmf_x, sizeof st->qmf_x);
  while (pairs_left > 0) {
    const int pairs = pairs_left < kPassPairs ? pairs_left : kPassPairs;
    std::memcpy(x + 22, samples, sizeof(int16_t) * 2 * static_cast<size_t>(pairs));
    for (int k = 0; k < pairs; ++k) {
      const int16_t* w = x + 2 * k;
      int32_t sum_odd = 0;
      int32_t sum_even = 0;
      for (int i = 0; i < 12; ++i) {
        sum_odd += w[2 * i] * kQmf[i];
        sum_even += w[2 * i + 1] * kQmf[11 - i];
      }
      const int32_t code = encode_code(st, (sum_even + sum_odd) >> 14, (sum_even - sum_odd) >> 14);
      if (bits == 8) {
        out[written++] = static_cast<uint8_t>(code);
      } else {
        st->bit_acc |= static_cast<uint32_t>(code >> (8 - bits)) << st->bit_count;
        st->bit_count += bits;
        if (st->bit_count >= 8) {
          out[written++] = static_cast<uint8_t>(st->bit_acc);
          st->bit_acc >>= 8;
          st->bit_count -= 8;
        }
      }
    }
    std::memmove(x, x + 2 * pairs, sizeof st->qmf_x);
    samples += 2 * pairs;
    pairs_left -= pairs;
  }
  std::memcpy(st->qmf_x, x, sizeof st->qmf_x);
  return written;
}

// QMF synthesis of `pairs` decoded band pairs into 2 * pairs samples. The
// window of each pair holds the 11 values before it and its own.
void synthesise(g722_state* st, const int16_t* xd_new, const int16_t* xs_new, int pairs, int16_t* out) {
  int16_t xd[11 + kPassPairs];
  int16_t xs[11 + kPassPairs];
  std::memcpy(xd, st->qmf_xd, sizeof st->qmf_xd);
  std::memcpy(xs, st->qmf_xs, sizeof st->qmf_xs);
  std::memcpy(xd + 11, xd_new, sizeof(int16_t) * static_cast<size_t>(pairs));
  std::memcpy(xs + 11, xs_new, sizeof(int16_t) * static_cast<size_t>(pairs));
  for (int k = 0; k < pairs; ++k) {
    int32_t s1 = 0;
    int32_t s2 = 0;
    for (int i = 0; i < 12; ++i) {
      s1 += xd[k + i] * kQmf[11 - i];
      s2 += xs[k + i] * kQmf[i];
    }
    out[2 * k] = sat16(s1 >> 11);
    out[2 * k + 1] = sat16(s2 >> 11);
  }
  std::memcpy(st->qmf_xd, xd + pairs, sizeof st->qmf_xd);
  std::memcpy(st->qmf_xs, xs + pairs, sizeof st->qmf_xs);
}

int decode_block(g722_state* st, const uint8_t* payload, int length, int16_t* out) {
  const int bits = st->bits;
  if (bits < 6 || bits > 8 || payload == nullptr || length <= 0) return 0;
  const uint32_t mask = (1u << bits) - 1;
  int16_t xd[kPassPairs];
  int16_t xs[kPassPairs];
  int pending = 0;
  int produced = 0;
  auto flush = [&]() {
    synthesise(st, xd, xs, pending, out + produced);
    produced += 2 * pending;
    pending = 0;
  };
  auto decode_one = [&](int32_t code) {
    int32_t rl, rh;
    decode_code(st, code, &rl, &rh);
    // Both values lie in -16384..16383, so sum and difference fit 16 bits.
    xd[pending] = static_cast<int16_t>(rl - rh);
    xs[pending] = static_cast<int16_t>(rl + rh);
    if (++pending == kPassPairs) flush();
  };
  for (int j = 0; j < length; ++j) {
    if (bits == 8) {
      decode_one(payload[j]);
      continue;
    }
    st->bit_acc |= static_cast<uint32_t>(payload[j]) << st->bit_count;
    st->bit_count += 8;
    while (st->bit_count >= bits) {
      decode_one(static_cast<int32_t>(st->bit_acc & mask));
      st->bit_acc >>= bits;
      st->bit_count -= bits;
    }
  }
  if (pending > 0) flush();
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

void g722_band_update(g722_band* band, int32_t d) { band_update(band, d); }

int g722_encoder_open(encoder_instance* inst, uint32_t, int, int, int) {
  g722_reset(&inst->state.g722, inst->codec_id);
  return 0;
}

int g722_decoder_open(decoder_instance* inst, uint32_t, int, int, int) {
  g722_reset(&inst->state.g722, inst->codec_id);
  return 0;
}

int g722_encode(encoder_instance* inst, const int16_t* samples, int n, uint8_t* out) {
  return encode_block(&inst->state.g722, samples, n, out);
}

int g722_decode(decoder_instance* inst, const uint8_t* payload, int length, int16_t* out, int* speech_type) {
  if (speech_type != nullptr) *speech_type = 0;
  return decode_block(&inst->state.g722, payload, length, out);
}
