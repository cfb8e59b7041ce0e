// The main dialog: the controller of the desktop application. It is never
// shown; the tray icon is its face. It owns the pair manager and drives it
// with queued calls, takes the pair manager's events (WM_PAIR_EVENT) through
// a synchronous bridge, shows the pair status in the tray, watches the
// session, the screen saver, local input, suspend and shutdown and reports
// the PC state to the phone, restarts pairing after the link fell idle, and
// runs the orderly exit.
//
// Every handler runs on the UI thread; the pairing-code threads reach it
// only through the bridge and through the fields marked for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_services.h"
#include "app/desktop.h"
#include "app/pair_code_dlg.h"
#include "app/pair_ops.h"
#include "app/ui_bridge.h"
#include "app/ui_ids.h"
#include "common/ticking.h"

struct pair_manager;
class device_factory;
namespace platform {
class DesktopSettings;
}

class CPleqDlg {
 public:
  // clock_counter 1: the reconnect timer runs on the monotonic clock; 0: on
  // a manual clock that tests set through reconnectTimer.SetManualMs.
  CPleqDlg(desktop& d, pair_ops& ops, const app_services& services, int clock_counter = 1);
  ~CPleqDlg();
  CPleqDlg(const CPleqDlg&) = delete;
  CPleqDlg& operator=(const CPleqDlg&) = delete;

  // Start-up; false when the dialog ended at once (no pair manager).
  bool OnInitDialog();
  // Session, power and exit messages; every message then goes on to the
  // default processing. Returns 0.
  int WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
  int OnPairEvent(int32_t code, int32_t arg);
  void OnTimer(int id);
  int SwitchToIdle(int32_t reason);
  int DealWithExit();
  // After the modal run has ended.
  void OnDestroy();
  int OnQueryDragIcon() const { return hIcon; }
  void OnClose() {}

  // Tray, menus and status display.
  int OnTrayNotify(int icon_id, int mouse_message);
  void ActivateOpenWindows();
  bool OnCommand(uintptr_t wParam, intptr_t lParam);
  void OnSysCommand(uint32_t id, intptr_t lParam);
  int OnPairStatusChanged(int32_t new_status, int32_t previous_status);
  void UpdateTrayIcon(int tip_id, int icon_id, int balloon_id, int show_balloon);
  int ShowInfoMessage(const std::string& text, int type);

  // The pairing-code thread.
  int StartPairCodeThread();
  // Makes the device the default audio endpoint on a thread of its own; the
  // result comes back as PLEQ_MSG_UI_DEFAULT_ENDPOINT. A walk still waiting
  // for the sound server is stopped, and the new one runs after it.
  void StartEndpointWalk(uint16_t vendor_id, uint16_t product_id);
  bool EndpointWalkRunning() const { return walk_thread_.joinable(); }
  // Waits for a walk that runs (it is bounded) and drops its result.
  void EndEndpointWalk();

  // Posts WM_PAIR_EVENT(code, arg) to the own window. Any thread.
  void PostPairEvent(int32_t code, int32_t arg);
  // Sends WM_PAIR_EVENT(code, arg) from another thread and waits until the
  // UI thread has handled it.
  int SendPairEvent(int32_t code, int32_t arg) { return bridge_.Call(code, arg); }
  // The bridge's handler: a delivered WM_PAIR_EVENT.
  int DeliverPairEvent(int32_t code, int32_t arg, bool queued);

  // What makes the virtual device; installed on the pair manager before its
  // first start. Null: none.
  device_factory* devices = nullptr;
  // Where the wake-password and secure-screen-saver settings are read on
  // resume; the desktop's own unless a test gives another.
  platform::DesktopSettings* desktopSettings;

  desktop& Desktop() { return desktop_; }
  pair_ops& Ops() { return ops_; }

  // Fields.
  int hIcon = IDR_MAINFRAME;
  CPairCodeDlg pairCodeDlg;
  std::atomic<pair_manager*> pPairManager{nullptr};
  tray_record nidTray;
  uint32_t uTaskbarCreated = 0;
  int32_t bTrayAdded = 0;
  int32_t bDebugMode = 0;
  int32_t bSrtpEnable = 1;
  std::atomic<int32_t> bExiting{0};
  // How many of the program's modal windows are open; the pairing-code
  // thread counts its dialog in as well.
  std::atomic<int32_t> bModalOpen{0};
  int64_t liInactive = -1;
  int64_t liScreenSaver = -1;
  int32_t bScreenSaverRunning = 0;
  int32_t bLastScreenSaveRunning = 0;
  int32_t bSyslogOn = 0;
  CTickTimer reconnectTimer;
  int32_t nPcStateFlags = 0;
  int32_t nPairStatus = 0;

  // The last tip the tray was given.
  const std::string& LastTip() const { return last_tip_; }
  // Number of pairing-code threads not yet joined.
  size_t PairCodeThreadCount() const { return code_threads_.size(); }

 private:
  struct code_thread {
    std::thread thread;
    std::atomic<bool> ended{false};
  };

  void ReportPcState();
  void ClearConvId();
  void JoinEndedCodeThreads();
  void WaitForCodeThreads();
  void AddTray();
  // The phone has judged the code: the entry ends, a dialog still up closes
  // without an answer.
  void EndCodeEntry();
  void RunModal(const std::function<void()>& run);

  desktop& desktop_;
  pair_ops& ops_;
  app_services services_;
  ui_bridge bridge_;
  std::string last_tip_;
  std::vector<std::unique_ptr<code_thread>> code_threads_;
  // The default-endpoint walk; alive_ turns false before the dialog goes, so
  // a result still queued for the UI thread is dropped.
  std::thread walk_thread_;
  std::shared_ptr<endpoint_walk_stop> walk_stop_;
  // What the walk set: written by the walk's thread, read once it is joined.
  default_endpoint_result walk_result_;
  bool walk_again_ = false;
  uint16_t walk_vid_ = 0;
  uint16_t walk_pid_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The pair manager's callback (ui_event_cb); user_data is the main dialog.
int pair_event_to_dlg_cb(void* user_data, int32_t code, int32_t arg);

// The pairing-code thread's body.
int pair_code_dlg_thread(CPleqDlg* dlg);
