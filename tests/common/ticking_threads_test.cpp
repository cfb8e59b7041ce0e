#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "common/ticking.h"
#include "tests/common/test_support.h"

namespace {

// The device's shape: a reader thread pushes request frames, the audio
// thread pops them on the partner ticker's steps, and a timer thread advances
// the partner's manual clock. Frames arrive whole and in order.
TEST(TickingThreads, ReaderAudioAndTimerThreads) {
  auto q = std::make_unique<CTQueue>();
  CTicking ticker(0);
  q->Start(&ticker);
  constexpr uint32_t kFrames = 5000;
  std::atomic<bool> done{false};
  std::thread timer;
  std::thread reader;
  // On every way out the threads stop and are joined before the queue and
  // the ticker go.
  test_support::AtScopeExit stop([&] {
    done = true;
    if (timer.joinable()) timer.join();
    if (reader.joinable()) reader.join();
  });

  timer = std::thread([&] {
    while (!done.load()) {
      ticker.AdvanceManualMs(2);
      std::this_thread::yield();
    }
  });
  reader = std::thread([&] {
    uint8_t frame[96];
    for (uint32_t i = 0; i < kFrames && !done.load();) {
      std::memset(frame, static_cast<int>(i & 0xFF), sizeof frame);
      std::memcpy(frame, &i, sizeof i);
      if (q->Push(sizeof frame, frame)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });

  uint32_t expect = 0;
  uint8_t buf[2048];
  const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
  while (expect < kFrames) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "frames stopped at " << expect;
    if (!ticker.IsTick()) {
      std::this_thread::yield();
      continue;
    }
    uint32_t copied = 0;
    while (q->Pop(buf, sizeof buf, &copied)) {
      ASSERT_EQ(copied, 96u);
      uint32_t n;
      std::memcpy(&n, buf, sizeof n);
      ASSERT_EQ(n, expect);
      ASSERT_EQ(buf[95], static_cast<uint8_t>(n & 0xFF));
      ++expect;
    }
  }
}

}  // namespace
