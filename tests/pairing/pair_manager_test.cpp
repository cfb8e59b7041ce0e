// The pair manager's calls, status names, init failures and the handler of
// this module, on pair managers whose worker does not run.
#include "pairing/pair_manager.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "fake_device_port.h"
#include "pairing/cmd_codes.h"
#include "tests/common/log_capture.h"
#include "wire_test_support.h"

namespace {

using wiretest::Bytes;
using wiretest::Msg;

// Adds nothing to the base fixture. It gives these tests their own suite name, and pm_ and
// Queued() come from wiretest::WireTest.
class PairManager : public wiretest::WireTest {};

// One recorded callback. The first three fields are the arguments as received, while status_seen
// is sampled during the call, so a test can tell whether the status was written before the report.
struct UiEvent {
  void* user;
  int32_t code;
  int32_t arg;
  int32_t status_seen;  // the status field when the callback ran
};
std::vector<UiEvent> g_events;
// RecordUi gets only the opaque user pointer, so a test that wants status_seen must point this at
// its pair manager first and reset it to null before it ends.
pair_manager* g_pm_for_events = nullptr;

// Appends to g_events, which outlives a single test, so users clear it first. Without a pair
// manager it records -99, which lies outside the status values 0 to 10 and cannot pass for a real
// one.
int RecordUi(void* user, int32_t code, int32_t arg) {
  g_events.push_back({user, code, arg, g_pm_for_events ? g_pm_for_events->status.load() : -99});
  return 0;
}

TEST(PairStatusName, EveryValueAndTheOthers) {
  const char* const names[] = {"STATUS_IDLE",         "STATUS_GETIP",      "STATUS_CONNECTING",
                               "STATUS_PIN_CHECK",    "STATUS_CONNECT_CONFLICT", "STATUS_PIN_FAILED",
                               "STATUS_PIN_SUCCEED",  "STATUS_UNPAIRING",  "STATUS_PAIRING",
                               "STATUS_PAIRED",       "STATUS_PAIREDSIGNIN"};
  // The array index is the status value, so the order of names matters: s = 7 must give
  // "STATUS_UNPAIRING". The values 11 and -1 sit just outside both ends and must give the fallback
  // text.
  for (int32_t s = 0; s <= 10; ++s) EXPECT_STREQ(pair_status_name(s), names[s]);
  EXPECT_STREQ(pair_status_name(11), "Unknown pair status");
  EXPECT_STREQ(pair_status_name(-1), "Unknown pair status");
}

// A null output pointer is the one init failure here that logs nothing; the codes in the next test
// each write one line.
TEST(PairManagerInit, NullOutputGivesMinusOneSilently) {
  LogCapture log;
  EXPECT_EQ(pair_manager_init(nullptr), -1);
  EXPECT_TRUE(log.Lines().empty());
}

// Each failing step gives its code and its line, and leaves nothing behind
// (the AddressSanitizer tree checks for leaks).
TEST(PairManagerInit, FailureCodes) {
  struct Case {
    int code;
    const char* line;
  };
  const Case cases[] = {
      {-2, "alloc pair manager fail\n"},
      {-3, "Init winsock error\n"},
      {-5, "event_init fail\n"},
      {-4, "pthread_create fail\n"},
  };
  // The log capture and the pointer are new in each round, so the single line expected below
  // belongs to this failure alone and pm shows what this call stored.
  for (const Case& c : cases) {
    LogCapture log;
    pair_manager_fail_init_for_test(c.code);
    pair_manager* pm = nullptr;
    EXPECT_EQ(pair_manager_init(&pm), c.code);
    EXPECT_EQ(pm, nullptr);
    const auto lines = log.Lines();
    // Must be an ASSERT, since lines[0] below would read past the end of an empty vector.
    ASSERT_EQ(lines.size(), 1u) << c.code;
    EXPECT_EQ(lines[0].text, c.line);
    EXPECT_EQ(lines[0].level, LOG_ERR);
  }
  // The chosen failure outlives the loop. Setting 0, which is none of the failure codes, keeps it
  // from reaching later inits in the same process.
  pair_manager_fail_init_for_test(0);
}

TEST(PairManagerDeinit, NullIsDone) { EXPECT_EQ(pair_manager_deinit(nullptr), 1); }

TEST_F(PairManager, StartValues) {
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
  EXPECT_EQ(pm_->srtp_enable.load(), 1);
  EXPECT_EQ(pm_->running.load(), 1);
  EXPECT_EQ(pm_->pair_check_needed, 1);
  EXPECT_EQ(pm_->use_tls, 1);
  EXPECT_EQ(std::string(pm_->own_version), GetAppVersion());
  EXPECT_TRUE(pm_->sent_list.IsEmpty());
  EXPECT_TRUE(pm_->recv_list.IsEmpty());
}

// Every queued call and the one message it leaves in the FIFO.
TEST_F(PairManager, QueuedCallsPostTheirMessages) {
  const char code[] = "123456";
  // The zero in the middle shows that the length decides how much is copied: a copy that stopped
  // at a zero byte would queue only the 9.
  const uint8_t record[3] = {9, 0, 7};
  struct Case {
    const char* call;
    // A plain function pointer, which works because the lambdas capture nothing. Whatever a call
    // needs comes in through the two parameters.
    int (*post)(pair_manager*, const void*);
    Msg expect;
  };
  // Two rows share one function: pair_manager_pair_code with 1 queues 0x1c with the six digits and
  // no terminator, while -1 queues 0x1f without data although the same code is passed in.
  const Case cases[] = {
      {"start", [](pair_manager* pm, const void*) { return pair_manager_start_pair(pm); },
       {PLEQ_MSG_C2C_NOTIFY_START_PAIR, 0, 0, false, {}}},
      {"stop", [](pair_manager* pm, const void*) { return pair_manager_stop_pair(pm, UNPAIR_REASON_CFG_CHANGED); },
       {PLEQ_MSG_C2C_NOTIFY_STOP_PAIR, 0, 0, false, {}}},
      {"pc status", [](pair_manager* pm, const void*) { return pair_manager_update_pc_status(pm, 4); },
       {PLEQ_MSG_C2P_CMD, 0x68, 4, false, {}}},
      {"code", [](pair_manager* pm, const void* c) { return pair_manager_pair_code(pm, 1, static_cast<const char*>(c), 6); },
       {PLEQ_MSG_C2P_CMD, 0x1c, 0, true, Bytes(code, code + 6)}},
      {"cancel", [](pair_manager* pm, const void* c) { return pair_manager_pair_code(pm, -1, static_cast<const char*>(c), 6); },
       {PLEQ_MSG_C2P_CMD, 0x1f, 0, false, {}}},
      {"syslog", [](pair_manager* pm, const void*) { return pair_manager_set_syslog(pm, 1); },
       {PLEQ_MSG_C2P_CMD, 0x1b, 1, false, {}}},
      {"debug", [](pair_manager* pm, const void*) { return pair_manager_set_audio_debug(pm, 3); },
       {PLEQ_MSG_TO_AUDIO_SET_DEBUG, 3, 0, false, {}}},
      {"post", [](pair_manager* pm, const void* r) { return pair_manager_post_cmd(pm, 0x42, 5, r, 3); },
       {PLEQ_MSG_C2P_CMD, 0x42, 5, true, Bytes{9, 0, 7}}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Only "post" reads the three-byte record. The other rows get the code string, and those that
    // need no argument ignore it.
    const void* arg = std::strcmp(c.call, "post") == 0 ? static_cast<const void*>(record) : code;
    EXPECT_EQ(c.post(pm_, arg), 0) << c.call;
    // All rows share one pair manager, so finding exactly one message each time relies on Queued()
    // taking out what the earlier rows left.
    std::vector<Msg> q = Queued();
    ASSERT_EQ(q.size(), 1u) << c.call;
    EXPECT_EQ(q[0].type, c.expect.type) << c.call;
    EXPECT_EQ(q[0].cmd, c.expect.cmd) << c.call;
    EXPECT_EQ(q[0].value, c.expect.value) << c.call;
    EXPECT_EQ(q[0].has_data, c.expect.has_data) << c.call;
    EXPECT_EQ(q[0].data, c.expect.data) << c.call;
    // Without its pair manager every call refuses.
    EXPECT_EQ(c.post(nullptr, arg), -1) << c.call;
  }
}

// No worker handles the message here, so the reason and the stop flag can only have been set by
// the call itself, before anything is taken from the FIFO.
TEST_F(PairManager, StopPairWritesReasonAndStopFlagFirst) {
  LogCapture log;
  EXPECT_EQ(pair_manager_stop_pair(pm_, UNPAIR_REASON_USER_STOP), 0);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_USER_STOP);
  EXPECT_EQ(pm_->link.stop.load(), 1);
  EXPECT_EQ(log.Count("StopPair\n"), 1);
  EXPECT_EQ(pair_manager_stop_pair(nullptr, UNPAIR_REASON_USER_STOP), -1);
  EXPECT_EQ(log.Count("StopPair\n"), 1) << "nothing is written without a pair manager";
}

// A full FIFO refuses every posting call, but a stop is kept aside for the
// worker, so pairing (and at exit the worker) still ends.
TEST_F(PairManager, FullFifoRefusesPostsButKeepsTheStop) {
  LogCapture log;
  // Fills every slot. ASSERT ends the test if a post is refused early, as the refusals below mean
  // something only on a full FIFO.
  for (int i = 0; i < event_fifo::kMaxMessages; ++i) ASSERT_EQ(pair_manager_set_syslog(pm_, 0), 0);
  EXPECT_EQ(pair_manager_post_cmd(pm_, 0x44, 1, nullptr, 0), -1);
  EXPECT_EQ(pair_manager_start_pair(pm_), -1);
  // The refused start must not set the flag, so the 1 seen after the stop comes from the stop.
  EXPECT_EQ(pm_->stop_pending.load(), 0);
  // Returns 0 although no slot is free, because the request is held in stop_pending instead of a
  // message.
  EXPECT_EQ(pair_manager_stop_pair(pm_, UNPAIR_REASON_USER_STOP), 0);
  EXPECT_EQ(pm_->stop_pending.load(), 1);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_USER_STOP);
}

// The pairing-code thread's step succeeds only where a code is awaited, and
// reports the status itself.
TEST_F(PairManager, EnterPinCheckOnlyWhereACodeIsAwaited) {
  g_events.clear();
  g_pm_for_events = pm_;
  // Only the address of tag matters: it must come back unchanged as the callback's user argument.
  int tag = 0;
  pm_->user_data.store(&tag);
  pm_->ui_cb.store(RecordUi);
  for (int32_t s = STATUS_IDLE; s <= STATUS_PAIREDSIGNIN; ++s) {
    // Storing the field directly sets up the state without a report, so the events counted below
    // come from the call under test.
    pm_->status.store(s);
    g_events.clear();
    // For example, STATUS_PIN_FAILED gives 0, moves to STATUS_PIN_CHECK and reports once, while
    // STATUS_PAIRED gives -1, keeps its status and reports nothing.
    const bool awaited = s == STATUS_PAIRING || s == STATUS_PIN_FAILED;
    EXPECT_EQ(pair_manager_enter_pin_check(pm_), awaited ? 0 : -1) << pair_status_name(s);
    EXPECT_EQ(pm_->status.load(), awaited ? STATUS_PIN_CHECK : s) << pair_status_name(s);
    if (awaited) {
      ASSERT_EQ(g_events.size(), 1u);
      EXPECT_EQ(g_events[0].user, &tag);
      EXPECT_EQ(g_events[0].code, PLEQ_MSG_TO_UI_PAIR_STATUS);
      EXPECT_EQ(g_events[0].arg, STATUS_PIN_CHECK);
    } else {
      EXPECT_TRUE(g_events.empty()) << pair_status_name(s);
    }
  }
  EXPECT_EQ(pair_manager_enter_pin_check(nullptr), -1);
  g_pm_for_events = nullptr;
}

TEST_F(PairManager, SetPairStatusWritesThenReports) {
  g_events.clear();
  g_pm_for_events = pm_;
  set_pair_status(pm_, STATUS_CONNECTING);  // no callback installed: nothing to call
  EXPECT_TRUE(g_events.empty());
  pm_->ui_cb.store(RecordUi);
  set_pair_status(pm_, STATUS_PAIRING);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].code, PLEQ_MSG_TO_UI_PAIR_STATUS);
  EXPECT_EQ(g_events[0].arg, STATUS_PAIRING);
  // Fixes the order of write and report. If the callback ran before the write, it would still see
  // STATUS_CONNECTING from the earlier call.
  EXPECT_EQ(g_events[0].status_seen, STATUS_PAIRING);
  pair_manager_notify_ui(pm_, PLEQ_MSG_TO_UI_SYSLOG_INFO, 2);
  EXPECT_EQ(g_events.back().code, PLEQ_MSG_TO_UI_SYSLOG_INFO);
  EXPECT_EQ(g_events.back().arg, 2);
  g_pm_for_events = nullptr;
}

// The debug request reaches the audio session only in the two paired states
// and only while the device exists.
TEST_F(PairManager, AudioSetDebugOnlyWhilePaired) {
  devicetest::FakeDevice device;
  // One message serves all 22 rounds (11 states, with and without a device), so the handler must
  // leave it intact and the test frees it at the end.
  event_msg* msg = event_msg_new(PLEQ_MSG_TO_AUDIO_SET_DEBUG, 1, 0, nullptr, 0);
  for (int32_t s = STATUS_IDLE; s <= STATUS_PAIREDSIGNIN; ++s) {
    for (bool with_device : {false, true}) {
      pm_->status.store(s);
      pm_->usb_device = with_device ? &device : nullptr;
      // The fake keeps its calls across rounds, so each round checks growth: one more call when
      // the handler acts, otherwise none.
      const size_t before = device.Calls().size();
      handle_audio_set_debug(pm_, msg);
      const bool acts = with_device && (s == STATUS_PAIRED || s == STATUS_PAIREDSIGNIN);
      ASSERT_EQ(device.Calls().size(), before + (acts ? 1 : 0)) << pair_status_name(s);
      if (acts) {
        EXPECT_EQ(device.Calls().back().what, "debug");
        EXPECT_EQ(device.Calls().back().a, 1);
      }
    }
  }
  // The device is a local that ends with this test. The pointer must be cleared first, because
  // destroying a pair manager closes a device it still holds.
  pm_->usb_device = nullptr;
  event_msg_free(msg);
}

// A device still there when the pair manager goes is unplugged and closed
// through its factory, not left with threads posting into freed memory.
TEST(PairManagerDestroy, ClosesADeviceLeftBehind) {
  devicetest::FakeDeviceFactory factory;
  // Made by hand rather than by the fixture, because the destroy call is what is being tested and
  // must run exactly once, inside the test body.
  pair_manager* pm = pair_manager_create_unstarted();
  ASSERT_NE(pm, nullptr);
  // The factory has to be set before the destroy, which closes the device through it.
  pair_manager_set_device_factory(pm, &factory);
  device_port* dev = nullptr;
  ASSERT_EQ(factory.open(kVbusHardwareId, &dev), 0);
  pm->usb_device = dev;
  pair_manager_set_audio_debug(pm, 1);  // a message left in the FIFO goes too
  pair_manager_destroy(pm);
  EXPECT_EQ(factory.closed, 1);
  EXPECT_TRUE(factory.live.empty());
  // The checks go through the factory's saved copy of the calls, as dev must not be used once it
  // has been closed. One entry means the unplug was the only call made on the device.
  ASSERT_EQ(factory.last_closed_calls.size(), 1u);
  EXPECT_EQ(factory.last_closed_calls[0].what, "unplug");
}

}  // namespace
