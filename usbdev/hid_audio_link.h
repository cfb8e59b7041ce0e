// The call-audio session as the HID interface sees it: whether call audio is
// active, and the caller's names Lync sent that go to the phone with the next
// DEVICE_UPDATE. Lives in the device record beside both, so it never outlives
// the session it points at.
#pragma once

#include "media/audio_session.h"
#include "usbdev/hid_reports_out.h"

class hid_audio_link final : public hid_call_state {
 public:
  explicit hid_audio_link(audio_session* session) : session_(session) {}

  bool device_active() const override;
  bool name_update_sent() const override;
  void set_call_names(const char* dlg_info, const char* display_name) override;
  void clear_call_names() override;
  void clear_name_update_sent() override;

 private:
  audio_session* session_;
};
