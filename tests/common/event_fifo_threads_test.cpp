#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/event_fifo.h"
#include "platform/event.h"
#include "tests/common/log_capture.h"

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
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([fifo, p] {
      for (int seq = 0; seq < kPerProducer; ++seq) {
        char payload[16];
        std::snprintf(payload, sizeof payload, "p%d-%d", p, seq);
        // A full FIFO refuses; the producer tries again after the owner ran.
        while (event_send(fifo, 0x16001, p, seq, payload, static_cast<uint32_t>(std::strlen(payload))) != 0) {
          std::this_thread::yield();
        }
      }
    });
  }

  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    int w = wake->Wait(5000);
    ASSERT_NE(w, platform::kWaitFailed);
    ASSERT_NE(w, platform::kWaitTimeout) << "owner starved after " << received;
    while (event_msg* m = event_get(fifo)) {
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
      event_msg_free(m);
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(event_get(fifo), nullptr);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  event_destroy(fifo);
}

}  // namespace
