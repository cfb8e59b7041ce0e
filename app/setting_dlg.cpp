/*
 * Runs the settings dialog's logic against an abstract view: it loads the configuration into the
 * controls, checks the address on OK, saves, and asks the parent dialog to pair again when needed.
 * OnInitDialog must come first, as it stores the view that the other methods use. The parent's
 * pairing status decides both whether the address can be edited and whether OK triggers a new
 * pairing.
 */
#include "app/setting_dlg.h"

#include "app/pair_code_dlg.h"
#include "app/pleq_dlg.h"
#include "app/ui_ids.h"
#include "common/config.h"
#include "common/log.h"
#include "common/strings.h"
#include "pairing/pair_manager.h"

// The first field becomes the highest byte: 1, 2, 3, 4 gives 0x01020304. A blank field counts as
// 0.
uint32_t ip_fields::Address() const {
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i) a = (a << 8) | static_cast<uint32_t>(blank[i] ? 0 : value[i] & 0xFF);
  return a;
}

// No field comes out blank, so 0 would show as four zeros.
ip_fields ip_fields::FromAddress(uint32_t address) {
  ip_fields f;
  for (int i = 0; i < 4; ++i) {
    f.value[i] = static_cast<int>((address >> (24 - 8 * i)) & 0xFF);
    f.blank[i] = false;
  }
  return f;
}

std::string ClampIpFieldText(const std::string& text, int field) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9' && digits.size() < 3) digits.push_back(c);
  }
  if (digits.empty()) return digits;
  // At most three digits arrive here, and at least one, so stoi can neither overflow nor throw. It
  // also drops leading zeros.
  const int value = std::stoi(digits);
  const int max = kIpFieldMax[static_cast<size_t>(field & 3)];
  return std::to_string(value > max ? max : value);
}

void CSettingDlg::OnInitDialog(setting_view* view) {
  view_ = view;
  g_Config.Load();
  strPrompt.clear();
  view_->SetTimer(TIMER_DLG_WATCH, kDlgWatchMs);
  LoadSettings();
}

void CSettingDlg::LoadSettings() {
  const uint32_t ip = g_Config.PhoneIP.load();
  // A stored 0 is no address: the control shows its blank fields.
  view_->SetIp(ip == 0 ? ip_fields{} : ip_fields::FromAddress(ip));
  view_->SetAutoRun(g_Config.AutoRun.load() != 0);
  view_->SetWired(g_Config.AutoIP.load() != 0);
  // Runs after SetWired because it reads the box to decide which controls are enabled.
  OnBnClickedWired();
}

void CSettingDlg::SaveSettings() {
  const uint32_t ip = view_->GetIp().Address();
  const bool wired = view_->GetWired();
  const bool autorun = view_->GetAutoRun();
  g_Config.Update([&](CConfig& c) {
    c.PhoneIP.store(ip);
    c.AutoIP.store(wired ? 1 : 0);
    c.AutoRun.store(autorun ? 1 : 0);
  });
}

void CSettingDlg::OnBnClickedWired() {
  const bool wired = view_->GetWired();
  // Once paired, the address is locked whatever the box says; the reset button still follows the
  // box alone.
  if (pParent->nPairStatus >= STATUS_PIN_SUCCEED) {
    view_->SetIpEnabled(false);
  } else {
    view_->SetIpEnabled(!wired);
    view_->FocusIp();
  }
  view_->SetResetEnabled(!wired);
}

// Empties and unlocks the fields even while paired; the stored address stays until OK.
void CSettingDlg::OnBnClickedResetIp() {
  view_->SetIp(ip_fields{});
  view_->SetIpEnabled(true);
  view_->FocusIp();
  view_->SetPrompt(strPrompt);
}

void CSettingDlg::Prompt(int string_id) {
  InvalidateTipText();
  strPrompt = LoadResString(string_id);
  view_->FocusIp();
  view_->SetPrompt(strPrompt);
}

void CSettingDlg::OnBnClickedSettingComfirm() {
  log_print(LOG_FILE_APP, LOG_ANY, "OnBnClickedSettingComfirm\n");
  // The old values must be read before SaveSettings overwrites them.
  const uint32_t old_ip = g_Config.PhoneIP.load();
  const int32_t old_auto_ip = g_Config.AutoIP.load();
  ip_fields ip = view_->GetIp();
  const bool wired = view_->GetWired();
  if (ip.AllBlank() && !wired) {
    Prompt(IDS_ENTER_PHONE_IP);
    return;
  }
  // A blank first or last field fails here too, as it counts as 0; a blank middle field passes as
  // 0. Wired mode skips both checks.
  if ((ip.Address() >> 24 == 0 || (ip.Address() & 0xFF) == 0) && !wired) {
    Prompt(IDS_WRONG_IP);
    return;
  }
  view_->SetIp(ip_fields::FromAddress(ip.Address()));
  strPrompt.clear();
  SaveSettings();
  view_->KillTimer(TIMER_DLG_WATCH);
  // A changed autorun box alone is saved but leaves an existing pairing undisturbed. Without a
  // pairing, OK asks for one even if nothing changed.
  if (g_Config.PhoneIP.load() == old_ip && g_Config.AutoIP.load() == old_auto_ip &&
      pParent->nPairStatus >= STATUS_PIN_SUCCEED) {
    log_print(LOG_FILE_APP, LOG_ANY, "cfg not change\n");
    view_->End(IDCANCEL);
    return;
  }
  log_print(LOG_FILE_APP, LOG_ANY, "cfg change, repair\n");
  pParent->PostPairEvent(PLEQ_MSG_UI_BUTTON_SWITCH, 0);
  view_->End(IDOK);
}

void CSettingDlg::OnBnClickedSettingCancel() {
  view_->KillTimer(TIMER_DLG_WATCH);
  view_->End(IDCANCEL);
}

void CSettingDlg::InvalidateTipText() { view_->InvalidatePrompt(); }

void CSettingDlg::OnTimer(int id) {
  // Polled so that an open dialog does not outlast the program's exit; unsaved edits are dropped.
  if (id == TIMER_DLG_WATCH && pParent->bExiting.load() == 1) {
    view_->KillTimer(TIMER_DLG_WATCH);
    view_->End(IDCANCEL);
  }
}

bool CSettingDlg::PreTranslateMessage(int vk) {
  if (vk == VK_ESCAPE) {
    OnBnClickedSettingCancel();
    return true;
  }
  if (vk == VK_RETURN) {
    // Enter counts as handled even when the address is refused and the dialog stays open.
    OnBnClickedSettingComfirm();
    return true;
  }
  return false;
}
