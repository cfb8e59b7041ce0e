// A tone sweep through the sample-rate converter: for each input frequency
// the gain of the tone where it passes, and the power of everything else
// (images and aliases) against the input, in dB. Prints one table per
// rate pair: resampler_sweep [in_hz out_hz]...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libdsp/resampler.h"

namespace {

struct figures {
  double gain_db;   // the tone at the output against the input (nan above the output's band)
  double other_db;  // everything else at the output against the input tone
};

figures Measure(int in_hz, int out_hz, double f) {
  resampler conv{};
  if (resampler_lookup(in_hz, &conv, out_hz) != 0) std::exit(1);
  int32_t scratch[RESAMPLER_SCRATCH_WORDS];
  const int in_len = in_hz / 100, out_len = out_hz / 100;
  constexpr int kBlocks = 40, kSkip = 10;
  constexpr double kAmp = 10000;
  std::vector<int16_t> in(static_cast<size_t>(in_len)), out(static_cast<size_t>(out_len));
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, yy = 0;
  int n = 0;
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < in_len; ++i) {
      in[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(kAmp * std::sin(2 * M_PI * f * (b * in_len + i) / in_hz)));
    }
    conv.process(in.data(), conv.in_code, out.data(), conv.state, scratch);
    if (b < kSkip) continue;
    for (int i = 0; i < out_len; ++i) {
      const double w = 2 * M_PI * f * (b * out_len + i) / out_hz;
      const double s = std::sin(w), c = std::cos(w), y = out[static_cast<size_t>(i)];
      ss += s * s, cc += c * c, sc += s * c, ys += y * s, yc += y * c, yy += y * y;
      n += 1;
    }
  }
  const double in_power = kAmp * kAmp / 2;
  if (f >= out_hz / 2.0) return {NAN, 10 * std::log10(yy / n / in_power + 1e-30)};
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, c = (yc * ss - ys * sc) / det;
  const double tone = (a * ys + c * yc) / n;  // power of the fitted tone
  return {10 * std::log10((a * a + c * c) / 2 / in_power), 10 * std::log10(std::max(yy / n - tone, 1e-30) / in_power)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> pairs = {{16000, 48000}, {48000, 16000}, {32000, 16000}, {8000, 16000}, {16000, 8000}};
  if (argc > 2) {
    pairs.clear();
    for (int i = 1; i + 1 < argc; i += 2) pairs.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
  }
  for (auto [in_hz, out_hz] : pairs) {
    std::printf("%d -> %d Hz\n  tone Hz   gain dB   others dB\n", in_hz, out_hz);
    const double top = in_hz / 2.0;
    for (double f = 100; f < top; f += top / 24) {
      const figures r = Measure(in_hz, out_hz, f);
      std::printf("  %7.0f   %7.2f   %9.1f\n", f, r.gain_db, r.other_db);
    }
  }
  return 0;
}
