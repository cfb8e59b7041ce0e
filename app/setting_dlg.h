// The settings dialog's logic: the phone's address (a four-field IPv4
// control), "Wired" and autorun, the prompt, and confirming, which saves and
// asks the main dialog to pair again when the phone connection is affected.
// UI thread only; the view calls the handlers and is driven through
// setting_view.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class CPleqDlg;

// The IPv4 control's four fields; a blank field has no number.
struct ip_fields {
  std::array<int, 4> value{0, 0, 0, 0};
  std::array<bool, 4> blank{true, true, true, true};

  bool AllBlank() const { return blank[0] && blank[1] && blank[2] && blank[3]; }
  // The address as one value, first field in the top byte; blanks count 0.
  uint32_t Address() const;
  static ip_fields FromAddress(uint32_t address);
};

// Highest value of each field: the first is at most 223 (no multicast or
// reserved address), the last at most 254 (no broadcast).
inline constexpr std::array<int, 4> kIpFieldMax{223, 255, 255, 254};

// A field's text after typing: digits only, at most three, a value above the
// field's highest becomes the highest. An empty text stays blank.
std::string ClampIpFieldText(const std::string& text, int field);

class setting_view {
 public:
  virtual ~setting_view() = default;
  virtual ip_fields GetIp() = 0;
  virtual void SetIp(const ip_fields& ip) = 0;
  virtual void SetIpEnabled(bool on) = 0;
  virtual void FocusIp() = 0;
  virtual bool GetWired() = 0;
  virtual void SetWired(bool on) = 0;
  virtual bool GetAutoRun() = 0;
  virtual void SetAutoRun(bool on) = 0;
  virtual void SetResetEnabled(bool on) = 0;
  virtual void SetPrompt(const std::string& text) = 0;
  virtual void InvalidatePrompt() = 0;
  virtual void SetTimer(int id, int period_ms) = 0;
  virtual void KillTimer(int id) = 0;
  virtual void End(int code) = 0;
};

inline constexpr int kDlgWatchMs = 100;

class CSettingDlg {
 public:
  explicit CSettingDlg(CPleqDlg* parent) : pParent(parent) {}

  void OnInitDialog(setting_view* view);
  void LoadSettings();
  void SaveSettings();
  void OnBnClickedWired();
  void OnBnClickedResetIp();
  void OnBnClickedSettingComfirm();
  void OnBnClickedSettingCancel();
  void InvalidateTipText();
  void OnTimer(int id);
  // Esc and Enter; true when consumed.
  bool PreTranslateMessage(int vk);

  std::string strPrompt;
  CPleqDlg* pParent;

 private:
  void Prompt(int string_id);
  setting_view* view_ = nullptr;
};
