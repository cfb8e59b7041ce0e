// Once a stream exists the 10 ms steps allocate nothing, in either
// direction, with SRTP on or off.
#include <gtest/gtest.h>

#include <vector>

#include "call_rig.h"
#include "tests/libdsp/alloc_counter.h"

namespace {

using media_test::CallRig;

class StepAllocations : public testing::TestWithParam<int> {};

TEST_P(StepAllocations, NoneOnceTheStreamRuns) {
  if (!alloc_counter::Enabled()) GTEST_SKIP() << "built without the allocation counter";
  CallRig rig(GetParam(), 32000);
  ASSERT_TRUE(rig.Open());
  rig.record_answers = false;
  constexpr int kSteps = 150;
  const int n = rig.block_samples();
  // Everything the test itself sends is made before the window opens.
  std::vector<std::vector<uint8_t>> phone_packets;
  uint64_t at = 0;
  for (int i = 0; i < kSteps; ++i) phone_packets.push_back(rig.phone.Next(media_test::Tone(700, 32000, n, &at)));
  std::vector<uint8_t> playback(kAudioRequestHeaderBytes + 2 * n, 0x11);
  const uint8_t capture[kAudioRequestHeaderBytes] = {};
  uint8_t sink[kRtpPacketBytes];
  auto step = [&](int i) {
    rig.s().pb_cache_list.Push(static_cast<uint32_t>(playback.size()), playback.data());
    rig.s().cp_cache_list.Push(sizeof capture, capture);
    rig.phone.SendTo(rig.port(), phone_packets[static_cast<size_t>(i)]);
    rig.Step();
    while (recv(rig.phone.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  };
  // The first packets of each direction make the SRTP streams.
  for (int i = 0; i < 20; ++i) step(i);
  alloc_counter::AllocationWindow window;
  for (int i = 20; i < kSteps; ++i) step(i);
  EXPECT_EQ(window.Count(), 0);
  EXPECT_EQ(rig.answer_count, 2 * kSteps);
}

INSTANTIATE_TEST_SUITE_P(AudioThread, StepAllocations, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param != 0 ? "srtp" : "rtp"; });

}  // namespace

namespace {

// The thread's wait, on its three events, whether one is signalled or the
// wait times out: the clock wakes it up to 500 times a second.
TEST(AudioThreadWait, TakesNothingFromTheHeap) {
  if (!alloc_counter::Enabled()) GTEST_SKIP() << "built without the allocation counter";
  media_test::CallRig rig(0, 32000);
  auto shutdown = platform::Event::Create(platform::ResetMode::kManual);
  ASSERT_NE(shutdown, nullptr);
  platform::Event* events[3] = {rig.s().tick_event.get(), rig.s().fifo_event.get(), shutdown.get()};
  alloc_counter::AllocationWindow window;
  int signalled = 0;
  int timeouts = 0;
  for (int i = 0; i < 200; ++i) {
    events[i % 3]->Set();
    signalled += platform::WaitForAny(events, 3, kAudioWaitMs) == i % 3;
    if (i % 3 == 2) shutdown->Reset();
    timeouts += platform::WaitForAny(events, 3, 0) == platform::kWaitTimeout;
  }
  EXPECT_EQ(window.Count(), 0);
  EXPECT_EQ(signalled, 200);
  EXPECT_EQ(timeouts, 200);
}

}  // namespace
