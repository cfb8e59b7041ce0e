/*
 * Exercises the event FIFO through its public functions, on one thread. Messages enter by
 * event_send, which takes the fields and payload, or by event_put, which takes a message made with
 * event_msg_new; event_get hands out the oldest, and whoever took it must free it. The tests also
 * read the state and count fields directly, to pin the moments when the queue becomes empty,
 * normal or full. Wake events belong to the test and are only lent to the FIFO.
 */
#include "common/event_fifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/event.h"
#include "tests/common/log_capture.h"

namespace {

// LogCapture::Count compares whole lines, so the line end has to be part of this text.
constexpr char kFullLine[] = "too much traffic in fifo.\n";

// event_destroy also frees what is still queued, so a test that stops at a failed ASSERT does not
// leak those messages. One already taken out stays the test's to free.
struct FifoDeleter {
  void operator()(event_fifo* f) const { event_destroy(f); }
};
using FifoPtr = std::unique_ptr<event_fifo, FifoDeleter>;

// Uses EXPECT because ASSERT needs a function that returns void; a failed init is recorded and the
// test runs on.
FifoPtr MakeFifo(platform::Event* wake = nullptr) {
  event_fifo* f = nullptr;
  EXPECT_EQ(event_init(&f, wake), 0);
  return FifoPtr(f);
}

TEST(EventFifo, NewFifoIsEmptyAndAGetLogsNothing) {
  LogCapture log;
  FifoPtr f = MakeFifo();
  EXPECT_EQ(f->state, FIFO_STATE_EMPTY);
  EXPECT_EQ(event_get(f.get()), nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(EventFifo, HoldsAThousandMessagesAndRefusesTheNext) {
  LogCapture log;
  FifoPtr f = MakeFifo();
  // Stops one short of the limit, so that the next send shows the change from normal to full at
  // exactly 1000.
  for (int i = 0; i < 999; ++i) ASSERT_EQ(event_send(f.get(), 1, i, 0, nullptr, 0), 0);
  EXPECT_EQ(f->state, FIFO_STATE_NORMAL);
  EXPECT_EQ(event_send(f.get(), 1, 999, 0, nullptr, 0), 0);  // the 1000th
  EXPECT_EQ(f->state, FIFO_STATE_FULL);
  EXPECT_EQ(log.Count(kFullLine), 0);

  // The 1001st, through both entries; a refused put leaves the message with
  // its sender.
  EXPECT_EQ(event_send(f.get(), 1, 1000, 0, "x", 1), -1);
  event_msg* mine = event_msg_new(1, 1001, 0, nullptr, 0);
  EXPECT_EQ(event_put(mine, f.get()), -1);
  event_msg_free(mine);
  // One line for the refused send and one for the refused put.
  EXPECT_EQ(log.Count(kFullLine), 2);
  for (const auto& l : log.Lines()) EXPECT_EQ(l.level, LOG_ERR);
  EXPECT_EQ(f->count, 1000);

  event_msg* first = event_get(f.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->cmd, 0);  // nothing queued was lost
  event_msg_free(first);
  EXPECT_EQ(f->state, FIFO_STATE_NORMAL);
  // The get brought the count from 1000 to 999, so exactly one send fits: 1002 fills the queue
  // again and 1003 is refused.
  EXPECT_EQ(event_send(f.get(), 1, 1002, 0, nullptr, 0), 0);
  EXPECT_EQ(event_send(f.get(), 1, 1003, 0, nullptr, 0), -1);
}

TEST(EventFifo, MessagesComeOutInTheOrderTheyWentIn) {
  FifoPtr f = MakeFifo();
  // The value is the negated cmd, so mixed-up fields would show for every i but 0.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(event_send(f.get(), 7, i, -i, nullptr, 0), 0);
  for (int i = 0; i < 50; ++i) {
    event_msg* m = event_get(f.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 7u);
    EXPECT_EQ(m->cmd, i);
    EXPECT_EQ(m->value, -i);
    event_msg_free(m);
  }
  EXPECT_EQ(event_get(f.get()), nullptr);
  EXPECT_EQ(f->state, FIFO_STATE_EMPTY);
  // Drained to empty, the list takes new messages at its head again.
  ASSERT_EQ(event_send(f.get(), 7, 99, 0, nullptr, 0), 0);
  event_msg* m = event_get(f.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->cmd, 99);
  event_msg_free(m);
}

TEST(EventFifo, PayloadIsCopiedWithATrailingZero) {
  FifoPtr f = MakeFifo();
  char payload[5] = {'a', 'b', 'c', 'd', 'e'};
  ASSERT_EQ(event_send(f.get(), 1, 2, 3, payload, sizeof payload), 0);
  payload[0] = 'z';  // the queued copy is the sender's no longer
  event_msg* m = event_get(f.get());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->data, nullptr);
  // The length counts the sender's bytes only, not the added zero.
  EXPECT_EQ(m->len, 5u);
  EXPECT_EQ(std::memcmp(m->data, "abcde", 6), 0);  // the sixth byte is the zero
  event_msg_free(m);
}

TEST(EventFifo, NoDataMeansNoPayloadAndLengthZero) {
  // A payload needs both a pointer and a length. With a null pointer the claimed 12 becomes 0, so
  // a reader going by len never touches the null data.
  struct Case {
    const void* data;
    uint32_t len;
  } cases[] = {{nullptr, 0}, {"abc", 0}, {nullptr, 12}};
  for (const Case& c : cases) {
    event_msg* m = event_msg_new(1, 0, 0, c.data, c.len);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->data, nullptr);
    EXPECT_EQ(m->len, 0u) << "len " << c.len;
    event_msg_free(m);
  }
}

TEST(EventFifo, SendSetsTheWakeEventWhateverTheOutcome) {
  auto wake = platform::Event::Create(platform::ResetMode::kAuto);
  ASSERT_TRUE(wake);
  FifoPtr f = MakeFifo(wake.get());
  ASSERT_EQ(event_send(f.get(), 1, 0, 0, nullptr, 0), 0);
  EXPECT_TRUE(wake->TryWait());
  // The successful wait before this consumed the auto-reset signal, so the event starts clear for
  // the put below.
  EXPECT_FALSE(wake->TryWait());

  // A put alone does not wake; the poster sets the event itself.
  event_put(event_msg_new(1, 0, 0, nullptr, 0), f.get());
  EXPECT_FALSE(wake->TryWait());
  event_wake(f.get());
  EXPECT_TRUE(wake->TryWait());

  LogCapture log;
  // One send and one put are already queued, so counting from 2 fills the FIFO exactly to its
  // limit.
  for (int i = 2; i < event_fifo::kMaxMessages; ++i) event_put(event_msg_new(1, 0, 0, nullptr, 0), f.get());
  // Clears any earlier signal; the wait below can then succeed only through the refused send.
  wake->Reset();
  EXPECT_EQ(event_send(f.get(), 1, 0, 0, "refused", 7), -1);
  EXPECT_TRUE(wake->TryWait());
}

TEST(EventFifo, DestroyFreesQueuedMessagesAndLeavesTheWakeEventAlone) {
  auto wake = platform::Event::Create(platform::ResetMode::kManual);
  ASSERT_TRUE(wake);
  event_fifo* f = nullptr;
  ASSERT_EQ(event_init(&f, wake.get()), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(event_send(f, 1, i, 0, "payload", 7), 0);
  // The ten sends left this manual-reset event set. Once cleared, it would stay set if
  // event_destroy signalled it.
  wake->Reset();
  event_destroy(f);  // the leak checker of the sanitizer tree sees every message freed
  EXPECT_FALSE(wake->TryWait());
  EXPECT_TRUE(wake->Set());
  EXPECT_TRUE(wake->TryWait());
}

TEST(EventFifo, CallerAllocatedFifo) {
  // Comes from new because event_destroy is the only release here; no delete follows it.
  auto* f = new event_fifo{};
  ASSERT_EQ(event_fifo_create(f, nullptr), 0);
  EXPECT_EQ(f->state, FIFO_STATE_EMPTY);
  ASSERT_EQ(event_send(f, 1, 5, 0, nullptr, 0), 0);
  event_destroy(f);
}

TEST(EventFifo, MissingPartsAreRefused) {
  EXPECT_EQ(event_init(nullptr, nullptr), -1);
  EXPECT_EQ(event_fifo_create(nullptr, nullptr), -1);
  event_fifo bare{};  // never set up: no lock, no semaphore
  event_msg* m = event_msg_new(1, 0, 0, nullptr, 0);
  // Both refused puts leave the message with the test, so it can be offered twice and is freed
  // once.
  EXPECT_EQ(event_put(m, &bare), -1);
  EXPECT_EQ(event_put(m, nullptr), -1);
  event_msg_free(m);
  EXPECT_EQ(event_get(&bare), nullptr);
  EXPECT_EQ(event_get(nullptr), nullptr);
  EXPECT_EQ(event_send(nullptr, 1, 0, 0, nullptr, 0), -1);
  event_destroy(nullptr);
}

}  // namespace

namespace {

// A sender that keeps a full FIFO full: a few refusal lines a second and a
// count of the rest, not one line per refused message.
TEST(EventFifo, RefusalLinesOfAFullFifoAreLimited) {
  // Time moves only by Advance, so all 1000 refusals fall into one limiter window.
  platform::ManualClock clock(1000);
  platform::Clock* prev = platform::SetClock(&clock);
  {
    FifoPtr f = MakeFifo();
    for (int i = 0; i < event_fifo::kMaxMessages; ++i) ASSERT_EQ(event_send(f.get(), 1, i, 0, nullptr, 0), 0);
    LogCapture log;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(event_send(f.get(), 1, i, 0, "x", 1), -1);
    EXPECT_EQ(log.Count(kFullLine), static_cast<int>(kLogLimitLines)) << log.All();
    EXPECT_EQ(log.Lines().size(), kLogLimitLines);
    clock.Advance(kLogLimitWindowMs);
    // The first refusal after the window has passed brings out the count of the lines held back.
    EXPECT_EQ(event_send(f.get(), 1, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(log.Count(std::to_string(1000 - kLogLimitLines) +
                        " more \"too much traffic in fifo.\" lines not logged\n"),
              1)
        << log.All();
  }
  platform::SetClock(prev);
}

}  // namespace
