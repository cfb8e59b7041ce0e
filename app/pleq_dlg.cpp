#include "app/pleq_dlg.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "app/about_dlg.h"
#include "app/resources.h"
#include "app/setting_dlg.h"
#include "common/config.h"
#include "common/log_export.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/system_settings.h"
#include "media/srtp/crypto_kernel.h"
#include "media/srtp_log.h"
#include "pairing/pair_manager.h"
#include "platform/crash_signal.h"
#include "platform/realtime.h"
#include "usbdev/vhci_reattach.h"

namespace {

// Reconnect delays after pairing fell idle, by why it stopped.
constexpr int32_t kRestartDelayMs = 5000;
constexpr int32_t kRestartAtOnceMs = 1;
constexpr int kHousekeepingMs = 1000;
constexpr int kInputWatchMs = 500;
constexpr int kExitPollMs = 50;
// The auto-test interval comes from the settings file as written; as a timer
// period in milliseconds it must fit an int.
constexpr int32_t kMaxAutoTestSeconds = std::numeric_limits<int>::max() / 1000;

// The auto-test period in ms, 0 when the auto-test is off. A negative
// interval is no period at all and counts as off; a longer one than a timer
// holds is cut to the longest.
int AutoTestPeriodMs() {
  const int32_t seconds = g_Config.AutoTestInterval.load();
  if (seconds <= 0) return 0;
  return std::min(seconds, kMaxAutoTestSeconds) * 1000;
}

// One row of the status display: the tip's string id (156 takes string 141
// before it, the others string 103), the icon, the balloon's string id.
struct status_row {
  int tip;
  int icon;
  int balloon;
};

status_row RowFor(int32_t status, int32_t reason) {
  switch (status) {
    case STATUS_IDLE:
      if (reason == UNPAIR_REASON_PHONE_NOT_FOUND) return {IDS_PAIR_FAILED, IDI_TRAY_NOT_FOUND, IDS_PAIR_FAILED};
      return {IDS_STATUS_UNPAIRED, IDI_TRAY_UNPAIRED, 0};
    case STATUS_GETIP: return {IDS_STATUS_GETTING_IP, IDI_TRAY_BUSY, 0};
    case STATUS_CONNECTING: return {IDS_STATUS_CONNECTING, IDI_TRAY_BUSY, 0};
    case STATUS_PIN_CHECK:
    case STATUS_PIN_SUCCEED:
    case STATUS_PAIRING: return {IDS_STATUS_PAIRING, IDI_TRAY_BUSY, 0};
    case STATUS_CONNECT_CONFLICT: return {IDS_STATUS_UNPAIRED, IDI_TRAY_UNPAIRED, 0};
    case STATUS_UNPAIRING: return {IDS_STATUS_UNPAIRING, IDI_TRAY_BUSY, 0};
    case STATUS_PAIRED: return {IDS_STATUS_PAIRED_SIGNED_OUT, IDI_TRAY_PAIRED, 0};
    case STATUS_PAIREDSIGNIN: return {IDS_STATUS_PAIRED_SIGNED_IN, IDI_TRAY_SIGNED_IN, IDS_STATUS_PAIRED_SIGNED_IN};
    default: return {0, 0, 0};
  }
}

// "%d.%d.%d.%d" of the conflict box, filled with the four bytes as they lie
// in memory; the text is ours, the numbers the phone's.
std::string ConflictText(uint32_t info) {
  const auto* b = reinterpret_cast<const uint8_t*>(&info);
  std::string text = LoadResString(IDS_IP_CONFLICT);
  for (int i = 0; i < 4; ++i) {
    const size_t at = text.find("%d");
    if (at == std::string::npos) break;
    text.replace(at, 2, std::to_string(b[i]));
  }
  return text;
}

}  // namespace

CPleqDlg::CPleqDlg(desktop& d, pair_ops& ops, const app_services& services, int clock_counter)
    : desktopSettings(&platform::SystemDesktopSettings()),
      reconnectTimer(clock_counter),
      desktop_(d),
      ops_(ops),
      services_(app_services_with_defaults(services)),
      bridge_(d, [this](int32_t code, int32_t arg, bool queued) { return DeliverPairEvent(code, arg, queued); }) {
  reconnectTimer.lastReset = 0;
  reconnectTimer.delay = 0;
  reconnectTimer.counter = 0;
}

CPleqDlg::~CPleqDlg() {
  EndEndpointWalk();
  for (auto& t : code_threads_) {
    if (t->thread.joinable()) t->thread.join();
  }
}

bool CPleqDlg::OnInitDialog() {
  // The update prompt comes first: before the session events, the tray
  // icon and the pair manager, so nothing waits on its question.
  CheckUpdate(desktop_, g_Config.GetUpdateURL(), GetAppVersion());
  // An exit asked for while the question was open has already ended the
  // dialog: nothing more is made, so nothing is left to stop.
  if (bExiting.load() == 1) return false;
  desktop_.RegisterSessionNotification();
  uTaskbarCreated = WM_TASKBAR_CREATED;
  nidTray = tray_record{};
  nidTray.icon_id = IDI_TRAY_UNPAIRED;
  nidTray.balloon_title = LoadResString(IDS_BALLOON_TITLE);
  AddTray();
  DeleteAutoRunValue();

  bSrtpEnable = 1;
  nPairStatus = STATUS_IDLE;
  bExiting.store(0);
  nPcStateFlags = 0;
  bModalOpen.store(0);
  bSyslogOn = 0;
  bDebugMode = 0;
  bScreenSaverRunning = 0;
  bLastScreenSaveRunning = 0;
  pPairManager.store(nullptr);
  liInactive = -1;
  liScreenSaver = -1;

  OnPairStatusChanged(STATUS_IDLE, STATUS_IDLE);
  desktop_.SetTimer(TIMER_HOUSEKEEPING, kHousekeepingMs);

  pleq::srtp_dbg_level.store(g_Config.LogLevel.load());
  pleq::srtp_dbg_cb.store(&srtp_log_cb);
  if (pleq::crypto_kernel_init() == 0) pleq::crypto_kernel_load_debug_module(&pleq::mod_srtp);

  pair_manager* pm = nullptr;
  if (ops_.init(&pm) < 0 || pm == nullptr) {
    log_print(LOG_FILE_APP, LOG_ERR, "pair_manager_init fail\n");
    desktop_.MessageBox(true, LoadResString(IDS_INIT_FAILED), LoadResString(IDS_INFO_CAPTION),
                        MB_OKCANCEL | MB_ICONEXCLAMATION);
    desktop_.EndMainDialog(IDCANCEL);
    return false;
  }
  pm->user_data.store(this);
  pm->ui_cb.store(&pair_event_to_dlg_cb);
  pm->srtp_enable.store(bSrtpEnable);
  if (devices != nullptr) ops_.set_device_factory(pm, devices);
  pPairManager.store(pm);
  if (g_Config.AutoIP.load() == 1 || g_Config.PhoneIP.load() != 0) ops_.start_pair(pm);
  return true;
}

void CPleqDlg::AddTray() { bTrayAdded = desktop_.TrayAdd(nidTray) ? 1 : 0; }

void CPleqDlg::ReportPcState() {
  if (pair_manager* pm = pPairManager.load()) ops_.update_pc_status(pm, nPcStateFlags);
}

int CPleqDlg::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_WTSSESSION_CHANGE) {
    struct row {
      const char* text;
      int set;
      int clear;
    };
    static const row kRows[] = {
        {nullptr, 0, 0},
        {"WTS_CONSOLE_CONNECT\n", 0, PC_STATE_LOCKED},
        {"WTS_CONSOLE_DISCONNECT\n", PC_STATE_LOCKED, 0},
        {"wts_remote_connect\n", 0, 0},
        {"WTS_REMOTE_DISCONNECT\n", 0, 0},
        {"WTS_SESSION_LOGON\n", 0, 0},
        {"WTS_SESSION_LOGOFF", 0, 0},
        {"WTS_SESSION_LOCK\n", PC_STATE_LOCKED, 0},
        {"WTS_SESSION_UNLOCK\n", 0, PC_STATE_LOCKED | PC_STATE_SCREENSAVER},
        {"WTS_SESSION_REMOTE_CONTROL\n", 0, 0},
    };
    if (wParam >= 1 && wParam <= 9) {
      const row& r = kRows[wParam];
      log_print(LOG_FILE_APP, LOG_INFO, "%s", r.text);
      if (wParam == WTS_SESSION_UNLOCK) bLastScreenSaveRunning = 0;
      // An attach refused while the session was inactive may pass now.
      if (wParam == WTS_CONSOLE_CONNECT || wParam == WTS_SESSION_UNLOCK) vhci_session_active();
      if (r.set != 0 || r.clear != 0) {
        nPcStateFlags = (nPcStateFlags | r.set) & ~r.clear;
        ReportPcState();
      }
    }
  } else if (message == uTaskbarCreated && uTaskbarCreated != 0) {
    AddTray();
  } else if (message == WM_CLOSE) {
    log_print(LOG_FILE_APP, LOG_INFO, "WM_CLOSE\n");
    DealWithExit();
  } else if (message == WM_QUIT) {
    log_print(LOG_FILE_APP, LOG_INFO, "WM_QUIT\n");
    DealWithExit();
  } else if (message == WM_COMMAND && wParam == ID_APP_EXIT_REQUEST) {
    log_print(LOG_FILE_APP, LOG_INFO, "application exit\n");
    DealWithExit();
  } else if (message == WM_POWERBROADCAST && wParam == PBT_APMQUERYSUSPEND) {
    log_print(LOG_FILE_APP, LOG_INFO, "WM_POWERBROADCAST  PBT_APMQUERYSUSPEND\n");
    nPcStateFlags |= PC_STATE_LOCKED;
    ReportPcState();
  } else if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMESUSPEND) {
    const int need = GetWakeupPasswordSetting(*desktopSettings);
    const int secure = GetScreenSaverIsSecure(*desktopSettings);
    log_print(LOG_FILE_APP, LOG_INFO,
              "WM_POWERBROADCAST  PBT_APMRESUMESUSPEND, bLastScreenSaveRunning:%d resume_need_password:%d "
              "screen_is_secure:%d\n",
              bLastScreenSaveRunning, need, secure);
    // The session's own word on its lock, where it gave one, decides: the
    // settings only say whether a desktop would lock, and on one that does
    // not they would keep the phone told "locked" for good.
    const bool locked = lParam == RESUME_LOCK_UNKNOWN ? need != 0 || (bLastScreenSaveRunning == 1 && secure != 0)
                                                      : lParam == RESUME_LOCKED;
    if (locked) {
      nPcStateFlags = PC_STATE_LOCKED;
    } else {
      nPcStateFlags = 0;
      bLastScreenSaveRunning = 0;
    }
    if (pair_manager* pm = pPairManager.load()) {
      pm->no_reconnect.store(1);
      ReportPcState();
      // An idle pair manager has no link to drop; a stop would only write a
      // reason that the next status display would misread.
      if (nPairStatus != STATUS_IDLE) ops_.stop_pair(pm, UNPAIR_REASON_LINK_FAIL);
    }
  } else if (message == WM_QUERYENDSESSION) {
    log_print(LOG_FILE_APP, LOG_INFO, "WM_QUERYENDSESSION\n");
    nPcStateFlags |= PC_STATE_LOCKED;
    ReportPcState();
  } else if (message == WM_COMMAND) {
    OnCommand(wParam, 0);
  }
  return 0;
}

void CPleqDlg::PostPairEvent(int32_t code, int32_t arg) {
  desktop_.PostToUi([this, code, arg] { OnPairEvent(code, arg); });
}

int CPleqDlg::DeliverPairEvent(int32_t code, int32_t arg, bool queued) {
  // A report left queued while the UI thread waited for the pairing-code
  // thread: its STATUS_PIN_CHECK is stale once the pair manager moved on.
  if (queued && code == PLEQ_MSG_TO_UI_PAIR_STATUS && arg == STATUS_PIN_CHECK) {
    pair_manager* pm = pPairManager.load();
    if (pm == nullptr || pm->status.load() != STATUS_PIN_CHECK) return 0;
  }
  return OnPairEvent(code, arg);
}

int pair_event_to_dlg_cb(void* user_data, int32_t code, int32_t arg) {
  auto* dlg = static_cast<CPleqDlg*>(user_data);
  if (dlg == nullptr) return 0;
  return dlg->SendPairEvent(code, arg);
}

int CPleqDlg::OnPairEvent(int32_t code, int32_t arg) {
  pair_manager* pm = pPairManager.load();
  switch (code) {
    case PLEQ_MSG_UI_START_PAIR:
      ops_.start_pair(pm);
      break;
    case PLEQ_MSG_UI_BUTTON_SWITCH:
      log_print(LOG_FILE_APP, LOG_INFO, "button switch\n");
      if (nPairStatus != STATUS_UNPAIRING) ops_.stop_pair(pm, UNPAIR_REASON_CFG_CHANGED);
      if (nPairStatus == STATUS_IDLE) OnPairStatusChanged(STATUS_IDLE, STATUS_IDLE);
      break;
    case PLEQ_MSG_TO_UI_PAIR_STATUS: {
      OnPairStatusChanged(arg, nPairStatus);
      const int period_ms = AutoTestPeriodMs();
      if (period_ms != 0) {
        if (arg == STATUS_IDLE) {
          desktop_.SetTimer(TIMER_AUTO_PAIR, period_ms);
          desktop_.KillTimer(TIMER_AUTO_UNPAIR);
          g_Config.Update([](CConfig& c) { c.AlreadyAutoTestCount.fetch_add(1); });
        } else if (arg == STATUS_PAIRED || arg == STATUS_PAIREDSIGNIN) {
          desktop_.SetTimer(TIMER_AUTO_UNPAIR, period_ms);
          desktop_.KillTimer(TIMER_AUTO_PAIR);
        }
      }
      break;
    }
    case PLEQ_MSG_TO_UI_NEED_PAIR_CODE:
      StartPairCodeThread();
      break;
    case PLEQ_MSG_TO_UI_USB_INIT_FAIL:
      ShowInfoMessage(LoadResString(IDS_USB_DRIVER_FAILED), MB_ICONEXCLAMATION);
      break;
    case PLEQ_MSG_TO_UI_LYNC_INACTIVE:
      liInactive = desktop_.LastInputMs();
      desktop_.SetTimer(TIMER_INPUT_WATCH, kInputWatchMs);
      nPcStateFlags |= PC_STATE_INACTIVE;
      ReportPcState();
      break;
    case PLEQ_MSG_TO_UI_SYSLOG_INFO:
      bSyslogOn = 1;
      services_.start_syslog_server();
      ops_.set_syslog(pm, 1);
      break;
    case PLEQ_MSG_UI_DEFAULT_ENDPOINT:
      // The walk has posted this as its last act: the join is short.
      if (walk_thread_.joinable()) walk_thread_.join();
      log_print(LOG_FILE_APP, LOG_INFO, "%s\n", describe_default_endpoint(walk_result_).c_str());
      if (walk_again_) {
        walk_again_ = false;
        StartEndpointWalk(walk_vid_, walk_pid_);
      }
      break;
    default:
      break;
  }
  return 0;
}

void CPleqDlg::OnTimer(int id) {
  pair_manager* pm = pPairManager.load();
  switch (id) {
    case TIMER_AUTO_PAIR:
      ops_.start_pair(pm);
      desktop_.KillTimer(TIMER_AUTO_PAIR);
      break;
    case TIMER_AUTO_UNPAIR:
      ops_.stop_pair(pm, UNPAIR_REASON_USER_STOP);
      desktop_.KillTimer(TIMER_AUTO_UNPAIR);
      break;
    case TIMER_EXIT_POLL:
      if (pm != nullptr) {
        if (ops_.deinit(pm) != 1) break;
        pPairManager.store(nullptr);
      }
      desktop_.KillTimer(TIMER_EXIT_POLL);
      desktop_.EndMainDialog(IDCANCEL);
      break;
    case TIMER_INPUT_WATCH:
      if (!InputSince(liInactive, desktop_.LastInputMs())) break;
      log_print(LOG_FILE_APP, LOG_INFO, "pc mouse or keyboard has input something\n");
      nPcStateFlags &= ~PC_STATE_INACTIVE;
      ReportPcState();
      desktop_.KillTimer(TIMER_INPUT_WATCH);
      break;
    case TIMER_HOUSEKEEPING: {
      if (bTrayAdded == 0) AddTray();
      int32_t running = desktop_.ScreenSaverRunning() ? 1 : 0;
      if (running != bScreenSaverRunning) {
        if (running) {
          log_print(LOG_FILE_APP, LOG_INFO, "enter screen saver\n");
          liScreenSaver = desktop_.LastInputMs();
          nPcStateFlags |= PC_STATE_SCREENSAVER;
          bLastScreenSaveRunning = 1;
          ReportPcState();
        } else {
          const int64_t now = desktop_.LastInputMs();
          // Without an input reading the screen saver's end is taken as it is.
          if (now < 0 || InputSince(liScreenSaver, now)) {
            log_print(LOG_FILE_APP, LOG_INFO, "exit screen saver\n");
            nPcStateFlags &= ~PC_STATE_SCREENSAVER;
            ReportPcState();
          } else {
            running = 1;
          }
        }
      }
      bScreenSaverRunning = running;
      if (nPairStatus == STATUS_IDLE && reconnectTimer.IsTimeout()) {
        reconnectTimer.delay = 0;
        PostPairEvent(PLEQ_MSG_UI_START_PAIR, 0);
      }
      break;
    }
    default:
      break;
  }
}

void CPleqDlg::ClearConvId() {
  g_Config.Update([](CConfig& c) { c.ClearConvId(); });
}

void CPleqDlg::JoinEndedCodeThreads() {
  for (auto it = code_threads_.begin(); it != code_threads_.end();) {
    if ((*it)->ended.load()) {
      (*it)->thread.join();
      it = code_threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void CPleqDlg::WaitForCodeThreads() {
  // The threads may be waiting on this thread: their reports are left
  // queued, and a dialog not yet shown is given up through its cancel flag.
  bridge_.BeginWait();
  for (auto& t : code_threads_) t->thread.join();
  code_threads_.clear();
  bridge_.EndWait();
}

int CPleqDlg::SwitchToIdle(int32_t reason) {
  if (bSyslogOn == 1) {
    services_.stop_syslog_server();
    bSyslogOn = 0;
  }
  // Every entry is given up: one not shown yet through its cancel flag, an
  // open dialog by closing it, so no thread waited for below waits on a
  // window of this thread.
  pairCodeDlg.bCancel.store(true);
  if (pairCodeDlg.bDialogUp.load() == 1) {
    pairCodeDlg.bDialogUp.store(0);
    log_print(LOG_FILE_APP, LOG_DEBUG, "user SetExit pair code\n");
    desktop_.EndPairCodeDlg();
  }
  WaitForCodeThreads();
  // Every entry has ended and sent its answer: the next pairing asks anew.
  if (pairCodeDlg.Claimed()) pairCodeDlg.Release();
  reconnectTimer.Reset();
  if (reason == UNPAIR_REASON_PHONE_NOT_FOUND) {
    reconnectTimer.delay = kRestartDelayMs;
    reconnectTimer.counter += 1;
  } else if (reason >= 0) {
    reconnectTimer.delay = kRestartDelayMs;
    reconnectTimer.counter = 0;
  } else if (reason == UNPAIR_REASON_TRANS_SWITCH || reason == UNPAIR_REASON_PAIR_MODE_SWITCH ||
             reason == UNPAIR_REASON_CFG_CHANGED) {
    reconnectTimer.delay = kRestartAtOnceMs;
    reconnectTimer.counter = 0;
    ClearConvId();
  } else {
    reconnectTimer.delay = 0;
    reconnectTimer.counter = 0;
    ClearConvId();
  }
  log_print(LOG_FILE_APP, LOG_INFO, "Switch to idle, unpair reason:%d\n", reason);
  return 0;
}

int CPleqDlg::DealWithExit() {
  if (bExiting.load() == 1) return 0;
  bExiting.store(1);
  desktop_.KillTimer(TIMER_HOUSEKEEPING);
  services_.stop_syslog_server();
  if (pair_manager* pm = pPairManager.load()) {
    log_print(LOG_FILE_APP, LOG_INFO, "DealWithExit StopPair\n");
    // The worker ends only when it finds `exiting` set while it handles the
    // stop, so the flag goes first.
    pm->exiting.store(1);
    ops_.stop_pair(pm, UNPAIR_REASON_USER_STOP);
    desktop_.SetTimer(TIMER_EXIT_POLL, kExitPollMs);
  } else {
    log_print(LOG_FILE_APP, LOG_INFO, "pleq exit!\n");
    desktop_.EndMainDialog(IDCANCEL);
  }
  return 0;
}

void CPleqDlg::OnDestroy() {
  EndEndpointWalk();
  pleq::srtp_dbg_level.store(0);
  pleq::srtp_dbg_cb.store(nullptr);
  pleq::crypto_kernel_shutdown();
  desktop_.TrayRemove();
  desktop_.UnRegisterSessionNotification();
}

int CPleqDlg::OnTrayNotify(int icon_id, int mouse_message) {
  if (icon_id != 0 || (mouse_message != WM_LBUTTONUP && mouse_message != WM_RBUTTONUP)) return 0;
  if (bModalOpen.load() > 0) {
    ActivateOpenWindows();
    return 0;
  }
  const bool extended = desktop_.CtrlDown();
  popup_menu menu = LoadMenuPopup(ChineseUi() ? IDR_MENU_CHINESE : IDR_MENU_ENGLISH, extended ? 1 : 0);
  if (extended) {
    for (menu_item& item : menu) {
      if (item.id == ID_MENU_LOG_SERVICE && bSyslogOn == 1) item.text = LoadResString(IDS_CANCEL_PHONE_SYSLOG);
      if (item.id == ID_MENU_DEBUG_MODE) item.checked = bDebugMode == 1;
      if (item.id == ID_MENU_ENABLE_SRTP) item.checked = bSrtpEnable == 1;
    }
  }
  desktop_.ShowMenu(menu);
  return 0;
}

void CPleqDlg::ActivateOpenWindows() {
  for (int id : {IDS_PRODUCT_NAME, IDS_INFO_CAPTION, IDS_ABOUT_TITLE, IDS_SETTING_TITLE, IDS_SAVE_AS}) {
    desktop_.ActivateWindow(LoadResString(id));
  }
}

void CPleqDlg::RunModal(const std::function<void()>& run) {
  bModalOpen.fetch_add(1);
  run();
  bModalOpen.fetch_sub(1);
}

bool CPleqDlg::OnCommand(uintptr_t wParam, intptr_t) {
  const int id = static_cast<int>(wParam & 0xFFFF);
  pair_manager* pm = pPairManager.load();
  switch (id) {
    case ID_MENU_SETTING:
      if (bModalOpen.load() == 0) {
        RunModal([this] {
          CSettingDlg dlg(this);
          desktop_.RunSettingDlg(dlg);
        });
      }
      break;
    case ID_MENU_ABOUT:
      log_print(LOG_FILE_APP, LOG_ANY, "ID_MENU_ABOUT\n");
      if (bModalOpen.load() == 0) {
        RunModal([this] {
          CAboutDlg dlg(this);
          desktop_.RunAboutDlg(dlg);
        });
      }
      break;
    case ID_MENU_EXIT:
      log_print(LOG_FILE_APP, LOG_INFO, "ID_MENU_EXIT\n");
      DealWithExit();
      break;
    case ID_MENU_LOG_SERVICE:
      if (bSyslogOn == 0) {
        bSyslogOn = 1;
        services_.start_syslog_server();
        ops_.set_syslog(pm, 1);
      } else {
        bSyslogOn = 0;
        services_.stop_syslog_server();
        ops_.set_syslog(pm, 0);
      }
      break;
    case ID_MENU_DEBUG_MODE:
      bDebugMode = bDebugMode ? 0 : 1;
      g_Log.SetDebug(bDebugMode != 0);
      ops_.set_audio_debug(pm, bDebugMode);
      break;
    case ID_MENU_ENABLE_SRTP:
      bSrtpEnable = bSrtpEnable ? 0 : 1;
      if (pm != nullptr) pm->srtp_enable.store(bSrtpEnable);
      break;
    case ID_MENU_EXPORT_LOG:
      RunModal([this] {
        services_.export_log(desktop_.SaveFileDialog(LoadResString(IDS_SAVE_AS), ExportLogDefaultName()));
      });
      break;
    default:
      break;
  }
  return true;
}

void CPleqDlg::OnSysCommand(uint32_t id, intptr_t) {
  if ((id & 0xFFF0) == IDM_ABOUTBOX && bModalOpen.load() == 0) {
    RunModal([this] {
      CAboutDlg dlg(this);
      desktop_.RunAboutDlg(dlg);
    });
  }
}

int CPleqDlg::OnPairStatusChanged(int32_t new_status, int32_t previous_status) {
  log_print(LOG_FILE_APP, LOG_INFO, "last pair status: %s, current pair status: %s\n",
            pair_status_name(previous_status), pair_status_name(new_status));
  nPairStatus = new_status;
  pair_manager* pm = pPairManager.load();
  switch (new_status) {
    case STATUS_IDLE: {
      const int32_t reason = pm ? pm->unpair_reason.load() : 0;
      const bool first = reconnectTimer.counter == 0;
      SwitchToIdle(reason);
      const status_row row = RowFor(STATUS_IDLE, reason);
      UpdateTrayIcon(row.tip, row.icon, row.balloon, first ? 1 : 0);
      if (reason == UNPAIR_REASON_PLEQ_DISABLE) ShowInfoMessage(LoadResString(IDS_PHONE_DISABLED), MB_ICONHAND);
      break;
    }
    case STATUS_CONNECT_CONFLICT: {
      ShowInfoMessage(ConflictText(pm ? pm->conflict_info.load() : 0), MB_ICONEXCLAMATION);
      const status_row row = RowFor(new_status, 0);
      UpdateTrayIcon(row.tip, row.icon, 0, 0);
      break;
    }
    case STATUS_PIN_FAILED:
      EndCodeEntry();
      // The tray keeps what it showed until the new entry reports
      // STATUS_PIN_CHECK.
      RunModal([this] {
        desktop_.MessageBox(true, LoadResString(IDS_WRONG_PAIRING_CODE), LoadResString(IDS_PRODUCT_NAME),
                            MB_ICONHAND);
      });
      StartPairCodeThread();
      break;
    case STATUS_PAIREDSIGNIN: {
      EndCodeEntry();
      // The worker waits in this synchronous report: the ids it wrote
      // before are stable to read here.
      StartEndpointWalk(pm ? pm->vid : 0, pm ? pm->pid : 0);
      const status_row row = RowFor(new_status, 0);
      UpdateTrayIcon(row.tip, row.icon, row.balloon, 1);
      break;
    }
    default: {
      if (new_status == STATUS_PIN_SUCCEED || new_status == STATUS_PAIRED) EndCodeEntry();
      const status_row row = RowFor(new_status, 0);
      UpdateTrayIcon(row.tip, row.icon, row.balloon, 0);
      break;
    }
  }
  return 0;
}

void CPleqDlg::EndCodeEntry() {
  if (!pairCodeDlg.Claimed()) return;
  // Given back first: the entry whose dialog is closed below then sends
  // nothing, as a cancel now would unpair the phone that just took the code.
  pairCodeDlg.Release();
  if (pairCodeDlg.bDialogUp.load() == 1) {
    pairCodeDlg.bDialogUp.store(0);
    log_print(LOG_FILE_APP, LOG_DEBUG, "pair code dialog closed: the phone has judged the code\n");
    desktop_.EndPairCodeDlg();
  }
}

void CPleqDlg::UpdateTrayIcon(int tip_id, int icon_id, int balloon_id, int show_balloon) {
  std::string tip;
  if (tip_id == IDS_PAIR_FAILED) {
    tip = LoadResString(IDS_TIP_PREFIX_FAILED) + LoadResString(IDS_PAIR_FAILED);
  } else if (tip_id != 0) {
    tip = LoadResString(IDS_TRAY_TIP_PREFIX) + LoadResString(tip_id);
  }
  const std::string balloon = balloon_id != 0 ? LoadResString(balloon_id) : std::string();
  if (tip == last_tip_) return;
  nidTray.icon_id = icon_id;
  last_tip_ = tip;
  nidTray.tip = tip;
  nidTray.balloon_text = show_balloon == 1 ? balloon : std::string();
  bTrayAdded = desktop_.TrayModify(nidTray) ? 1 : 0;
}

int CPleqDlg::ShowInfoMessage(const std::string& text, int type) {
  int result = 0;
  RunModal([&] { result = desktop_.MessageBox(true, text, LoadResString(IDS_INFO_CAPTION), type); });
  return result;
}

void CPleqDlg::StartEndpointWalk(uint16_t vendor_id, uint16_t product_id) {
  if (walk_thread_.joinable()) {
    // One walk at a time; the newest request runs when this one has ended,
    // and this one, which may be waiting for a device that went, ends now.
    walk_again_ = true;
    walk_vid_ = vendor_id;
    walk_pid_ = product_id;
    if (walk_stop_) walk_stop_->Stop();
    return;
  }
  auto walk = services_.set_default_audio_device;
  walk_stop_ = std::make_shared<endpoint_walk_stop>();
  try {
    walk_thread_ = std::thread([this, walk, vendor_id, product_id, stop = walk_stop_, alive = alive_] {
      platform::CrashStackGuard crash_stack;
      platform::SetThreadName("pleq-endpoints");
      walk_result_ = walk(vendor_id, product_id, *stop);
      desktop_.PostToUi([this, alive] {
        if (alive->load()) OnPairEvent(PLEQ_MSG_UI_DEFAULT_ENDPOINT, 0);
      });
    });
  } catch (const std::system_error&) {
    log_print(LOG_FILE_APP, LOG_ERR, "default audio device: no thread\n");
  }
}

void CPleqDlg::EndEndpointWalk() {
  // The walk's result is no longer wanted; a walk that waits for the sound
  // server ends at once, one that talks to it within its call's bound.
  alive_->store(false);
  walk_again_ = false;
  if (walk_stop_) walk_stop_->Stop();
  if (walk_thread_.joinable()) walk_thread_.join();
}

int CPleqDlg::StartPairCodeThread() {
  JoinEndedCodeThreads();
  pairCodeDlg.bCancel.store(false);
  auto t = std::make_unique<code_thread>();
  code_thread* raw = t.get();
  try {
    t->thread = std::thread([this, raw] {
      platform::CrashStackGuard crash_stack;
      platform::SetThreadName("pleq-code");
      pair_code_dlg_thread(this);
      raw->ended.store(true);
    });
  } catch (const std::system_error&) {
    return -1;
  }
  code_threads_.push_back(std::move(t));
  return 0;
}

int pair_code_dlg_thread(CPleqDlg* dlg) {
  ui_bridge::MarkCodeThread();
  pair_manager* pm = dlg->pPairManager.load();
  if (pm == nullptr || pm->link.stop.load() != 0) return 0;
  CPairCodeDlg& code_dlg = dlg->pairCodeDlg;
  // A phone that asks again (phones resend) while an entry is open, or
  // before it has judged the code sent, changes nothing: one dialog per
  // entry.
  uint32_t entry = 0;
  if (!code_dlg.TryClaim(&entry)) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "pair code entry already open\n");
    return 0;
  }
  // Only the pair manager moves the status, and only from a state in which
  // a code is awaited; otherwise this entry is stale.
  if (dlg->Ops().enter_pin_check(pm) != 0) {
    code_dlg.Release();
    log_print(LOG_FILE_APP, LOG_DEBUG, "pair code no longer awaited\n");
    return 0;
  }
  int32_t result = -1;
  std::string code;
  if (!code_dlg.bCancel.load()) {
    log_print(LOG_FILE_APP, LOG_INFO, "Dodal\n");
    dlg->bModalOpen.fetch_add(1);
    const int closed = dlg->Desktop().RunPairCodeDlg(code_dlg);
    dlg->bModalOpen.fetch_sub(1);
    // A dialog given up from outside may still be closing on the UI
    // thread: only a confirmed one has a code to take.
    if (closed == IDOK && code_dlg.nResult.load() == 1) {
      result = 1;
      code = code_dlg.TakeCode();
    }
  }
  // The phone judged the code while this dialog was up (it was closed for
  // that): neither a code nor a cancel is wanted any more. The claim stays
  // with the main dialog, which gives it back at the verdict.
  if (!code_dlg.StillClaimed(entry)) {
    std::fill(code.begin(), code.end(), '\0');
    return 0;
  }
  dlg->Ops().pair_code(pm, result, code.data(), static_cast<uint32_t>(code.size()));
  std::fill(code.begin(), code.end(), '\0');
  return 0;
}
