// A thread held up longer than the playout can bridge drops the steps it
// owes instead of sending them to the phone in a burst, and says so once
// per stall; a shorter hold-up is caught up step by step as before.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "call_rig.h"
#include "tests/common/log_capture.h"

namespace {

using media_test::CallRig;

int StallLines(const LogCapture& log) {
  int n = 0;
  for (const LogCapture::Line& l : log.Lines()) n += l.level == LOG_WARN && l.text.rfind("audio thread ", 0) == 0;
  return n;
}

int DrainPhone(CallRig& rig) {
  uint8_t sink[kRtpPacketBytes];
  int n = 0;
  while (recv(rig.phone.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) ++n;
  return n;
}

TEST(AudioStall, OwedStepsPastThePlayoutAreDroppedAndLoggedOncePerStall) {
  struct Case {
    int64_t stall_ms;
    int burst_packets;  // sent by the wakes that follow, with no time passing
    const char* line;   // the stall's log line, or null
  };
  const Case cases[] = {
      {150, 15, nullptr},
      {200, 20, nullptr},
      {3000, 1, "audio thread 3000 ms behind its clock: 299 steps dropped\n"},
  };
  for (const Case& c : cases) {
    CallRig rig(0, 32000);
    ASSERT_TRUE(rig.Open());
    for (int i = 0; i < 20; ++i) rig.Step();
    DrainPhone(rig);
    LogCapture log;
    const audio_answers none{nullptr, [](void*, const uint8_t*, uint32_t) {},
                             [](void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {}};
    uint8_t request[kAudioRequestBytes];
    uint8_t pcm[kAudioRequestBytes];
    rig.s().pb_ticker.AdvanceManualMs(c.stall_ms);
    rig.s().cp_ticker.AdvanceManualMs(c.stall_ms);
    // While steps are owed the clock wakes the thread every period.
    for (int i = 0; i < 400; ++i) audio_thread_tick(&rig.s(), none, request, pcm);
    EXPECT_EQ(DrainPhone(rig), c.burst_packets) << c.stall_ms;
    EXPECT_EQ(StallLines(log), c.line ? 1 : 0) << c.stall_ms << log.All();
    if (c.line != nullptr) EXPECT_EQ(log.Count(c.line), 1) << log.All();
    // The pace goes on without another line; the next stall is logged again.
    for (int i = 0; i < 10; ++i) rig.Step();
    EXPECT_EQ(DrainPhone(rig), 10) << c.stall_ms;
    rig.s().pb_ticker.AdvanceManualMs(1000);
    rig.s().cp_ticker.AdvanceManualMs(1000);
    audio_thread_tick(&rig.s(), none, request, pcm);
    EXPECT_EQ(StallLines(log), c.line ? 2 : 1) << c.stall_ms;
  }
}

}  // namespace
