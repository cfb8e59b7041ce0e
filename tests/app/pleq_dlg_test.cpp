// The main dialog's logic on the fake desktop: start-up order, the events of
// the pair manager, the restart rules after pairing fell idle, the status
// display, the PC state, the exit and the auto-test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "app/ui_ids.h"
#include "common/strings.h"
#include "common/system_settings.h"
#include "tests/app/app_fixture.h"
#include "usbdev/vhci_reattach.h"

namespace {

using Lines = std::vector<std::string>;

// Start-up: the update question before anything else exists; then the
// session events, the tray, the first status, the housekeeping timer and
// the pair manager, which starts at once only with an address or wired on.
TEST_F(AppTest, InitDialogRunsInOrder) {
  g_Config.SetUpdateURL("http://updates.example/pleq(6.0.11.0).zip");
  g_Config.AutoIP = 0;
  g_Config.PhoneIP = 0;
  d.answers = {IDNO};
  ASSERT_TRUE(dlg.OnInitDialog());
  EXPECT_EQ(j.Lines(), (Lines{
                           "box Update Info | A new version 6.0.11.0 was found. Do you want to update?\n\n"
                           "updates.example | 4",
                           "session register",
                           "tray add",
                           "tray 133 | " + kTipPrefix + "Unpaired | ",
                           "timer 1132 1000",
                           "pm init",
                       }));
  EXPECT_EQ(d.tray.balloon_title, "Corvane Pleq Info");
  EXPECT_EQ(dlg.reconnectTimer.delay, 5000);
  EXPECT_EQ(pm()->ui_cb.load(), &pair_event_to_dlg_cb);
  EXPECT_EQ(pm()->user_data.load(), &dlg);
  EXPECT_EQ(pm()->srtp_enable.load(), 1);
}

// An exit while the update question is open ends the dialog before the
// session events, the tray or the pair manager exist.
TEST_F(AppTest, ExitDuringUpdatePromptMakesNothing) {
  g_Config.SetUpdateURL("http://updates.example/pleq(6.0.11.0).zip");
  d.on_box = [&] { dlg.WindowProc(WM_CLOSE, 0, 0); };
  d.answers = {IDNO};
  EXPECT_FALSE(dlg.OnInitDialog());
  const Lines lines = j.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), (Lines{"kill 1132", "syslog stop", "end 2"}));
  EXPECT_EQ(dlg.pPairManager.load(), nullptr);
  EXPECT_TRUE(log.Has("pleq exit!\n"));
}

TEST_F(AppTest, InitDialogStartsPairingWithAnAddressOrWired) {
  struct Case {
    int auto_ip;
    uint32_t phone_ip;
    bool starts;
  };
  for (const Case c : {Case{1, 0, true}, Case{0, 0xC0A8010A, true}, Case{0, 0, false}}) {
    journal jj;
    fake_desktop dd(jj);
    fake_pair_ops oo(jj);
    CPleqDlg dd_dlg(dd, oo, recording_services(), 0);
    g_Config.AutoIP = c.auto_ip;
    g_Config.PhoneIP = c.phone_ip;
    ASSERT_TRUE(dd_dlg.OnInitDialog());
    EXPECT_EQ(jj.Has("pm start"), c.starts) << c.auto_ip << " " << c.phone_ip;
  }
}

TEST_F(AppTest, InitDialogFailureShowsBoxAndEnds) {
  ops.fail_init = true;
  EXPECT_FALSE(dlg.OnInitDialog());
  const Lines lines = j.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "box Corvane Pleq Info | PLEQ init failed! | " +
                                         std::to_string(MB_OKCANCEL | MB_ICONEXCLAMATION));
  EXPECT_EQ(lines.back(), "end 2");
  EXPECT_TRUE(log.Has("pair_manager_init fail\n"));
}

// Every code of WM_PAIR_EVENT and what it asks of the pair manager and the
// desktop.
TEST_F(AppTest, EveryPairEventCode) {
  Init();
  struct Case {
    int32_t code;
    int32_t arg;
    Lines want;
  };
  const Case cases[] = {
      {PLEQ_MSG_UI_START_PAIR, 0, {"pm start"}},
      {PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0, {}},  // a thread; see the pairing-code tests
      {PLEQ_MSG_TO_UI_USB_INIT_FAIL, 0,
       {"box Corvane Pleq Info | USB driver init fail, please wait usb install  | 48"}},
      {PLEQ_MSG_TO_UI_LYNC_INACTIVE, 0, {"timer 1131 500", "pm pc 2"}},
      {PLEQ_MSG_TO_UI_SYSLOG_INFO, 7, {"syslog start", "pm syslog 1"}},
      {0x13999, 0, {}},
  };
  for (const Case& c : cases) {
    const size_t mark = j.Mark();
    dlg.OnPairEvent(c.code, c.arg);
    Lines got = j.Since(mark);
    if (c.code == PLEQ_MSG_TO_UI_NEED_PAIR_CODE) {
      // The pair manager is idle: the thread's compare-and-swap fails and it
      // ends without a dialog or a code.
      d.PumpUntil([&] { return j.Has("pm pin_check -1"); });
      dlg.SwitchToIdle(0);
      EXPECT_EQ(d.code_dialogs_shown, 0);
      continue;
    }
    EXPECT_EQ(got, c.want) << std::hex << c.code;
  }
  EXPECT_EQ(dlg.bSyslogOn, 1);
  EXPECT_EQ(dlg.liInactive, 1000);
}

// The settings' switch: a stop with CFG_CHANGED unless unpairing; in idle the
// status is shown again, which clears the conversation id and restarts at
// the next tick.
TEST_F(AppTest, ButtonSwitchByStatus) {
  Init();
  struct Case {
    int32_t status;
    bool stops;
    bool redisplays;
  };
  for (const Case c : {Case{STATUS_IDLE, true, true}, Case{STATUS_PAIRED, true, false},
                       Case{STATUS_UNPAIRING, false, false}}) {
    dlg.nPairStatus = c.status;
    g_Config.SetConvId("abc");
    const size_t mark = j.Mark();
    dlg.OnPairEvent(PLEQ_MSG_UI_BUTTON_SWITCH, 0);
    const Lines got = j.Since(mark);
    EXPECT_EQ(!got.empty() && got[0] == "pm stop -8", c.stops) << c.status;
    EXPECT_EQ(g_Config.GetConvId().empty(), c.redisplays) << c.status;
    if (c.redisplays) {
      EXPECT_EQ(dlg.reconnectTimer.delay, 1);
    }
  }
  EXPECT_TRUE(log.Has("button switch\n"));
}

// SwitchToIdle: the restart delay, the not-found counter and the
// conversation id by the reason pairing stopped.
TEST_F(AppTest, SwitchToIdleReasonTable) {
  Init();
  struct Case {
    int32_t reason;
    int32_t delay;
    int32_t counter;  // from a counter of 2
    bool clears;
  };
  const Case cases[] = {
      {-8, 1, 0, true}, {-7, 0, 0, true}, {-6, 0, 0, true}, {-5, 1, 0, true}, {-4, 0, 0, true},
      {-3, 0, 0, true}, {-2, 0, 0, true}, {-1, 1, 0, true}, {0, 5000, 0, false}, {1, 5000, 3, false},
      {2, 5000, 0, false}, {3, 5000, 0, false}, {4, 5000, 0, false},
  };
  for (const Case& c : cases) {
    g_Config.SetConvId("0f1e2d3c-4b5a-5968-8776-a5b4c3d2e1f0");
    dlg.reconnectTimer.counter = 2;
    dlg.reconnectTimer.SetManualMs(40000 + c.reason);
    dlg.SwitchToIdle(c.reason);
    EXPECT_EQ(dlg.reconnectTimer.delay, c.delay) << c.reason;
    EXPECT_EQ(dlg.reconnectTimer.counter, c.counter) << c.reason;
    EXPECT_EQ(dlg.reconnectTimer.lastReset, 40000 + c.reason) << c.reason;
    EXPECT_EQ(g_Config.GetConvId().empty(), c.clears) << c.reason;
    EXPECT_TRUE(log.Has("Switch to idle, unpair reason:" + std::to_string(c.reason) + "\n"));
  }
  // The clearing is saved.
  g_Config.Load();
  EXPECT_EQ(g_Config.GetConvId(), "");
}

// The syslog service goes off when pairing falls idle.
TEST_F(AppTest, SwitchToIdleStopsSyslog) {
  Init();
  dlg.bSyslogOn = 1;
  dlg.SwitchToIdle(2);
  EXPECT_EQ(dlg.bSyslogOn, 0);
  EXPECT_TRUE(j.Has("syslog stop"));
}

// The status display: each status with the reason of its stop and the
// not-found counter before it; the tray line, the boxes and the other calls
// in order.
TEST_F(AppTest, StatusDisplayTable) {
  Init();
  const std::string unpaired = "tray 133 | " + kTipPrefix + "Unpaired | ";
  const std::string busy = "tray 132 | " + kTipPrefix;
  struct Case {
    int32_t status;
    int32_t reason;
    int32_t counter_before;
    Lines want;
    int32_t counter_after;
  };
  const Case cases[] = {
      {STATUS_IDLE, 1, 0, {"tray 158 | " + kFailedTip + " | Pair failed!Please check the Pleq setting on the phone and network!"}, 1},
      {STATUS_IDLE, 1, 2, {"tray 158 | " + kFailedTip + " | "}, 3},
      {STATUS_IDLE, 2, 1, {unpaired}, 0},
      {STATUS_IDLE, 0, 0, {unpaired}, 0},
      {STATUS_IDLE, -3, 0, {unpaired, "box Corvane Pleq Info | Pair failed! Please check the Pleq mode on the phone and network! | 16"}, 0},
      {STATUS_GETIP, 0, 0, {busy + "Getting IP... | "}, 0},
      {STATUS_CONNECTING, 0, 0, {busy + "Connecting to phone... | "}, 0},
      {STATUS_PIN_CHECK, 0, 0, {busy + "Pairing... | "}, 0},
      {STATUS_PIN_SUCCEED, 0, 0, {busy + "Pairing... | "}, 0},
      {STATUS_PAIRING, 0, 0, {busy + "Pairing... | "}, 0},
      {STATUS_UNPAIRING, 0, 0, {busy + "Unpairing... | "}, 0},
      {STATUS_CONNECT_CONFLICT, 0, 0, {"box Corvane Pleq Info | The device has been connected by IP: 192.168.1.20 | 48", unpaired}, 0},
      {STATUS_PAIRED, 0, 0, {"tray 134 | " + kTipPrefix + "Paired(Sign Out) | "}, 0},
      // The default audio device is set off this thread (endpoint_walk_test).
      {STATUS_PAIREDSIGNIN, 0, 0, {"tray 135 | " + kTipPrefix + "Paired(Signed In) | Paired(Signed In)"}, 0},
      {11, 0, 0, {"tray 0 |  | "}, 0},
  };
  const uint8_t conflict[4] = {192, 168, 1, 20};
  uint32_t info;
  std::memcpy(&info, conflict, 4);
  pm()->conflict_info.store(info);
  for (const Case& c : cases) {
    // A tip no status uses, so every row changes the tray.
    dlg.UpdateTrayIcon(IDS_SAVE_AS, 0, 0, 0);
    pm()->unpair_reason.store(c.reason);
    dlg.reconnectTimer.counter = c.counter_before;
    const size_t mark = j.Mark();
    dlg.OnPairStatusChanged(c.status, STATUS_IDLE);
    Lines seen;
    for (const std::string& line : j.Since(mark)) {
      if (line.rfind("audio default", 0) != 0) seen.push_back(line);
    }
    EXPECT_EQ(seen, c.want) << c.status << " " << c.reason << " " << c.counter_before;
    EXPECT_EQ(dlg.nPairStatus, c.status);
    EXPECT_EQ(dlg.reconnectTimer.counter, c.counter_after) << c.status;
  }
  EXPECT_TRUE(log.Has("last pair status: STATUS_IDLE, current pair status: STATUS_PAIREDSIGNIN\n"));
}

// The same tip twice changes nothing: no icon, no balloon.
TEST_F(AppTest, SameTipChangesNothing) {
  Init();
  dlg.OnPairStatusChanged(STATUS_PIN_CHECK, STATUS_IDLE);
  dlg.OnPairStatusChanged(STATUS_PIN_SUCCEED, STATUS_PIN_CHECK);
  dlg.OnPairStatusChanged(STATUS_PAIRING, STATUS_PIN_SUCCEED);
  EXPECT_EQ(Only("tray").size(), 1u);
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRING);
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIREDSIGNIN);
  EXPECT_EQ(Only("tray").size(), 2u);
  EXPECT_EQ(dlg.LastTip(), kTipPrefix + "Paired(Signed In)");
}

// Three failed searches in a row: the balloon only the first time; another
// reason in between starts the count again.
TEST_F(AppTest, NotFoundBalloonOnlyFirstOfARun) {
  Init();
  auto idle = [&](int32_t reason) {
    pm()->unpair_reason.store(reason);
    dlg.OnPairStatusChanged(STATUS_CONNECTING, STATUS_IDLE);
    dlg.OnPairStatusChanged(STATUS_IDLE, STATUS_CONNECTING);
    return d.tray.balloon_text.empty() ? 0 : 1;
  };
  EXPECT_EQ(idle(1), 1);
  EXPECT_EQ(idle(1), 0);
  EXPECT_EQ(idle(1), 0);
  EXPECT_EQ(dlg.reconnectTimer.counter, 3);
  EXPECT_EQ(idle(2), 0);
  EXPECT_EQ(idle(1), 1);
}

// A wrong code: the box (counted as a modal window while open), then a new
// entry whose thread asks the pair manager for STATUS_PIN_CHECK.
TEST_F(AppTest, PinFailedShowsBoxThenNewEntry) {
  Init();
  int modal_during_box = -1;
  d.on_box = [&] { modal_during_box = dlg.bModalOpen.load(); };
  pm()->status.store(STATUS_PIN_FAILED);
  const size_t tray_lines = Only("tray").size();
  dlg.OnPairStatusChanged(STATUS_PIN_FAILED, STATUS_PIN_CHECK);
  EXPECT_EQ(modal_during_box, 1);
  EXPECT_EQ(dlg.bModalOpen.load(), 0);
  EXPECT_TRUE(j.Has("box Corvane Pleq Connector | Wrong pairing code,check again please! | 16"));
  EXPECT_EQ(Only("tray").size(), tray_lines);
  ASSERT_TRUE(d.PumpUntil([&] { return d.CodeDialogUp(); }));
  d.OnCodeDialog([](CPairCodeDlg& c, fake_pair_code_view&) { c.OnBnClickedCancel(); });
  ASSERT_TRUE(d.PumpUntil([&] { return j.Has("pm code -1 "); }));
}

// Session events: which set or clear which flag, and the report after each
// change.
TEST_F(AppTest, SessionEventsTable) {
  Init();
  struct Case {
    int event;
    const char* log_line;
    int32_t flags_before;
    int32_t flags_after;
    bool reports;
  };
  const Case cases[] = {
      {WTS_CONSOLE_CONNECT, "WTS_CONSOLE_CONNECT\n", 4 | 2, 2, true},
      {WTS_CONSOLE_DISCONNECT, "WTS_CONSOLE_DISCONNECT\n", 0, 4, true},
      {WTS_REMOTE_CONNECT, "wts_remote_connect\n", 0, 0, false},
      {WTS_REMOTE_DISCONNECT, "WTS_REMOTE_DISCONNECT\n", 0, 0, false},
      {WTS_SESSION_LOGON, "WTS_SESSION_LOGON\n", 0, 0, false},
      {WTS_SESSION_LOGOFF, "WTS_SESSION_LOGOFF", 0, 0, false},
      {WTS_SESSION_LOCK, "WTS_SESSION_LOCK\n", 8, 12, true},
      {WTS_SESSION_UNLOCK, "WTS_SESSION_UNLOCK\n", 4 | 8 | 2, 2, true},
      {WTS_SESSION_REMOTE_CONTROL, "WTS_SESSION_REMOTE_CONTROL\n", 0, 0, false},
      {10, nullptr, 4, 4, false},
  };
  for (const Case& c : cases) {
    dlg.nPcStateFlags = c.flags_before;
    dlg.bLastScreenSaveRunning = 1;
    const size_t mark = j.Mark();
    dlg.WindowProc(WM_WTSSESSION_CHANGE, static_cast<uintptr_t>(c.event), 0);
    EXPECT_EQ(dlg.nPcStateFlags, c.flags_after) << c.event;
    EXPECT_EQ(j.Since(mark), c.reports ? Lines{"pm pc " + std::to_string(c.flags_after)} : Lines{}) << c.event;
    if (c.log_line) {
      EXPECT_TRUE(log.Has(c.log_line)) << c.event;
    }
    EXPECT_EQ(dlg.bLastScreenSaveRunning, c.event == WTS_SESSION_UNLOCK ? 0 : 1);
  }
}

// The session becoming active again (a VT switch back) and an unlock try an
// attach that was refused again; the other session events do not.
TEST_F(AppTest, ActiveSessionAndUnlockTryARefusedAttachAgain) {
  Init();
  std::atomic<int> attaches{0};
  vhci_reattach reattach([&](int) {
    attaches.fetch_add(1);
    return -1;
  });
  vhci_reattach* before = install_vhci_reattach(&reattach);
  test_support::AtScopeExit uninstall([&] { install_vhci_reattach(before); });
  vhci_device_plugged_in(2);
  ASSERT_EQ(attaches.load(), 1);
  int expected = 1;
  for (int event = 1; event <= 9; ++event) {
    dlg.WindowProc(WM_WTSSESSION_CHANGE, static_cast<uintptr_t>(event), 0);
    // Each try awaited before the next event, so two never merge into one.
    if (event == WTS_CONSOLE_CONNECT || event == WTS_SESSION_UNLOCK) {
      ++expected;
      ASSERT_TRUE(test_support::WaitUntil([&] { return attaches.load() == expected; })) << event;
    }
  }
  vhci_device_unplugging(2);
  EXPECT_EQ(attaches.load(), 3);
}

// Screen saver: the flag is set when it starts; it goes when the screen
// saver ends after local input, and stays while there was none; an unlock
// clears it.
TEST_F(AppTest, ScreenSaverScript) {
  Init();
  auto tick = [&] { dlg.OnTimer(TIMER_HOUSEKEEPING); };
  d.last_input = 10000;
  d.screensaver = true;
  tick();
  EXPECT_EQ(dlg.nPcStateFlags, PC_STATE_SCREENSAVER);
  EXPECT_EQ(dlg.bLastScreenSaveRunning, 1);
  EXPECT_EQ(Only("pm pc"), (Lines{"pm pc 8"}));
  // It stops without input (within the margin of the idle reading).
  d.screensaver = false;
  d.last_input = 10000 + kLastInputMarginMs;
  tick();
  tick();
  EXPECT_EQ(dlg.nPcStateFlags, PC_STATE_SCREENSAVER);
  EXPECT_EQ(dlg.bScreenSaverRunning, 1);
  EXPECT_EQ(Only("pm pc").size(), 1u);
  // Input arrives.
  d.last_input = 10500;
  tick();
  EXPECT_EQ(dlg.nPcStateFlags, 0);
  EXPECT_EQ(Only("pm pc"), (Lines{"pm pc 8", "pm pc 0"}));
  EXPECT_TRUE(log.Has("enter screen saver\n"));
  EXPECT_TRUE(log.Has("exit screen saver\n"));
  // Again, ended by an unlock instead of input.
  d.screensaver = true;
  tick();
  d.screensaver = false;
  tick();
  dlg.WindowProc(WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0);
  EXPECT_EQ(dlg.nPcStateFlags, 0);
  EXPECT_EQ(dlg.bLastScreenSaveRunning, 0);
}

// Without any input reading, the screen saver's end is taken as it comes.
TEST_F(AppTest, ScreenSaverWithoutInputReading) {
  Init();
  d.last_input = -1;
  d.screensaver = true;
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  d.screensaver = false;
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  EXPECT_EQ(dlg.nPcStateFlags, 0);
}

// Lync inactive: the flag stays until the first local input, looked for
// every 500 ms.
TEST_F(AppTest, InactiveUntilInput) {
  Init();
  d.last_input = 5000;
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_LYNC_INACTIVE, 0);
  EXPECT_EQ(d.timers.at(TIMER_INPUT_WATCH), 500);
  d.last_input = 5050;
  dlg.OnTimer(TIMER_INPUT_WATCH);
  EXPECT_EQ(dlg.nPcStateFlags, PC_STATE_INACTIVE);
  d.last_input = 7000;
  dlg.OnTimer(TIMER_INPUT_WATCH);
  EXPECT_EQ(dlg.nPcStateFlags, 0);
  EXPECT_EQ(d.timers.count(TIMER_INPUT_WATCH), 0u);
  EXPECT_EQ(Only("pm pc"), (Lines{"pm pc 2", "pm pc 0"}));
  EXPECT_TRUE(log.Has("pc mouse or keyboard has input something\n"));
}

// Resume: locked when the wake needs a password, or when a secure screen
// saver had run since the last unlock (an unreadable setting counts as set);
// the link is stopped with reason 2 only when pairing runs.
TEST_F(AppTest, ResumeMatrix) {
  Init();
  struct settings : platform::DesktopSettings {
    platform::BoolSettingRead ReadBool(const char*, const char*) override { return read; }
    platform::BoolSettingRead read{platform::BoolSettingRead::kValue, false};
  } desk;
  dlg.desktopSettings = &desk;
  using R = platform::BoolSettingRead;
  struct Case {
    R read;
    int32_t last_screensaver;
    int32_t status;
    int32_t flags;
    int32_t last_after;
  };
  const Case cases[] = {
      {{R::kValue, true}, 0, STATUS_PAIRED, PC_STATE_LOCKED, 0},
      {{R::kValue, true}, 1, STATUS_PAIRED, PC_STATE_LOCKED, 1},
      {{R::kValue, false}, 0, STATUS_PAIRED, 0, 0},
      {{R::kValue, false}, 1, STATUS_PAIREDSIGNIN, 0, 0},
      {{R::kSchemaMissing, false}, 0, STATUS_PAIRED, PC_STATE_LOCKED, 0},
      {{R::kKeyMissing, false}, 1, STATUS_CONNECTING, PC_STATE_LOCKED, 1},
      {{R::kValue, false}, 1, STATUS_IDLE, 0, 0},
      {{R::kValue, true}, 0, STATUS_IDLE, PC_STATE_LOCKED, 0},
  };
  for (const Case& c : cases) {
    desk.read = c.read;
    dlg.bLastScreenSaveRunning = c.last_screensaver;
    dlg.nPcStateFlags = PC_STATE_INACTIVE | PC_STATE_SCREENSAVER;
    dlg.nPairStatus = c.status;
    pm()->no_reconnect.store(0);
    const size_t mark = j.Mark();
    dlg.WindowProc(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    EXPECT_EQ(dlg.nPcStateFlags, c.flags) << c.read.status << c.read.value << c.last_screensaver << c.status;
    EXPECT_EQ(dlg.bLastScreenSaveRunning, c.last_after);
    EXPECT_EQ(pm()->no_reconnect.load(), 1);
    Lines want{"pm pc " + std::to_string(c.flags)};
    if (c.status != STATUS_IDLE) want.push_back("pm stop 2");
    EXPECT_EQ(j.Since(mark), want) << c.status;
  }
  EXPECT_TRUE(log.Has("WM_POWERBROADCAST  PBT_APMRESUMESUSPEND, bLastScreenSaveRunning:1 resume_need_password:1 "
                      "screen_is_secure:1\n"));
}

// Suspend request and end of session: locked and reported; no exit.
TEST_F(AppTest, SuspendAndEndSessionLock) {
  Init();
  dlg.WindowProc(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0);
  dlg.nPcStateFlags = 0;
  dlg.WindowProc(WM_QUERYENDSESSION, 0, 0);
  EXPECT_EQ(Only("pm pc"), (Lines{"pm pc 4", "pm pc 4"}));
  EXPECT_EQ(dlg.bExiting.load(), 0);
  EXPECT_TRUE(log.Has("WM_POWERBROADCAST  PBT_APMQUERYSUSPEND\n"));
  EXPECT_TRUE(log.Has("WM_QUERYENDSESSION\n"));
}

// The housekeeping tick: the tray is added again while it is missing; one
// restart per idle period once the delay has passed.
TEST_F(AppTest, HousekeepingTrayAndRestart) {
  Init();
  dlg.bTrayAdded = 0;
  d.tray_available = false;
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  EXPECT_EQ(dlg.bTrayAdded, 0);
  d.tray_available = true;
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  EXPECT_EQ(dlg.bTrayAdded, 1);
  EXPECT_EQ(Only("tray add").size(), 2u);

  dlg.reconnectTimer.SetManualMs(100000);
  dlg.SwitchToIdle(UNPAIR_REASON_LINK_FAIL);
  dlg.reconnectTimer.SetManualMs(104999);
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  d.Pump();
  EXPECT_FALSE(j.Has("pm start"));
  dlg.reconnectTimer.SetManualMs(105000);
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  d.Pump();
  EXPECT_EQ(Only("pm start").size(), 1u);
  EXPECT_EQ(dlg.reconnectTimer.delay, 0);
  // Not while pairing runs.
  dlg.SwitchToIdle(0);
  dlg.nPairStatus = STATUS_CONNECTING;
  dlg.reconnectTimer.SetManualMs(200000);
  dlg.OnTimer(TIMER_HOUSEKEEPING);
  d.Pump();
  EXPECT_EQ(Only("pm start").size(), 1u);
}

// "TaskbarCreated": the icon is added again.
TEST_F(AppTest, TaskbarCreatedAddsTray) {
  Init();
  dlg.WindowProc(WM_TASKBAR_CREATED, 0, 0);
  EXPECT_EQ(Only("tray add").size(), 1u);
}

// The exit: once; exiting before the stop; the 50 ms poll destroys the pair
// manager when its worker has ended, and only then ends the dialog.
TEST_F(AppTest, DealWithExitOrderAndPoll) {
  Init();
  bool exiting_at_stop = false;
  pair_manager* p = pm();
  const size_t mark = j.Mark();
  dlg.WindowProc(WM_CLOSE, 0, 0);
  exiting_at_stop = p->exiting.load() == 1;
  EXPECT_TRUE(exiting_at_stop);
  EXPECT_EQ(j.Since(mark), (Lines{"kill 1132", "syslog stop", "pm stop -2", "timer 1128 50"}));
  EXPECT_EQ(dlg.bExiting.load(), 1);
  // Once only.
  dlg.WindowProc(WM_CLOSE, 0, 0);
  dlg.OnCommand(ID_MENU_EXIT, 0);
  dlg.WindowProc(WM_COMMAND, ID_APP_EXIT_REQUEST, 0);
  EXPECT_EQ(Only("pm stop").size(), 1u);
  // The worker still runs: the poll waits.
  dlg.OnTimer(TIMER_EXIT_POLL);
  EXPECT_FALSE(j.Has("end 2"));
  EXPECT_NE(dlg.pPairManager.load(), nullptr);
  ops.worker_ended = true;
  dlg.OnTimer(TIMER_EXIT_POLL);
  EXPECT_EQ(dlg.pPairManager.load(), nullptr);
  const Lines tail = j.Since(mark);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()),
            (Lines{"pm deinit", "pm deinit", "kill 1128", "end 2"}));
  EXPECT_TRUE(log.Has("WM_CLOSE\n"));
  EXPECT_TRUE(log.Has("DealWithExit StopPair\n"));
  dlg.OnDestroy();
  EXPECT_EQ(j.Since(j.Mark() - 2), (Lines{"tray remove", "session unregister"}));
}

TEST_F(AppTest, ExitWithoutPairManagerEndsAtOnce) {
  ops.fail_init = true;
  dlg.OnInitDialog();
  j.Clear();
  dlg.WindowProc(WM_COMMAND, ID_APP_EXIT_REQUEST, 0);
  EXPECT_EQ(j.Lines(), (Lines{"kill 1132", "syslog stop", "end 2"}));
  EXPECT_TRUE(log.Has("application exit\n"));
  EXPECT_TRUE(log.Has("pleq exit!\n"));
}

// The auto-test: a stop timer after pairing, a start timer after each idle,
// which also counts the round and saves it.
TEST_F(AppTest, AutoTestTimers) {
  g_Config.AutoTestInterval = 10;
  Init();
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_PAIRED);
  EXPECT_EQ(d.timers.at(TIMER_AUTO_UNPAIR), 10000);
  EXPECT_EQ(d.timers.count(TIMER_AUTO_PAIR), 0u);
  dlg.OnTimer(TIMER_AUTO_UNPAIR);
  EXPECT_TRUE(j.Has("pm stop -2"));
  EXPECT_EQ(d.timers.count(TIMER_AUTO_UNPAIR), 0u);
  pm()->unpair_reason.store(-2);
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_IDLE);
  EXPECT_EQ(d.timers.at(TIMER_AUTO_PAIR), 10000);
  EXPECT_EQ(g_Config.AlreadyAutoTestCount.load(), 1);
  dlg.OnTimer(TIMER_AUTO_PAIR);
  EXPECT_TRUE(j.Has("pm start"));
  EXPECT_EQ(d.timers.count(TIMER_AUTO_PAIR), 0u);
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_CONNECTING);
  EXPECT_EQ(d.timers.size(), 1u);  // only housekeeping
  g_Config.Load();
  EXPECT_EQ(g_Config.AlreadyAutoTestCount.load(), 1);
}

TEST_F(AppTest, AutoTestOffStartsNoTimer) {
  Init();
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_PAIRED);
  dlg.OnPairEvent(PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_IDLE);
  EXPECT_EQ(d.timers.count(TIMER_AUTO_PAIR) + d.timers.count(TIMER_AUTO_UNPAIR), 0u);
}

}  // namespace
