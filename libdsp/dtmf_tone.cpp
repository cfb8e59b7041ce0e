#include "libdsp/dtmf_tone.h"

#include <cstring>

#include "libdsp/object.h"

namespace {

// 2^15 cos(2 pi f / fs) and 2^14 sin(2 pi f / fs) for 697, 770, 852, 941,
// 1209, 1336, 1477 and 1633 Hz, per rate 8, 16, 32 and 48 kHz.
constexpr int16_t kCoefs[4][8] = {
    {27980, 26956, 25701, 24219, 19073, 16325, 13085, 9315},
    {31548, 31281, 30951, 30556, 29144, 28361, 27409, 26258},
    {32462, 32394, 32311, 32210, 31849, 31647, 31400, 31098},
    {32632, 32602, 32564, 32520, 32359, 32268, 32157, 32022},
};
constexpr int16_t kStarts[4][8] = {
    {8528, 9315, 10163, 11036, 13323, 14206, 15021, 15708},
    {4429, 4879, 5380, 5918, 7490, 8207, 8979, 9801},
    {2235, 2468, 2728, 3010, 3853, 4249, 4685, 5164},
    {1493, 1649, 1823, 2013, 2582, 2851, 3148, 3476},
};

// 16141 x 10^(-k/20): the reference amplitude less k dB.
constexpr int16_t kVolume[37] = {16141, 14386, 12821, 11427, 10184, 9077, 8090, 7210, 6426, 5727, 5104, 4549, 4054,
                                 3614,  3221,  2870,  2558,  2280,  2032, 1811, 1614, 1439, 1282, 1143, 1018, 908,
                                 809,   721,   643,   573,   510,   455,  405,  361,  322,  287,  256};

// Row and column of each event: 0..3 rows, 4..7 columns.
constexpr uint8_t kRow[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
constexpr uint8_t kColumn[16] = {5, 4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 6, 7, 7, 7, 7};

int16_t oscillate(int16_t coef, int16_t* state) {
  const auto v = static_cast<int16_t>(((coef * state[1] + 8192) >> 14) - state[0]);
  state[0] = state[1];
  state[1] = v;
  return v;
}

}  // namespace

int dtmf_tone_init(int rate, dtmf_tone_gen* g) {
  std::memset(g, 0, sizeof *g);
  int row = 0;
  switch (rate) {
    case 8000:
      row = 0;
      break;
    case 16000:
      row = 1;
      break;
    case 32000:
      row = 2;
      break;
    case 48000:
      row = 3;
      break;
    default:
      return -1;
  }
  g->rate_code = static_cast<uint32_t>(hz_to_rate_code(rate));
  g->coefs = kCoefs[row];
  g->starts = kStarts[row];
  return 0;
}

int dtmf_tone_set(dtmf_tone_gen* g, unsigned event, int volume) {
  if (g->coefs == nullptr || event > 15) return -1;
  const int r = kRow[event];
  const int c = kColumn[event];
  g->coef_low = g->coefs[r];
  g->coef_high = g->coefs[c];
  g->amplitude = volume >= 0 && volume <= 36 ? kVolume[volume] : 0;
  // Older value sin w, newer 0: the recursion x = 2 cos(w) x1 - x2 then
  // gives -sin((n + 1) w) from the first sample on.
  g->low[0] = g->starts[r];
  g->low[1] = 0;
  g->high[0] = g->starts[c];
  g->high[1] = 0;
  return 0;
}

int dtmf_tone_generate(dtmf_tone_gen* g, int16_t* out, int n) {
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const int32_t low = oscillate(g->coef_low, g->low);
    const int32_t high = oscillate(g->coef_high, g->high);
    const auto mix = static_cast<int16_t>((low * 23171 + high * 32768 + 16384) >> 15);
    out[i] = static_cast<int16_t>((mix * g->amplitude + 8192) >> 14);
  }
  return n;
}
