// The portable build of the G.722 coder (its vector steps without SSE2)
// against spandsp: every rate and signal of the main comparison.
#include <gtest/gtest.h>

#include "g722_peer_checks.h"

namespace {

using g722_peer::Signal;

TEST(PortableG722, MatchesSpandsp) {
  for (const g722_peer::Rate* rate : {&g722_peer::k64, &g722_peer::k56, &g722_peer::k48}) {
    SCOPED_TRACE(testing::Message() << rate->bit_rate << " bit/s");
    for (Signal signal : {Signal::kNoise, Signal::kQuietNoise, Signal::kTones, Signal::kFullScale}) {
      SCOPED_TRACE(testing::Message() << "signal " << static_cast<int>(signal));
      g722_peer::CheckEncoder(*rate, signal);
      g722_peer::CheckDecoder(*rate, signal);
    }
    g722_peer::CheckDecoderOnArbitraryCodes(*rate);
  }
}

}  // namespace
