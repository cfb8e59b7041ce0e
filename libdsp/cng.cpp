#include "libdsp/cng.h"

#include <bit>
#include <cstring>

#include "libdsp/fixed_point.h"
#include "libdsp/wrap.h"

namespace {

// Energy thresholds, one per dB below overload.
constexpr int32_t kDbovTable[94] = {
    1081109975, 858756178, 682134279, 541838517, 430397633, 341876992, 271562548, 215709799, 171344384, 136103682,
    108110997,  85875618,  68213428,  54183852,  43039763,  34187699,  27156255,  21570980,  17134438,  13610368,
    10811100,   8587562,   6821343,   5418385,   4303976,   3418770,   2715625,   2157098,   1713444,   1361037,
    1081110,    858756,    682134,    541839,    430398,    341877,    271563,    215710,    171344,    136104,
    108111,     85876,     68213,     54184,     43040,     34188,     27156,     21571,     17134,     13610,
    10811,      8588,      6821,      5418,      4304,      3419,      2716,      2157,      1713,      1361,
    1081,       859,       682,       542,       430,       342,       272,       216,       171,       136,
    108,        86,        68,        54,        43,        34,        27,        22,        17,        14,
    11,         9,         7,         5,         4,         3,         3,         2,         2,         1,
    1,          1,         1,         1};

constexpr int16_t kLagWindow[CNG_MAX_ORDER] = {32702, 32636, 32570, 32505, 32439, 32374,
                                               32309, 32244, 32179, 32114, 32049, 31985};

// round(16384 sin^2((k + 1) pi / 512)).
constexpr int16_t kHanning[256] = {
    1, 2, 6, 10, 15, 22, 30, 39, 50, 62, 75, 89,
    104, 121, 138, 157, 178, 199, 222, 246, 271, 297, 324, 353,
    383, 413, 446, 479, 513, 549, 586, 624, 663, 703, 744, 787,
    830, 875, 920, 967, 1015, 1064, 1114, 1165, 1218, 1271, 1325, 1381,
    1437, 1494, 1553, 1612, 1673, 1734, 1796, 1859, 1924, 1989, 2055, 2122,
    2190, 2259, 2329, 2399, 2471, 2543, 2617, 2691, 2765, 2841, 2918, 2995,
    3073, 3152, 3232, 3312, 3393, 3475, 3558, 3641, 3725, 3809, 3895, 3980,
    4067, 4154, 4242, 4330, 4419, 4509, 4599, 4689, 4781, 4872, 4964, 5057,
    5150, 5244, 5338, 5432, 5527, 5622, 5718, 5814, 5910, 6007, 6104, 6202,
    6299, 6397, 6495, 6594, 6693, 6791, 6891, 6990, 7090, 7189, 7289, 7389,
    7489, 7589, 7690, 7790, 7890, 7991, 8091, 8192, 8293, 8393, 8494, 8594,
    8694, 8795, 8895, 8995, 9095, 9195, 9294, 9394, 9493, 9593, 9691, 9790,
    9889, 9987, 10085, 10182, 10280, 10377, 10474, 10570, 10666, 10762, 10857, 10952,
    11046, 11140, 11234, 11327, 11420, 11512, 11603, 11695, 11785, 11875, 11965, 12054,
    12142, 12230, 12317, 12404, 12489, 12575, 12659, 12743, 12826, 12909, 12991, 13072,
    13152, 13232, 13311, 13389, 13466, 13543, 13619, 13693, 13767, 13841, 13913, 13985,
    14055, 14125, 14194, 14262, 14329, 14395, 14460, 14525, 14588, 14650, 14711, 14772,
    14831, 14890, 14947, 15003, 15059, 15113, 15166, 15219, 15270, 15320, 15369, 15417,
    15464, 15509, 15554, 15597, 15640, 15681, 15721, 15760, 15798, 15835, 15871, 15905,
    15938, 15971, 16001, 16031, 16060, 16087, 16113, 16138, 16162, 16185, 16206, 16227,
    16246, 16263, 16280, 16295, 16309, 16322, 16334, 16345, 16354, 16362, 16369, 16374,
    16378, 16382, 16383, 16384,
};

// Gaussian values with a mean near 0 and an RMS of about 7880.
constexpr int16_t kNoiseGauss[256] = {
    9178, -7260, 40, 10189, 4894, -3531, -13779, 14764, -4008, -8884, -8990, 1008,
    7368, 5184, 3251, -5817, -4822, -11218, 4018, 5515, 12772, -264, -6784, 3191,
    7365, 597, -15652, 22506, 6459, 2861, 2697, -987, -9900, 4808, -8561, 4297,
    -4714, -3323, -4622, -16420, 324, -2267, -3812, -11564, 3005, -6704, -557, -753,
    -8797, 2612, -2275, -2496, 9453, 7012, -3546, 1020, 3223, -7249, -206, -19021,
    -13519, 6825, 11951, -7978, -11243, -6050, -3760, 916, -3519, -12113, -14830, -211,
    8181, -4592, -5563, 624, -11306, -5446, 7296, -942, 11291, -6230, -777, -2629,
    4143, 13809, 3428, -3453, 6163, 3955, -8723, 10742, 3188, 3411, 1264, 5671,
    -4029, 251, 4896, 6228, -22760, -5117, 6486, 2167, 9424, 7117, 1400, -5972,
    13013, -5040, 3519, 3832, -260, 753, -828, 11279, 1456, -5301, 19204, 2662,
    -3804, -1549, 3325, -5088, 174, 14625, 3056, 4882, -7831, 6789, 1111, 380,
    10992, 5067, -6056, -8877, 2074, 1024, -13829, -7665, -515, 3525, -760, 1387,
    4956, -10773, -6391, 1618, 9341, -12871, 4436, 14924, 3298, 7026, 8413, 1380,
    389, 7640, 1201, 12042, -6180, 1953, -9826, 17697, -13849, 6494, 10672, 13329,
    -2628, 339, -2084, -4336, 3410, -10214, -1050, 821, -973, 276, 977, -19937,
    9058, -4120, -5375, -2848, 11925, 7059, 9987, 3649, 11829, -5745, 9521, 123,
    -14162, 2789, 3042, 8926, 2888, -11182, 1675, -7803, 23319, -3061, 705, 9524,
    -16343, 5262, -6955, -2933, -568, -12717, -6511, -480, 2190, -14834, -16986, 1741,
    -6929, -3455, 11063, -5560, 11511, -12477, 12055, 5932, 1600, -8847, -3474, -7115,
    7445, -12304, 6196, -3743, -17102, -10592, 5305, -9588, -5239, 2847, 4649, 1314,
    7460, -4843, 4404, -6206, 2489, -1469, 3326, 4526, 9714, 11136, -4348, 1408,
    1644, 6480, 2683, -7229,
};

constexpr int kMaxLevel = 93;

// All-pole synthesis with each output kept as a high part (the sample) and
// a low part, so that the recursion keeps its precision.
void filter_ar_hi_lo(const int16_t* a, const int16_t* e, int n, int16_t* hist_hi, int16_t* hist_lo, int16_t* out,
                     int16_t* low) {
  // The sums run in 64 bits and the output saturates: a sum that wrapped
  // would come back with the wrong sign and could lock the recursion into a
  // full-scale oscillation. Within range this is the 32-bit recursion bit
  // for bit.
  constexpr int64_t kLowest = int64_t{INT16_MIN} * 4096 - 2048;
  constexpr int64_t kHighest = int64_t{INT16_MAX} * 4096 + 2047;
  bool clipped = false;
  for (int i = 0; i < n; ++i) {
    int64_t o = int64_t{e[i]} * 4096;
    int64_t p = 0;
    for (int j = 1; j <= CNG_MAX_ORDER; ++j) {
      const int at = i - j;
      const int16_t y = at >= 0 ? out[at] : hist_hi[CNG_MAX_ORDER + at];
      const int16_t z = at >= 0 ? low[at] : hist_lo[CNG_MAX_ORDER + at];
      o -= int32_t{a[j]} * y;
      p -= int32_t{a[j]} * z;
    }
    o += p >> 12;
    if (o < kLowest || o > kHighest) clipped = true;
    o = o < kLowest ? kLowest : (o > kHighest ? kHighest : o);
    out[i] = static_cast<int16_t>((o + 2048) >> 12);
    low[i] = static_cast<int16_t>(o - int64_t{out[i]} * 4096);
  }
  if (n >= CNG_MAX_ORDER) {
    std::memcpy(hist_hi, out + n - CNG_MAX_ORDER, CNG_MAX_ORDER * sizeof *out);
    std::memcpy(hist_lo, low + n - CNG_MAX_ORDER, CNG_MAX_ORDER * sizeof *low);
  } else {
    std::memmove(hist_hi, hist_hi + n, static_cast<size_t>(CNG_MAX_ORDER - n) * sizeof *out);
    std::memmove(hist_lo, hist_lo + n, static_cast<size_t>(CNG_MAX_ORDER - n) * sizeof *low);
    std::memcpy(hist_hi + CNG_MAX_ORDER - n, out, static_cast<size_t>(n) * sizeof *out);
    std::memcpy(hist_lo + CNG_MAX_ORDER - n, low, static_cast<size_t>(n) * sizeof *low);
  }
  // A resonant filter driven into its limits can go on swinging between
  // them by itself: after a clipped block it starts again from rest.
  if (clipped) {
    std::memset(hist_hi, 0, CNG_MAX_ORDER * sizeof *hist_hi);
    std::memset(hist_lo, 0, CNG_MAX_ORDER * sizeof *hist_lo);
  }
}

}  // namespace

int bit_width_u32(uint32_t x) { return static_cast<int>(std::bit_width(x)); }

void hanning_window(int n, int16_t* w) {
  const int32_t step = n == 0 ? INT32_MAX : (1 << 30) / n;
  int32_t position = n < 513 ? -(1 << 21) : -(1 << 20);
  for (int i = 0; i < n; ++i) {
    position = wrap_add32(position, step);
    const int32_t at = position >> 22;
    w[i] = kHanning[at < 0 ? 0 : (at > 255 ? 255 : at)];
  }
}

int auto_correlation(int n, const int16_t* x, int order, int32_t* r, int* scale) {
  const int16_t m = max_abs_i16(static_cast<int16_t>(n), x);
  int s = 0;
  if (m != 0) {
    const int b = bit_width_u32(static_cast<uint32_t>(n));
    const int t = norm_i32(m * m);
    s = t <= b ? b - t : 0;
  }
  for (int k = 0; k <= order; ++k) {
    int32_t sum = 0;
    for (int j = 0; j < n - k; ++j) sum = wrap_add32(sum, (x[j] * x[j + k]) >> s);
    r[k] = sum;
  }
  *scale = s;
  return order + 1;
}

namespace {

// The step-up recursion; false when a coefficient left the 16-bit range on
// the way (it then wrapped, as the recursion is defined).
bool reflection_to_lpc_in_range(const int16_t* k, int16_t* a) {
  bool fits = true;
  a[0] = 4096;
  a[1] = static_cast<int16_t>((k[0] + 4) >> 3);
  int16_t b[CNG_MAX_ORDER + 1];
  for (int m = 1; m < CNG_MAX_ORDER; ++m) {
    b[m + 1] = static_cast<int16_t>((k[m] + 4) >> 3);
    for (int i = 0; i < m; ++i) {
      const int32_t v = a[i + 1] + ((a[m - i] * k[m] + 16384) >> 15);
      if (v != low16(v)) fits = false;
      b[i + 1] = low16(v);
    }
    for (int i = 1; i <= m + 1; ++i) a[i] = b[i];
  }
  return fits;
}

constexpr int64_t kOneQ24 = int64_t{1} << 24;

// The step-down recursion over a monic polynomial c[0..12] in Q24 (64-bit),
// taking it apart into its reflection coefficients; *keep gets
// prod(1 - c^2) over them (Q24). False when one lies on or beyond the unit
// circle, or when a coefficient passes 2^36 on the way (only an unstable
// polynomial grows so far), which keeps every product within 64 bits.
bool step_down_q24(int64_t* c, int64_t* keep) {
  constexpr int64_t kHuge = int64_t{1} << 36;
  *keep = kOneQ24;
  for (int m = CNG_MAX_ORDER; m >= 1; --m) {
    const int64_t km = c[m];
    if (km >= kOneQ24 || km <= -kOneQ24) return false;
    const int64_t den = kOneQ24 - ((km * km) >> 24);  // Q24, above 0
    if (den <= 0) return false;
    *keep = (*keep * den) >> 24;
    int64_t next[CNG_MAX_ORDER + 1];
    for (int i = 1; i < m; ++i) {
      const int64_t num = c[i] - ((km * c[m - i]) >> 24);  // Q24
      if (num > kHuge || num < -kHuge) return false;
      const int64_t v = num * kOneQ24 / den;
      if (v > kHuge || v < -kHuge) return false;
      next[i] = v;
    }
    for (int i = 1; i < m; ++i) c[i] = next[i];
  }
  return true;
}

// Whether noise through the Q12 polynomial a plays no more than 3 dB above
// what the gain g (Q15, from the reflection coefficients the polynomial was
// built from) allows for. The filter's power gain is 1 / prod(1 - c^2) over
// the reflection coefficients c of the polynomial itself, which the 16-bit
// steps of the step-up can move far from those it was built from when they
// lie near +-1. `energy` is the level the SID states.
bool lpc_gain_holds(const int16_t* a, int16_t g, int32_t energy) {
  int64_t c[CNG_MAX_ORDER + 1];
  for (int i = 0; i <= CNG_MAX_ORDER; ++i) c[i] = static_cast<int64_t>(a[i]) * (int64_t{1} << 12);
  int64_t keep = 0;
  if (!step_down_q24(c, &keep)) return false;
  // g / 8192 is the power the gain leaves to the filter; sqrt(2) * 8192 is
  // 11585.
  if ((static_cast<int64_t>(g) << 24) > 11585 * keep) return false;
  // The excitation's shift floors, which leaves it half a step below zero
  // on average; through a filter whose gain at 0 Hz (4096 / a(1)) is large
  // that offset alone plays louder than a quiet SID's level. Its power
  // (2048 / a(1))^2 may take at most half the level's. A level of 0 fades
  // to silence, offset and all.
  int64_t sum = 0;
  for (int i = 0; i <= CNG_MAX_ORDER; ++i) sum += a[i];
  if (sum < 0) sum = -sum;
  if (sum >= 4096 || energy <= 0) return true;
  return 2 * int64_t{2048} * 2048 <= static_cast<int64_t>(energy) * sum * sum;
}

}  // namespace

// Whether the Q12 polynomial a[0..12] (a[0] = 4096) has all its roots
// within radius 0.99: the polynomial with its roots pushed out by 1/0.99
// (a[i] times 0.99^-i) must pass the step-down recursion with every
// coefficient inside the unit circle. A root closer to it makes a resonance
// whose rounding noise alone plays far above any stated level.
bool lpc_is_damped(const int16_t* a) {
  constexpr int64_t kPush = (kOneQ24 * 100 + 49) / 99;  // 1/0.99 in Q24
  int64_t c[CNG_MAX_ORDER + 1];
  int64_t push = kOneQ24;
  for (int i = 0; i <= CNG_MAX_ORDER; ++i) {
    c[i] = (static_cast<int64_t>(a[i]) * (int64_t{1} << 12) * push) >> 24;
    push = (push * kPush) >> 24;
  }
  int64_t keep = 0;
  return step_down_q24(c, &keep);
}

void cng_reflection_to_lpc(const int16_t* k, int16_t* a) { reflection_to_lpc_in_range(k, a); }

int cng_encoder_init(cng_encoder* enc, int16_t) {
  std::memset(enc, 0, sizeof *enc);
  enc->order = 5;
  return 0;
}

int cng_encode_sid(cng_encoder* enc, const int16_t* samples, int n, uint8_t* sid) {
  if (n < 0 || n > CNG_MAX_BLOCK) return -1;
  int s = square_scaling(static_cast<uint32_t>(n), samples, static_cast<int16_t>(n));
  int32_t energy = 0;
  for (int i = 0; i < n; ++i) energy = wrap_add32(energy, (samples[i] * samples[i]) >> s);
  auto f = static_cast<int16_t>(n);
  while (s > 0) {
    if (s > 5) {
      energy = wrap_shl32(energy, s - 5);
      s = 5;
    } else {
      f = static_cast<int16_t>(f / 2);
      s -= 1;
    }
  }
  energy = f == 0 ? INT32_MAX : energy / f;

  const int order = enc->order < 1 ? 1 : (enc->order > CNG_MAX_ORDER ? CNG_MAX_ORDER : enc->order);
  int16_t refl[CNG_MAX_ORDER] = {};
  if (energy > 1) {
    int16_t x[CNG_MAX_BLOCK];
    int16_t w[CNG_MAX_BLOCK / 2];
    const int half = n / 2;
    hanning_window(half, w);
    for (int i = 0; i < n; ++i) {
      // The middle sample of an odd block sits at the window's peak.
      int32_t weight = 16384;
      if (i < half) weight = w[i];
      if (i >= n - half) weight = w[n - 1 - i];
      x[i] = static_cast<int16_t>((samples[i] * weight) >> 14);
    }
    int32_t r[CNG_MAX_ORDER + 1];
    int scale = 0;
    auto_correlation(n, x, order, r, &scale);
    if (r[0] == 0) r[0] = 32767;
    for (int k = 0; k < order; ++k) {
      const int64_t mag = (static_cast<int64_t>(kLagWindow[k]) * (r[k] < 0 ? -static_cast<int64_t>(r[k]) : r[k])) >> 15;
      r[k] = static_cast<int32_t>(r[k] < 0 ? -mag : mag);
    }
    int16_t a[CNG_MAX_ORDER + 1];
    if (levinson_durbin(refl, r, a, static_cast<int16_t>(order)) == 0) return 0;
  }
  std::memset(enc->refl, 0, sizeof enc->refl);
  std::memcpy(enc->refl, refl, static_cast<size_t>(order) * sizeof *refl);
  enc->energy = energy < 1 ? 1 : energy;

  int level = CNG_LEVEL_BELOW;
  for (int i = 1; i <= 92; ++i) {
    if (enc->energy - kDbovTable[i] > 0) {
      level = i;
      break;
    }
  }
  sid[0] = static_cast<uint8_t>(level);
  for (int j = 0; j < order; ++j) {
    const int32_t q = (enc->refl[j] + 128) >> 8;
    sid[1 + j] = static_cast<uint8_t>(order == CNG_MAX_ORDER ? q : q + 127);
  }
  return order + 1;
}

int cng_decoder_init(cng_decoder* dec) {
  std::memset(dec, 0, sizeof *dec);
  dec->seed = 7777;
  return 0;
}

int cng_read_sid(cng_decoder* dec, uint8_t* sid, int length) {
  if (sid == nullptr || length < 1) return -1;
  const int order = (length < CNG_MAX_ORDER + 1 ? length : CNG_MAX_ORDER + 1) - 1;
  if (sid[0] > kMaxLevel) sid[0] = kMaxLevel;
  const int32_t level = kDbovTable[sid[0]];
  dec->target_energy = (level >> 1) + (level >> 3);
  for (int j = 0; j < CNG_MAX_ORDER; ++j) {
    int16_t k = 0;
    if (j < order) {
      k = order == CNG_MAX_ORDER ? static_cast<int16_t>(static_cast<int8_t>(sid[1 + j]) * 256)
                                 : low16((sid[1 + j] - 127) * 256);
    }
    // -1.0 (byte 0x80 of order 12, byte 255 of the others, which wraps)
    // would put a pole on the unit circle: the coefficient is held just
    // inside it.
    dec->target_refl[j] = k == INT16_MIN ? static_cast<int16_t>(-INT16_MAX) : k;
  }
  return 0;
}

int cng_generate(cng_decoder* dec, int16_t* out, int n, int) {
  if (n < 0 || n > CNG_MAX_BLOCK) return -1;
  dec->used_energy = (dec->target_energy >> 1) + (dec->used_energy >> 1);
  for (int j = 0; j < CNG_MAX_ORDER; ++j) {
    // Both terms floor, so two coefficients held at -32767 would step to
    // exactly -1.0 (a pole on the unit circle, and a gain factor 1 - k^2
    // below 0): the step stays at -32767 instead.
    const int32_t k = ((dec->target_refl[j] * 6554) >> 15) + ((dec->used_refl[j] * 26214) >> 15);
    dec->used_refl[j] = static_cast<int16_t>(k < -INT16_MAX ? -INT16_MAX : k);
  }
  // Coefficients near +-1 on several stages give a polynomial beyond the
  // 16-bit Q12 range, or one with a root on, beyond or very near the unit
  // circle: its output grows without bound or far above the level the SID
  // states; and near +-1 the 16-bit polynomial can resonate more than the
  // gain from the coefficients allows for. Such a set is drawn in (each
  // coefficient times 0.9 per round) until its polynomial is damped and
  // plays at its gain; any other set plays as it stands.
  int16_t k[CNG_MAX_ORDER];
  std::memcpy(k, dec->used_refl, sizeof k);
  int16_t a[CNG_MAX_ORDER + 1];
  int16_t g = 8192;
  for (int round = 0;; ++round) {
    // Every |k| is at most 32767, so each factor is at least 1 and the gain
    // stays positive.
    g = 8192;
    for (int j = 0; j < CNG_MAX_ORDER; ++j) {
      const auto keep = static_cast<int16_t>(32767 - ((k[j] * k[j]) >> 15));
      g = static_cast<int16_t>((g * keep) >> 15);
    }
    const bool plays = reflection_to_lpc_in_range(k, a) && lpc_is_damped(a) && lpc_gain_holds(a, g, dec->target_energy);
    if (plays || round >= 64) {
      // A set drawn in is where the next block's step starts from: stepping
      // from the set as it was would come back to one the filter cannot
      // play, and each switch between the two would hit the filter's
      // memory with the other's state.
      if (round != 0) std::memcpy(dec->used_refl, k, sizeof k);
      break;
    }
    for (int16_t& v : k) v = static_cast<int16_t>((v * 29491) >> 15);
  }
  int16_t q = low16(wrap_mul32(sqrt_fixed(g), 64));
  q = low16((3 * q) >> 1);
  // At the top levels with a flat shape the product passes 16 bits; it is
  // held at the largest gain instead of wrapping to a small or negative one.
  const int32_t wide = wrap_mul32(q, sqrt_fixed(dec->used_energy)) >> 12;
  const int16_t scale = static_cast<int16_t>(wide > INT16_MAX ? INT16_MAX : (wide < INT16_MIN ? INT16_MIN : wide));
  int16_t excitation[CNG_MAX_BLOCK];
  for (int i = 0; i < n; ++i) {
    dec->seed = (dec->seed * 69069u + 1u) & 0x7fffffffu;
    const int32_t e = kNoiseGauss[dec->seed >> 23] >> 1;
    excitation[i] = low16((e * scale) >> 13);
  }
  int16_t low[CNG_MAX_BLOCK];
  filter_ar_hi_lo(a, excitation, n, dec->filter_hi, dec->filter_lo, out, low);
  return 0;
}
