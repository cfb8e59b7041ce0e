// The detector and the comfort-noise codec on real sound: synthetic speech
// from espeak-ng mixed with noise made by sox at several signal-to-noise
// ratios, the detector's decisions against labels taken from the clean
// speech; and noise from sox encoded, sent and played back as comfort
// noise. The sound is made at test time in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libdsp/cng.h"
#include "libdsp/vad.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 160;

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> x(bytes.size() / 2);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return x;
}

// Runs a shell command with a bounded run time; true when it succeeded.
bool Shell(const std::string& cmd) { return std::system(("timeout 60 " + cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Sound : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Have("espeak-ng") || !Have("sox")) return;
    dir_ = testing::TempDir() + "libdsp_sound_" + std::to_string(getpid()) + "/";
    const std::string raw = " -r 16000 -b 16 -c 1 -e signed-integer -L ";
    if (!Shell("mkdir -p '" + dir_ + "'") ||
        !Shell("espeak-ng -w '" + dir_ + "speech.wav' 'The quick brown fox jumps over the lazy dog. Please call me "
             "back when you have a moment, thank you.'") ||
        !Shell("sox -R '" + dir_ + "speech.wav'" + raw + "'" + dir_ + "speech.raw' pad 0.6 0.6")) {
      return;
    }
    // -R: the noise generators start from a fixed seed, so every run hears
    // the same noise.
    for (const char* kind : {"whitenoise", "pinknoise", "brownnoise"}) {
      if (!Shell("sox -R -n" + raw + "'" + dir_ + kind + ".raw' synth 8 " + kind + " vol 0.1")) return;
    }
    speech_ = ReadRaw(dir_ + "speech.raw");
    for (const char* kind : {"whitenoise", "pinknoise", "brownnoise"}) noise_.push_back(ReadRaw(dir_ + kind + ".raw"));
    Shell("rm -rf '" + dir_ + "'");
  }
  void SetUp() override {
    if (speech_.empty() || noise_.size() != 3) GTEST_SKIP() << "espeak-ng or sox is missing or failed";
  }

  static std::string dir_;
  static std::vector<int16_t> speech_;
  static std::vector<std::vector<int16_t>> noise_;
};

std::string Sound::dir_;
std::vector<int16_t> Sound::speech_;
std::vector<std::vector<int16_t>> Sound::noise_;

double Power(const int16_t* x, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s / n;
}

// Speech labels per block from the clean speech: within 35 dB of its
// loudest block.
std::vector<bool> Labels(const std::vector<int16_t>& speech) {
  const int blocks = static_cast<int>(speech.size()) / kBlock;
  double top = 0;
  for (int b = 0; b < blocks; ++b) top = std::max(top, Power(&speech[static_cast<size_t>(b * kBlock)], kBlock));
  std::vector<bool> labels(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) labels[static_cast<size_t>(b)] = Power(&speech[static_cast<size_t>(b * kBlock)], kBlock) > top * 3.2e-4;
  return labels;
}

// Speech plus noise scaled to `snr_db` against the speech blocks' power.
std::vector<int16_t> Mix(const std::vector<int16_t>& speech, const std::vector<int16_t>& noise, double snr_db,
                         const std::vector<bool>& labels) {
  double ps = 0;
  int active = 0;
  for (size_t b = 0; b < labels.size(); ++b) {
    if (!labels[b]) continue;
    ps += Power(&speech[b * kBlock], kBlock);
    active += 1;
  }
  ps /= active;
  const double pn = Power(noise.data(), static_cast<int>(speech.size()));
  const double g = std::isinf(snr_db) ? 0 : std::sqrt(ps / pn / std::pow(10, snr_db / 10));
  std::vector<int16_t> out(speech.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(std::clamp(speech[i] + g * noise[i], -32768.0, 32767.0)));
  }
  return out;
}

struct score {
  double detected;      // speech blocks found
  double false_alarm;   // blocks far from speech called speech
};

score Detect(const std::vector<int16_t>& x, const std::vector<bool>& labels, uint32_t mode) {
  dsp_vad vad{};
  dsp_vad_init(&vad.hdr);
  vad.rate_code = kBlock;
  vad.mode = mode;
  EXPECT_EQ(vad.hdr.open(&vad.hdr), DSP_OK);
  int speech = 0, hit = 0, quiet = 0, alarm = 0;
  const int n = static_cast<int>(labels.size());
  for (int b = 0; b < n; ++b) {
    const int r = vad.hdr.write(&vad.hdr, &x[static_cast<size_t>(b * kBlock)], 1, kBlock);
    if (labels[static_cast<size_t>(b)]) {
      speech += 1;
      hit += r > 0 ? 1 : 0;
      continue;
    }
    // Blocks within the longest hangover after speech are the hangover's.
    bool near = false;
    for (int k = 1; k <= 15 && b - k >= 0; ++k) near = near || labels[static_cast<size_t>(b - k)];
    // The first half second lets the noise model settle.
    if (near || b < 50) continue;
    quiet += 1;
    alarm += r > 0 ? 1 : 0;
  }
  return {100.0 * hit / speech, quiet == 0 ? 0 : 100.0 * alarm / quiet};
}

TEST_F(Sound, DetectorFindsSpeechInNoise) {
  const std::vector<bool> labels = Labels(speech_);
  const char* names[] = {"white", "pink", "brown"};
  const struct {
    double snr_db;
    double min_detected;
  } levels[] = {{INFINITY, 95}, {20, 90}, {10, 80}, {5, 70}};
  for (uint32_t mode : {1u, 3u}) {
    for (size_t k = 0; k < noise_.size(); ++k) {
      for (const auto& l : levels) {
        const score s = Detect(Mix(speech_, noise_[k], l.snr_db, labels), labels, mode);
        std::printf("mode %u %s noise SNR %4.0f dB: speech detected %5.1f %%, false alarms %5.1f %%\n", mode, names[k],
                    l.snr_db, s.detected, s.false_alarm);
        EXPECT_GE(s.detected, l.min_detected) << names[k] << " " << l.snr_db << " mode " << mode;
        // Without noise nothing outside speech is taken for speech; in the
        // channel's default mode false alarms stay rare at 20 dB.
        if (std::isinf(l.snr_db)) EXPECT_EQ(s.false_alarm, 0) << names[k] << " mode " << mode;
        if (mode == 3 && l.snr_db == 20) EXPECT_LE(s.false_alarm, 25) << names[k];
      }
    }
  }
}

// Comfort noise made from sox noise plays back at the noise's level less
// the decoder's fixed 5/8 power scaling (-2.04 dB). Brown noise, whose
// spectrum falls steeply, strains the order-5 model with 8-bit
// coefficients and lands further off.
TEST_F(Sound, ComfortNoiseLevelFollowsTheNoise) {
  const char* names[] = {"white", "pink", "brown"};
  for (size_t k = 0; k < noise_.size(); ++k) {
    for (double gain : {0.05, 0.3, 1.0}) {
      std::vector<int16_t> x(noise_[k].size());
      for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(std::lround(noise_[k][i] * gain));
      cng_encoder enc;
      cng_encoder_init(&enc, kRate);
      cng_decoder dec;
      cng_decoder_init(&dec);
      double in = 0, out = 0;
      int counted = 0;
      std::vector<int16_t> y(kBlock);
      const int blocks = static_cast<int>(x.size()) / kBlock;
      for (int b = 0; b < blocks; ++b) {
        uint8_t sid[CNG_MAX_SID_BYTES];
        const int len = cng_encode_sid(&enc, &x[static_cast<size_t>(b * kBlock)], kBlock, sid);
        if (len > 0) cng_read_sid(&dec, sid, len);
        ASSERT_EQ(cng_generate(&dec, y.data(), kBlock, b == 0), 0);
        if (b < 20) continue;
        in += Power(&x[static_cast<size_t>(b * kBlock)], kBlock);
        out += Power(y.data(), kBlock);
        counted += 1;
      }
      const double diff_db = 10 * std::log10(out / in);
      std::printf("%s noise at %.0f dBov: comfort noise %+.2f dB against it\n", names[k],
                  10 * std::log10(in / counted / (32768.0 * 32768.0)), diff_db);
      EXPECT_NEAR(diff_db, 10 * std::log10(5.0 / 8.0), k == 2 ? 3.0 : 1.0) << names[k] << " gain " << gain;
    }
  }
}

}  // namespace
