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
    // The next start joins the ended threads instead of dropping them.
    pm()->status.store(STATUS_PIN_FAILED);
    dlg.StartPairCodeThread();
    EXPECT_LE(dlg.PairCodeThreadCount(), 2u);
    ASSERT_TRUE(Up());
    d.OnCodeDialog([](CPairCodeDlg& c, fake_pair_code_view&) { c.OnCancel(); });
    ASSERT_TRUE(d.PumpUntil([&] { return Only("pm code").size() == 2; }));
  }
  EXPECT_EQ(d.code_dialogs_shown, 4);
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
