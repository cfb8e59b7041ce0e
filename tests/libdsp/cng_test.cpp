// The comfort-noise codec: SIDs of silence and of noise at known levels,
// the decoder's reading of payloads of every length, its generator's
// determinism and continuity, and the level it plays back.
#include "libdsp/cng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<int16_t> WhiteNoise(int n, double rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0, rms);
  std::vector<int16_t> x(static_cast<size_t>(n));
  for (auto& v : x) v = static_cast<int16_t>(std::lround(std::clamp(dist(gen), -32768.0, 32767.0)));
  return x;
}

double Rms(const std::vector<int16_t>& x) {
  double s = 0;
  for (int16_t v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

TEST(Cng, SilenceAndTinyBlocksGiveTheBottomLevelAndFlatShape) {
  std::vector<int16_t> zero(160, 0);
  std::vector<int16_t> tiny(160, 0);
  tiny[7] = 1;
  for (const auto* x : {&zero, &tiny}) {
    cng_encoder enc;
    cng_encoder_init(&enc, 16000);
    uint8_t sid[CNG_MAX_SID_BYTES] = {};
    ASSERT_EQ(cng_encode_sid(&enc, x->data(), 160, sid), 6);
    EXPECT_EQ(sid[0], CNG_LEVEL_BELOW);
    for (int j = 1; j < 6; ++j) EXPECT_EQ(sid[j], 127) << j;
    EXPECT_EQ(enc.energy, 1);
  }
}

TEST(Cng, EncoderRefusesBlocksBeyondItsBuffer) {
  cng_encoder enc;
  cng_encoder_init(&enc, 8000);
  const std::vector<int16_t> x = WhiteNoise(641, 1000, 3);
  uint8_t sid[CNG_MAX_SID_BYTES] = {};
  EXPECT_EQ(cng_encode_sid(&enc, x.data(), 641, sid), -1);
  EXPECT_EQ(cng_encode_sid(&enc, x.data(), -1, sid), -1);
  EXPECT_EQ(cng_encode_sid(&enc, x.data(), 640, sid), 6);
}

// The level byte is the noise level in -dBov; white noise has flat
// coefficients near the offset 127.
TEST(Cng, LevelFollowsTheNoisePower) {
  for (double rms : {30.0, 100.0, 300.0, 1000.0, 3000.0, 10000.0}) {
    cng_encoder enc;
    cng_encoder_init(&enc, 16000);
    const std::vector<int16_t> x = WhiteNoise(320, rms, 5);
    uint8_t sid[CNG_MAX_SID_BYTES] = {};
    ASSERT_EQ(cng_encode_sid(&enc, x.data(), 320, sid), 6);
    const double dbov = -20 * std::log10(Rms(x) / 32768.0);
    EXPECT_NEAR(sid[0], dbov, 1.0) << rms;
    for (int j = 1; j < 6; ++j) EXPECT_NEAR(sid[j], 127, 20) << rms << " coefficient " << j;
  }
}

TEST(Cng, ReadingPayloadsOfEveryLength) {
  cng_decoder dec;
  cng_decoder_init(&dec);
  EXPECT_EQ(dec.seed, 7777u);
  EXPECT_EQ(cng_read_sid(&dec, nullptr, 1), -1);
  uint8_t empty[1] = {40};
  EXPECT_EQ(cng_read_sid(&dec, empty, 0), -1);

  // A level byte above the table is read as 93 and written back so; 255
  // too.
  for (uint8_t level : {uint8_t{94}, uint8_t{200}, uint8_t{255}}) {
    uint8_t sid[1] = {level};
    ASSERT_EQ(cng_read_sid(&dec, sid, 1), 0);
    EXPECT_EQ(sid[0], 93);
    EXPECT_EQ(dec.target_energy, 0);
  }
  // Level 30: 1081110 / 2 + 1081110 / 8.
  uint8_t one[1] = {30};
  ASSERT_EQ(cng_read_sid(&dec, one, 1), 0);
  EXPECT_EQ(dec.target_energy, 540555 + 135138);
  for (int16_t k : dec.target_refl) EXPECT_EQ(k, 0);

  // Orders other than 12 carry the 127 offset. 255 wraps to -1.0, which is
  // held just inside the unit circle.
  uint8_t six[6] = {30, 127, 255, 0, 128, 126};
  ASSERT_EQ(cng_read_sid(&dec, six, 6), 0);
  const int16_t want6[12] = {0, -32767, -127 * 256, 256, -256, 0, 0, 0, 0, 0, 0, 0};
  for (int j = 0; j < 12; ++j) EXPECT_EQ(dec.target_refl[j], want6[j]) << j;

  // 13 bytes and more: twelve two's-complement Q7 coefficients; 0x80
  // (-1.0) is held just inside the unit circle too.
  uint8_t long_sid[20] = {30, 0x80, 0x7f, 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x55, 0x55};
  ASSERT_EQ(cng_read_sid(&dec, long_sid, 20), 0);
  EXPECT_EQ(dec.target_refl[0], -32767);
  EXPECT_EQ(dec.target_refl[1], 32512);
  EXPECT_EQ(dec.target_refl[2], -256);
  EXPECT_EQ(dec.target_refl[3], 256);
  EXPECT_EQ(dec.target_refl[11], 0x40 * 256);
}

TEST(Cng, GeneratorIsDeterministicAndContinuous) {
  uint8_t sid[6] = {40, 140, 120, 130, 125, 127};
  cng_decoder a, b;
  cng_decoder_init(&a);
  cng_decoder_init(&b);
  std::vector<int16_t> oa(160), ob(160);
  for (int k = 0; k < 60; ++k) {
    ASSERT_EQ(cng_read_sid(&a, sid, 6), 0);
    ASSERT_EQ(cng_read_sid(&b, sid, 6), 0);
    ASSERT_EQ(cng_generate(&a, oa.data(), 160, k == 0), 0);
    ASSERT_EQ(cng_generate(&b, ob.data(), 160, 0), 0);
    ASSERT_EQ(oa, ob) << k;
  }
  EXPECT_GT(Rms(oa), 0);
  // Once level and shape have arrived, a block made in two calls (the first
  // shorter than the filter) equals one made at once.
  cng_decoder c = a;
  ASSERT_EQ(cng_generate(&a, oa.data(), 160, 0), 0);
  ASSERT_EQ(cng_generate(&c, ob.data(), 10, 0), 0);
  ASSERT_EQ(cng_generate(&c, ob.data() + 10, 150, 0), 0);
  EXPECT_EQ(oa, ob);
  EXPECT_EQ(cng_generate(&a, oa.data(), 641, 0), -1);
}

// Noise encoded, sent and generated again comes back at the level it went
// in with, less the decoder's fixed 5/8 power scaling (-2.04 dB): comfort
// noise plays a little below the noise it stands for.
TEST(Cng, PlaybackLevelMatchesTheInputNoise) {
  for (double rms : {100.0, 1000.0, 5000.0}) {
    const std::vector<int16_t> x = WhiteNoise(160, rms, 11);
    cng_encoder enc;
    cng_encoder_init(&enc, 16000);
    uint8_t sid[CNG_MAX_SID_BYTES] = {};
    ASSERT_EQ(cng_encode_sid(&enc, x.data(), 160, sid), 6);
    cng_decoder dec;
    cng_decoder_init(&dec);
    ASSERT_EQ(cng_read_sid(&dec, sid, 6), 0);
    std::vector<int16_t> y(160);
    std::vector<int16_t> all;
    for (int k = 0; k < 100; ++k) {
      ASSERT_EQ(cng_generate(&dec, y.data(), 160, 0), 0);
      if (k >= 20) all.insert(all.end(), y.begin(), y.end());
    }
    const double diff_db = 20 * std::log10(Rms(all) / Rms(x));
    EXPECT_NEAR(diff_db, 10 * std::log10(5.0 / 8.0), 1.0) << rms;
  }
}

// A decoder fed SIDs of orders 5, 0 and 12 (one with a level byte of 200)
// and asked for blocks of 160 and once 10 samples: the samples against
// values worked out apart from this code from the codec's description.
TEST(Cng, GeneratorMatchesTheReference) {
  const std::vector<std::vector<uint8_t>> sids = {
      {40, 140, 120, 130, 125, 127},
      {30, 0, 255, 127, 200, 60},
      {200},
      {20, 0x80, 0x7f, 0x10, 0xf0, 0x40, 0xc0, 0x20, 0xe0, 1, 0xff, 0x30, 0xd0}};
  cng_decoder dec;
  cng_decoder_init(&dec);
  std::vector<int16_t> all;
  for (int blk = 0; blk < 12; ++blk) {
    std::vector<uint8_t> sid = sids[static_cast<size_t>(blk % 4)];
    ASSERT_EQ(cng_read_sid(&dec, sid.data(), static_cast<int>(sid.size())), 0);
    std::vector<int16_t> y(blk == 5 ? 10 : 160);
    ASSERT_EQ(cng_generate(&dec, y.data(), static_cast<int>(y.size()), 0), 0);
    all.insert(all.end(), y.begin(), y.end());
  }
  ASSERT_EQ(all.size(), 1770u);
  const std::vector<int16_t> first(all.begin(), all.begin() + 12);
  const std::vector<int16_t> last(all.end() - 12, all.end());
  EXPECT_EQ(first, (std::vector<int16_t>{-265, -79, 212, 54, 94, 112, 38, 240, 63, 67, -329, -60}));
  EXPECT_EQ(last, (std::vector<int16_t>{-862, 1823, -462, 889, 283, -1116, -1326, 3971, 2286, 2631, 1255, 1184}));
  int64_t checksum = 0;
  for (size_t i = 0; i < all.size(); ++i) checksum = (checksum + static_cast<int64_t>(i + 1) * all[i]) % 1000000007;
  if (checksum < 0) checksum += 1000000007;
  EXPECT_EQ(checksum, 954272259);
}

}  // namespace

namespace {

// SIDs of extreme coefficient bytes, as any sender (our own encoder for
// low noise with a DC offset among them) may send: 10 s of comfort noise
// from each plays at no more than the level the SID states, plus 3 dB, in
// every second. The level is measured against a full-scale sine (0 dBov).
// Coefficients of -1.0 or poles near the unit circle made the synthesis
// grow to full scale.
TEST(Cng, ExtremeCoefficientsNeverPlayAboveTheStatedLevel) {
  const struct {
    const char* name;
    uint8_t a, b;  // coefficient bytes, alternating
  } patterns[] = {
      {"all 0", 0, 0},         {"all 255", 255, 255},   {"alternating 0 and 255", 0, 255},
      {"all 0x80", 0x80, 0x80}, {"all 0x7f", 0x7f, 0x7f}, {"alternating 0x80 and 0x7f", 0x80, 0x7f},
      {"alternating 255 and 0", 255, 0},
  };
  for (int length : {6, 13}) {
    for (uint8_t level : {30, 60}) {
      for (const auto& p : patterns) {
        std::vector<uint8_t> sid(static_cast<size_t>(length));
        sid[0] = level;
        for (int j = 1; j < length; ++j) sid[static_cast<size_t>(j)] = j % 2 == 1 ? p.a : p.b;
        cng_decoder dec;
        cng_decoder_init(&dec);
        ASSERT_EQ(cng_read_sid(&dec, sid.data(), length), 0);
        std::vector<int16_t> y(160);
        double worst_db = -200;
        double energy = 0;
        for (int k = 0; k < 1000; ++k) {
          ASSERT_EQ(cng_generate(&dec, y.data(), 160, 0), 0);
          const double rms = Rms(y);
          energy += rms * rms;
          // Each second on its own, so a slow build-up shows too.
          if (k % 100 == 99) {
            const double db = 10 * std::log10(energy / 100 / (32768.0 * 32768.0 / 2) + 1e-30);
            worst_db = std::max(worst_db, db);
            energy = 0;
          }
        }
        EXPECT_LE(worst_db, -static_cast<double>(level) + 3.0)
            << p.name << ", " << length << " bytes, level " << static_cast<int>(level);
      }
    }
  }
}

}  // namespace

namespace {

// Our own encoder's SIDs, from noise of levels -90 to -10 dBov and four
// spectral shapes (flat, low, high, a resonance), played back through one
// decoder per signal: the samples stay bit for bit what they were before
// the generator learned to keep extreme SIDs within their level.
TEST(Cng, TheEncodersOwnSidsPlayBitForBitAsBefore) {
  uint32_t lcg = 12345;
  const auto uniform = [&lcg] {
    lcg = lcg * 1103515245u + 12345u;
    return static_cast<int32_t>((lcg >> 16) & 0x7fff) - 16384;
  };
  int64_t checksum = 0;
  int64_t index = 0;
  int sids = 0;
  for (int amplitude : {2, 20, 200, 2000, 8000}) {
    for (int shape = 0; shape < 4; ++shape) {
      cng_encoder enc;
      cng_encoder_init(&enc, 16000);
      cng_decoder dec;
      cng_decoder_init(&dec);
      int32_t s1 = 0, s2 = 0, prev = 0;
      for (int blk = 0; blk < 100; ++blk) {
        int16_t x[160];
        for (int16_t& v : x) {
          // Four uniforms summed: near-Gaussian, about amplitude rms.
          const auto w = static_cast<int32_t>(
              static_cast<int64_t>(uniform() + uniform() + uniform() + uniform()) * amplitude / 18918);
          int32_t y = w;
          if (shape == 1) {
            s1 = (s1 * 7 + w) / 8;
            y = s1 * 2;
          } else if (shape == 2) {
            y = w - prev;
          } else if (shape == 3) {
            const int32_t r = w / 4 + (s1 * 49) / 32 - (s2 * 49) / 64;
            s2 = s1;
            s1 = r;
            y = r;
          }
          prev = w;
          v = static_cast<int16_t>(std::clamp<int32_t>(y, -32768, 32767));
        }
        uint8_t sid[CNG_MAX_SID_BYTES] = {};
        const int len = cng_encode_sid(&enc, x, 160, sid);
        ASSERT_GE(len, 0);
        if (len > 0) {
          ASSERT_EQ(cng_read_sid(&dec, sid, len), 0);
          ++sids;
        }
        int16_t y[160];
        ASSERT_EQ(cng_generate(&dec, y, 160, 0), 0);
        for (int16_t v : y) checksum = (checksum + (++index) * v) % 1000000007;
      }
    }
  }
  if (checksum < 0) checksum += 1000000007;
  EXPECT_EQ(sids, 2000);
  EXPECT_EQ(checksum, 413230829);
}

}  // namespace

namespace {

// The loudest second (100 blocks of 160) of `seconds` of comfort noise from
// one SID, in dBov against a full-scale sine, leaving out the first
// `settle` blocks.
double LoudestSecondDbov(std::vector<uint8_t> sid, int seconds, int settle) {
  cng_decoder dec;
  cng_decoder_init(&dec);
  cng_read_sid(&dec, sid.data(), static_cast<int>(sid.size()));
  int16_t y[160];
  for (int k = 0; k < settle; ++k) cng_generate(&dec, y, 160, 0);
  double worst = -200;
  for (int s = 0; s < seconds; ++s) {
    double energy = 0;
    for (int k = 0; k < 100; ++k) {
      cng_generate(&dec, y, 160, 0);
      for (int16_t v : y) energy += static_cast<double>(v) * v;
    }
    worst = std::max(worst, 10 * std::log10(energy / 16000 / (32768.0 * 32768.0 / 2) + 1e-30));
  }
  return worst;
}

constexpr uint8_t kExtremeBytes[8] = {0x00, 0x01, 0x7f, 0x80, 0xc0, 0xfd, 0xfe, 0xff};

// Every 6-byte SID whose coefficient bytes come from the extremes above,
// each at a level of its own (the levels 0 to 127 go round), played for a
// second once its level and shape have settled: none plays more than 3 dB
// above the level it states (a byte above 93 states 93). The output
// depends on the level byte only through one gain, so the round of levels
// over the 32768 shapes meets every level with 256 shapes. One case per
// first coefficient byte and half of the second's.
class CngSweep : public testing::TestWithParam<int> {};

TEST_P(CngSweep, NoSixByteSidOfExtremeCoefficientsPlaysAboveItsLevel) {
  int over = 0;
  for (uint32_t rest = 0; rest < 2048; ++rest) {
    const uint32_t c = rest << 4 | static_cast<uint32_t>(GetParam());
    std::vector<uint8_t> sid(6);
    sid[0] = static_cast<uint8_t>((c * 37) % 128);
    for (int j = 0; j < 5; ++j) sid[static_cast<size_t>(1 + j)] = kExtremeBytes[(c >> (3 * j)) & 7];
    const double stated = -std::min<double>(sid[0], 93);
    const double played = LoudestSecondDbov(sid, 1, 60);
    if (played > stated + 3.0 && ++over <= 10) {
      ADD_FAILURE() << std::hex << int{sid[0]} << " " << int{sid[1]} << " " << int{sid[2]} << " " << int{sid[3]} << " "
                    << int{sid[4]} << " " << int{sid[5]} << std::dec << ": " << played << " dBov";
    }
  }
  EXPECT_EQ(over, 0);
}

INSTANTIATE_TEST_SUITE_P(FirstCoefficients, CngSweep, testing::Range(0, 16));

// Coefficient patterns of 5 and 12 bytes (the payloads seen playing far
// above their level among them) at every level byte from 0 to 127: no
// second of 10 s of noise is more than 3 dB above the stated level.
std::vector<std::vector<uint8_t>> ExtremeShapes() {
  std::vector<std::vector<uint8_t>> shapes = {{0xff, 0xfd, 0x02, 0xc0, 0xc0}};
  for (int length : {5, 12}) {
    for (const auto& [a, b] : std::vector<std::pair<uint8_t, uint8_t>>{
             {0x00, 0x00}, {0xff, 0xff}, {0x00, 0xff}, {0xff, 0x00}, {0x80, 0x80}, {0x7f, 0x7f}, {0x80, 0x7f},
             {0x01, 0xfe}, {0xfd, 0x02}}) {
      std::vector<uint8_t> s(static_cast<size_t>(length));
      for (int j = 0; j < length; ++j) s[static_cast<size_t>(j)] = j % 2 == 0 ? a : b;
      shapes.push_back(s);
    }
  }
  return shapes;
}

class CngExtremeShape : public testing::TestWithParam<int> {};

TEST_P(CngExtremeShape, StaysWithinItsLevelForTenSecondsAtEveryLevel) {
  const std::vector<uint8_t> shape = ExtremeShapes()[static_cast<size_t>(GetParam())];
  for (int level = 0; level < 128; ++level) {
    std::vector<uint8_t> sid = {static_cast<uint8_t>(level)};
    sid.insert(sid.end(), shape.begin(), shape.end());
    const double stated = -std::min(level, 93);
    EXPECT_LE(LoudestSecondDbov(sid, 10, 0), stated + 3.0) << sid.size() << " bytes, level " << level;
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, CngExtremeShape, testing::Range(0, 19));

}  // namespace
