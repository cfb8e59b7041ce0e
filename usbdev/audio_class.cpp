/*
 * Answers the audio function's control requests from the fields of the setup packet. The low byte
 * of wIndex picks the interface. Interface 0 goes on by control selector and then by request code,
 * and each branch there sends its own reply. The two streaming interfaces share one handler,
 * driven by a constant record per direction, and get their empty reply from the dispatcher
 * afterwards. Mute, sample rate, request queues and the event FIFO live in dev->audio, the
 * alternate settings in dev->alt_setting.
 */
#include "usbdev/audio_class.h"

#include "common/event_fifo.h"
#include "common/log.h"
#include "pairing/cmd_codes.h"
#include "platform/vbus_bytes.h"
#include "usbdev/descriptors.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

namespace {

// A streaming interface: what its SET_INTERFACE restarts and reports.
struct streaming_interface {
  const char* name;       // in "Audio: %s Active"
  const char* id_name;    // in "%s ret submit bRequest %d"
  // Log level for a request other than SET_INTERFACE: information for the speaker, an error for
  // the microphone.
  int other_request_level;
  audio_direction direction;
  // Pointers to members, so the records can be compile-time constants and are applied to whichever
  // device the request came for.
  CTQueue audio_session::*queue;
  CTicking audio_session::*ticker;
  // The microphone logs an alternate setting it does not know.
  bool log_unknown_alternate;
};

constexpr streaming_interface kSpeaker = {"Speaker", "USB_INTERFACE_ID_SPEAKER", LOG_INFO, AUDIO_DIR_PLAYBACK,
                                          &audio_session::pb_cache_list, &audio_session::pb_ticker, false};
constexpr streaming_interface kMic = {"Mic", "USB_INTERFACE_ID_MIC", LOG_ERR, AUDIO_DIR_CAPTURE,
                                      &audio_session::cp_cache_list, &audio_session::cp_ticker, true};

// Sends no reply on any path; the caller does that once this returns.
void StreamingRequest(usb_handle* dev, const vbus_request& req, const streaming_interface& s) {
  if (req.setup.bRequest != USB_REQUEST_SET_INTERFACE) {
    log_print(LOG_FILE_APP, s.other_request_level, "%s ret submit bRequest %d\n", s.id_name, req.setup.bRequest);
    return;
  }
  // Kept at 16 bits: 0x0101 counts as an unknown setting, where a cut to one byte would turn it
  // into 1.
  const uint16_t alternate = req.setup.wValue;
  // Interfaces 1 and 2 have alternate settings 0 and 1; GET_INTERFACE
  // answers the one in force.
  if (alternate <= 1) dev->alt_setting[req.setup.wIndex & 0xFF] = static_cast<uint8_t>(alternate);
  // The old setting is not compared, so a repeated alternate 1 starts the queue again. Start comes
  // before the event is sent, so the queue is already restarted when the session learns of the
  // change.
  if (alternate == 1) {
    log_print(LOG_FILE_APP, LOG_INFO, "Audio: %s Active\n", s.name);
    // A new stream: its first request restarts the steps of its direction.
    (dev->audio.*s.queue).Start(&(dev->audio.*s.ticker));
  } else if (alternate == 0) {
    // Going idle leaves the queue alone; only the event below tells the session.
    log_print(LOG_FILE_APP, LOG_INFO, "Audio: %s Idle\n", s.name);
  } else if (s.log_unknown_alternate) {
    log_print(LOG_FILE_APP, LOG_ERR, "|process_audio_class_specific_requests| goto myend\n");
  }
  // A missing or full FIFO loses the message; the host is answered anyway.
  event_send(dev->audio.fifo, PLEQ_MSG_TO_AUDIO_CHANGE_STATUS, s.direction, alternate, nullptr, 0);
}

}  // namespace

int process_audio_class_specific_requests(usb_handle* dev, const vbus_request& req) {
  log_print(LOG_FILE_APP, LOG_ANY, "Get Class Specific Request 0x%02x!\n", req.setup.bmRequestType);
  // Only the low byte counts here: wIndex 0x0201 still selects interface 1.
  switch (req.setup.wIndex & 0xFF) {
    case USB_INTERFACE_ID_AUDIO_CONTROL:
      audio_control_request(dev, req);
      // Returns past the shared empty reply, since each branch below audio_control_request has
      // answered already and a break would answer twice.
      return -1;
    case USB_INTERFACE_ID_SPEAKER:
      StreamingRequest(dev, req, kSpeaker);
      break;
    case USB_INTERFACE_ID_MIC:
      StreamingRequest(dev, req, kMic);
      break;
    default:
      log_print(LOG_FILE_APP, LOG_ERR, "AUDIODEV: setup->bRequest %x!\n", req.setup.bRequest);
      break;
  }
  // Comes after the streaming handler, so the status event has been offered to the FIFO before the
  // host gets its answer.
  reply_empty(req, dev);
  return -1;
}

void audio_control_request(usb_handle* dev, const vbus_request& req) {
  // The selector is the high byte: wValue 0x0200 gives 2, the volume.
  switch (req.setup.wValue >> 8) {
    case AUDIO_CS_MUTE:
      audio_mute_request(dev, req);
      break;
    case AUDIO_CS_VOLUME:
      audio_volume_request(dev, req);
      break;
    default:
      reply_empty(req, dev);
      break;
  }
}

// Unlike the volume, mute keeps state: GET_CUR reads back what SET_CUR stored in dev->audio.
void audio_mute_request(usb_handle* dev, const vbus_request& req) {
  switch (req.setup.bRequest) {
    case AUDIO_SET_CUR:
      // Without its data byte the request changes nothing.
      if (req.data_length() > 0) dev->audio.mute = req.data()[0];
      reply_empty(req, dev);
      break;
    case AUDIO_GET_CUR: {
      const uint8_t mute = static_cast<uint8_t>(dev->audio.mute);
      reply_control(req, dev, &mute, 1);
      break;
    }
    default:
      log_print(LOG_FILE_APP, LOG_INFO, "USB_INTERFACE_ID_MIC ret submit setup bRequest %d\n", req.setup.bRequest);
      reply_empty(req, dev);
      break;
  }
}

void audio_volume_request(usb_handle* dev, const vbus_request& req) {
  // Set by each GET case; the other cases return before it is read.
  uint16_t value;
  switch (req.setup.bRequest) {
    case AUDIO_SET_CUR:
      // The volume is fixed; the value is only logged.
      reply_empty(req, dev);
      log_print(LOG_FILE_APP, LOG_DEBUG, "set cur volume: %02x %02x\n", req.data_byte(1), req.data_byte(0));
      return;
    case AUDIO_GET_CUR:
      value = kVolumeCur;
      break;
    case AUDIO_GET_MIN:
      value = kVolumeMin;
      break;
    case AUDIO_GET_MAX:
      value = kVolumeMax;
      break;
    case AUDIO_GET_RES:
      value = kVolumeRes;
      break;
    default:
      log_print(LOG_FILE_APP, LOG_ERR, "AUDIODEV: setup->bRequest %x!\n", req.setup.bRequest);
      reply_empty(req, dev);
      return;
  }
  uint8_t bytes[2];
  // Low byte first, as USB sends it: 0x7FFF goes out as FF 7F.
  platform::StoreLe16(bytes, value);
  reply_control(req, dev, bytes, sizeof bytes);
}

bool audio_endpoint_request(usb_handle* dev, const vbus_request& req) {
  // An endpoint address carries its direction in bit 7, so 0x82 is endpoint 2 IN and 0x01 is
  // endpoint 1 OUT.
  const uint8_t endpoint = req.setup.wIndex & 0xFF;
  const bool streaming = endpoint == 0x01 || endpoint == 0x82;
  // Bits 5 and 6 of bmRequestType hold the request type, and 0x20 means class. 0xA2 passes, while
  // 0x82, a standard request, does not.
  if ((req.setup.bmRequestType & 0x60) != 0x20 || !streaming || req.setup.bRequest != AUDIO_GET_CUR ||
      (req.setup.wValue >> 8) != AUDIO_EP_SAMPLING_FREQ) {
    // Nothing has been sent yet, so the caller still owes the host an answer.
    return false;
  }
  // The rate in force, three bytes little-endian as in the format
  // descriptors.
  const int32_t rate = dev->audio.sample_rate.load(std::memory_order_acquire);
  // All three bytes come from the single load above, so they belong to one rate even if it changes
  // meanwhile. 16000 is 0x3E80 and goes out as 80 3E 00.
  const uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                            static_cast<uint8_t>(rate >> 16)};
  reply_control(req, dev, bytes, sizeof bytes);
  return true;
}
