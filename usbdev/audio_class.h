// Control requests of the audio function's interfaces: the mute and volume
// controls of the AudioControl interface 0, and the choice of alternate
// setting on the two streaming interfaces, by which the host starts and
// stops the speaker and the microphone. Runs on the device's reader thread.
#pragma once

#include <cstdint>

#include "media/audio_session.h"  // audio_direction

struct usb_handle;
struct vbus_request;

// Audio-class request codes (bRequest).
enum audio_class_request : uint8_t {
  AUDIO_SET_CUR = 0x01,
  AUDIO_GET_CUR = 0x81,
  AUDIO_GET_MIN = 0x82,
  AUDIO_GET_MAX = 0x83,
  AUDIO_GET_RES = 0x84,
};

// Control selectors (high byte of wValue).
enum audio_control_selector : uint8_t {
  AUDIO_CS_MUTE = 1,
  AUDIO_CS_VOLUME = 2,
};
// The isochronous endpoints' one control: the sampling frequency.
inline constexpr uint8_t AUDIO_EP_SAMPLING_FREQ = 1;

// The fixed volume answers, 16-bit.
inline constexpr uint16_t kVolumeCur = 0x6000;
inline constexpr uint16_t kVolumeMin = 0x8000;
inline constexpr uint16_t kVolumeMax = 0x7FFF;
inline constexpr uint16_t kVolumeRes = 0x0100;

// Answers one control request of interface 0, 1 or 2 (or any other but the
// HID interface). A SET_INTERFACE on a streaming interface restarts the
// pacing of its request queue when streaming starts and reports the new
// setting to the audio session. Every request is answered; the result, -1,
// carries no meaning.
int process_audio_class_specific_requests(usb_handle* dev, const vbus_request& req);
// Interface 0, by control selector.
void audio_control_request(usb_handle* dev, const vbus_request& req);
void audio_mute_request(usb_handle* dev, const vbus_request& req);
void audio_volume_request(usb_handle* dev, const vbus_request& req);
// A class request to an isochronous endpoint: GET_CUR of the sampling
// frequency answers the 3-byte rate in force. False for any other request,
// which is left to the caller.
bool audio_endpoint_request(usb_handle* dev, const vbus_request& req);
