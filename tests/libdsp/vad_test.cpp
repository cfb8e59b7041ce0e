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

// 80 blocks at 8 kHz: quiet noise, a loud buzz with noise, digital
// silence, quiet noise. Expected values worked out apart from this code
// from the detector's description (integer widths and shifts as written).
std::vector<int16_t> ReferenceSignal() {
  std::vector<int16_t> x;
  uint32_t seed = 1;
  for (int k = 0; k < 80; ++k) {
    for (int i = 0; i < 80; ++i) {
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>((seed >> 16) & 0x7fff) - 16384;
      const int n = k * 80 + i;
      int v = noise >> 6;
      if (k >= 10 && k < 40) v = ((n * 437) % 2000 - 1000) * 8 + (noise >> 4);
      if (k >= 40 && k < 45) v = 0;
      x.push_back(static_cast<int16_t>(v));
    }
  }
  return x;
}

TEST(Vad, MatchesTheReferenceFrameByFrame) {
  const int results[80] = {
      8, 8, 7, 6, 5, 4, 3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 14, 14, 14, 14,
      14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
      14, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  const int sums[80] = {
      596, -536, -562, -416, -630, -614, -488, -580, -590, -744, 1318, 1434, 1440, 1432, 1438, 1440, 1438, 1434, 1424, 1452,
      1442, 1434, 1460, 1452, 1438, 1460, 1452, 1414, 1460, 1444, 1426, 1460, 1420, 1454, 1454, 1446, 1446, 1452, 1438, 1450,
      1190, -276, -160, -160, -160, -606, -610, -664, -732, -594, -608, -576, -476, -534, -592, -550, -600, -586, -596, -734,
      -470, -574, -558, -574, -646, -620, -598, -588, -620, -430, -572, -536, -464, -570, -536, -596, -568, -580, -576, -504,
  };
  const int feature0[80] = {
      945, 941, 875, 1007, 956, 927, 951, 767, 877, 926, 1120, 1218, 1288, 1250, 1250, 1251, 1179, 1202, 1251, 1247,
      1130, 1276, 1254, 1261, 1203, 1268, 1250, 1167, 1230, 1247, 1127, 1251, 1283, 1214, 1178, 1213, 1203, 1254, 1175, 1232,
      1264, 998, 612, 464, 476, 831, 891, 945, 950, 949, 926, 982, 994, 985, 913, 879, 873, 955, 903, 950,
      995, 921, 953, 864, 871, 936, 863, 904, 804, 1003, 943, 960, 992, 968, 912, 859, 962, 941, 970, 896,
  };
  const int feature5[80] = {
      997, 953, 951, 989, 997, 948, 920, 965, 952, 985, 1418, 1411, 1398, 1422, 1407, 1404, 1432, 1410, 1399, 1421,
      1405, 1411, 1427, 1402, 1404, 1421, 1407, 1408, 1415, 1404, 1407, 1416, 1427, 1406, 1411, 1429, 1409, 1399, 1427, 1418,
      1238, 176, 176, 176, 176, 1005, 984, 947, 988, 1003, 985, 985, 957, 976, 992, 1012, 966, 986, 996, 979,
      979, 1000, 976, 968, 926, 990, 954, 1013, 922, 967, 976, 1006, 966, 950, 1008, 967, 970, 960, 942, 1031,
  };
  const int16_t noise_mean[12] = {6081, 7180, 6506, 7247, 7485, 6972, 6559, 6674, 6634, 7365, 7285, 7454};
  const int16_t speech_mean[12] = {9980, 10463, 10363, 11344, 11476, 9852, 10525, 10176, 10819, 8940, 9663, 10496};
  const int16_t noise_sd[12] = {385, 1064, 497, 588, 692, 599, 474, 697, 475, 688, 421, 455};
  const int16_t speech_sd[12] = {559, 495, 567, 570, 559, 1231, 518, 834, 485, 1540, 1080, 850};
  const int16_t median[6] = {804, 865, 817, 913, 921, 920};
  const int results_mode3[80] = {
      6, 6, 5, 4, 3, 2, 1, 0, 0, 0, 6, 6, 6, 6, 6, 6, 9, 9, 9, 9,
      9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
      9, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  const std::vector<int16_t> x = ReferenceSignal();
  detector d(80, 1);
  detector d3(80, 3);
  ASSERT_EQ(d.open(), DSP_OK);
  ASSERT_EQ(d3.open(), DSP_OK);
  for (int k = 0; k < 80; ++k) {
    const std::vector<int16_t> block(x.begin() + 80 * k, x.begin() + 80 * (k + 1));
    EXPECT_EQ(d.frame(block), results[k]) << k;
    EXPECT_EQ(d.vad.llr_sum, sums[k]) << k;
    EXPECT_EQ(d.vad.features[0], 8 * feature0[k]) << k;
    EXPECT_EQ(d.vad.features[5], 8 * feature5[k]) << k;
    EXPECT_EQ(d3.frame(block), results_mode3[k]) << k;
  }
  for (int g = 0; g < VAD_MIXTURE; ++g) {
    EXPECT_EQ(d.vad.gmm_noise_mean[g], noise_mean[g]) << g;
    EXPECT_EQ(d.vad.gmm_speech_mean[g], speech_mean[g]) << g;
    EXPECT_EQ(d.vad.gmm_noise_sd[g], noise_sd[g]) << g;
    EXPECT_EQ(d.vad.gmm_speech_sd[g], speech_sd[g]) << g;
  }
  for (int b = 0; b < VAD_BANDS; ++b) EXPECT_EQ(d.vad.min_median[b], median[b]) << b;
}

}  // namespace
