// What the receive path survives: a foreign sender, forged and replayed
// SRTP, a flood, a phone that vanishes, and the streams an untagged suite
// could be made to create. The stream goes on (or ends cleanly), each fault
// has its log line, and per-packet lines are rate-limited.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "call_rig.h"
#include "media/rx_guard.h"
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

// Another host sends the phone's own packets (correctly protected): the
// kernel keeps them out of the socket, so they never cost the step a read
// and never move where the session sends; the phone's packets sent after a
// flood of them are all taken by the next step.
TEST(AudioFaults, ForeignSenderNeverReachesTheStep) {
  CallRig rig(1);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  ASSERT_NEAR(RunCall(rig, 20, 5, &at).freq, 700, 30);
  FakePhone stranger("127.0.0.2");
  const uint16_t before = SendPort(rig);
  for (int i = 0; i < 2000; ++i) {
    stranger.SendTo(rig.port(), rig.phone.Packet(Tone(300, 16000, 160, &at), 9000 + i, 0, 0x1234));
  }
  // The phone's burst lands behind the flood (loopback queues a datagram
  // before its send returns).
  const int n = rig.block_samples();
  for (int i = 0; i < kRxDrainPerStep; ++i) {
    rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, rig.rate(), n, &at)));
  }
  ASSERT_TRUE(media_test::Readable(rig.s().rtp_socket));
  LogCapture log;
  rig.Step();
  int waiting = 0;
  ASSERT_EQ(ioctl(rig.s().rtp_socket, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0) << "the step left the phone's own packets behind";
  EXPECT_EQ(SendPort(rig), before);
  EXPECT_FALSE(log.Contains("drop rtp from 127.0.0.2:")) << log.All();
  EXPECT_NEAR(RunCall(rig, 20, 10, &at).freq, 700, 30);
}

// Where the kernel filter could not be attached, a datagram from another
// address reaching the step is dropped and said a few times a second, with
// a count of the lines left out.
TEST(AudioFaults, ForeignDatagramLinesAreRateLimited) {
  CallRig rig(1);
  ASSERT_TRUE(rig.Open());
  uint64_t at = 0;
  RunCall(rig, 5, 1, &at);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(4242);
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  const uint16_t before = SendPort(rig);
  LogCapture log;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> packet = rig.phone.Packet(Tone(300, 16000, 160, &at), 9000 + i, 0, 0x1234);
    int result = 0;
    EXPECT_EQ(audio_rx_datagram(&rig.s(), packet.data(), static_cast<int>(packet.size()), from, &result), 0);
  }
  EXPECT_EQ(SendPort(rig), before);
  int lines = 0;
  for (const LogCapture::Line& l : log.Lines()) lines += l.text.rfind("drop rtp from 127.0.0.2:4242", 0) == 0;
  EXPECT_EQ(lines, 5) << log.All();
  rig.clock().Advance(1000);
  std::vector<uint8_t> packet = rig.phone.Packet(Tone(300, 16000, 160, &at), 9999, 0, 0x1234);
  int result = 0;
  audio_rx_datagram(&rig.s(), packet.data(), static_cast<int>(packet.size()), from, &result);
  EXPECT_TRUE(log.Contains("35 more foreign rtp lines not logged\n")) << log.All();
}

// The filter itself, on a plain socket: only the chosen source gets in.
TEST(RxGuard, SocketFilterKeepsOnlyTheChosenSource) {
  FakePhone receiver;
  FakePhone phone;
  FakePhone stranger("127.0.0.2");
  in_addr ip{};
  inet_pton(AF_INET, "127.0.0.1", &ip);
  ASSERT_EQ(rx_guard_filter_source(receiver.fd(), ip.s_addr), 0);
  const std::vector<uint8_t> a(20, 0xa1);
  const std::vector<uint8_t> b(20, 0xb2);
  for (int i = 0; i < 50; ++i) stranger.SendTo(receiver.Port(), b);
  phone.SendTo(receiver.Port(), a);
  const std::vector<std::vector<uint8_t>> got = receiver.ReceiveAll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], a);
  EXPECT_LT(rx_guard_filter_source(-1, ip.s_addr), 0);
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

// A sender that forges the phone's address: its datagrams reach the step
// and are refused (SRTP fails them; without SRTP they are not the stream's
// RTP), but they are charged to the refused budget, so the phone's own
// packets queued behind a flood of them are all taken by the same step.
TEST(AudioFaults, ForgedPhoneAddressDoesNotCrowdOutThePhone) {
  struct Case {
    int32_t srtp;
    std::vector<uint8_t> forged;
  };
  std::vector<uint8_t> wrong_pt(12 + 320, 0);
  rtp_write_header(wrong_pt.data(), 0, false, 1, 0, 0x777);
  const Case cases[] = {{1, std::vector<uint8_t>(200, 0x33)},
                        {0, std::vector<uint8_t>(200, 0x33)},
                        {0, wrong_pt}};
  for (const Case& c : cases) {
    CallRig rig(c.srtp);
    ASSERT_TRUE(rig.Open());
    uint64_t at = 0;
    ASSERT_NEAR(RunCall(rig, 20, 5, &at).freq, 700, 30);
    FakePhone forger;  // the phone's address, another port
    for (int i = 0; i < 200; ++i) forger.SendTo(rig.port(), c.forged);
    const int n = rig.block_samples();
    for (int i = 0; i < kRxDrainPerStep; ++i) {
      rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, rig.rate(), n, &at)));
    }
    rig.Step();
    int waiting = 0;
    ASSERT_EQ(ioctl(rig.s().rtp_socket, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "srtp " << c.srtp << ": the phone's packets were left behind the forged ones";
    EXPECT_NEAR(RunCall(rig, 20, 10, &at).freq, 700, 30) << "srtp " << c.srtp;
  }
}

// Datagrams still queued on a socket, taken off it to be counted.
int TakeWaiting(int fd) {
  uint8_t buf[2048];
  int n = 0;
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// A step reads the socket in batches: exactly as many datagrams as its
// budgets allow, whatever mix of the phone's and refused ones comes, and an
// empty datagram is refused like any other rather than ending the reading.
TEST(AudioFaults, AStepReadsExactlyWhatItsBudgetsAllow) {
  struct Case {
    const char* what;
    int phone_first;  // the phone's packets queued before the junk
    int junk;
    size_t junk_bytes;
    int left;  // datagrams the step must leave queued
  };
  const Case cases[] = {
      // Five refused ones and the phone's packet behind them wait.
      {"refused budget spent mid-batch", 3, kRxRefusedPerStep + 5, 200, 6},
      {"empty datagrams ahead of the phone's", 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallRig rig(1);
    ASSERT_TRUE(rig.Open());
    uint64_t at = 0;
    ASSERT_NEAR(RunCall(rig, 20, 5, &at).freq, 700, 30);
    const int n = rig.block_samples();
    for (int i = 0; i < c.phone_first; ++i) rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, rig.rate(), n, &at)));
    FakePhone forger;  // the phone's address: each datagram is judged
    for (int i = 0; i < c.junk; ++i) forger.SendTo(rig.port(), std::vector<uint8_t>(c.junk_bytes, 0x33));
    // One of the phone's packets behind them all.
    rig.phone.SendTo(rig.port(), rig.phone.Next(Tone(700, rig.rate(), n, &at)));
    rig.Step();
    EXPECT_EQ(TakeWaiting(rig.s().rtp_socket), c.left);
    EXPECT_NEAR(RunCall(rig, 20, 10, &at).freq, 700, 30);
  }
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
    refused += l.text.find("refused: an unproven stream takes 4 ssrcs") != std::string::npos;
  }
  EXPECT_EQ(refused, 5) << log.All();
  EXPECT_NEAR(RunCall(rig, 30, 10, &at).freq, 700, 60);
}

}  // namespace
