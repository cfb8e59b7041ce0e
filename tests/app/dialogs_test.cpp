// The settings dialog, the About box, the update prompt and the start-up
// switch, on fake views.
#include <gtest/gtest.h>

#include "app/about_dlg.h"
#include "app/pleq_app.h"
#include "app/setting_dlg.h"
#include "app/ui_ids.h"
#include "tests/app/app_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Each dialog test puts a fake view in the window's place, calls the dialog's handlers directly as
// the window would, and reads the result from the view's plain fields. What a confirm stores is
// read back through g_Config, and a restart of pairing is seen as a log line after the fake
// desktop's posted work has been pumped. The dialogs share the main dialog's nPairStatus and
// bExiting, so tests set these before the handler that reads them. The update prompt has no view
// and is judged by its return value and the desktop's journal.
class fake_setting_view : public setting_view {
 public:
  ip_fields GetIp() override { return ip; }
  void SetIp(const ip_fields& v) override { ip = v; }
  void SetIpEnabled(bool on) override { ip_enabled = on; }
  void FocusIp() override { focus_ip = true; }
  bool GetWired() override { return wired; }
  void SetWired(bool on) override { wired = on; }
  bool GetAutoRun() override { return autorun; }
  void SetAutoRun(bool on) override { autorun = on; }
  void SetResetEnabled(bool on) override { reset_enabled = on; }
  void SetPrompt(const std::string& t) override { prompt = t; }
  void InvalidatePrompt() override { ++invalidated; }
  void SetTimer(int id, int ms) override { timer = id * 1000 + ms; }
  void KillTimer(int) override { timer = 0; }
  void End(int code) override { ended = code; }

  ip_fields ip;
  bool ip_enabled = true, focus_ip = false, wired = false, autorun = false, reset_enabled = true;
  std::string prompt;
  int invalidated = 0, timer = 0, ended = 0;
};

// With the blank flags cleared, a 0 counts as a typed zero and not as an empty field. That
// difference decides which of the two refusal prompts the confirm table expects.
ip_fields Ip(int a, int b, int c, int d) {
  ip_fields f;
  f.value = {a, b, c, d};
  f.blank = {false, false, false, false};
  return f;
}

// Confirming: what is checked, what is saved, and whether pairing restarts.
TEST_F(AppTest, SettingsConfirmTable) {
  Init();
  struct Case {
    const char* name;
    uint32_t stored_ip;
    int stored_wired;
    int32_t status;
    ip_fields ip;
    bool wired;
    bool autorun;
    std::string prompt;  // non-empty: refused with this prompt
    // Read only in accepted rows, like the two fields below; a refused row is checked against
    // stored_ip instead.
    uint32_t saved_ip;
    int ended;
    bool switch_posted;
  };
  const ip_fields blank;
  // An accepted row ends with IDOK and a switch, except when the status is paired and neither
  // address nor wired differs: then it ends with IDCANCEL and no switch, yet autorun is still
  // saved, as "paired, autorun only" shows with 1 becoming 0. The PIN check does not count as
  // paired, so its unchanged row switches. Wired on accepts a blank address and stores 0 over
  // 0xC0A80101.
  const Case cases[] = {
      {"blank, wired off", 0, 0, STATUS_IDLE, blank, false, true, "Please enter your phone IP!", 0, 0, false},
      {"first field 0", 0, 0, STATUS_IDLE, Ip(0, 168, 1, 10), false, true, "Wrong IP,please check again! ", 0, 0, false},
      {"fourth field 0", 0, 0, STATUS_IDLE, Ip(192, 168, 1, 0), false, true, "Wrong IP,please check again! ", 0, 0, false},
      {"blank, wired on", 0xC0A80101, 0, STATUS_IDLE, blank, true, true, "", 0, IDOK, true},
      {"idle, unchanged", 0xC0A8010A, 0, STATUS_IDLE, Ip(192, 168, 1, 10), false, true, "", 0xC0A8010A, IDOK, true},
      {"paired, unchanged", 0xC0A8010A, 0, STATUS_PAIRED, Ip(192, 168, 1, 10), false, true, "", 0xC0A8010A, IDCANCEL, false},
      {"paired, autorun only", 0xC0A8010A, 0, STATUS_PAIRED, Ip(192, 168, 1, 10), false, false, "", 0xC0A8010A, IDCANCEL, false},
      {"paired, new address", 0xC0A8010A, 0, STATUS_PAIRED, Ip(192, 168, 1, 11), false, true, "", 0xC0A8010B, IDOK, true},
      {"paired, wired changed", 0xC0A8010A, 0, STATUS_PAIREDSIGNIN, Ip(192, 168, 1, 10), true, true, "", 0xC0A8010A, IDOK, true},
      {"pin check, unchanged", 0xC0A8010A, 0, STATUS_PIN_CHECK, Ip(192, 168, 1, 10), false, true, "", 0xC0A8010A, IDOK, true},
  };
  for (const Case& c : cases) {
    g_Config.Update([&](CConfig& cfg) {
      cfg.PhoneIP = c.stored_ip;
      cfg.AutoIP = c.stored_wired;
      cfg.AutoRun = 1;
    });
    dlg.nPairStatus = c.status;
    // A fresh capture for each row, so a "button switch" line from an earlier row cannot satisfy
    // this one.
    LogCapture case_log;
    fake_setting_view v;
    CSettingDlg s(&dlg);
    s.OnInitDialog(&v);
    EXPECT_EQ(v.timer, TIMER_DLG_WATCH * 1000 + 100);
    // The row's input goes in after OnInitDialog, so nothing the dialog writes into the view at
    // its start can replace it.
    v.ip = c.ip;
    v.wired = c.wired;
    v.autorun = c.autorun;
    s.OnBnClickedSettingComfirm();
    // Work posted by the confirm runs only here, so this must come before the log is checked.
    d.Pump();
    // Loads the configuration again, so the checks below look at what was stored and not only at
    // values left in memory.
    g_Config.Load();
    // A refusal leaves the dialog open and the stored address untouched, and repaints the prompt
    // once.
    if (!c.prompt.empty()) {
      EXPECT_EQ(v.prompt, c.prompt) << c.name;
      EXPECT_EQ(v.ended, 0) << c.name;
      EXPECT_EQ(g_Config.PhoneIP.load(), c.stored_ip) << c.name;
      EXPECT_EQ(v.invalidated, 1) << c.name;
      continue;
    }
    EXPECT_EQ(v.ended, c.ended) << c.name;
    EXPECT_EQ(g_Config.PhoneIP.load(), c.saved_ip) << c.name;
    EXPECT_EQ(g_Config.AutoIP.load(), c.wired ? 1 : 0) << c.name;
    EXPECT_EQ(g_Config.AutoRun.load(), c.autorun ? 1 : 0) << c.name;
    EXPECT_EQ(v.timer, 0) << c.name;
    EXPECT_EQ(case_log.Has("button switch\n"), c.switch_posted) << c.name;
  }
}

// The Wired rule: the address is editable only with wired off and below
// STATUS_PIN_SUCCEED; ResetIP makes it editable again whatever the status.
TEST_F(AppTest, SettingsWiredRule) {
  Init();
  struct Case {
    bool wired;
    int32_t status;
    bool ip_enabled;
    bool reset_enabled;
  };
  // The reset button follows wired alone, while the address field needs the status as well. Paired
  // with wired off therefore locks the address but leaves reset usable, and wired on disables both
  // even when idle.
  for (const Case c : {Case{false, STATUS_IDLE, true, true}, Case{true, STATUS_IDLE, false, false},
                       Case{false, STATUS_PAIRED, false, true}, Case{true, STATUS_PAIRED, false, false},
                       Case{false, STATUS_PIN_SUCCEED, false, true}, Case{false, STATUS_PIN_FAILED, true, true}}) {
    g_Config.Update([&](CConfig& cfg) { cfg.AutoIP = c.wired ? 1 : 0; });
    dlg.nPairStatus = c.status;
    fake_setting_view v;
    CSettingDlg s(&dlg);
    s.OnInitDialog(&v);
    EXPECT_EQ(v.ip_enabled, c.ip_enabled) << c.wired << " " << c.status;
    EXPECT_EQ(v.reset_enabled, c.reset_enabled) << c.wired << " " << c.status;
    // Called directly, so it also runs in the rows where the button is disabled; the handler
    // itself does not look at that state.
    s.OnBnClickedResetIp();
    EXPECT_TRUE(v.ip_enabled);
    EXPECT_TRUE(v.ip.AllBlank());
  }
}

// Esc and the exit close the dialog without saving; Enter confirms.
TEST_F(AppTest, SettingsClosesOnEscAndExit) {
  Init();
  g_Config.Update([](CConfig& cfg) { cfg.PhoneIP = 0xC0A8010A; });
  fake_setting_view v;
  CSettingDlg s(&dlg);
  s.OnInitDialog(&v);
  // Differs from the stored address, so a save on Esc or exit would show in the PhoneIP check
  // below.
  v.ip = Ip(10, 0, 0, 1);
  EXPECT_TRUE(s.PreTranslateMessage(VK_ESCAPE));
  EXPECT_EQ(v.ended, IDCANCEL);
  v.ended = 0;
  // The dialog learns of the program's exit by polling bExiting on its watch timer; a tick with
  // the flag clear must leave it open.
  s.OnTimer(TIMER_DLG_WATCH);
  EXPECT_EQ(v.ended, 0);
  dlg.bExiting.store(1);
  s.OnTimer(TIMER_DLG_WATCH);
  EXPECT_EQ(v.ended, IDCANCEL);
  g_Config.Load();
  EXPECT_EQ(g_Config.PhoneIP.load(), 0xC0A8010Au);
  // Flag and end code are put back so that Enter can be tried on the same dialog, which still
  // holds the valid address 10.0.0.1.
  dlg.bExiting.store(0);
  v.ended = 0;
  EXPECT_TRUE(s.PreTranslateMessage(VK_RETURN));
  EXPECT_EQ(v.ended, IDOK);
  // False means the dialog did not take the key.
  EXPECT_FALSE(s.PreTranslateMessage('A'));
}

// A field takes digits only, at most three, and never more than its range.
TEST(IpField, ClampTable) {
  struct Case {
    const char* text;
    int field;
    const char* want;
  };
  // The limit depends on the field: 223 for the first, 255 for the middle two, 254 for the last.
  // Cutting to three digits comes before the limit: "1234" gives "123", where limiting first would
  // give "255". A last field of "0" may be typed here, and is refused only on confirming.
  const Case cases[] = {
      {"", 0, ""},       {"192", 0, "192"}, {"224", 0, "223"}, {"999", 1, "255"}, {"255", 2, "255"},
      {"255", 3, "254"}, {"0", 3, "0"},     {"1a2", 1, "12"},  {"1234", 1, "123"}, {"x", 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampIpFieldText(c.text, c.field), c.want) << c.text << " " << c.field;
  // The first field is the highest byte: 192, 168, 1, 10 are C0, A8, 01, 0A.
  EXPECT_EQ(Ip(192, 168, 1, 10).Address(), 0xC0A8010Au);
  EXPECT_EQ(ip_fields::FromAddress(0xC0A8010A).value, (std::array<int, 4>{192, 168, 1, 10}));
}

// The About box: its title, its text ending in the own version, and its
// close on the program's exit.
TEST_F(AppTest, AboutBox) {
  Init();
  struct view : about_view {
    void SetTitle(const std::string& t) override { title = t; }
    void SetText(const std::string& t) override { text = t; }
    void SetTimer(int id, int ms) override { timer = id * 1000 + ms; }
    void KillTimer(int) override { timer = 0; }
    void End(int code) override { ended = code; }
    std::string title, text;
    int timer = 0, ended = 0;
  } v;
  CAboutDlg a(&dlg);
  a.OnInitDialog(&v);
  EXPECT_EQ(v.title, "About Corvane Pleq Connector");
  EXPECT_TRUE(v.text.ends_with("\r\nVersion: 6.0.10.0")) << v.text;
  EXPECT_EQ(v.timer, TIMER_DLG_WATCH * 1000 + 100);
  a.OnTimer(TIMER_DLG_WATCH);
  EXPECT_EQ(v.ended, 0);
  // As in the settings dialog, the exit is noticed only at the next timer tick, which also stops
  // the timer.
  dlg.bExiting.store(1);
  a.OnTimer(TIMER_DLG_WATCH);
  EXPECT_EQ(v.ended, IDCANCEL);
  EXPECT_EQ(v.timer, 0);
}

// The update prompt: the URL's version against the own one, the question,
// and what is opened.
TEST_F(AppTest, CheckUpdateTable) {
  struct Case {
    std::string url;
    std::string own;
    int answer;
    // IDYES means opened and -3 declined. The rest end without a question: -1 when no usable
    // version is found in the URL, -2 when it equals the own version or that is empty, -4 when a
    // version is found but the address is not one to open.
    int result;
    bool asks;
  };
  const std::string own = "6.0.10.0";
  const Case cases[] = {
      {"http://u.example/pleq(6.0.10.0).exe", own, IDYES, -2, false},
      {"http://u.example/pleq(6.0.11.0).exe", own, IDYES, IDYES, true},
      {"http://u.example/pleq(6.0.11.0).exe", own, IDNO, -3, true},
      {"https://u.example:8443/p(6.0.9.0).exe", own, IDYES, IDYES, true},  // older asks too
      {"http://u.example/pleq(6.0.11.0).exe", "", IDYES, -2, false},
      {"", own, IDYES, -1, false},
      {"http://u.example/pleq.exe", own, IDYES, -1, false},
      {"(6.0.11.0).exe", own, IDYES, -1, false},
      {"http://u.example/pleq().exe", own, IDYES, -1, false},
      {"http://u.example/pleq(6.0.11.0", own, IDYES, IDYES, true},  // no ")": up to the end
      // What may not be shown or opened.
      {"http://u.example/pleq(6.0.11.0%n%s).exe", own, IDYES, -1, false},
      {"http://u.example/pleq(" + std::string(33, '1') + ").exe", own, IDYES, -1, false},
      {"file:///tmp/x(6.0.11.0)", own, IDYES, -4, false},
      {"http:/relative(6.0.11.0)", own, IDYES, -4, false},
      {"http://trusted.example@evil.example/(6.0.11.0)", own, IDYES, -4, false},
      {"http://u.example/a b(6.0.11.0)", own, IDYES, -4, false},
      {"-oProxyCommand=x(6.0.11.0)", own, IDYES, -4, false},
  };
  for (const Case& c : cases) {
    j.Clear();
    // Replaces the whole queue, because a row that asks nothing leaves its answer unused and it
    // would otherwise reach the next row.
    d.answers = {c.answer};
    EXPECT_EQ(CheckUpdate(d, c.url, c.own), c.result) << c.url;
    EXPECT_EQ(!Only("box").empty(), c.asks) << c.url;
    // Compares both ways: the unchanged URL is opened when the result is IDYES, and not otherwise.
    EXPECT_EQ(j.Has("open " + c.url), c.result == IDYES) << c.url;
  }
  j.Clear();
  d.answers = {IDNO};
  // The question names the version and the host only, without scheme or path. Comparing the whole
  // journal also shows that nothing is opened after a no.
  CheckUpdate(d, "https://dl.example.com/a/pleq(6.0.12.0).zip", own);
  EXPECT_EQ(j.Lines(), (Lines{"box Update Info | A new version 6.0.12.0 was found. Do you want to update?\n\n"
                              "dl.example.com | 4"}));
}

// "-startup" anywhere, case-sensitive.
TEST(StartupSwitch, SubstringTable) {
  struct Case {
    const char* line;
    bool is;
  };
  // "--startupX" matches because no word boundary is needed on either side.
  for (const Case c : {Case{"-startup", true}, Case{"a -startup b", true}, Case{"--startupX", true},
                       Case{"-STARTUP", false}, Case{"-start", false}, Case{"", false}}) {
    EXPECT_EQ(HasStartupSwitch(c.line), c.is) << c.line;
  }
}

}  // namespace
