#include "usbdev/hid_reports_out.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "platform/clock.h"
#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "pairing/device_port.h"
#include "usbdev/hid_reports_in.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

namespace {

// Room for one popped interrupt request, header and data.
constexpr uint32_t kRequestRoom = 4096;
// The DTMF keys the keypad reports: 0 to 9, star, pound.
constexpr int32_t kDtmfKeys = 12;

// Report 4: byte 1 chunk order (bits 7-6) and message id; a first or single
// chunk carries the total length in bytes 2-3 and text from byte 4, a middle
// or last chunk text from byte 2.
constexpr uint8_t kGruuSingle = 0xC2;
constexpr uint8_t kGruuFirst = 0x42;
constexpr uint8_t kGruuMiddle = 0x02;
constexpr uint8_t kGruuLast = 0x82;
constexpr uint32_t kFirstChunkText = 29;
constexpr uint32_t kNextChunkText = 31;

uint32_t Report(uint8_t* out, std::initializer_list<uint8_t> bytes, uint32_t size) {
  std::copy(bytes.begin(), bytes.end(), out);
  return size;
}

uint32_t Telephony(uint8_t* out, uint8_t controls, uint8_t key = 0) {
  return Report(out, {HID_REPORT_TELEPHONY, controls, key}, kTelephonyReportBytes);
}

uint32_t Uc(uint8_t* out, std::initializer_list<uint8_t> bytes) { return Report(out, bytes, kUcReportBytes); }

// Takes a pending flag: true when it was set, and then it is clear.
bool Take(std::atomic<int32_t>& flag) { return flag.exchange(0, std::memory_order_acq_rel) != 0; }

// The next chunk of the gruu text, or 0 when there is no text.
uint32_t GruuChunk(hid_context* ctx, uint8_t* out) {
  std::lock_guard<std::mutex> g(ctx->gruu_lock);
  const uint32_t total = static_cast<uint32_t>(strnlen(ctx->gruu, kGruuBytes - 1));
  if (total == 0) {
    ctx->gruu_pos = 0;
    ctx->gruu_enabled.store(0, std::memory_order_release);
    return 0;
  }
  out[0] = HID_REPORT_UC_IN;
  if (ctx->gruu_pos == 0) {
    log_print(LOG_FILE_APP, LOG_ANY, "send gruu to Lync: %s\n", log_escape(ctx->gruu).c_str());
    out[2] = static_cast<uint8_t>(total);
    out[3] = static_cast<uint8_t>(total >> 8);
    std::memcpy(out + 4, ctx->gruu, kFirstChunkText);
    if (total <= kFirstChunkText) {
      out[1] = kGruuSingle;
      ctx->gruu_enabled.store(0, std::memory_order_release);
    } else {
      out[1] = kGruuFirst;
      ctx->gruu_pos = kFirstChunkText;
    }
    return kUcReportBytes;
  }
  // gruu_pos stays below the text's length, and the text may only have
  // become shorter (cleared) since: the rest is measured afresh.
  const uint32_t pos = std::min<uint32_t>(ctx->gruu_pos, kGruuBytes - 1);
  const uint32_t rest = static_cast<uint32_t>(strnlen(ctx->gruu + pos, kGruuBytes - 1 - pos));
  if (rest > kNextChunkText) {
    out[1] = kGruuMiddle;
    std::memcpy(out + 2, ctx->gruu + pos, kNextChunkText);
    ctx->gruu_pos = pos + kNextChunkText;
  } else {
    out[1] = kGruuLast;
    std::memcpy(out + 2, ctx->gruu + pos, rest);
    ctx->gruu_pos = 0;
    ctx->gruu_enabled.store(0, std::memory_order_release);
  }
  return kUcReportBytes;
}

void StopGruu(hid_context* ctx) {
  ctx->gruu_enabled.store(0, std::memory_order_release);
  if (ctx->gruu_timer_id > 0) timer_del(&ctx->timers, ctx->gruu_timer_id);
  ctx->gruu_timer_id = 0;
}

void SetGruu(hid_context* ctx, const event_msg* msg) {
  if (msg->data == nullptr || msg->len == 0) return;
  const auto* text = reinterpret_cast<const char*>(msg->data);
  char cut[kGruuBytes];
  if (copy_utf8_cut(cut, sizeof cut, text, strnlen(text, msg->len)) == 0) return;
  {
    std::lock_guard<std::mutex> g(ctx->gruu_lock);
    if (std::strcmp(cut, ctx->gruu) == 0 && ctx->gruu_timer_id != 0) return;
    log_print(LOG_FILE_APP, LOG_INFO, "set gruu %s\n", log_escape(cut).c_str());
    std::memcpy(ctx->gruu, cut, sizeof ctx->gruu);
    ctx->gruu_pos = 0;
  }
  start_gruu_timer(ctx);
}

const char* TelephonyName(uint8_t kind) {
  switch (kind) {
    case TELEPHONY_ACCEPT:
      return "accept call";
    case TELEPHONY_HUNGUP:
      return "hungup";
    case TELEPHONY_MUTE:
      return "PC Audio mute request";
    default:
      return "dtmf key";
  }
}

// Writes the line for the events refused since the last one, when there
// are any and a second has passed since (or at once when forced).
void LogTelephonyDrops(hid_context* ctx, bool force = false) {
  telephony_queue& q = ctx->telephony;
  if (q.dropped == 0) return;
  const uint64_t now = platform::MonotonicMs();
  if (!force && q.drops_logged_ms != 0 && now - q.drops_logged_ms < kTelephonyDropLogMs) return;
  log_print(LOG_FILE_APP, LOG_WARN, "HID MSG: telephony queue full, %u events dropped, the last %s %d\n", q.dropped,
            TelephonyName(q.dropped_kind), q.dropped_kind == TELEPHONY_DTMF ? q.dropped_key : 0);
  q.dropped = 0;
  q.drops_logged_ms = now != 0 ? now : 1;
}

// Queues one telephony event behind those the phone produced before it, so
// that Lync sees them in the order they happened and each exactly once.
void QueueTelephony(hid_context* ctx, uint8_t kind, uint8_t key = 0) {
  telephony_queue& q = ctx->telephony;
  const uint32_t count = q.count.load(std::memory_order_relaxed);
  if (count >= kTelephonyQueueEvents || (kind == TELEPHONY_DTMF && q.keys >= kDtmfQueueKeys)) {
    ++q.dropped;
    q.dropped_kind = kind;
    q.dropped_key = key;
    LogTelephonyDrops(ctx);
    return;
  }
  q.events[(q.head + count) % kTelephonyQueueEvents] = telephony_event{kind, key};
  if (kind == TELEPHONY_DTMF) ++q.keys;
  q.count.store(count + 1, std::memory_order_release);
}

// The event whose reports go out next, or null.
const telephony_event* TelephonyHead(const hid_context* ctx) {
  const telephony_queue& q = ctx->telephony;
  return q.count.load(std::memory_order_relaxed) > 0 ? &q.events[q.head] : nullptr;
}

void PopTelephony(hid_context* ctx) {
  telephony_queue& q = ctx->telephony;
  if (q.events[q.head].kind == TELEPHONY_DTMF) --q.keys;
  q.head = (q.head + 1) % kTelephonyQueueEvents;
  q.reset_sent = 0;
  q.count.store(q.count.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

void ClearTelephony(hid_context* ctx) {
  LogTelephonyDrops(ctx, true);
  telephony_queue& q = ctx->telephony;
  std::memset(q.events, 0, sizeof q.events);
  q.head = 0;
  q.keys = 0;
  q.reset_sent = 0;
  q.count.store(0, std::memory_order_release);
}

void SetDtmf(hid_context* ctx, const event_msg* msg) {
  if (msg->data == nullptr || msg->len == 0) return;
  const int32_t key = static_cast<int8_t>(msg->data[0]);
  if (key < 0 || key >= kDtmfKeys) {
    // The keypad has no key for it: nothing is pressed.
    log_print(LOG_FILE_APP, LOG_WARN, "HID MSG: dtmf key %d out of range, not sent\n", key);
    return;
  }
  QueueTelephony(ctx, TELEPHONY_DTMF, static_cast<uint8_t>(key));
}

void DrainFifo(hid_context* ctx) {
  while (event_msg* msg = event_get(ctx->fifo)) dispatch_msg(msg, CMD_OWNER_HID_CONTEXT, ctx);
}

}  // namespace

hid_context* hid_context_init(hid_context* ctx) {
  ctx->mute_request = ctx->mute_sent = 0;
  std::memset(ctx->dspname_buf, 0, sizeof ctx->dspname_buf);
  std::memset(ctx->dlginfo_buf, 0, sizeof ctx->dlginfo_buf);
  ctx->write_pos = 0;
  ctx->info_state = ctdspname;
  ctx->lync_status = 0;
  ctx->name_list = nullptr;
  OPENSSL_cleanse(&ctx->credentials, sizeof ctx->credentials);
  ctx->call.store(nullptr);
  {
    std::lock_guard<std::mutex> g(ctx->gruu_lock);
    std::memset(ctx->gruu, 0, sizeof ctx->gruu);
    ctx->gruu_pos = 0;
  }
  for (std::atomic<int32_t>* flag :
       {&ctx->lync_alive, &ctx->lync_keepalive_seen, &ctx->gruu_enabled, &ctx->keepalive_reply,
        &ctx->signout_request, &ctx->signin_failed, &ctx->signin_request, &ctx->help_signin_cancel, &ctx->exited}) {
    flag->store(0);
  }
  ClearTelephony(ctx);
  ctx->owner.store(nullptr);
  ctx->gruu_timer_id = 0;
  timer_container_init(&ctx->timers);
  ctx->tick_event = platform::Event::Create(platform::ResetMode::kAuto);
  ctx->fifo_event = platform::Event::Create(platform::ResetMode::kAuto);
  ctx->request_event = platform::Event::Create(platform::ResetMode::kAuto);
  if (!ctx->tick_event || !ctx->fifo_event || !ctx->request_event) {
    log_print(LOG_FILE_APP, LOG_ERR, "CreateEvent fail\n");
  }
  event_init(&ctx->fifo, ctx->fifo_event.get());
  cmd_register_handler(CMD_OWNER_HID_CONTEXT, "on_msg_hid_set_option", on_msg_hid_set_option);
  return ctx;
}

void hid_context_release(hid_context* ctx) {
  // The FIFO goes first: it points at its wake event.
  if (ctx->fifo != nullptr) event_destroy(ctx->fifo);
  ctx->fifo = nullptr;
  ctx->fifo_event.reset();
  ctx->tick_event.reset();
  ctx->request_event.reset();
  name_list_free(&ctx->name_list);
  if (ctx->timers.is_ready) timer_container_destroy(&ctx->timers);
  ctx->gruu_timer_id = 0;
  OPENSSL_cleanse(&ctx->credentials, sizeof ctx->credentials);
}

int post_hid_set_option(hid_context* ctx, int32_t option, const void* data, uint32_t len) {
  if (ctx == nullptr || ctx->fifo == nullptr) return -1;
  return event_send(ctx->fifo, PLEQ_MSG_TO_HID_SET_OPTION, option, 0, data, len) == 0 ? 0 : -1;
}

int on_msg_hid_set_option(void* context, const event_msg* msg) {
  auto* ctx = static_cast<hid_context*>(context);
  if (ctx == nullptr || msg == nullptr) return 0;
  switch (msg->cmd) {
    case HID_OPT_SIGNIN_REQUEST:
      ctx->signin_request.store(1, std::memory_order_release);
      break;
    case HID_OPT_ACCEPT_CALL:
      QueueTelephony(ctx, TELEPHONY_ACCEPT);
      break;
    case HID_OPT_DTMF:
      SetDtmf(ctx, msg);
      break;
    case HID_OPT_PC_AUDIO_MUTE_REQUEST:
      QueueTelephony(ctx, TELEPHONY_MUTE);
      break;
    case HID_OPT_HUNGUP:
      QueueTelephony(ctx, TELEPHONY_HUNGUP);
      break;
    case HID_OPT_HELP_SIGNIN_CANCEL:
      ctx->help_signin_cancel.store(1, std::memory_order_release);
      break;
    case HID_OPT_SIGNIN_FAILED:
      ctx->signin_failed.store(1, std::memory_order_release);
      break;
    case HID_OPT_SIGNOUT_REQUEST:
      ctx->signout_request.store(1, std::memory_order_release);
      break;
    case HID_OPT_STOP_GRUU:
      StopGruu(ctx);
      break;
    case HID_OPT_START_GRUU:
      start_gruu_timer(ctx);
      break;
    case HID_OPT_SET_GRUU:
      SetGruu(ctx, msg);
      break;
    case HID_OPT_CLEAR_KEEPALIVE:
      ctx->lync_keepalive_seen.store(0, std::memory_order_release);
      break;
    default:  // HID_OPT_NONE and unknown codes
      break;
  }
  return 0;
}

void start_gruu_timer(hid_context* ctx) {
  if (ctx->gruu_timer_id > 0) timer_del(&ctx->timers, ctx->gruu_timer_id);
  ctx->gruu_timer_id = 0;
  ctx->gruu_enabled.store(1, std::memory_order_release);
  // -1 when it cannot be added: the gruu is then sent once, not repeated.
  ctx->gruu_timer_id = timer_arm(&ctx->timers, 1, ctx, kGruuRepeatMs, gruu_timer_cb);
}

int gruu_timer_cb(void* user, int, int event, int) {
  if (event == TIMER_EVENT_EXPIRED && user != nullptr) {
    static_cast<hid_context*>(user)->gruu_enabled.store(1, std::memory_order_release);
  }
  return 0;
}

uint32_t hid_next_input_report(hid_context* ctx, uint8_t* out, uint32_t room) {
  std::memset(out, 0, kUcReportBytes);
  LogTelephonyDrops(ctx);
  // Until Lync has shown it is alive, nothing is reported and nothing that
  // is pending is lost.
  if (ctx->lync_alive.load(std::memory_order_acquire) == 0) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "HID MSG:lync_soft_client not alive\n");
    return 0;
  }
  // A line is taken only when its report fits whole; one that does not
  // stays pending for a request that can take it.
  const bool uc_fits = room >= kUcReportBytes;
  const bool telephony_fits = room >= kTelephonyReportBytes;
  auto take = [](std::atomic<int32_t>& flag, bool fits) {
    return fits && flag.load(std::memory_order_acquire) != 0 && Take(flag);
  };
  if (take(ctx->signout_request, uc_fits)) {
    log_print(LOG_FILE_APP, LOG_INFO, "HID MSG: report signout_request\n");
    return Uc(out, {HID_REPORT_UC_IN, kGruuSingle, 0x00});
  }
  // Every telephony event is announced by a hook reset, so that Lync sees
  // every control released before the one that is pressed; the events go
  // out one after the other in the order they happened. Only the event in
  // progress (its hook reset sent) goes before the keep-alive answer and the
  // sign-in lines: the next event's reset waits behind them, so that however
  // many events are queued, Lync's keep-alive is answered within a report or
  // two.
  const telephony_event* head = telephony_fits ? TelephonyHead(ctx) : nullptr;
  const bool in_progress = head != nullptr && ctx->telephony.reset_sent != 0;
  const uint8_t kind = in_progress ? head->kind : 0;
  if (kind == TELEPHONY_HUNGUP || kind == TELEPHONY_ACCEPT) {
    log_print(LOG_FILE_APP, LOG_INFO, "HID MSG: %s\n", TelephonyName(kind));
    PopTelephony(ctx);
    return Telephony(out, kind == TELEPHONY_HUNGUP ? 0x03 : 0x01);
  }
  if (take(ctx->keepalive_reply, uc_fits)) return Uc(out, {HID_REPORT_UC_IN, 0xC1, 0x02, 0x00, 0x00, 0x00});
  if (take(ctx->signin_failed, uc_fits)) {
    log_print(LOG_FILE_APP, LOG_INFO, "HID MSG: signin_failed\n");
    return Uc(out, {HID_REPORT_UC_IN, 0xC3, 0x04, 0x00, 0x05, 0x40, 0x00, 0x00});
  }
  if (take(ctx->signin_request, uc_fits)) {
    log_print(LOG_FILE_APP, LOG_INFO, "HID MSG: signin_request\n");
    return Uc(out, {HID_REPORT_UC_IN, 0xC3, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
  }
  if (take(ctx->help_signin_cancel, uc_fits)) {
    log_print(LOG_FILE_APP, LOG_INFO, "HID MSG: help_signin_cancel\n");
    return Uc(out, {HID_REPORT_UC_IN, 0xC4, 0x00});
  }
  if (head != nullptr && !in_progress) {
    ctx->telephony.reset_sent = 1;
    return Telephony(out, 0x00);
  }
  if (kind == TELEPHONY_DTMF) {
    const uint8_t key = head->key;
    log_print(LOG_FILE_APP, LOG_ANY, "HID MSG: send dtmf key:%d\n", key);
    PopTelephony(ctx);
    // Keys outside the keypad never get here (the option refuses them).
    return Telephony(out, 0x00, static_cast<uint8_t>(key + 1));
  }
  if (kind == TELEPHONY_MUTE) {
    log_print(LOG_FILE_APP, LOG_INFO, "HID MSG: PC Audio mute request\n");
    PopTelephony(ctx);
    return Telephony(out, 0x10);
  }
  if (uc_fits && ctx->gruu_enabled.load(std::memory_order_acquire) == 1) return GruuChunk(ctx, out);
  return 0;
}

void hid_build_input_report(const vbus_request& req, usb_handle* dev) {
  uint8_t report[kUcReportBytes];
  const uint32_t n = hid_next_input_report(&dev->hid, report, req.header.transfer_buffer_length);
  vbus_reply(req.header, n > 0 ? report : nullptr, dev->driver.get(), n);
}

bool hid_on_tick(usb_handle* dev) {
  hid_context& hid = dev->hid;
  uint8_t request[kRequestRoom];
  std::memset(request, 0, sizeof request);
  uint32_t length = 0;
  vbus_request req;
  bool answered = false;
  if (hid.hd_cache_list.Pop(request, sizeof request, &length)) {
    // Routed by the reader: in host order already.
    if (vbus_request_view(request, length, &req)) {
      hid_build_input_report(req, dev);
      answered = true;
    }
  } else if (dev->interrupts_apart) {
    const int n = dev->driver->ReadInterrupt(request, sizeof request);
    if (n > 0 && pdu_header_to_host(request) == 0 &&
        vbus_request_view(request, static_cast<uint32_t>(n), &req)) {
      if (req.header.ep == kEpHid) {
        hid_build_input_report(req, dev);
      } else {
        // The device has no other interrupt endpoint.
        log_print(LOG_FILE_APP, LOG_ERR, "DEV: Unknown ep: %d\n", static_cast<int>(req.header.ep));
        reply_empty(req, dev);
      }
      answered = true;
    }
  }
  timer_process(&hid.timers);
  return answered;
}

uint64_t hid_next_tick_ms(uint64_t origin_ms, uint64_t period_ms, uint64_t now_ms) {
  if (now_ms < origin_ms) return origin_ms;
  return origin_ms + ((now_ms - origin_ms) / period_ms + 1) * period_ms;
}

int dealwith_interrupt_endpoint(usb_handle* dev) {
  hid_context& hid = dev->hid;
  const uint64_t period_ms = static_cast<uint64_t>(std::max(0, dev->options.hid_tick_ms));
  // The grid is on the clock the waits measure their timeouts by: a wait
  // up to a tick ends on or after it, never just before (which would cost
  // a second wake).
  platform::Clock& clock = platform::SystemClock();
  // Whether the thread keeps its grid: a request waits, or it answered one
  // at its last tick and the host's next is expected. One tick that finds
  // none ends it, and the thread sleeps until a request arrives.
  bool ticking = false;
  // The grid boundary of the next tick while ticking; 0 none chosen yet.
  uint64_t tick_at_ms = 0;
  for (;;) {
    if (!ticking && !hid.hd_cache_list.Empty()) ticking = true;
    if (!ticking) tick_at_ms = 0;
    // The gruu repeat is the only timer, armed by this thread's own option
    // handling.
    int timeout_ms = timer_wait_ms(&hid.timers, platform::kWaitForever);
    if (ticking && period_ms > 0) {
      const uint64_t now_ms = clock.NowMs();
      if (tick_at_ms == 0) tick_at_ms = hid_next_tick_ms(dev->hid_grid_origin_ms, period_ms, now_ms);
      const int until_tick = tick_at_ms > now_ms ? static_cast<int>(tick_at_ms - now_ms) : 0;
      timeout_ms = timeout_ms < 0 ? until_tick : std::min(timeout_ms, until_tick);
    }
    // While ticking, an arriving request waits for the tick: it wakes
    // nobody.
    platform::Event* events[4] = {hid.tick_event.get(), hid.fifo_event.get(), dev->shutdown_event.get(),
                                  hid.request_event.get()};
    switch (platform::WaitForAny(events, ticking ? 3 : 4, timeout_ms)) {
      case 0:
        // A tick asked for at once.
        ticking = hid_on_tick(dev);
        tick_at_ms = 0;
        break;
      case 1:
        DrainFifo(&hid);
        timer_process(&hid.timers);
        break;
      case 2:
        log_print(LOG_FILE_APP, LOG_INFO, "dealwith_interrupt_endpoint go to exit\n");
        hid.exited.store(1, std::memory_order_release);
        return 0;
      case 3:
        // The event is set after the request is queued: an empty queue
        // means a tick already answered it. Requests the driver keeps
        // apart are not seen from here.
        ticking = dev->interrupts_apart || !hid.hd_cache_list.Empty();
        break;
      default:
        if (tick_at_ms != 0 && clock.NowMs() >= tick_at_ms) {
          // At most one interrupt request per tick.
          ticking = hid_on_tick(dev);
          tick_at_ms = 0;
        } else {
          timer_process(&hid.timers);
        }
        break;
    }
  }
}
