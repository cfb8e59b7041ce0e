#include "g722_peer_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "libdsp/codecs/registry.h"
#include "spandsp_peer.h"

namespace g722_peer {

const Rate k64{64000, DSP_CODEC_G722_64K, 80};
const Rate k56{56000, DSP_CODEC_G722_56K, 70};
const Rate k48{48000, DSP_CODEC_G722_48K, 60};

namespace {

constexpr int kBlock = 160;   // 10 ms at 16000 Hz
constexpr int kBlocks = 300;  // 3 s per signal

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

// Decodes 10 ms payloads with our decoder and spandsp's into two sample streams.
void DecodeBoth(const Rate& rate, const std::vector<uint8_t>& bytes, std::vector<int16_t>* ours,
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

}  // namespace

void CheckEncoder(const Rate& rate, Signal signal) {
  const std::vector<int16_t> x = MakeSignal(signal);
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

void CheckDecoder(const Rate& rate, Signal signal) {
  const std::vector<int16_t> x = MakeSignal(signal);
  spandsp_peer::G722Encoder peer_enc(rate.bit_rate);
  std::vector<uint8_t> bytes(static_cast<size_t>(rate.payload) * kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    ASSERT_EQ(peer_enc.Encode(bytes.data() + b * rate.payload, x.data() + b * kBlock, kBlock), rate.payload);
  }
  std::vector<int16_t> ours, theirs;
  DecodeBoth(rate, bytes, &ours, &theirs);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const int clipped = CountClippedDifferences(ours, theirs);
  // Quiet signals never reach the rails; the full-scale one overloads the
  // synthesis filter, so the difference is exercised.
  if (signal == Signal::kQuietNoise || signal == Signal::kTones) {
    EXPECT_EQ(clipped, 0);
  } else if (signal == Signal::kFullScale) {
    EXPECT_GT(clipped, 0);
  }
}

void CheckDecoderOnArbitraryCodes(const Rate& rate) {
  std::vector<uint8_t> bytes(static_cast<size_t>(rate.payload) * kBlocks);
  uint32_t seed = 99;
  for (uint8_t& v : bytes) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  std::vector<int16_t> ours, theirs;
  DecodeBoth(rate, bytes, &ours, &theirs);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // Arbitrary codes overload the output often.
  EXPECT_GT(CountClippedDifferences(ours, theirs), 0);
}

}  // namespace g722_peer
