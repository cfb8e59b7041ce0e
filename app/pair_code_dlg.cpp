/*
 * Runs the entry of a six-character code: it filters keys, enables OK at full length and records
 * the outcome in nResult. OnInitDialog attaches the view and Close detaches it, so a second
 * attempt to close finds view_ null and does nothing. TakeCode hands the text over once the dialog
 * has ended.
 */
#include "app/pair_code_dlg.h"

#include <algorithm>

#include "app/ui_ids.h"
#include "common/log.h"
#include "common/strings.h"

namespace {

// One remembered Shift for every use of the dialog, so a shifted character
// never reaches the field.
bool g_shift_pressed = false;

// The range from VK_LEFT to VK_DOWN, 37 to 40, covers the four arrow keys. Tab, code 9, matches
// nothing here and is swallowed in the code field.
bool PassesToCodeField(int vk) {
  return (vk >= VK_0 && vk <= VK_9) || (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) || vk == VK_BACK || vk == VK_END ||
         (vk >= VK_LEFT && vk <= VK_DOWN) || vk == VK_DELETE || vk == VK_42;
}

void Wipe(std::string& s) {
  // Zeroes the characters first, because clear() resets the length but need not erase the buffer.
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

void ResetPairCodeShiftForTest() { g_shift_pressed = false; }

bool CPairCodeDlg::OnInitDialog(pair_code_view* view) {
  if (bCancel.load()) return false;
  view_ = view;
  bDialogUp.store(1);
  nResult.store(-1);
  bOkEnabled = false;
  view_->SetOkEnabled(false);
  view_->FocusCode();
  view_->SetTimer(TIMER_DLG_WATCH, kPairCodeWatchMs);
  return true;
}

bool CPairCodeDlg::PreTranslateMessage(int vk, bool target_is_code) {
  if (vk == VK_ESCAPE) {
    log_print(LOG_FILE_APP, LOG_INFO, "user press ESC\n");
    OnBnClickedCancel();
    return true;
  }
  if (vk == VK_RETURN) {
    // Reads the field afresh instead of relying on bOkEnabled. With five characters the key is
    // consumed and the dialog stays open.
    TakeFieldText();
    if (strCode_.size() == kPairCodeLength) OnBnClickedOk();
    return true;
  }
  if (!target_is_code) return false;
  if (vk == VK_SHIFT) {
    g_shift_pressed = true;
    return true;
  }
  // Drops one key after Shift, whichever it is: Shift, 5, 5 enters a single 5.
  if (g_shift_pressed) {
    g_shift_pressed = false;
    return true;
  }
  return !PassesToCodeField(vk);
}

void CPairCodeDlg::OnEnChangeEditCode() {
  TakeFieldText();
  bOkEnabled = strCode_.size() == kPairCodeLength;
  if (view_) view_->SetOkEnabled(bOkEnabled);
}

void CPairCodeDlg::OnBnClickedOk() {
  if (!view_) return;
  view_->KillTimer(TIMER_DLG_WATCH);
  nResult.store(1);
  bDialogUp.store(0);
  // Must come before Close, which clears view_ and so makes the field unreadable.
  TakeFieldText();
  Close(IDOK);
}

void CPairCodeDlg::OnBnClickedCancel() {
  if (!view_) return;
  view_->KillTimer(TIMER_DLG_WATCH);
  nResult.store(-1);
  bDialogUp.store(0);
  log_print(LOG_FILE_APP, LOG_DEBUG, "user cancel enter pair code\n");
  TakeFieldText();
  Close(IDCANCEL);
}

// Leaves nResult alone; it still holds the -1 from OnInitDialog.
void CPairCodeDlg::OnCancel() {
  if (!view_) return;
  view_->KillTimer(TIMER_DLG_WATCH);
  bDialogUp.store(0);
  log_print(LOG_FILE_APP, LOG_DEBUG, "user exit enter pair code\n");
  TakeFieldText();
  Close(IDCANCEL);
}

void CPairCodeDlg::CloseFromOutside() {
  if (!view_) return;
  bDialogUp.store(0);
  view_->KillTimer(TIMER_DLG_WATCH);
  Close(IDCANCEL);
}

void CPairCodeDlg::OnTimer(int id, const std::string& foreground_title) {
  if (id != TIMER_DLG_WATCH || !view_) return;
  if (foreground_title == LoadResString(IDS_PRODUCT_NAME)) {
    // The flag moves the focus once per change of foreground, not at each tick.
    if (bFocusGiven == 0) {
      bFocusGiven = 1;
      view_->FocusCode();
    }
  } else if (bFocusGiven == 1) {
    bFocusGiven = 0;
    view_->FocusPrompt();
  }
}

std::string CPairCodeDlg::TakeCode() {
  std::string code = strCode_;
  Wipe(strCode_);
  return code;
}

void CPairCodeDlg::TakeFieldText() {
  if (!view_) return;
  Wipe(strCode_);
  strCode_ = view_->CodeText();
}

void CPairCodeDlg::Close(int code) {
  pair_code_view* v = view_;
  // Cleared before End, so a handler called from within End returns at its null check.
  view_ = nullptr;
  v->End(code);
}
