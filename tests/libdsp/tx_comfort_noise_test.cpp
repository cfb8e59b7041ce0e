// The TX channel in silence with the real detector and comfort-noise
// encoder: speech packets, then one comfort-noise packet with the marker,
// silence kept quiet until the spacing has passed, and the marker again on
// the first speech packet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/rtp.h"
#include "libdsp/tx_channel.h"

namespace {

using channel_fixture::ProgramTx;

std::vector<int16_t> Voiced(int n, int k) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(k * n + i) / 16000;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 180 * h * t) / h;
    x[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(6000 * v));
  }
  return x;
}

struct sent {
  int block;
  uint8_t pt;
  bool marker;
  size_t payload;
  std::vector<uint8_t> bytes;
};

// The call opens in silence (the detector's first frames after open belong
// to its start), talks for a second and falls silent for 3.3 seconds.
TEST(TxComfortNoise, SpacingAndMarkersThroughSilence) {
  for (uint32_t sid_every : {0u, static_cast<uint32_t>(DSP_TX_OPT_SID_EVERY)}) {
    ProgramTx t(16000, DSP_TX_OPT_VAD | DSP_TX_OPT_SID | sid_every);
    ASSERT_EQ(t.Open(), DSP_OK);
    ASSERT_EQ(t.tx->vad, &t.tx->builtin_vad.hdr);
    std::vector<sent> packets;
    const std::vector<int16_t> silence(160, 0);
    for (int k = 0; k < 540; ++k) {
      const bool speech = (k >= 100 && k < 200) || k >= 530;
      t.Step(speech ? Voiced(160, k).data() : silence.data());
      for (std::vector<uint8_t> p = t.Read(); !p.empty(); p = t.Read()) {
        packets.push_back({k, static_cast<uint8_t>(p[1] & 0x7f), (p[1] & 0x80) != 0, p.size() - 12, p});
      }
    }
    // In the long silence: the first comfort-noise packet once the hangover
    // has run out, with the marker, then one per second (100 blocks); each
    // a 6-byte SID of silence.
    std::vector<const sent*> cn;
    for (const sent& s : packets) {
      if (s.pt == 13 && s.block >= 200) cn.push_back(&s);
    }
    ASSERT_EQ(cn.size(), 4u) << sid_every;
    EXPECT_LE(cn[0]->block, 200 + 15);
    EXPECT_TRUE(cn[0]->marker);
    for (size_t i = 0; i < cn.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(cn[i]->block - cn[i - 1]->block, 100) << i;
        EXPECT_FALSE(cn[i]->marker) << i;
      }
      ASSERT_EQ(cn[i]->payload, 6u);
      EXPECT_EQ(cn[i]->bytes[12], 94);
      for (size_t j = 13; j < 18; ++j) EXPECT_EQ(cn[i]->bytes[j], 127) << j;
    }
    // Nothing but comfort noise is sent in the silence, and the first
    // speech packet after it carries the marker.
    for (const sent& s : packets) {
      if (s.block > cn[0]->block && s.block < 530) EXPECT_EQ(s.pt, 13) << s.block;
    }
    const sent& back = packets.back();
    EXPECT_EQ(back.pt, 108);
    size_t first_after = 0;
    while (packets[first_after].block < 530 || packets[first_after].pt != 108) ++first_after;
    EXPECT_TRUE(packets[first_after].marker);
    EXPECT_FALSE(back.marker);
    // The sequence numbers run on without gaps.
    for (size_t i = 1; i < packets.size(); ++i) {
      EXPECT_EQ(get_be16(&packets[i].bytes[2]), static_cast<uint16_t>(get_be16(&packets[i - 1].bytes[2]) + 1));
    }
  }
}

}  // namespace
