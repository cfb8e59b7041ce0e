#include "usbdev/device_standins.h"

#include <cstring>

#include "common/log.h"
#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

namespace {

constexpr int kWaitMs = 100;
// Room for one popped request, header and data.
constexpr uint32_t kRequestRoom = 4096;

// Makes the tick and FIFO events and the FIFO of a thread's context.
void MakeWakeParts(std::unique_ptr<platform::Event>* tick, std::unique_ptr<platform::Event>* fifo_event,
                   event_fifo** fifo) {
  *tick = platform::Event::Create(platform::ResetMode::kAuto);
  *fifo_event = platform::Event::Create(platform::ResetMode::kAuto);
  if (!*tick || !*fifo_event) log_print(LOG_FILE_APP, LOG_ERR, "CreateEvent fail\n");
  event_init(fifo, fifo_event->get());
}

void ReleaseWakeParts(std::unique_ptr<platform::Event>* tick, std::unique_ptr<platform::Event>* fifo_event,
                      event_fifo** fifo) {
  // The FIFO goes first: it points at its wake event.
  if (*fifo != nullptr) event_destroy(*fifo);
  *fifo = nullptr;
  fifo_event->reset();
  tick->reset();
}

// Hands every queued message to the dispatcher, which frees it.
void DrainFifo(event_fifo* fifo, cmd_owner owner, void* ctx) {
  while (event_msg* msg = event_get(fifo)) dispatch_msg(msg, owner, ctx);
}

// Waits for the tick, the FIFO or the stop, first listed first: 0, 1, 2, or
// -1 for a timeout (or a failed wait, which is waited out the same way).
int WaitTickFifoStop(platform::Event* tick, platform::Event* fifo, platform::Event* stop) {
  platform::Event* events[3] = {tick, fifo, stop};
  const int which = platform::WaitForAny(events, 3, kWaitMs);
  return which >= 0 ? which : -1;
}

}  // namespace

audio_session* audio_session_init(audio_session* session) {
  session->owner.store(nullptr);
  session->srtp_enable.store(0);
  session->sample_rate.store(0);
  session->srtp_debug.store(0);
  session->exited.store(0);
  session->mute = 0;
  MakeWakeParts(&session->tick_event, &session->fifo_event, &session->fifo);
  return session;
}

void audio_session_release(audio_session* session) {
  ReleaseWakeParts(&session->tick_event, &session->fifo_event, &session->fifo);
}

int post_audio_create_rtp(audio_session* session, uint32_t phone_ip, int32_t port, const char* line,
                          uint32_t len) {
  if (session == nullptr || session->fifo == nullptr) return -1;
  return event_send(session->fifo, PLEQ_MSG_TO_AUDIO_CREATE_RTP, static_cast<int32_t>(phone_ip), port,
                    line, line != nullptr ? len : 0) == 0
             ? 0
             : -1;
}

int post_audio_destroy_rtp(audio_session* session) {
  if (session == nullptr || session->fifo == nullptr) return -1;
  return event_send(session->fifo, PLEQ_MSG_TO_AUDIO_DESTORY_RTP, 0, 0, nullptr, 0) == 0 ? 0 : -1;
}

int dealwith_audio_thread(usb_handle* dev) {
  audio_session& audio = dev->audio;
  uint8_t request[kRequestRoom];
  uint8_t pcm[kRequestRoom];
  audio.pb_ticker.ResetTick();
  for (;;) {
    switch (WaitTickFifoStop(audio.tick_event.get(), audio.fifo_event.get(), dev->shutdown_event.get())) {
      case 0: {
        const uint32_t block = audio.sample_rate.load(std::memory_order_acquire) == 16000 ? 320 : 640;
        uint32_t length = 0;
        // Each check yields at most one 10 ms step, so a thread that fell
        // behind catches up one step per wake.
        if (audio.pb_ticker.IsTick()) {
          std::memset(request, 0, sizeof request);
          if (audio.pb_cache_list.Pop(request, sizeof request, &length)) response_pb_driver(request, length, dev);
        }
        if (audio.cp_ticker.IsTick()) {
          std::memset(request, 0, sizeof request);
          std::memset(pcm, 0, sizeof pcm);
          if (audio.cp_cache_list.Pop(request, sizeof request, &length)) {
            response_cp_driver(request, length, dev, pcm, block);
          }
        }
        break;
      }
      case 1:
        DrainFifo(audio.fifo, CMD_OWNER_AUDIO_SESSION, &audio);
        break;
      case 2:
        log_print(LOG_FILE_APP, LOG_INFO, "dealwith_audio_thread go to exit\n");
        audio.exited.store(1, std::memory_order_release);
        return 0;
      default:
        break;
    }
  }
}
