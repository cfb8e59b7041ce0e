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

hid_context* hid_context_init(hid_context* ctx) {
  ctx->owner.store(nullptr);
  ctx->lync_keepalive_seen.store(0);
  ctx->exited.store(0);
  MakeWakeParts(&ctx->tick_event, &ctx->fifo_event, &ctx->fifo);
  return ctx;
}

void hid_context_release(hid_context* ctx) {
  ReleaseWakeParts(&ctx->tick_event, &ctx->fifo_event, &ctx->fifo);
}

int post_hid_set_option(hid_context* ctx, int32_t option, const void* data, uint32_t len) {
  if (ctx == nullptr || ctx->fifo == nullptr) return -1;
  return event_send(ctx->fifo, PLEQ_MSG_TO_HID_SET_OPTION, option, 0, data, len) == 0 ? 0 : -1;
}

int process_hid_requests(const vbus_request& req, usb_handle* dev) {
  reply_empty(req, dev);
  return 0;
}

int dealwith_interrupt_endpoint(usb_handle* dev) {
  hid_context& hid = dev->hid;
  uint8_t request[kRequestRoom];
  for (;;) {
    switch (WaitTickFifoStop(hid.tick_event.get(), hid.fifo_event.get(), dev->shutdown_event.get())) {
      case 0: {
        // At most one interrupt request per 100 ms tick.
        uint32_t length = 0;
        std::memset(request, 0, sizeof request);
        vbus_request req;
        if (hid.hd_cache_list.Pop(request, sizeof request, &length) &&
            vbus_request_view(request, length, &req)) {
          reply_empty(req, dev);
        }
        break;
      }
      case 1:
        DrainFifo(hid.fifo, CMD_OWNER_HID_CONTEXT, &hid);
        break;
      case 2:
        log_print(LOG_FILE_APP, LOG_INFO, "dealwith_interrupt_endpoint go to exit\n");
        hid.exited.store(1, std::memory_order_release);
        return 0;
      default:
        break;
    }
  }
}
