// The virtual USB phone device as the pair manager drives it. The device
// module sits above this one (it posts commands for the phone into the pair
// manager's FIFO), so the pair manager reaches the device, its HID interface
// and its audio session only through these two interfaces, which the device
// module implements and the program installs on the pair manager.
//
// Every call comes from the pair manager's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct pair_manager;

// The bus driver's hardware id the device is opened for.
inline constexpr const char* kVbusHardwareId = "root\\corvaneusbipenum";

// What the pair manager asks the HID interface to report to Lync
// (PLEQ_MSG_TO_HID_SET_OPTION, cmd = the option).
enum hid_option : int32_t {
  HID_OPT_SIGNIN_REQUEST = 0,
  HID_OPT_ACCEPT_CALL = 1,
  HID_OPT_DTMF = 2,  // data: {key, type}
  HID_OPT_PC_AUDIO_MUTE_REQUEST = 3,
  HID_OPT_HUNGUP = 4,
  HID_OPT_NONE = 5,
  HID_OPT_HELP_SIGNIN_CANCEL = 6,
  HID_OPT_SIGNIN_FAILED = 7,
  HID_OPT_SIGNOUT_REQUEST = 8,
  HID_OPT_STOP_GRUU = 9,
  HID_OPT_START_GRUU = 10,
  HID_OPT_SET_GRUU = 11,  // data: the GRUU text with its zero byte
  HID_OPT_CLEAR_KEEPALIVE = 12,
};

// Size of the crypto-line buffer that goes with PLEQ_MSG_TO_AUDIO_CREATE_RTP:
// a zero-terminated line of at most 127 characters, zero-filled behind it.
inline constexpr size_t kAudioCryptoLineSize = 128;

// One virtual device: made open (its threads run, it is not on the bus yet),
// then given its owner and plugged in; at the end unplugged and closed
// through the factory that made it.
class device_port {
 public:
  virtual ~device_port() = default;

  // Before plug-in: the pair manager into whose FIFO the HID interface and
  // the audio session post their commands for the phone, the SRTP switch of
  // the audio session and its sample rate in Hz (which the audio function's
  // descriptors announce).
  virtual void set_owner(pair_manager* owner, int32_t srtp_enable, int32_t sample_rate) = 0;
  // Plugs the device into the virtual bus with the phone's name and ids.
  // 0, or a negative failure (the device stays open).
  virtual int attach(const char* name, uint16_t vid, uint16_t pid, uint16_t rev) = 0;
  // Pulls the device off the bus. 0; -1 when it was never plugged in or the
  // bus refused.
  virtual int unplug() = 0;

  // Posts PLEQ_MSG_TO_HID_SET_OPTION {option, copy of the data} into the HID
  // interface's FIFO and wakes its thread. 0, or -1 when it was not queued.
  virtual int post_hid_option(int32_t option, const void* data, uint32_t len) = 0;
  // Posts PLEQ_MSG_TO_AUDIO_CREATE_RTP {phone_ip (host order), port, copy of
  // the kAudioCryptoLineSize bytes of crypto_line} into the audio session's
  // FIFO and wakes it. 0, or -1 when it was not queued.
  virtual int post_audio_create_rtp(uint32_t phone_ip, int32_t port, const char* crypto_line) = 0;
  // Posts PLEQ_MSG_TO_AUDIO_DESTORY_RTP into the audio session's FIFO and
  // wakes it. 0, or -1 when it was not queued.
  virtual int post_audio_destroy_rtp() = 0;
  // Writes the audio session's SRTP debug-dump request (non-zero: dump the
  // SRTP context once at the next protected packet).
  virtual void set_audio_debug(int32_t request) = 0;
  // Lync's sign of life: the HID interface's keep-alive flag, set on each
  // keep-alive from Lync and cleared by HID_OPT_CLEAR_KEEPALIVE.
  virtual bool lync_keepalive_seen() const = 0;
  // Takes Lync's sign of life in one step: whether a keep-alive came since
  // the last take, the flag cleared at the same instant, so that a
  // keep-alive arriving just after is kept for the next take.
  virtual bool take_lync_keepalive() = 0;
};

// Makes and ends devices.
class device_factory {
 public:
  virtual ~device_factory() = default;
  // Opens a device for the bus driver with this hardware id. 0 with the
  // device in *out, or -1 with *out null.
  virtual int open(const char* hardware_id, device_port** out) = 0;
  // Stops the device's threads and frees it; it was unplugged before. Null
  // is ignored.
  virtual void close(device_port* device) = 0;
};
