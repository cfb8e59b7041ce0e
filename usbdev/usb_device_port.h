// The virtual device as the pair manager drives it (pairing/device_port.h),
// and the factory that opens it on the installed bus driver.
#pragma once

#include "pairing/device_port.h"
#include "usbdev/usb_device.h"

class usb_device_port final : public device_port {
 public:
  // Takes the open device; the factory closes it.
  explicit usb_device_port(usb_handle* dev) : dev_(dev) {}

  void set_owner(pair_manager* owner, int32_t srtp_enable, int32_t sample_rate) override;
  int attach(const char* name, uint16_t vid, uint16_t pid, uint16_t rev) override;
  int unplug() override;
  int post_hid_option(int32_t option, const void* data, uint32_t len) override;
  int post_audio_create_rtp(uint32_t phone_ip, int32_t port, const char* crypto_line) override;
  int post_audio_destroy_rtp() override;
  void set_audio_debug(int32_t request) override;
  bool lync_keepalive_seen() const override;
  bool take_lync_keepalive() override;

  usb_handle* device() const { return dev_; }

 private:
  usb_handle* dev_;
};

class usb_device_factory final : public device_factory {
 public:
  usb_device_factory() = default;
  // Devices built with these options (tests).
  explicit usb_device_factory(const usb_device_options& options) : options_(options) {}

  int open(const char* hardware_id, device_port** out) override;
  void close(device_port* device) override;

 private:
  usb_device_options options_;
};
