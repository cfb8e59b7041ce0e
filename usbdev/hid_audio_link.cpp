/*
 * Passes the HID side's call state through to the audio session, using atomic flags.
 */
#include "usbdev/hid_audio_link.h"

bool hid_audio_link::device_active() const { return session_->device_active.load(std::memory_order_acquire) != 0; }

bool hid_audio_link::name_update_sent() const {
  return session_->name_update_sent.load(std::memory_order_acquire) != 0;
}

void hid_audio_link::set_call_names(const char* dlg_info, const char* display_name) {
  audio_session_set_dlg_info(session_, dlg_info);
  audio_session_set_display_name(session_, display_name);
  // Stored after both names, so a thread whose acquire load sees 1 also sees them.
  session_->name_update_sent.store(1, std::memory_order_release);
}

// Leaves name_update_sent alone: hid_on_led tests it after this call to decide whether to post the
// PC Audio update.
void hid_audio_link::clear_call_names() {
  audio_session_set_dlg_info(session_, nullptr);
  audio_session_set_display_name(session_, nullptr);
}

void hid_audio_link::clear_name_update_sent() { session_->name_update_sent.store(0, std::memory_order_release); }
