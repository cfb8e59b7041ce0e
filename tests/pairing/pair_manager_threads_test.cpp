// The pair manager with its worker running: the exit and deinit, the exit
// with a full FIFO, and the worker's way from a posted command to the phone
// and from the phone to a handler. The pairing conversation's stop handler
// is stood in for by one that only ends the worker at exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pairing/cmd_tables.h"
#include "pairing/pair_manager.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"
#include "wire_test_support.h"

namespace {

using namespace std::chrono_literals;
using wiretest::Bytes;
using wiretest::NewFrame;

std::atomic<int> g_stops{0};

int StandInStop(void* ctx, const event_msg*) {
  auto* pm = static_cast<pair_manager*>(ctx);
  g_stops.fetch_add(1);
  if (pm->exiting.load() == 1) pm->running.store(0);
  return 0;
}

// Sends the command it is given, as the builders of empty commands do.
int SendEmpty(void* ctx, const event_msg* msg) {
  send_cmd_to_phone(0, static_cast<pair_manager*>(ctx), nullptr, static_cast<uint8_t>(msg->cmd));
  return 0;
}

// A handler that holds the worker until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};
Gate* g_gate = nullptr;

int HoldWorker(void* ctx, const event_msg*) {
  (void)ctx;
  std::unique_lock<std::mutex> lock(g_gate->m);
  g_gate->entered = true;
  g_gate->cv.notify_all();
  g_gate->cv.wait(lock, [] { return g_gate->open; });
  return 0;
}

std::mutex g_seen_mutex;
std::condition_variable g_seen_cv;
std::string g_seen_text;
std::thread::id g_seen_thread;

int RecordSipVersion(void*, const event_msg* msg) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen_text = msg->data ? reinterpret_cast<const char*>(msg->data) : "";
  g_seen_thread = std::this_thread::get_id();
  g_seen_cv.notify_all();
  return 0;
}

std::atomic<bool> g_new_format{false};

int SwitchToNewFormat(void* ctx, const event_msg*) {
  static_cast<pair_manager*>(ctx)->peer_version = 1;
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_new_format = true;
  g_seen_cv.notify_all();
  return 0;
}

class PairManagerWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    g_stops = 0;
    ASSERT_EQ(pair_manager_init(&pm_), 0);
    // After the init, which installs the real handlers.
    cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_notify_stop_pair", StandInStop);
  }
  void TearDown() override {
    // A worker the test held (it failed before letting it go) goes on.
    OpenGate();
    if (pm_ != nullptr) ExitAndDeinit();
    g_gate = nullptr;
    cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_notify_stop_pair", nullptr);
    cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "send_empty_cmd", nullptr);
    cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_sip_version", nullptr);
    cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_support_new_format", nullptr);
    phone_link_set_port(kPhoneLinkDefaultPort);
  }

  // The desktop application's exit: exiting first, then the stop; then
  // deinit every few milliseconds, as its exit timer does, until the worker
  // has ended (bounded against a hang).
  void ExitAndDeinit() {
    pm_->exiting.store(1);
    pair_manager_stop_pair(pm_, UNPAIR_REASON_USER_STOP);
    ASSERT_EQ(DeinitUntilDone(), 1) << "the worker did not end";
  }
  int DeinitUntilDone() {
    int done = 0;
    test_support::WaitUntil([&] { return (done = pair_manager_deinit(pm_)) != 0; });
    if (done == 1) pm_ = nullptr;
    return done;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(gate_.m);
      gate_.open = true;
    }
    gate_.cv.notify_all();
  }

  // Outlives the worker, which may wait in it.
  Gate gate_;
  pair_manager* pm_ = nullptr;
};

TEST_F(PairManagerWorker, DeinitWaitsForTheWorker) {
  EXPECT_EQ(pair_manager_deinit(pm_), 0);
  // A stop outside the exit does not end the worker.
  pair_manager_stop_pair(pm_, UNPAIR_REASON_CFG_CHANGED);
  EXPECT_TRUE(test_support::WaitUntil([] { return g_stops.load() != 0; }));
  EXPECT_EQ(g_stops.load(), 1);
  EXPECT_EQ(pair_manager_deinit(pm_), 0);
  ExitAndDeinit();
  EXPECT_EQ(g_stops.load(), 2);
}

// With no timer, no resend and no post, the worker sleeps: it wakes only at
// its longest wait, not on a fixed poll every few tens of milliseconds.
TEST_F(PairManagerWorker, IdleWorkerSleepsUntilItHasSomethingToDo) {
  ASSERT_TRUE(test_support::WaitUntil([] { return test_support::ThreadSleeps("pleq-worker") >= 0; }));
  const long before = test_support::ThreadSleeps("pleq-worker");
  std::this_thread::sleep_for(1500ms);
  const long slept = test_support::ThreadSleeps("pleq-worker") - before;
  EXPECT_LE(slept, 1500 / kPairManagerLongestWaitMs + 2);
  // A post still ends the wait at once.
  pair_manager_stop_pair(pm_, UNPAIR_REASON_CFG_CHANGED);
  EXPECT_TRUE(test_support::WaitUntil([] { return g_stops.load() == 1; }));
}

// The FIFO is full when the exit posts its stop: the stop is run after the
// queued messages all the same, and the worker ends.
TEST_F(PairManagerWorker, ExitWithAFullFifoStillEndsTheWorker) {
  LogCapture log;  // "too much traffic in fifo."
  g_gate = &gate_;
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "send_empty_cmd", HoldWorker);
  ASSERT_EQ(pair_manager_post_cmd(pm_, PLEQ_CMD_C2P_CFG_CANCEL, 0, nullptr, 0), 0);
  {
    std::unique_lock<std::mutex> lock(gate_.m);
    ASSERT_TRUE(gate_.cv.wait_for(lock, test_support::kHangBound, [&] { return gate_.entered; }));
  }
  int queued = 0;
  while (pair_manager_set_syslog(pm_, 0) == 0) ++queued;
  EXPECT_EQ(queued, event_fifo::kMaxMessages);
  pm_->exiting.store(1);
  EXPECT_EQ(pair_manager_stop_pair(pm_, UNPAIR_REASON_USER_STOP), 0);
  OpenGate();
  EXPECT_EQ(DeinitUntilDone(), 1);
  EXPECT_EQ(g_stops.load(), 1);
}

// A posted command goes through the dispatcher to the phone, connecting on
// demand; what the phone sends back reaches its handler on the worker.
TEST_F(PairManagerWorker, CommandsBothWays) {
  LogCapture log;
  wiretest::Phone phone;
  phone_link_set_port(phone.port());
  pm_->link.phone_ip = INADDR_LOOPBACK;  // read by the worker only after the post below
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "send_empty_cmd", SendEmpty);
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_sip_version", RecordSipVersion);
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_support_new_format", SwitchToNewFormat);
  g_new_format = false;

  ASSERT_EQ(pair_manager_post_cmd(pm_, PLEQ_CMD_C2P_CFG_CANCEL, 0, nullptr, 0), 0);
  ASSERT_TRUE(phone.Accept());
  EXPECT_EQ(phone.Read(2), (Bytes{0x15, 0x00}));

  phone.Write({0x30, 0x04, '1', '.', '2', 0});
  std::unique_lock<std::mutex> lock(g_seen_mutex);
  ASSERT_TRUE(g_seen_cv.wait_for(lock, test_support::kHangBound, [] { return !g_seen_text.empty(); }));
  EXPECT_EQ(g_seen_text, "1.2");
  EXPECT_NE(g_seen_thread, std::this_thread::get_id());
  // Once a handler has switched to the new framing (as the phone's
  // announcement does), the worker acknowledges each request as it arrives.
  g_seen_text.clear();
  lock.unlock();
  phone.Write({PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE, 0x00});
  lock.lock();
  ASSERT_TRUE(g_seen_cv.wait_for(lock, test_support::kHangBound, [] { return g_new_format.load(); }));
  lock.unlock();
  phone.Write(NewFrame(0x30, FRAME_KIND_REQUEST, 2, 1, wiretest::Text("2.0")));
  EXPECT_EQ(phone.Read(12), NewFrame(0x30, FRAME_KIND_ACK, 2, 1));
  lock.lock();
  ASSERT_TRUE(g_seen_cv.wait_for(lock, test_support::kHangBound, [] { return !g_seen_text.empty(); }));
  EXPECT_EQ(g_seen_text, "2.0");
}

}  // namespace
