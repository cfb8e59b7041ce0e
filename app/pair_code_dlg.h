// The pairing-code dialog's logic: the key rules of the code field, the OK
// rule, the ways it closes, and the focus rule of its watch timer. The view
// (the Qt back-end, or a test) shows it and calls the handlers on the UI
// thread; the dialog talks back through pair_code_view.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What the dialog needs of its window.
class pair_code_view {
 public:
  virtual ~pair_code_view() = default;
  virtual std::string CodeText() = 0;  // the code field's text
  virtual void SetOkEnabled(bool on) = 0;
  virtual void FocusCode() = 0;        // the focus into the code field
  virtual void FocusPrompt() = 0;      // the focus on the prompt text
  virtual void SetTimer(int id, int period_ms) = 0;
  virtual void KillTimer(int id) = 0;
  virtual void End(int code) = 0;      // closes the dialog with IDOK or IDCANCEL
};

// Virtual keys the key rules name.
inline constexpr int VK_BACK = 8;
inline constexpr int VK_RETURN = 13;
inline constexpr int VK_SHIFT = 16;
inline constexpr int VK_ESCAPE = 27;
inline constexpr int VK_END = 35;
inline constexpr int VK_LEFT = 37;
inline constexpr int VK_DOWN = 40;
inline constexpr int VK_42 = 42;
inline constexpr int VK_DELETE = 46;
inline constexpr int VK_0 = 48;
inline constexpr int VK_9 = 57;
inline constexpr int VK_NUMPAD0 = 96;
inline constexpr int VK_NUMPAD9 = 105;

inline constexpr int kPairCodeLength = 6;
inline constexpr int kPairCodeWatchMs = 500;

class CPairCodeDlg {
 public:
  CPairCodeDlg() = default;
  CPairCodeDlg(const CPairCodeDlg&) = delete;
  CPairCodeDlg& operator=(const CPairCodeDlg&) = delete;

  // Before the dialog is shown, on the UI thread. False when the entry was
  // cancelled before it could be shown: the view then shows nothing.
  bool OnInitDialog(pair_code_view* view);
  // A key-down; target_is_code is whether it is aimed at the code field.
  // True when the key is consumed.
  bool PreTranslateMessage(int vk, bool target_is_code);
  void OnEnChangeEditCode();
  void OnBnClickedOk();
  void OnBnClickedCancel();
  void OnCancel();  // the close box, or any other IDCANCEL
  // TIMER_DLG_WATCH, with the title of the window in the foreground.
  void OnTimer(int id, const std::string& foreground_title);
  // UI thread, from the main dialog: closes a dialog that is up without
  // touching nResult.
  void CloseFromOutside();

  // The code typed; the thread takes it and wipes it.
  std::string TakeCode();

  // One code entry per pairing: the pairing-code thread claims the dialog
  // before anything else (a compare-and-swap, so of two threads started
  // together exactly one wins). The claim is held until the phone has judged
  // the code, or pairing fell idle: the main dialog gives it back then, so a
  // phone that asks for the code again meanwhile gets no second dialog.
  // False when another entry holds it; *entry names this claim.
  bool TryClaim(uint32_t* entry) {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    *entry = entry_.fetch_add(1, std::memory_order_acq_rel) + 1;
    return true;
  }
  void Release() {
    entry_.fetch_add(1, std::memory_order_acq_rel);
    claimed_.store(false, std::memory_order_release);
  }
  bool Claimed() const { return claimed_.load(std::memory_order_acquire); }
  // Whether the claim named is still held: an entry whose claim was given
  // back (the verdict came while its dialog was up) has no answer to send.
  bool StillClaimed(uint32_t entry) const { return Claimed() && entry_.load(std::memory_order_acquire) == entry; }

  std::atomic<int32_t> nResult{-1};
  std::atomic<int32_t> bDialogUp{0};
  // Set by the main dialog when pairing falls idle; an entry whose flag is
  // set is not shown any more. Cleared at each new entry.
  std::atomic<bool> bCancel{false};
  int32_t bFocusGiven = 0;
  bool bOkEnabled = false;

 private:
  void TakeFieldText();
  void Close(int code);

  pair_code_view* view_ = nullptr;
  std::string strCode_;
  std::atomic<bool> claimed_{false};
  std::atomic<uint32_t> entry_{0};
};

// Forgets a remembered Shift (tests start from a clean state).
void ResetPairCodeShiftForTest();
