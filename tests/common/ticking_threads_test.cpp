#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "common/ticking.h"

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

  std::thread timer([&] {
    while (!done.load()) {
      ticker.AdvanceManualMs(2);
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    uint8_t frame[96];
    for (uint32_t i = 0; i < kFrames;) {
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
  while (expect < kFrames) {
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
  done = true;
  timer.join();
  reader.join();
}

}  // namespace
