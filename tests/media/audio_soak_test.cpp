// Two minutes of call audio both ways on the manual clocks, with loss,
// reordering and jitter on the phone's side and its clock 300 ppm fast:
// nothing is allocated once the call runs, the playout absorbs the drift,
// the tone comes through every minute, and the session is never stuck. The
// hour-long run of the same call is bench/media/soak_call_audio.
#include <gtest/gtest.h>

#include "call_soak.h"
#include "tests/libdsp/alloc_counter.h"

namespace {

using media_test::RunSoak;
using media_test::SoakOptions;
using media_test::SoakResult;

void ExpectHealthy(const SoakOptions& o, const SoakResult& r) {
  EXPECT_EQ(r.steps, static_cast<int64_t>(o.minutes) * 6000);
  EXPECT_EQ(r.capture_answers, r.steps);
  // Every packet the PC sent reached the phone, in order.
  EXPECT_EQ(r.pc_packets, r.steps);
  EXPECT_EQ(r.pc_seq_errors, 0);
  EXPECT_EQ(r.phone_unprotect_failures, 0);
  // The phone's faster clock: 300 ppm more packets than steps.
  EXPECT_NEAR(static_cast<double>(r.phone_sent), r.steps * (1 + o.ppm / 1e6), 2);
  ASSERT_EQ(r.minutes.size(), static_cast<size_t>(o.minutes));
  for (size_t m = 0; m < r.minutes.size(); ++m) {
    EXPECT_NEAR(r.minutes[m].freq, 700, 40) << "minute " << m;
    EXPECT_GT(r.minutes[m].rms, 0.5 * 8000 / std::sqrt(2.0)) << "minute " << m;
    // The jitter buffer stays within its bounds instead of growing with
    // the drift.
    EXPECT_LE(r.minutes[m].max_buffer_ms, 200) << "minute " << m;
  }
  EXPECT_TRUE(r.still_streaming);
  EXPECT_TRUE(r.reopened);
}

TEST(AudioSoak, TwoMinutesWithLossJitterAndSkew) {
  SoakOptions o;
  o.minutes = 2;
  o.srtp = 1;
  o.rate = 32000;
  SoakResult r;
  {
    alloc_counter::AllocationWindow window;
    r = RunSoak(o);
    // Allocations belong to setting the call up and closing it, never to
    // its steps: a handful, whatever the length.
    if (alloc_counter::Enabled()) {
      EXPECT_LT(window.Count(), 200);
    }
  }
  ExpectHealthy(o, r);
}

// The phone's clock slow instead of fast, without SRTP.
TEST(AudioSoak, SlowPhoneClockWithoutSrtp) {
  SoakOptions o;
  o.minutes = 1;
  o.srtp = 0;
  o.rate = 16000;
  o.ppm = -300;
  o.seed = 7;
  ExpectHealthy(o, RunSoak(o));
}

}  // namespace
