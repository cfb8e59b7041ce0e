// A desktop that records what the application asks of it, one journal line
// per call, and answers as the test sets it up. Work posted to the UI thread
// waits until the test pumps it; the test's thread plays the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/common/test_support.h"

#include "app/about_dlg.h"
#include "app/desktop.h"
#include "app/pair_code_dlg.h"
#include "app/pair_ops.h"
#include "app/setting_dlg.h"
#include "app/ui_ids.h"

// One journal for the desktop and the pair manager's fake, so a test sees
// the order of both.
class journal {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  // Lines from position `from` on, and the count so far as the next `from`.
  std::vector<std::string> Since(size_t from) const {
    std::lock_guard<std::mutex> g(m_);
    if (from >= lines_.size()) return {};
    return std::vector<std::string>(lines_.begin() + static_cast<long>(from), lines_.end());
  }
  size_t Mark() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_.size();
  }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class fake_pair_ops : public pair_ops {
 public:
  explicit fake_pair_ops(journal& j) : j_(j) {}
  ~fake_pair_ops() override {
    if (pm_ != nullptr) pair_manager_destroy(pm_);
  }
  int init(pair_manager** out) override {
    j_.Add("pm init");
    if (fail_init) return -2;
    pm_ = pair_manager_create_unstarted();
    *out = pm_;
    return 0;
  }
  int start_pair(pair_manager*) override { return Rec("pm start"); }
  int stop_pair(pair_manager* pm, int32_t reason) override {
    if (pm) pm->unpair_reason.store(reason);
    return Rec("pm stop " + std::to_string(reason));
  }
  int update_pc_status(pair_manager*, int32_t flags) override { return Rec("pm pc " + std::to_string(flags)); }
  int pair_code(pair_manager*, int32_t result, const char* code, uint32_t len) override {
    return Rec("pm code " + std::to_string(result) + " " + std::string(code, len));
  }
  int set_syslog(pair_manager*, int32_t on) override { return Rec("pm syslog " + std::to_string(on)); }
  int set_audio_debug(pair_manager*, int32_t v) override { return Rec("pm debug " + std::to_string(v)); }
  void set_device_factory(pair_manager*, device_factory*) override { Rec("pm factory"); }
  int enter_pin_check(pair_manager* pm) override {
    // The real step, so its compare-and-swap and its report are what runs.
    const int r = pair_manager_enter_pin_check(pm);
    Rec("pm pin_check " + std::to_string(r));
    return r;
  }
  int deinit(pair_manager* pm) override {
    Rec("pm deinit");
    if (!worker_ended) return 0;
    pair_manager_destroy(pm);
    pm_ = nullptr;
    return 1;
  }

  bool fail_init = false;
  bool worker_ended = false;
  pair_manager* pm() const { return pm_; }

 private:
  int Rec(const std::string& line) {
    j_.Add(line);
    return 0;
  }
  journal& j_;
  pair_manager* pm_ = nullptr;
};

// The pairing-code dialog as a test drives it: the code field's text, OK's
// state, and how it ended.
class fake_pair_code_view : public pair_code_view {
 public:
  std::string CodeText() override { return text; }
  void SetOkEnabled(bool on) override { ok_enabled = on; }
  void FocusCode() override { focus = "code"; }
  void FocusPrompt() override { focus = "prompt"; }
  void SetTimer(int id, int) override { timer = id; }
  void KillTimer(int) override { timer = 0; }
  void End(int code) override { ended = code; }

  std::string text;
  bool ok_enabled = true;
  std::string focus;
  int timer = 0;
  int ended = 0;
};

class fake_desktop : public desktop {
 public:
  explicit fake_desktop(journal& j) : j_(j) {}

  int MessageBox(bool owned, const std::string& text, const std::string& caption, int type) override {
    j_.Add("box " + caption + " | " + text + " | " + std::to_string(type) + (owned ? "" : " | no owner"));
    if (on_box) on_box();
    if (answers.empty()) return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  void SetTimer(int id, int period_ms) override {
    timers[id] = period_ms;
    j_.Add("timer " + std::to_string(id) + " " + std::to_string(period_ms));
  }
  void KillTimer(int id) override {
    timers.erase(id);
    j_.Add("kill " + std::to_string(id));
  }
  bool TrayAdd(const tray_record& r) override {
    tray = r;
    j_.Add("tray add");
    return tray_available;
  }
  bool TrayModify(const tray_record& r) override {
    tray = r;
    j_.Add("tray " + std::to_string(r.icon_id) + " | " + r.tip + " | " + r.balloon_text);
    return tray_available;
  }
  void TrayRemove() override { j_.Add("tray remove"); }
  void ShowMenu(const popup_menu& menu) override {
    shown_menu = menu;
    j_.Add("menu " + std::to_string(menu.size()));
  }
  bool CtrlDown() override { return ctrl; }
  bool ActivateWindow(const std::string& title) override {
    j_.Add("activate " + title);
    return true;
  }
  std::string ForegroundTitle() override { return foreground; }
  void PostToUi(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(m_);
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  int64_t LastInputMs() override { return last_input; }
  bool ScreenSaverRunning() override { return screensaver; }
  bool RegisterSessionNotification() override {
    j_.Add("session register");
    return true;
  }
  void UnRegisterSessionNotification() override { j_.Add("session unregister"); }
  void EndMainDialog(int code) override { j_.Add("end " + std::to_string(code)); }
  int RunSettingDlg(CSettingDlg& dlg) override {
    j_.Add("run setting");
    if (on_setting) on_setting(dlg);
    return IDCANCEL;
  }
  int RunAboutDlg(CAboutDlg&) override {
    j_.Add("run about");
    return IDOK;
  }
  // The pairing-code thread's side: the dialog is put up by the UI thread
  // (the test's pumps) and this thread waits for its end, or for the cancel
  // flag while it is not up yet.
  int RunPairCodeDlg(CPairCodeDlg& dlg) override {
    auto done = std::make_shared<int>(0);
    PostToUi([this, &dlg, done] {
      std::lock_guard<std::mutex> g(m_);
      if (*done != 0) return;
      if (!dlg.OnInitDialog(&code_view)) {
        *done = IDCANCEL;
      } else {
        code_dlg = &dlg;
        ++code_dialogs_shown;
        j_.Add("code dialog up");
      }
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return *done != 0 || code_view.ended != 0 || (code_dlg == nullptr && dlg.bCancel.load()); });
    const int result = *done ? *done : (code_view.ended ? code_view.ended : IDCANCEL);
    *done = result;
    code_dlg = nullptr;
    code_view.ended = 0;
    return result;
  }
  void EndPairCodeDlg() override {
    std::lock_guard<std::mutex> g(m_);
    j_.Add("code dialog end");
    if (code_dlg) code_dlg->CloseFromOutside();
    cv_.notify_all();
  }
  // UI thread (the test): a user action on the open pairing-code dialog.
  void OnCodeDialog(const std::function<void(CPairCodeDlg&, fake_pair_code_view&)>& act) {
    std::lock_guard<std::mutex> g(m_);
    if (code_dlg) act(*code_dlg, code_view);
    cv_.notify_all();
  }
  bool CodeDialogUp() {
    std::lock_guard<std::mutex> g(m_);
    return code_dlg != nullptr;
  }
  void OpenUrl(const std::string& url) override { j_.Add("open " + url); }
  std::string SaveFileDialog(const std::string& title, const std::string& default_name) override {
    j_.Add("save dialog " + title + " " + default_name);
    return save_path;
  }

  // Waits (bounded against a hang) until another thread has posted.
  bool WaitPosted() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, test_support::kHangBound, [&] { return !posted_.empty(); });
  }

  // Runs everything posted so far (and what that posts in turn).
  int Pump() {
    int n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(m_);
        if (posted_.empty()) return n;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
      ++n;
    }
  }
  // Pumps until pred holds, waiting for other threads' posts; false once
  // the bound against a hang has passed.
  bool PumpUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
    while (std::chrono::steady_clock::now() < end) {
      Pump();
      if (pred()) return true;
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !posted_.empty(); });
    }
    Pump();
    return pred();
  }

  std::deque<int> answers;
  std::function<void()> on_box;
  std::function<void(CSettingDlg&)> on_setting;
  std::map<int, int> timers;
  tray_record tray;
  bool tray_available = true;
  popup_menu shown_menu;
  bool ctrl = false;
  std::string foreground;
  // What the save dialog answers: the chosen path, or empty for cancel.
  std::string save_path;
  int64_t last_input = 1000;
  bool screensaver = false;
  fake_pair_code_view code_view;
  CPairCodeDlg* code_dlg = nullptr;
  int code_dialogs_shown = 0;

 private:
  journal& j_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};
