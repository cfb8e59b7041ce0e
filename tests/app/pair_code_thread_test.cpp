// The pairing-code thread against the main dialog: the status moves to
// STATUS_PIN_CHECK only through the pair manager, one dialog at a time, the
// code or a cancel goes to the pair manager, and pairing falling idle never
// leaves the UI thread waiting on a thread that waits on it.
#include <gtest/gtest.h>

#include "app/ui_ids.h"
#include "tests/app/app_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class PairCodeThreadTest : public AppTest {
 protected:
  void SetUp() override {
    Init();
    ASSERT_EQ(d.Pump(), 0);
    pm()->status.store(STATUS_PAIRING);
  }
  void TearDown() override {
    // Whatever is still open is closed and every thread joined.
    dlg.SwitchToIdle(UNPAIR_REASON_USER_STOP);
    d.Pump();
  }
  bool Up() {
    return d.PumpUntil([&] { return d.CodeDialogUp(); });
  }
  void Type(const std::string& text) {
    d.OnCodeDialog([&](CPairCodeDlg& c, fake_pair_code_view& v) {
      v.text = text;
      c.OnEnChangeEditCode();
    });
  }
};

TEST_F(PairCodeThreadTest, CodeGoesToThePairManager) {
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(Up());
  EXPECT_EQ(pm()->status.load(), STATUS_PIN_CHECK);
  EXPECT_EQ(dlg.nPairStatus, STATUS_PIN_CHECK);  // reported before the dialog
  EXPECT_EQ(dlg.bModalOpen.load(), 1);
  EXPECT_EQ(d.code_view.timer, TIMER_DLG_WATCH);
  Type("12345");
  EXPECT_FALSE(d.code_view.ok_enabled);
  Type("123456");
  EXPECT_TRUE(d.code_view.ok_enabled);
  d.OnCodeDialog([](CPairCodeDlg& c, fake_pair_code_view&) { c.OnBnClickedOk(); });
  ASSERT_TRUE(d.PumpUntil([&] { return j.Has("pm code 1 123456"); }));
  ASSERT_TRUE(d.PumpUntil([&] { return dlg.bModalOpen.load() == 0; }));
  EXPECT_TRUE(log.Has("Dodal\n"));
  EXPECT_FALSE(log.Contains("123456"));  // the code is never logged
}

// A second request, while the dialog is up or at the same moment as the
// first (phones resend): exactly one entry claims the dialog, the other
// changes nothing (no status report, no dialog, no code); the one dialog's
// answer reaches the phone once, and after a wrong code the next entry may
// claim it again.
TEST_F(PairCodeThreadTest, NoSecondDialog) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "while up");
    j.Clear();
    const int refused = log.Count("pair code entry already open\n");
    const int exits = log.Count("user exit enter pair code\n");
    pm()->status.store(STATUS_PAIRING);
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
    if (!together) ASSERT_TRUE(Up());
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
    ASSERT_TRUE(Up());
    ASSERT_TRUE(d.PumpUntil([&] { return log.Count("pair code entry already open\n") == refused + 1; }));
    EXPECT_EQ(Only("pm pin_check").size(), 1u);
    d.OnCodeDialog([](CPairCodeDlg& c, fake_pair_code_view&) { c.OnCancel(); });
    ASSERT_TRUE(d.PumpUntil([&] { return j.Has("pm code -1 "); }));
    EXPECT_EQ(Only("pm code").size(), 1u);
    EXPECT_EQ(log.Count("user exit enter pair code\n"), exits + 1);
    // The phone's verdict ends the entry; the next start joins the ended
    // threads instead of dropping them.
    pm()->status.store(STATUS_PIN_FAILED);
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_PIN_FAILED);
    EXPECT_LE(dlg.PairCodeThreadCount(), 2u);
    ASSERT_TRUE(Up());
    d.OnCodeDialog([](CPairCodeDlg& c, fake_pair_code_view&) { c.OnCancel(); });
    ASSERT_TRUE(d.PumpUntil([&] { return Only("pm code").size() == 2; }));
    // The cancel stops pairing, as the pair manager does.
    pm()->status.store(STATUS_IDLE);
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_IDLE);
  }
  EXPECT_EQ(d.code_dialogs_shown, 4);
}

// The code has gone to the phone and the phone asks for it again before its
// verdict (phones resend): the entry still holds the dialog, so nothing opens
// and nothing is sent. The verdict ends the entry: a wrong code opens the
// next one; an accepted code leaves none, and a late question then opens no
// dialog either.
TEST_F(PairCodeThreadTest, OneEntryUntilThePhonesVerdict) {
  for (int32_t verdict : {STATUS_PIN_SUCCEED, STATUS_PAIRED, STATUS_PAIREDSIGNIN, STATUS_PIN_FAILED}) {
    SCOPED_TRACE(pair_status_name(verdict));
    j.Clear();
    pm()->status.store(STATUS_PAIRING);
    const int shown = d.code_dialogs_shown;
    const int refused = log.Count("pair code entry already open\n");
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
    ASSERT_TRUE(Up());
    Type("123456");
    d.OnCodeDialog([](CPairCodeDlg& c, fake_pair_code_view&) { c.OnBnClickedOk(); });
    ASSERT_TRUE(d.PumpUntil([&] { return j.Has("pm code 1 123456") && dlg.bModalOpen.load() == 0; }));
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
    ASSERT_TRUE(d.PumpUntil([&] { return log.Count("pair code entry already open\n") == refused + 1; }));
    EXPECT_EQ(d.code_dialogs_shown, shown + 1);
    EXPECT_EQ(Only("pm pin_check").size(), 1u);

    pm()->status.store(verdict);
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, verdict);
    if (verdict == STATUS_PIN_FAILED) {
      ASSERT_TRUE(Up());
      EXPECT_EQ(d.code_dialogs_shown, shown + 2);
      d.OnCodeDialog([](CPairCodeDlg& c, fake_pair_code_view&) { c.OnCancel(); });
      ASSERT_TRUE(d.PumpUntil([&] { return j.Has("pm code -1 "); }));
    } else {
      dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
      ASSERT_TRUE(d.PumpUntil([&] { return j.Has("pm pin_check -1"); }));
      EXPECT_EQ(d.code_dialogs_shown, shown + 1);
      EXPECT_FALSE(j.Has("pm code -1 "));
    }
    dlg.SwitchToIdle(UNPAIR_REASON_USER_STOP);
  }
}

// The phone takes the pairing as done while the dialog is still up (another
// entry's code, or a phone that needs none after all): the dialog closes and
// sends nothing; a cancel now would unpair the phone.
TEST_F(PairCodeThreadTest, VerdictClosesAnOpenDialogWithoutAnswer) {
  for (int32_t verdict : {STATUS_PIN_SUCCEED, STATUS_PAIRED, STATUS_PAIREDSIGNIN}) {
    SCOPED_TRACE(pair_status_name(verdict));
    j.Clear();
    pm()->status.store(STATUS_PAIRING);
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
    ASSERT_TRUE(Up());
    pm()->status.store(verdict);
    dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, verdict);
    ASSERT_TRUE(d.PumpUntil([&] { return !d.CodeDialogUp() && dlg.bModalOpen.load() == 0; }));
    EXPECT_TRUE(Only("pm code").empty()) << ::testing::PrintToString(j.Lines());
    EXPECT_EQ(dlg.pairCodeDlg.bDialogUp.load(), 0);
    // The thread has ended without a word to the pair manager.
    dlg.SwitchToIdle(UNPAIR_REASON_USER_STOP);
    EXPECT_EQ(dlg.PairCodeThreadCount(), 0u);
    EXPECT_TRUE(Only("pm code").empty()) << ::testing::PrintToString(j.Lines());
  }
}

// A stale request (the pair manager no longer waits for a code): no report,
// no dialog, no code.
TEST_F(PairCodeThreadTest, StaleRequestEndsWithoutDialog) {
  pm()->status.store(STATUS_CONNECTING);
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(d.PumpUntil([&] { return j.Has("pm pin_check -1"); }));
  dlg.SwitchToIdle(0);
  EXPECT_EQ(d.code_dialogs_shown, 0);
  EXPECT_FALSE(j.Has("pm code -1 "));
  EXPECT_EQ(pm()->status.load(), STATUS_CONNECTING);
}

// Pairing falls idle while the dialog is up: it closes and the thread hands
// a cancel to the pair manager.
TEST_F(PairCodeThreadTest, IdleClosesTheDialog) {
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(Up());
  pm()->status.store(STATUS_IDLE);
  pm()->unpair_reason.store(UNPAIR_REASON_LINK_FAIL);
  dlg.OnPairStatusChanged(STATUS_IDLE, STATUS_PIN_CHECK);
  EXPECT_EQ(dlg.PairCodeThreadCount(), 0u);
  EXPECT_TRUE(j.Has("pm code -1 "));
  EXPECT_TRUE(log.Has("user SetExit pair code\n"));
  EXPECT_EQ(dlg.pairCodeDlg.bDialogUp.load(), 0);
}

// The thread is still inside its synchronous STATUS_PIN_CHECK report when
// pairing falls idle: the UI thread's wait leaves that report queued, the
// thread gives up its dialog and sends a cancel, and the stale report is
// dropped afterwards instead of showing "Pairing...".
TEST_F(PairCodeThreadTest, IdleWhileReportIsPendingDoesNotDeadlock) {
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(d.WaitPosted());  // the report waits for the UI thread
  pm()->status.store(STATUS_IDLE);
  pm()->unpair_reason.store(UNPAIR_REASON_LINK_FAIL);
  dlg.OnPairStatusChanged(STATUS_IDLE, STATUS_PAIRING);
  EXPECT_EQ(dlg.PairCodeThreadCount(), 0u);
  EXPECT_TRUE(j.Has("pm code -1 ")) << ::testing::PrintToString(j.Lines());
  const size_t trays = Only("tray").size();
  d.Pump();
  EXPECT_EQ(dlg.nPairStatus, STATUS_IDLE);
  EXPECT_EQ(Only("tray").size(), trays);
  EXPECT_EQ(d.code_dialogs_shown, 0);
}

// The exit while the dialog is up: the stop's STATUS_IDLE closes it, the
// cancel goes out, and the poll ends the dialog once the worker has ended.
TEST_F(PairCodeThreadTest, ExitWithDialogUp) {
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(Up());
  dlg.DealWithExit();
  pm()->status.store(STATUS_IDLE);
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_IDLE);
  EXPECT_TRUE(j.Has("pm code -1 "));
  ops.worker_ended = true;
  dlg.OnTimer(TIMER_EXIT_POLL);
  EXPECT_TRUE(j.Has("end 2"));
}

// The worker reports while the UI thread is held up (a box is open, the UI
// thread is busy): it waits at most its bound and goes on, the next report
// goes behind the first at once, and the UI thread handles both later, in
// their order.
TEST_F(AppTest, WorkerReportWaitsAtMostItsBound) {
  Init();
  std::atomic<int> returned{0};
  std::thread worker;
  test_support::AtScopeExit join([&] {
    if (worker.joinable()) worker.join();
  });
  worker = std::thread([&] {
    pair_event_to_dlg_cb(&dlg, PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_PAIRED);
    returned = 1;
    pair_event_to_dlg_cb(&dlg, PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_PAIREDSIGNIN);
    returned = 2;
  });
  // Nothing is pumped: the worker comes back by itself.
  const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
  while (returned.load() != 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(returned.load(), 2);
  worker.join();
  EXPECT_EQ(dlg.nPairStatus, STATUS_IDLE);
  ASSERT_TRUE(d.PumpUntil([&] { return dlg.nPairStatus == STATUS_PAIREDSIGNIN; }));
  const auto statuses = log.Lines();
  std::vector<std::string> shown;
  for (const auto& l : statuses) {
    if (l.text.find("current pair status: STATUS_PAIRED") != std::string::npos) shown.push_back(l.text);
  }
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("current pair status: STATUS_PAIRED\n"), std::string::npos);
  EXPECT_NE(shown[1].find("current pair status: STATUS_PAIREDSIGNIN\n"), std::string::npos);
}

// The pair manager's callback from another thread waits until the UI thread
// has handled the event.
TEST_F(AppTest, CallbackIsSynchronous) {
  Init();
  std::atomic<int> returned{0};
  std::thread worker;
  // On every way out the UI thread (the test) handles the event the worker
  // waits on, and the worker is joined.
  test_support::AtScopeExit join([&] {
    d.PumpUntil([&] { return returned.load() == 1; });
    if (worker.joinable()) worker.join();
  });
  worker = std::thread([&] {
    pair_event_to_dlg_cb(&dlg, PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_PAIRED);
    returned = 1;
  });
  ASSERT_TRUE(d.WaitPosted());
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(dlg.nPairStatus, STATUS_IDLE);
  d.PumpUntil([&] { return dlg.nPairStatus == STATUS_PAIRED; });
  worker.join();
  EXPECT_EQ(returned.load(), 1);
}

}  // namespace
