// The voice activity detector: set-up and its errors, the mode table and
// the limits, the energy gate, the hangover, and counts that do not match
// the block.
#include "libdsp/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct detector {
  dsp_vad vad{};
  explicit detector(uint32_t rate_code, uint32_t mode = 1) {
    dsp_vad_init(&vad.hdr);
    vad.rate_code = rate_code;
    vad.mode = mode;
  }
  int open() { return vad.hdr.open(&vad.hdr); }
  int frame(const std::vector<int16_t>& x) {
    return vad.hdr.write(&vad.hdr, x.data(), 1, static_cast<int>(x.size()));
  }
};

// A loud block with a voice-like spectrum: a 200 Hz fundamental with
// harmonics, unmistakably not the noise the models start from.
std::vector<int16_t> Voiced(int n, int rate, int k) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(k * n + i) / rate;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 200 * h * t) / h;
    x[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(6000 * v));
  }
  return x;
}

TEST(Vad, InitDefaultsAndModeTable) {
  const struct {
    uint32_t mode;
    uint32_t hs, hl, local, global;
  } cases[] = {
      {0, 6, 9, 82, 285}, {1, 8, 14, 24, 57}, {2, 8, 14, 37, 100}, {3, 6, 9, 82, 285}, {4, 6, 9, 94, 1100},
      {8 + 2, 8, 14, 37, 100},  // only the low three bits count
  };
  for (const auto& c : cases) {
    detector d(160, c.mode);
    EXPECT_EQ(d.open(), DSP_OK);
    EXPECT_EQ(dsp_status_count(d.vad.hdr.status), 0u) << c.mode;
    EXPECT_EQ(d.vad.hangover_short, c.hs) << c.mode;
    EXPECT_EQ(d.vad.hangover_long, c.hl) << c.mode;
    EXPECT_EQ(d.vad.local_threshold, c.local) << c.mode;
    EXPECT_EQ(d.vad.global_threshold, c.global) << c.mode;
    EXPECT_EQ(d.vad.decision, 1);
  }
  // Mode 0 keeps what the caller wrote, within the limits.
  detector d(80, 0);
  d.vad.noise_correction_rate = 1000;
  d.vad.global_threshold = UINT32_MAX;
  d.vad.local_threshold = 40000;
  d.vad.hangover_long = 3;
  EXPECT_EQ(d.open(), DSP_OK);
  EXPECT_EQ(d.vad.noise_correction_rate, 256u);
  EXPECT_EQ(d.vad.global_threshold, 32768u);
  EXPECT_EQ(d.vad.local_threshold, 32768u);
  EXPECT_EQ(d.vad.hangover_long, 3u);
}

TEST(Vad, OpenErrors) {
  detector none(0);
  EXPECT_EQ(none.open(), DSP_ERR_FORMAT);

  // A rate it cannot analyse is recorded, not refused; every block is then
  // "no speech" and process leaves the decision alone.
  detector odd(100);
  EXPECT_EQ(odd.open(), DSP_OK);
  EXPECT_EQ(dsp_status_count(odd.vad.hdr.status), 1u);
  EXPECT_EQ(dsp_status_code(odd.vad.hdr.status), static_cast<uint32_t>(DSP_ERR_CODEC));
  EXPECT_EQ(odd.frame(Voiced(100, 10000, 0)), 0);
  const std::vector<int16_t> block = Voiced(100, 10000, 1);
  odd.vad.samples = block.data();
  odd.vad.hdr.process(&odd.vad.hdr);
  EXPECT_EQ(odd.vad.decision, 1);

  detector mode5(160, 5);
  EXPECT_EQ(mode5.open(), DSP_OK);
  EXPECT_EQ(dsp_status_count(mode5.vad.hdr.status), 1u);
  EXPECT_EQ(mode5.vad.local_threshold, 82u);

  // The input buffer's samples and rate win over the fields.
  dsp_pcm_buffer in{};
  in.rate_code = 320;
  detector with_input(80);
  with_input.vad.hdr.input = &in;
  EXPECT_EQ(with_input.open(), DSP_OK);
  EXPECT_EQ(with_input.vad.rate_code, 320u);
  EXPECT_EQ(with_input.vad.samples, in.samples);
  EXPECT_EQ(with_input.vad.frame_fn, &vad_frame_32khz);
}

// Digital silence never passes the energy gate: no speech, and neither the
// models nor the frame count move.
TEST(Vad, DigitalSilenceLeavesTheModelsAlone) {
  for (uint32_t code : {80u, 160u, 320u, 480u}) {
    detector d(code);
    ASSERT_EQ(d.open(), DSP_OK);
    dsp_vad before = d.vad;
    const std::vector<int16_t> zero(code, 0);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(d.frame(zero), 0) << code;
    EXPECT_EQ(d.vad.frames_seen, 0);
    EXPECT_EQ(std::memcmp(before.gmm_noise_mean, d.vad.gmm_noise_mean, sizeof before.gmm_noise_mean), 0);
    EXPECT_EQ(std::memcmp(before.gmm_speech_mean, d.vad.gmm_speech_mean, sizeof before.gmm_speech_mean), 0);
    EXPECT_EQ(std::memcmp(before.min_median, d.vad.min_median, sizeof before.min_median), 0);
  }
}

// Speech frames give the short hangover for a run of up to six, the long
// one after; silence then counts the hangover down to 0.
TEST(Vad, HangoverAfterShortAndLongRuns) {
  detector d(160, 1);
  ASSERT_EQ(d.open(), DSP_OK);
  // The first frames go into the filters' and models' start; the run
  // begins with the first frame found to be speech.
  int k = 0;
  int found = 0;
  while (k < 5 && (found = d.frame(Voiced(160, 16000, k))) == 0) ++k;
  ASSERT_LT(k, 5);
  std::vector<int> got = {found};
  for (int j = 1; j < 9; ++j) got.push_back(d.frame(Voiced(160, 16000, k + j)));
  const std::vector<int16_t> zero(160, 0);
  for (int j = 0; j < 16; ++j) got.push_back(d.frame(zero));
  // The first silent block still carries the band filters' ringing of the
  // speech and counts as speech; the hangover runs from the next.
  const std::vector<int> want = {8, 8, 8, 8, 8, 8, 14, 14, 14, 14, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(got, want);
  // The first analysed frame takes the starting level without smoothing.
  detector first(80, 1);
  ASSERT_EQ(first.open(), DSP_OK);
  first.frame(Voiced(80, 8000, 0));
  for (int b = 0; b < VAD_BANDS; ++b) EXPECT_EQ(first.vad.min_median[b], 1600) << b;
  EXPECT_EQ(first.vad.frames_seen, 1);
}

TEST(Vad, ZeroShortHangoverReadsAsNoSpeech) {
  detector d(80, 0);
  d.vad.hangover_short = 0;
  ASSERT_EQ(d.open(), DSP_OK);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(d.frame(Voiced(80, 8000, k)), 0) << k;
  EXPECT_GE(d.vad.speech_frames, 1);
}

// A count beyond the block is cut to the block; a short block at 48 kHz
// is padded rather than read past its end.
TEST(Vad, CountsAreCheckedAgainstTheBlock) {
  for (uint32_t code : {80u, 160u, 320u, 480u}) {
    detector a(code);
    detector b(code);
    ASSERT_EQ(a.open(), DSP_OK);
    ASSERT_EQ(b.open(), DSP_OK);
    const int rate = static_cast<int>(code) * 100;
    for (int k = 0; k < 5; ++k) {
      std::vector<int16_t> x = Voiced(static_cast<int>(code), rate, k);
      const int ra = a.frame(x);
      x.resize(4 * code, 1234);
      const int rb = b.vad.hdr.write(&b.vad.hdr, x.data(), 1, static_cast<int>(4 * code));
      EXPECT_EQ(ra, rb) << code;
    }
    EXPECT_EQ(std::memcmp(a.vad.features, b.vad.features, sizeof a.vad.features), 0);
  }
  detector s(480);
  ASSERT_EQ(s.open(), DSP_OK);
  const std::vector<int16_t> short_block(96, 3000);
  s.vad.hdr.write(&s.vad.hdr, short_block.data(), 1, 96);
  s.vad.hdr.write(&s.vad.hdr, short_block.data(), 1, -5);
  EXPECT_EQ(s.vad.hdr.write(&s.vad.hdr, nullptr, 1, 480), 0);
}

}  // namespace
