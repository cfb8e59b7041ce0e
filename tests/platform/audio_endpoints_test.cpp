// The libpulse back-end of the audio endpoints against a real PulseAudio
// server of the test's own, checked with pactl.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "platform/audio_endpoints.h"
#include "tests/common/test_support.h"
#include "tests/platform/pulse_server.h"

namespace {

using platform::AudioEndpoint;
using platform::EndpointFlow;

std::vector<std::string> Ids(const std::vector<AudioEndpoint>& list) {
  std::vector<std::string> ids;
  for (const AudioEndpoint& e : list) ids.push_back(e.id + "=" + e.name);
  return ids;
}

class PulseEndpoints : public testing::Test {
 protected:
  void SetUp() override {
    if (!pulsetest::HavePulse()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    server_ = std::make_unique<pulsetest::PulseServer>();
    ASSERT_TRUE(server_->ready()) << server_->Log();
  }
  std::unique_ptr<pulsetest::PulseServer> server_;
};

TEST_F(PulseEndpoints, ListsChecksAndSetsTheDefaults) {
  server_->AddSink("other_spk", "Other-Speaker");
  server_->AddSink("corvane_spk", "Corvane-Speaker");
  server_->AddSource("corvane_mic", "Corvane-Mic");
  auto endpoints = platform::MakePulseAudioEndpoints(server_->server());
  ASSERT_EQ(endpoints->Connect(), 0);

  std::vector<AudioEndpoint> list;
  ASSERT_EQ(endpoints->List(EndpointFlow::kPlayback, &list), 0);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"other_spk=Other-Speaker", "corvane_spk=Corvane-Speaker"}));
  // The sinks' monitors are not capture endpoints.
  ASSERT_EQ(endpoints->List(EndpointFlow::kCapture, &list), 0);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"corvane_mic=Corvane-Mic"}));

  EXPECT_EQ(endpoints->Check(EndpointFlow::kPlayback, "corvane_spk"), 0);
  EXPECT_NE(endpoints->Check(EndpointFlow::kPlayback, "gone"), 0);
  EXPECT_NE(endpoints->Check(EndpointFlow::kCapture, "corvane_spk"), 0);

  ASSERT_EQ(endpoints->SetDefault(EndpointFlow::kPlayback, "other_spk"), 0);
  EXPECT_EQ(server_->DefaultSink(), "other_spk");
  ASSERT_EQ(endpoints->SetDefault(EndpointFlow::kPlayback, "corvane_spk"), 0);
  EXPECT_EQ(server_->DefaultSink(), "corvane_spk");
  ASSERT_EQ(endpoints->SetDefault(EndpointFlow::kCapture, "corvane_mic"), 0);
  EXPECT_EQ(server_->DefaultSource(), "corvane_mic");
  // An unknown name is refused and changes nothing.
  EXPECT_NE(endpoints->SetDefault(EndpointFlow::kPlayback, "gone"), 0);
  EXPECT_EQ(server_->DefaultSink(), "corvane_spk");
}

// The server's events: an endpoint made after the last look (while nobody
// waited) ends the wait, which without one ends by its time; at once for good after Interrupt, and with a failure code once the
// server has gone.
TEST_F(PulseEndpoints, WaitForChangeSeesNewEndpointsAndEnds) {
  auto endpoints = platform::MakePulseAudioEndpoints(server_->server(), 5000, 0);
  ASSERT_EQ(endpoints->Connect(), 0);
  std::vector<AudioEndpoint> list;
  ASSERT_EQ(endpoints->List(EndpointFlow::kPlayback, &list), 0);
  EXPECT_EQ(endpoints->WaitForChange(0), platform::kEndpointWaitTimedOut);
  server_->AddSink("late_spk", "Late-Speaker");
  EXPECT_EQ(endpoints->WaitForChange(test_support::kHangBoundMs), 0);

  // Interrupted from another thread while it waits (or before: it stays).
  int result = 0;
  // (The sink's other events, its monitor for one, may still come first.)
  std::thread waiter([&] {
    do {
      result = endpoints->WaitForChange(10 * test_support::kHangBoundMs);
    } while (result == 0);
  });
  endpoints->Interrupt();
  waiter.join();
  EXPECT_EQ(result, platform::kEndpointWaitInterrupted);
  EXPECT_EQ(endpoints->WaitForChange(test_support::kHangBoundMs), platform::kEndpointWaitInterrupted);

  auto other = platform::MakePulseAudioEndpoints(server_->server(), 5000, 0);
  ASSERT_EQ(other->Connect(), 0);
  ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);
  int rc = platform::kEndpointWaitTimedOut;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    rc = other->WaitForChange(100);
    return rc != platform::kEndpointWaitTimedOut;
  }));
  EXPECT_GT(rc, 0);
}

TEST(PulseEndpointsDown, ConnectingToNoServerFailsWithACode) {
  auto endpoints = platform::MakePulseAudioEndpoints("unix:/nonexistent/pleq/native", 2000);
  EXPECT_GT(endpoints->Connect(), 0);
  std::vector<AudioEndpoint> list = {{"x", "y"}};
  EXPECT_GT(endpoints->List(EndpointFlow::kPlayback, &list), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_GT(endpoints->SetDefault(EndpointFlow::kPlayback, "x"), 0);
  // Not connected: a failure, after the time asked for.
  EXPECT_GT(endpoints->WaitForChange(10), 0);
}

}  // namespace
