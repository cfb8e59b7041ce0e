// Speech-like test audio for the codec and channel benchmarks: talk spurts of
// syllables and pauses, not a steady tone. Voiced syllables are a glottal
// pulse train whose pitch drifts (90 to 220 Hz) through two formant
// resonators that move from syllable to syllable, under an attack and decay
// envelope; some syllables open with a hiss of high-passed noise; pauses
// carry faint noise. Adaptive codecs and the playout's expansion see what a
// call gives them: changing level and spectrum, silence, onsets.
// Deterministic: the same rate and length give the same samples.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace speech_like {

class Rng {
 public:
  explicit Rng(uint32_t seed) : s_(seed) {}
  // Uniform in [0, 1).
  double Next() {
    s_ = s_ * 1664525u + 1013904223u;
    return static_cast<double>(s_ >> 8) / 16777216.0;
  }
  double Range(double lo, double hi) { return lo + (hi - lo) * Next(); }

 private:
  uint32_t s_;
};

// A two-pole resonator at `freq` with bandwidth `bw` (Hz), unit gain at its
// peak.
class Resonator {
 public:
  void Set(double freq, double bw, double rate) {
    const double r = std::exp(-M_PI * bw / rate);
    a1_ = 2 * r * std::cos(2 * M_PI * freq / rate);
    a2_ = -r * r;
    gain_ = (1 - r) * std::sqrt(1 - 2 * r * std::cos(4 * M_PI * freq / rate) + r * r);
  }
  double Step(double x) {
    const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double a1_ = 0, a2_ = 0, gain_ = 1, y1_ = 0, y2_ = 0;
};

inline int16_t Clip(double v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(std::lround(v));
}

// `samples` samples at `rate` Hz.
inline std::vector<int16_t> Audio(int rate, int samples) {
  std::vector<int16_t> x;
  x.reserve(static_cast<size_t>(samples));
  Rng rng(20261217u);
  Resonator f1, f2;
  double phase = 1.0;  // of the glottal pulse train, in periods
  double hp_prev = 0;
  while (static_cast<int>(x.size()) < samples) {
    // A pause, then a syllable.
    const int pause = static_cast<int>(rate * rng.Range(0.06, 0.25));
    for (int i = 0; i < pause; ++i) x.push_back(Clip(rng.Range(-60, 60)));
    const int hiss = rng.Next() < 0.35 ? static_cast<int>(rate * rng.Range(0.03, 0.09)) : 0;
    for (int i = 0; i < hiss; ++i) {
      const double n = rng.Range(-1, 1);
      x.push_back(Clip(2500 * (n - hp_prev)));
      hp_prev = n;
    }
    const int voiced = static_cast<int>(rate * rng.Range(0.12, 0.32));
    const double level = rng.Range(6000, 22000);
    const double f0_start = rng.Range(90, 220), f0_end = f0_start * rng.Range(0.8, 1.25);
    f1.Set(rng.Range(300, 800), 80, rate);
    f2.Set(std::fmin(rng.Range(900, 2400), 0.45 * rate), 120, rate);
    for (int i = 0; i < voiced; ++i) {
      const double t = static_cast<double>(i) / voiced;
      const double f0 = f0_start + (f0_end - f0_start) * t;
      phase += f0 / rate;
      double pulse = 0;
      if (phase >= 1.0) {
        phase -= 1.0;
        pulse = 1.0;
      }
      const double excitation = pulse - 0.02 + rng.Range(-0.01, 0.01);
      const double envelope = std::fmin(1.0, t / 0.15) * std::fmin(1.0, (1 - t) / 0.3);
      x.push_back(Clip(level * envelope * (12.0 * f1.Step(excitation) + 6.0 * f2.Step(excitation))));
    }
  }
  x.resize(static_cast<size_t>(samples));
  return x;
}

}  // namespace speech_like
