/*
 * Adapts the pair manager's device calls to one open usb_handle. Settings and flags go through
 * atomics in the HID context and the audio session, while the remaining calls are handed on to the
 * device, HID and audio functions. The factory ties the two lifetimes together: it opens the
 * handle before it makes the port, and closes the handle before it deletes the port.
 */
#include "usbdev/usb_device_port.h"

#include <new>

#include "pairing/pair_manager.h"

void usb_device_port::set_owner(pair_manager* owner, int32_t srtp_enable, int32_t sample_rate) {
  dev_->hid.owner.store(owner, std::memory_order_release);
  dev_->audio.owner.store(owner, std::memory_order_release);
  dev_->audio.srtp_enable.store(srtp_enable, std::memory_order_release);
  dev_->audio.sample_rate.store(sample_rate, std::memory_order_release);
  // Called on the pair manager's worker, which owns use_tls.
  dev_->audio.keys_in_clear.store(owner != nullptr && owner->use_tls == 0 ? 1 : 0, std::memory_order_release);
}

int usb_device_port::attach(const char* name, uint16_t vid, uint16_t pid, uint16_t rev) {
  return usb_device_attach(dev_, name, vid, pid, rev);
}

int usb_device_port::unplug() { return usb_device_unplug(dev_); }

int usb_device_port::post_hid_option(int32_t option, const void* data, uint32_t len) {
  return post_hid_set_option(&dev_->hid, option, data, len);
}

int usb_device_port::post_audio_create_rtp(uint32_t phone_ip, int32_t port, const char* crypto_line) {
  // The leading :: picks the free function; the bare name would find this member, whose parameters
  // do not match.
  return ::post_audio_create_rtp(&dev_->audio, phone_ip, port, crypto_line, kAudioCryptoLineSize);
}

int usb_device_port::post_audio_destroy_rtp() { return ::post_audio_destroy_rtp(&dev_->audio); }

void usb_device_port::set_audio_debug(int32_t request) {
  dev_->audio.srtp_debug.store(request, std::memory_order_release);
}

bool usb_device_port::lync_keepalive_seen() const {
  return dev_->hid.lync_keepalive_seen.load(std::memory_order_acquire) != 0;
}

bool usb_device_port::take_lync_keepalive() {
  // Reads and clears in one step, so a flag set by another thread meanwhile is either returned now
  // or kept for the next call.
  return dev_->hid.lync_keepalive_seen.exchange(0, std::memory_order_acq_rel) != 0;
}

int usb_device_factory::open(const char* hardware_id, device_port** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  usb_handle* dev = nullptr;
  if (usb_device_open(&dev, hardware_id, &options_) != 0) return -1;
  auto* port = new (std::nothrow) usb_device_port(dev);
  if (port == nullptr) {
    // The device's threads already run, and without a port the caller has nothing to close them
    // by.
    usb_device_close(dev);
    return -1;
  }
  *out = port;
  return 0;
}

void usb_device_factory::close(device_port* device) {
  if (device == nullptr) return;
  auto* port = static_cast<usb_device_port*>(device);
  usb_device_close(port->device());
  delete port;
}
