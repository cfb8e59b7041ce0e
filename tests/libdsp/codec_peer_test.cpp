// G.711 and G.722 against spandsp, an independent implementation of the
// same ITU-T recommendations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "libdsp/codecs/g711.h"
#include "libdsp/codecs/registry.h"
#include "spandsp_peer.h"

namespace {

TEST(G711Peer, EveryAlawInput) {
  std::vector<int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
  const int n = static_cast<int>(all.size());
  std::vector<uint8_t> ours(all.size()), theirs(all.size());
  spandsp_peer::G711 peer(true);
  ASSERT_EQ(g711a_encode(nullptr, all.data(), n, ours.data()), n);
  ASSERT_EQ(peer.Encode(theirs.data(), all.data(), n), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(ours[i], theirs[i]) << "sample " << all[i];
    ASSERT_EQ(g711_linear_to_alaw(all[i]), spandsp_peer::linear_to_alaw(all[i])) << "sample " << all[i];
  }
}

TEST(G711Peer, EveryUlawInput) {
  // A negative sample x is coded from its one's complement -1 - x, as for
  // A-law and as ITU-T's reference coder does; spandsp codes mu-law from -x.
  // The two agree except where -x sits exactly on a quantiser boundary, so
  // our code for x is spandsp's code for x + 1 (the same magnitude -1 - x).
  std::vector<int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
  const int n = static_cast<int>(all.size());
  std::vector<uint8_t> ours(all.size()), theirs(all.size());
  spandsp_peer::G711 peer(false);
  ASSERT_EQ(g711u_encode(nullptr, all.data(), n, ours.data()), n);
  ASSERT_EQ(peer.Encode(theirs.data(), all.data(), n), n);
  int differing = 0;
  for (int i = 0; i < n; ++i) {
    const int x = all[i];
    ASSERT_EQ(g711_linear_to_ulaw(all[i]), ours[i]);
    if (x >= -1) {
      ASSERT_EQ(ours[i], theirs[i]) << "sample " << x;
    } else {
      ASSERT_EQ(ours[i], spandsp_peer::linear_to_ulaw(static_cast<int16_t>(x + 1))) << "sample " << x;
      differing += ours[i] != theirs[i];
    }
  }
  // One boundary per step of the 127 negative steps above zero.
  EXPECT_EQ(differing, 127);
}

TEST(G711Peer, EveryCodeOfBothLaws) {
  uint8_t codes[256];
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  for (bool alaw : {true, false}) {
    SCOPED_TRACE(alaw ? "A-law" : "mu-law");
    spandsp_peer::G711 peer(alaw);
    int16_t ours[256], theirs[256];
    int speech = -1;
    ASSERT_EQ((alaw ? g711a_decode : g711u_decode)(nullptr, codes, 256, ours, &speech), 256);
    ASSERT_EQ(peer.Decode(theirs, codes, 256), 256);
    for (int c = 0; c < 256; ++c) {
      ASSERT_EQ(ours[c], theirs[c]) << "code " << c;
      ASSERT_EQ((alaw ? g711_alaw_to_linear : g711_ulaw_to_linear)(codes[c]),
                (alaw ? spandsp_peer::alaw_to_linear : spandsp_peer::ulaw_to_linear)(codes[c]));
    }
  }
}

// ---- G.722 ----

enum class Signal { kNoise, kQuietNoise, kTones, kFullScale };

constexpr int kBlock = 160;     // 10 ms at 16000 Hz
constexpr int kBlocks = 300;    // 3 s per signal

int16_t Clip(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

std::vector<int16_t> MakeSignal(Signal s) {
  std::vector<int16_t> x(kBlock * kBlocks);
  uint32_t seed = 12345;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    seed = seed * 1103515245u + 12345u;
    switch (s) {
      case Signal::kNoise:  // full-range white noise
        x[i] = static_cast<int16_t>(seed >> 16);
        break;
      case Signal::kQuietNoise:
        x[i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 2000 - 1000);
        break;
      case Signal::kTones:
        // Low-band and high-band tones with a slow level change.
        x[i] = Clip((0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t)) *
                    (7000 * std::sin(2 * M_PI * 440 * t) + 6000 * std::sin(2 * M_PI * 1850 * t) +
                     5000 * std::sin(2 * M_PI * 5200 * t) + 3000 * std::sin(2 * M_PI * 7400 * t)));
        break;
      case Signal::kFullScale:
        // A rail-to-rail square wave, an overdriven sine and alternating
        // extremes, one second each.
        if (t < 1.0) {
          x[i] = std::sin(2 * M_PI * 300 * t) >= 0 ? 32767 : -32768;
        } else if (t < 2.0) {
          x[i] = Clip(60000 * std::sin(2 * M_PI * 3100 * t));
        } else {
          x[i] = (i % 2 == 0) ? 32767 : -32768;
        }
        break;
    }
  }
  return x;
}

struct G722Rate {
  int bit_rate;
  uint32_t codec_id;
  int payload;  // bytes per 10 ms
};

constexpr G722Rate k64{64000, DSP_CODEC_G722_64K, 80};
constexpr G722Rate k56{56000, DSP_CODEC_G722_56K, 70};
constexpr G722Rate k48{48000, DSP_CODEC_G722_48K, 60};

// Decodes 10 ms payloads with our decoder and spandsp's into two sample streams.
void DecodeBoth(const G722Rate& rate, const std::vector<uint8_t>& bytes, std::vector<int16_t>* ours,
                std::vector<int16_t>* theirs) {
  decoder_instance dec{};
  ASSERT_EQ(decoder_lookup(-1, &dec, static_cast<int>(rate.codec_id)), 0);
  ASSERT_EQ(dec.desc->open(&dec, dec.codec_id, 0, 0, -1), 0);
  spandsp_peer::G722Decoder peer(rate.bit_rate);
  int16_t out[2 * kBlock + 16];
  int speech = -1;
  for (size_t at = 0; at + rate.payload <= bytes.size(); at += rate.payload) {
    const int n = dec.desc->decode(&dec, bytes.data() + at, rate.payload, out, &speech);
    ASSERT_EQ(n, kBlock);
    ASSERT_EQ(speech, 0);
    ours->insert(ours->end(), out, out + n);
    const int m = peer.Decode(out, bytes.data() + at, rate.payload);
    theirs->insert(theirs->end(), out, out + m);
  }
  // spandsp takes a byte only when it lacks bits for the next code, so at
  // 56 and 48 kbit/s it keeps the last code of a call back until more
  // bytes come: the streams are compared, not the calls.
  ASSERT_LE(ours->size() - theirs->size(), 2u);
}

// spandsp wraps the synthesis filter's output to 16 bits on overload; the
// codec clips it to -32768..32767. Only the output differs: the filter and
// predictor states stay the same, so every other sample must match exactly.
// Returns the number of clipped samples.
int CountClippedDifferences(const std::vector<int16_t>& ours, const std::vector<int16_t>& theirs) {
  int clipped = 0;
  for (size_t i = 0; i < theirs.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    EXPECT_TRUE(ours[i] == 32767 || ours[i] == -32768)
        << "sample " << i << ": ours " << ours[i] << ", spandsp " << theirs[i];
    EXPECT_NE(theirs[i] < 0, ours[i] < 0) << "sample " << i << ": an overload wraps to the other sign";
    if (testing::Test::HasFailure()) return -1;
    ++clipped;
  }
  return clipped;
}

struct G722Case {
  G722Rate rate;
  Signal signal;
  const char* name;
};

std::string CaseName(const testing::TestParamInfo<G722Case>& info) { return info.param.name; }

class G722Peer : public testing::TestWithParam<G722Case> {};

TEST_P(G722Peer, EncoderMatchesBitForBit) {
  const G722Rate& rate = GetParam().rate;
  const std::vector<int16_t> x = MakeSignal(GetParam().signal);
  encoder_instance enc{};
  ASSERT_EQ(encoder_lookup(static_cast<int>(rate.codec_id), &enc), 0);
  ASSERT_EQ(enc.desc->open(&enc, enc.codec_id, 0, 0, -1), 0);
  spandsp_peer::G722Encoder peer(rate.bit_rate);
  uint8_t ours[kBlock], theirs[kBlock];
  for (int b = 0; b < kBlocks; ++b) {
    const int n = enc.desc->encode(&enc, x.data() + b * kBlock, kBlock, ours);
    ASSERT_EQ(n, rate.payload);
    ASSERT_EQ(peer.Encode(theirs, x.data() + b * kBlock, kBlock), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(ours[i], theirs[i]) << "block " << b << " byte " << i;
  }
}

TEST_P(G722Peer, DecoderMatchesOnEncodedSignal) {
  const G722Rate& rate = GetParam().rate;
  const std::vector<int16_t> x = MakeSignal(GetParam().signal);
  spandsp_peer::G722Encoder peer_enc(rate.bit_rate);
  std::vector<uint8_t> bytes(static_cast<size_t>(rate.payload) * kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    ASSERT_EQ(peer_enc.Encode(bytes.data() + b * rate.payload, x.data() + b * kBlock, kBlock), rate.payload);
  }
  std::vector<int16_t> ours, theirs;
  DecodeBoth(rate, bytes, &ours, &theirs);
  ASSERT_FALSE(HasFatalFailure());
  const int clipped = CountClippedDifferences(ours, theirs);
  // Quiet signals never reach the rails; the full-scale one overloads the
  // synthesis filter, so the difference is exercised.
  if (GetParam().signal == Signal::kQuietNoise || GetParam().signal == Signal::kTones) {
    EXPECT_EQ(clipped, 0);
  } else if (GetParam().signal == Signal::kFullScale) {
    EXPECT_GT(clipped, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndSignals, G722Peer,
                         testing::Values(G722Case{k64, Signal::kNoise, "64k_noise"},
                                         G722Case{k64, Signal::kQuietNoise, "64k_quiet_noise"},
                                         G722Case{k64, Signal::kTones, "64k_tones"},
                                         G722Case{k64, Signal::kFullScale, "64k_full_scale"},
                                         G722Case{k56, Signal::kNoise, "56k_noise"},
                                         G722Case{k56, Signal::kQuietNoise, "56k_quiet_noise"},
                                         G722Case{k56, Signal::kTones, "56k_tones"},
                                         G722Case{k56, Signal::kFullScale, "56k_full_scale"},
                                         G722Case{k48, Signal::kNoise, "48k_noise"},
                                         G722Case{k48, Signal::kQuietNoise, "48k_quiet_noise"},
                                         G722Case{k48, Signal::kTones, "48k_tones"},
                                         G722Case{k48, Signal::kFullScale, "48k_full_scale"}),
                         CaseName);

class G722PeerCodes : public testing::TestWithParam<G722Rate> {};

TEST_P(G722PeerCodes, DecoderMatchesOnArbitraryCodes) {
  // Every code, including those no encoder produces, drives the decoder to
  // its limits and overloads its output often.
  const G722Rate& rate = GetParam();
  std::vector<uint8_t> bytes(static_cast<size_t>(rate.payload) * kBlocks);
  uint32_t seed = 99;
  for (uint8_t& v : bytes) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  std::vector<int16_t> ours, theirs;
  DecodeBoth(rate, bytes, &ours, &theirs);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(CountClippedDifferences(ours, theirs), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, G722PeerCodes, testing::Values(k64, k56, k48),
                         [](const testing::TestParamInfo<G722Rate>& info) {
                           return std::to_string(info.param.bit_rate / 1000) + "k";
                         });

}  // namespace
