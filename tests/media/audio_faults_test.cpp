// What the receive path survives: a foreign sender, forged and replayed
// SRTP, a flood, a phone that vanishes, and the streams an untagged suite
// could be made to create. The stream goes on (or ends cleanly), each fault
// has its log line, and per-packet lines are rate-limited.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "call_rig.h"
#include "log_capture.h"
#include "tests/common/log_capture.h"

namespace {

using media_test::CallRig;
using media_test::FakePhone;
using media_test::Samples;
using media_test::Tone;

// The phone's real stream for `steps` steps with the host capturing; the
// tone the host heard over the last `last` of them.
media_test::ToneSeen RunCall(CallRig& rig, int steps, int last, uint64_t* at) {
  const int n = rig.block_samples();
  rig.capture_answers.clear();
  for (int i = 0; i < steps; ++i) {
    rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, rig.rate(), n, at)));
    rig.QueueCapture();
    rig.Step();
    rig.phone.ReceiveAll();
  }
  Samples heard;
  for (size_t i = rig.capture_answers.size() - static_cast<size_t>(last); i < rig.capture_answers.size(); ++i) {
    const Samples b = media_test::FromUsb(rig.capture_answers[i].pcm);
    heard.insert(heard.end(), b.begin(), b.end());
  }
  return media_test::Analyse(heard, rig.rate());
}

uint16_t SendPort(CallRig& rig) { return ntohs(rig.s().phone_addr.sin_port); }

// Another host sends the phone's own packets (correctly protected): they
// are dropped, said (a few times a second at most), and never move where
// the session sends.
TEST(AudioFaults, ForeignSenderIsDroppedAndNeverRetargets) {
  CallRig rig(1);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  ASSERT_NEAR(RunCall(rig, 20, 5, &at).freq, 700, 30);
  FakePhone stranger("127.0.0.2");
  const uint16_t before = SendPort(rig);
  LogCapture log;
  for (int i = 0; i < 40; ++i) {
    stranger.SendTo(rig.port(), rig.phone.Packet(Tone(300, 16000, 160, &at), 9000 + i, 0, 0x1234));
    if (i % 8 == 7) rig.StepWhenSent();
  }
  rig.Step();
  EXPECT_EQ(SendPort(rig), before);
  int lines = 0;
  for (const LogCapture::Line& l : log.Lines()) lines += l.text.rfind("drop rtp from 127.0.0.2:", 0) == 0;
  EXPECT_EQ(lines, 5) << log.All();
  // A second later the next line says how many were not written.
  rig.clock().Advance(1000);
  stranger.SendTo(rig.port(), rig.phone.Packet(Tone(300, 16000, 160, &at), 9999, 0, 0x1234));
  rig.StepWhenSent();
  EXPECT_TRUE(log.Contains(" more foreign rtp lines not logged\n")) << log.All();
  EXPECT_NEAR(RunCall(rig, 20, 10, &at).freq, 700, 30);
}

// The reply port follows the phone's source port only for a packet that
// proved to be the phone's.
TEST(AudioFaults, ReplyPortLatchedOnlyFromAcceptedPackets) {
  for (int srtp : {1, 0}) {
    CallRig rig(srtp);
    ASSERT_TRUE(rig.Open());
    uint64_t at = 0;
    RunCall(rig, 5, 1, &at);
    FakePhone moved;  // the phone's address, another port
    const uint16_t before = SendPort(rig);
    const std::vector<uint8_t> junk(40, 0x5a);
    moved.SendTo(rig.port(), junk);
    rig.StepWhenSent();
    EXPECT_EQ(SendPort(rig), before) << "srtp " << srtp;
    moved.SendTo(rig.port(), rig.phone.Next(Tone(700, 16000, 160, &at)));
    rig.StepWhenSent();
    EXPECT_EQ(SendPort(rig), moved.Port()) << "srtp " << srtp;
    rig.Step();
    EXPECT_FALSE(moved.ReceiveAll(1).empty());
  }
}

// A forged packet fails authentication and a replayed one the replay
// check: both dropped, the call goes on; only the forgery is an error line.
TEST(AudioFaults, ForgedAndReplayedSrtpDropped) {
  CallRig rig(1);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  RunCall(rig, 20, 5, &at);
  media_test::LogCapture srtp_log;
  LogCapture log;
  std::vector<uint8_t> forged = rig.phone.Next(Tone(700, 16000, 160, &at));
  forged[40] ^= 0x01;
  rig.phone.SendTo(rig.port(), forged);
  rig.StepWhenSent();
  EXPECT_TRUE(log.Has("unprotect rtp pkg fail, ret:-7\n")) << log.All();
  EXPECT_TRUE(srtp_log.Has("SRTP:srtp_unprotect():failed,7\n"));

  const std::vector<uint8_t> good = rig.phone.Next(Tone(700, 16000, 160, &at));
  rig.phone.SendTo(rig.port(), good);
  rig.StepWhenSent();
  LogCapture replay_log;
  media_test::LogCapture replay_srtp;
  rig.phone.SendTo(rig.port(), good);
  rig.StepWhenSent();
  EXPECT_TRUE(replay_srtp.Has("SRTP:srtp_unprotect():failed,9\n"));
  EXPECT_FALSE(replay_log.Contains("unprotect rtp pkg fail")) << replay_log.All();
  EXPECT_NEAR(RunCall(rig, 30, 10, &at).freq, 700, 30);
}

// Ten thousand datagrams at once: one step takes only its share, the rest
// waits (or the kernel drops it), the lines stay few, and the call resumes.
TEST(AudioFaults, FloodIsDrainedAFewPerStep) {
  CallRig rig(1);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  RunCall(rig, 20, 5, &at);
  FakePhone flooder;  // the phone's address: each datagram reaches SRTP
  const std::vector<uint8_t> junk(200, 0x33);
  LogCapture log;
  for (int i = 0; i < 10000; ++i) flooder.SendTo(rig.port(), junk);
  int waiting_before = 0;
  ASSERT_EQ(ioctl(rig.s().rtp_socket, FIONREAD, &waiting_before), 0);
  ASSERT_GT(waiting_before, 0);
  rig.Step();
  int waiting_after = 0;
  ASSERT_EQ(ioctl(rig.s().rtp_socket, FIONREAD, &waiting_after), 0);
  EXPECT_GT(waiting_after, 0) << "one step drained the whole flood";
  int fails = 0;
  for (const LogCapture::Line& l : log.Lines()) fails += l.text.rfind("unprotect rtp pkg fail", 0) == 0;
  EXPECT_LE(fails, 5) << log.All();
  // Drained within a bounded number of steps, and the call is back.
  for (int i = 0; i < 400 && waiting_after > 0; ++i) {
    rig.Step();
    ioctl(rig.s().rtp_socket, FIONREAD, &waiting_after);
  }
  EXPECT_EQ(waiting_after, 0);
  EXPECT_NEAR(RunCall(rig, 30, 10, &at).freq, 700, 30);
}

// The phone goes away mid-call: the host hears silence or concealment, the
// log says so once, the stream stays until it is closed, and the phone's
// return is said too.
TEST(AudioFaults, PhoneVanishingIsSaidAndSurvived) {
  CallRig rig(1);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  RunCall(rig, 20, 5, &at);
  LogCapture log;
  for (int i = 0; i < 250; ++i) {
    rig.QueueCapture();
    rig.Step();
  }
  EXPECT_EQ(log.Count("no rtp from the phone for 1000 ms\n"), 1) << log.All();
  EXPECT_EQ(rig.s().stream_ready, 1);
  EXPECT_NEAR(RunCall(rig, 30, 10, &at).freq, 700, 30);
  EXPECT_TRUE(log.Has("rtp from the phone again after 2500 ms\n")) << log.All();
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 0);
  audio_change_status(&rig.s(), AUDIO_DIR_CAPTURE, 0);
  rig.Advance(2000);
  EXPECT_EQ(rig.s().rtp_socket, platform::kNoSocket);
}

// The untagged AES-CBC suite: a handful of SSRCs may make streams, the rest
// are refused (said a few times a second), and the phone's stream goes on.
TEST(AudioFaults, UntaggedSuiteCapsItsStreams) {
  CallRig rig(1);
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
  audio_change_status(&rig.s(), AUDIO_DIR_CAPTURE, 1);
  rig.TakePosted();
  char phone_line[pleq::kCryptoLineBytes];
  ASSERT_EQ(pleq::gen_srtp_crypto_line(phone_line), 0);
  std::string cbc = std::string(phone_line);
  cbc.replace(cbc.find("AES_CM_128_HMAC_SHA1_80"), 23, "AEC_CBC_128");
  ASSERT_TRUE(rig.phone.Keys(rig.s().encode_key, cbc.c_str()));
  ASSERT_EQ(rig.Create(cbc.c_str(), media_test::kLoopback, rig.phone.Port()), 0);
  uint64_t at = 0;
  ASSERT_NEAR(RunCall(rig, 20, 5, &at).freq, 700, 30);

  LogCapture log;
  uint16_t seq = 1;
  for (uint32_t ssrc = 0x100; ssrc < 0x100 + 50; ++ssrc) {
    rig.phone.SendTo(rig.port(), rig.phone.Packet(Tone(300, 16000, 160, &at), seq++, 0, ssrc));
    if (ssrc % 8 == 0) rig.StepWhenSent();
  }
  rig.Step();
  EXPECT_EQ(rig.s().guard.ssrc_count, kRxMaxUnauthSsrcs);
  int refused = 0;
  for (const LogCapture::Line& l : log.Lines()) {
    refused += l.text.find("refused: the untagged suite takes 4") != std::string::npos;
  }
  EXPECT_EQ(refused, 5) << log.All();
  EXPECT_NEAR(RunCall(rig, 30, 10, &at).freq, 700, 60);
}

}  // namespace
