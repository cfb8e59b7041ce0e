// The audio thread's 10 ms steps on loopback: the host's playback leaves as
// RTP (or SRTP) to a fake phone, the phone's packets come back in the
// capture answers, and the libdsp adapter sets the channels up per rate.
#include "media/audio_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_rig.h"
#include "libdsp/codecs/registry.h"
#include "media/libdsp_adapter.h"
#include "tests/common/log_capture.h"

namespace {

using media_test::Analyse;
using media_test::CallRig;
using media_test::FromL16;
using media_test::FromUsb;
using media_test::Samples;
using media_test::Tone;

struct CallCase {
  int rate;
  int srtp;
};

class ToneBothWays : public testing::TestWithParam<CallCase> {};

// One packet per step with consecutive numbers and the host's tone in it;
// the phone's tone in the capture answers once the jitter buffer filled.
TEST_P(ToneBothWays, EachStepCarriesOneBlockEachWay) {
  const CallCase c = GetParam();
  CallRig rig(c.srtp, c.rate);
  ASSERT_TRUE(rig.Open());
  const int n = rig.block_samples();
  constexpr int kSteps = 100;
  uint64_t host_at = 0;
  uint64_t phone_at = 0;
  std::vector<std::vector<uint8_t>> sent;
  for (int step = 0; step < kSteps; ++step) {
    rig.QueuePlayback(Tone(1000, c.rate, n, &host_at));
    rig.QueueCapture();
    rig.Step();
    const auto got = rig.phone.ReceiveAll(1);
    EXPECT_EQ(got.size(), 1u) << "step " << step;
    sent.insert(sent.end(), got.begin(), got.end());
    rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, c.rate, n, &phone_at)));
  }
  EXPECT_EQ(rig.phone.unprotect_failures, 0);

  // What the phone received.
  Samples heard;
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::vector<uint8_t>& p = sent[i];
    ASSERT_EQ(p.size(), static_cast<size_t>(12 + 2 * n));
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1] & 0x7f, 108);
    if (i > 0) {
      EXPECT_EQ(static_cast<uint16_t>(get_be16(p.data() + 2) - get_be16(sent[i - 1].data() + 2)), 1);
      EXPECT_EQ(get_be32(p.data() + 4) - get_be32(sent[i - 1].data() + 4), static_cast<uint32_t>(n));
      EXPECT_EQ(get_be32(p.data() + 8), get_be32(sent[0].data() + 8));
    }
    const Samples block = FromL16(p.data() + 12, p.size() - 12);
    heard.insert(heard.end(), block.begin(), block.end());
  }
  const media_test::ToneSeen tx = Analyse(heard, c.rate);
  EXPECT_NEAR(tx.freq, 1000, 20);
  EXPECT_NEAR(tx.rms, 8000 / std::sqrt(2.0), 300);

  // What the host's capture answers carried: the last half of the call.
  ASSERT_EQ(rig.capture_answers.size(), static_cast<size_t>(kSteps));
  ASSERT_EQ(rig.playback_answers.size(), static_cast<size_t>(kSteps));
  Samples captured;
  for (int i = kSteps / 2; i < kSteps; ++i) {
    const media_test::Answered& a = rig.capture_answers[static_cast<size_t>(i)];
    EXPECT_EQ(a.request[0], 0xCC);
    ASSERT_EQ(a.pcm.size(), static_cast<size_t>(2 * n));
    const Samples block = FromUsb(a.pcm);
    captured.insert(captured.end(), block.begin(), block.end());
  }
  const media_test::ToneSeen rx = Analyse(captured, c.rate);
  EXPECT_NEAR(rx.freq, 700, 20);
  EXPECT_NEAR(rx.rms, 8000 / std::sqrt(2.0), 600);
}

INSTANTIATE_TEST_SUITE_P(AudioThread, ToneBothWays,
                         testing::Values(CallCase{16000, 0}, CallCase{16000, 1}, CallCase{32000, 0},
                                         CallCase{32000, 1}),
                         [](const testing::TestParamInfo<CallCase>& info) {
                           return std::to_string(info.param.rate / 1000) + "k_" +
                                  (info.param.srtp != 0 ? "srtp" : "rtp");
                         });

// With no playback request the phone still gets a packet every 10 ms, of
// silence; with no capture request the socket is still drained.
TEST(AudioThread, StepsRunWithoutRequests) {
  CallRig rig(0);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  for (int step = 0; step < 20; ++step) {
    rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, 16000, 160, &at)));
    rig.StepWhenSent();
    const auto got = rig.phone.ReceiveAll(1);
    ASSERT_EQ(got.size(), 1u);
    for (size_t i = 12; i < got[0].size(); ++i) EXPECT_EQ(got[0][i], 0);
  }
  EXPECT_TRUE(rig.playback_answers.empty());
  EXPECT_TRUE(rig.capture_answers.empty());
  uint8_t probe[64];
  EXPECT_LT(recv(rig.s().rtp_socket, probe, sizeof probe, MSG_DONTWAIT), 0) << "socket not drained";
}

// Before the phone answers, and after the stream ended, the host's requests
// are answered (capture with silence) and nothing is sent.
TEST(AudioThread, NoStreamAnswersWithSilence) {
  CallRig rig(1);
  audio_change_status(&rig.s(), AUDIO_DIR_CAPTURE, 1);
  uint64_t at = 0;
  for (int step = 0; step < 5; ++step) {
    rig.QueuePlayback(Tone(1000, 16000, 160, &at));
    rig.QueueCapture();
    rig.Step();
  }
  ASSERT_EQ(rig.capture_answers.size(), 5u);
  ASSERT_EQ(rig.playback_answers.size(), 5u);
  for (const media_test::Answered& a : rig.capture_answers) {
    ASSERT_EQ(a.pcm.size(), 320u);
    for (uint8_t b : a.pcm) EXPECT_EQ(b, 0);
  }
  EXPECT_TRUE(rig.phone.ReceiveAll().empty());
}

// A dump request is served once, at the next protected packet, without key
// material; with SRTP off it stays pending.
TEST(AudioThread, SrtpDumpAtNextProtectedPacket) {
  CallRig rig(1);
  ASSERT_TRUE(rig.Open());
  rig.s().srtp_debug.store(1);
  LogCapture log;
  rig.Step();
  rig.Step();
  EXPECT_EQ(rig.s().srtp_debug.load(), 0);
  int dumps = 0;
  for (const LogCapture::Line& l : log.Lines()) dumps += l.text.rfind("SRTP:\n", 0) == 0;
  EXPECT_EQ(dumps, 1) << log.All();
  const std::string key_text = std::string(rig.s().encode_key).substr(33);
  EXPECT_FALSE(log.Contains(key_text));

  CallRig plain(0);
  ASSERT_TRUE(plain.Open());
  plain.s().srtp_debug.store(1);
  plain.Step();
  EXPECT_EQ(plain.s().srtp_debug.load(), 1);
}

// The channels after the adapter's set-up and resets.
TEST(LibdspAdapter, ChannelsFollowTheRate) {
  libdsp_init();
  EXPECT_EQ(g_libdsp.tx_rate, 16000);
  EXPECT_EQ(g_libdsp.rx_rate, 16000);
  EXPECT_EQ(g_libdsp.tx_block_bytes, 320);
  EXPECT_EQ(g_libdsp.rx_block_bytes, 320);
  EXPECT_EQ(g_libdsp.tx->payload_type, 108u);
  EXPECT_EQ(g_libdsp.rx->payload_type, 108u);
  EXPECT_EQ(g_libdsp.rx->min_delay_ms, 20u);
  EXPECT_EQ(g_libdsp.rx->max_delay_ms, 120u);
  EXPECT_EQ(g_libdsp.rx->start_delay_ms, 60u);
  EXPECT_EQ(g_libdsp.tx_pcm, g_libdsp.tx_in.samples);
  EXPECT_EQ(g_libdsp.rx_pcm, g_libdsp.rx_out.samples);

  libdsp_TX_reset(32000);
  libdsp_TX_reset(8000);  // not a call rate: the channel keeps its own
  EXPECT_EQ(g_libdsp.tx_rate, 32000);
  EXPECT_EQ(g_libdsp.tx_block_bytes, 640);
  EXPECT_EQ(g_libdsp.tx->codec_id, static_cast<uint32_t>(DSP_CODEC_L16_32K));
  EXPECT_EQ(g_libdsp.tx_in.rate_code, 320u);
  libdsp_RX_reset(32000);
  EXPECT_EQ(g_libdsp.rx_block_bytes, 640);
  EXPECT_EQ(g_libdsp.rx->codec_id, static_cast<uint32_t>(DSP_CODEC_L16_32K));

  // A fresh TX stream per reset: one packet per block, at the block's size.
  libdsp_TX_reset(16000);
  std::fill(g_libdsp.tx_pcm, g_libdsp.tx_pcm + 160, 0);
  g_libdsp.tx->hdr.process(&g_libdsp.tx->hdr);
  uint8_t packet[kRtpPacketBytes];
  EXPECT_EQ(libdsp_TX_RTP(packet, sizeof packet), 12 + 320);
  EXPECT_EQ(libdsp_TX_RTP(packet, sizeof packet), 0);
}

// A phone that sent no rate: 640-byte blocks against 320-byte channels, so
// no PCM is fed or taken and the host hears silence.
TEST(AudioThread, UnknownRateStaysSilent) {
  CallRig rig(0, 0);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  for (int step = 0; step < 20; ++step) {
    rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, 16000, 160, &at)));
    rig.QueueCapture();
    rig.Step();
  }
  ASSERT_EQ(rig.capture_answers.size(), 20u);
  for (const media_test::Answered& a : rig.capture_answers) {
    ASSERT_EQ(a.pcm.size(), 640u);
    for (uint8_t b : a.pcm) EXPECT_EQ(b, 0);
  }
}

}  // namespace
