// G.711 and G.722 against spandsp, an independent implementation of the
// same ITU-T recommendations.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libdsp/codecs/g711.h"
#include "g722_peer_checks.h"
#include "spandsp_peer.h"

namespace {

// Every 16-bit sample, coded by our block encoder and by spandsp's.
struct EveryInput {
  // Index i holds the sample i - 32768, so index 0 is -32768, index 32768 is 0 and index 65535 is
  // 32767. The checks here are EXPECT because gtest's fatal ASSERT macros return from the
  // function, which a constructor does not allow; a wrong length is still reported, and the
  // comparisons in the tests then run on.
  explicit EveryInput(bool alaw) : samples(65536), ours(65536), theirs(65536) {
    for (int i = 0; i < 65536; ++i) samples[i] = static_cast<int16_t>(i - 32768);
    const int n = static_cast<int>(samples.size());
    // The conditional yields a function pointer, so the two encoders must keep the same signature.
    // G.711 codes each sample on its own into one byte, hence the result n and the null first
    // argument.
    EXPECT_EQ((alaw ? g711a_encode : g711u_encode)(nullptr, samples.data(), n, ours.data()), n);
    spandsp_peer::G711 peer(alaw);
    EXPECT_EQ(peer.Encode(theirs.data(), samples.data(), n), n);
  }
  std::vector<int16_t> samples;
  std::vector<uint8_t> ours, theirs;
};

TEST(G711Peer, EveryAlawInput) {
  const EveryInput all(true);
  for (size_t i = 0; i < all.samples.size(); ++i) {
    const int16_t x = all.samples[i];
    ASSERT_EQ(all.ours[i], all.theirs[i]) << "sample " << x;
    // The single-sample functions are a separate entry point from the block encoders, so they are
    // compared as well.
    ASSERT_EQ(g711_linear_to_alaw(x), spandsp_peer::linear_to_alaw(x)) << "sample " << x;
  }
}

TEST(G711Peer, EveryUlawInput) {
  // A negative sample x is coded from its one's complement -1 - x, as for
  // A-law and as ITU-T's reference coder does; spandsp codes mu-law from -x.
  // The two agree except where -x sits exactly on a quantiser boundary, so
  // our code for x is spandsp's code for x + 1 (the same magnitude -1 - x).
  const EveryInput all(false);
  int differing = 0;
  for (size_t i = 0; i < all.samples.size(); ++i) {
    const int16_t x = all.samples[i];
    ASSERT_EQ(g711_linear_to_ulaw(x), all.ours[i]);
    // -1 has to be compared directly: x + 1 would be 0, which is no longer negative and would get
    // the other sign bit. From -2 down the shift works: our magnitude for -2 is -1 - (-2) = 1, and
    // spandsp's for -1 is also 1.
    if (x >= -1) {
      ASSERT_EQ(all.ours[i], all.theirs[i]) << "sample " << x;
    } else {
      ASSERT_EQ(all.ours[i], spandsp_peer::linear_to_ulaw(static_cast<int16_t>(x + 1))) << "sample " << x;
      // The comparison adds 0 or 1. Counting the differences pins how many inputs are coded
      // differently, so a change that moved further inputs off spandsp's codes would show up here.
      differing += all.ours[i] != all.theirs[i];
    }
  }
  // One boundary per step of the 127 negative steps above zero.
  EXPECT_EQ(differing, 127);
}

TEST(G711Peer, EveryCodeOfBothLaws) {
  uint8_t codes[256];
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  for (bool alaw : {true, false}) {
    // The messages below print only the code, so the trace tells which law a failure belongs to.
    SCOPED_TRACE(alaw ? "A-law" : "mu-law");
    spandsp_peer::G711 peer(alaw);
    int16_t ours[256], theirs[256];
    int speech = -1;
    ASSERT_EQ((alaw ? g711a_decode : g711u_decode)(nullptr, codes, 256, ours, &speech), 256);
    ASSERT_EQ(peer.Decode(theirs, codes, 256), 256);
    for (int c = 0; c < 256; ++c) {
      ASSERT_EQ(ours[c], theirs[c]) << "code " << c;
      // The block decoders were compared above; this holds the per-code functions to the same
      // table of 256 values.
      ASSERT_EQ((alaw ? g711_alaw_to_linear : g711_ulaw_to_linear)(codes[c]),
                (alaw ? spandsp_peer::alaw_to_linear : spandsp_peer::ulaw_to_linear)(codes[c]));
    }
  }
}

// ---- G.722 ----

using g722_peer::Signal;

// One parameter set. The name becomes part of the test's name, so it must be unique in the list
// and keep to letters, digits and underscores.
struct G722Case {
  g722_peer::Rate rate;
  Signal signal;
  const char* name;
};

class G722Peer : public testing::TestWithParam<G722Case> {};

TEST_P(G722Peer, EncoderMatchesBitForBit) { g722_peer::CheckEncoder(GetParam().rate, GetParam().signal); }

TEST_P(G722Peer, DecoderMatchesOnEncodedSignal) { g722_peer::CheckDecoder(GetParam().rate, GetParam().signal); }

// Three rates times four signals give 12 cases, and each runs both the encoder and the decoder
// test, 24 tests in all. A new rate or signal has to be added here by hand.
INSTANTIATE_TEST_SUITE_P(RatesAndSignals, G722Peer,
                         testing::Values(G722Case{g722_peer::k64, Signal::kNoise, "64k_noise"},
                                         G722Case{g722_peer::k64, Signal::kQuietNoise, "64k_quiet_noise"},
                                         G722Case{g722_peer::k64, Signal::kTones, "64k_tones"},
                                         G722Case{g722_peer::k64, Signal::kFullScale, "64k_full_scale"},
                                         G722Case{g722_peer::k56, Signal::kNoise, "56k_noise"},
                                         G722Case{g722_peer::k56, Signal::kQuietNoise, "56k_quiet_noise"},
                                         G722Case{g722_peer::k56, Signal::kTones, "56k_tones"},
                                         G722Case{g722_peer::k56, Signal::kFullScale, "56k_full_scale"},
                                         G722Case{g722_peer::k48, Signal::kNoise, "48k_noise"},
                                         G722Case{g722_peer::k48, Signal::kQuietNoise, "48k_quiet_noise"},
                                         G722Case{g722_peer::k48, Signal::kTones, "48k_tones"},
                                         G722Case{g722_peer::k48, Signal::kFullScale, "48k_full_scale"}),
                         [](const testing::TestParamInfo<G722Case>& info) { return std::string(info.param.name); });

class G722PeerCodes : public testing::TestWithParam<g722_peer::Rate> {};

// The codes do not come from an encoded signal here, so the rate is the only parameter.
TEST_P(G722PeerCodes, DecoderMatchesOnArbitraryCodes) { g722_peer::CheckDecoderOnArbitraryCodes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rates, G722PeerCodes, testing::Values(g722_peer::k64, g722_peer::k56, g722_peer::k48),
                         [](const testing::TestParamInfo<g722_peer::Rate>& info) {
                           // Integer division shortens the rate for the test name: 64000 would
                           // give 64k. Two rates that shorten to the same number would clash.
                           return std::to_string(info.param.bit_rate / 1000) + "k";
                         });

}  // namespace
