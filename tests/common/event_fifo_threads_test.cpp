#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/event_fifo.h"
#include "platform/event.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"

namespace {

// Several producers send to one owner that sleeps on the wake event. Each
// producer's messages arrive complete and in its order, none is lost or seen
// twice, and the owner may write to and free what it took while the
// producers go on (ThreadSanitizer watches the hand-over).
TEST(EventFifoThreads, SeveralProducersOneOwner) {
  LogCapture log;  // a full FIFO logs; keep that off the test output
  auto wake = platform::Event::Create(platform::ResetMode::kAuto);
  ASSERT_TRUE(wake);
  event_fifo* fifo = nullptr;
  ASSERT_EQ(event_init(&fifo, wake.get()), 0);

  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;  // together well over the FIFO's 1000
  std::atomic<bool> owner_gone{false};
  std::vector<std::thread> producers;
  // On every way out: producers that wait for room give up, all are
  // joined, and what they left in the FIFO is freed with it.
  test_support::AtScopeExit end([&] {
    owner_gone = true;
    for (auto& t : producers) {
      if (t.joinable()) t.join();
    }
    while (event_msg* m = event_get(fifo)) event_msg_free(m);
    event_destroy(fifo);
  });
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([fifo, p, &owner_gone] {
      for (int seq = 0; seq < kPerProducer; ++seq) {
        char payload[16];
        std::snprintf(payload, sizeof payload, "p%d-%d", p, seq);
        // A full FIFO refuses; the producer tries again after the owner ran.
        while (event_send(fifo, 0x16001, p, seq, payload, static_cast<uint32_t>(std::strlen(payload))) != 0) {
          if (owner_gone) return;
          std::this_thread::yield();
        }
      }
    });
  }

  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    int w = wake->Wait(test_support::kHangBoundMs);
    ASSERT_NE(w, platform::kWaitFailed);
    ASSERT_NE(w, platform::kWaitTimeout) << "owner starved after " << received;
    while (event_msg* m = event_get(fifo)) {
      std::unique_ptr<event_msg, void (*)(event_msg*)> taken(m, event_msg_free);
      ASSERT_GE(m->cmd, 0);
      ASSERT_LT(m->cmd, kProducers);
      EXPECT_EQ(m->value, next[m->cmd]) << "producer " << m->cmd;
      char expect[16];
      std::snprintf(expect, sizeof expect, "p%d-%d", m->cmd, m->value);
      ASSERT_NE(m->data, nullptr);
      EXPECT_STREQ(reinterpret_cast<char*>(m->data), expect);
      m->data[0] = 'X';  // the owner's to change now
      next[m->cmd] = m->value + 1;
      ++received;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(event_get(fifo), nullptr);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

}  // namespace
