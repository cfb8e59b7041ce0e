// The HID interface fed from bytes: sequences of Lync's SET_REPORTs (as
// whole forwarded requests, with a wLength that need not match what came,
// and as bare reports), the pair manager's options, and interrupt ticks with
// time passing for the gruu timer.
//
// Input: a sequence of [kind][n][n bytes]:
//   kind % 5 == 0: a report, its id the first byte, exactly n bytes long
//             1: a forwarded SET_REPORT: wLength from the first two bytes,
//                the rest as its data stage
//             2: an option: code from the first byte, the rest as its data
//             3: an interrupt tick after the first byte times 50 ms, the
//                host's buffer the second byte's size (33 without one)
//             4: call audio on or off (the first byte's low bit)
// Checked after every step: each input report is empty or has the size its
// id has in the report descriptor, and fits the host's buffer whole; the
// telephony reports are the phone's events in the order they were posted,
// each once and each behind its own hook reset, as a plain model of the
// queue says (a full queue drops the newest); the credential slots, display
// buffers and gruu keep their zero bytes and positions inside them, and a
// slot not yet reached holds nothing (a set wiped leaves no byte behind);
// every command posted for the phone has its record's size, zero-terminated
// texts, and names and sign-in fields that are whole UTF-8; nothing is read
// or written out of bounds (AddressSanitizer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/log.h"
#include "pairing/c2p_records.h"
#include "pairing/cmd_codes.h"
#include "pairing/pair_manager.h"
#include "platform/clock.h"
#include "platform/vbus_bytes.h"
#include "platform/vbus_fake.h"
#include "usbdev/hid_reports_in.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int QuietLog(int, int, const char*, va_list) { return 0; }

class Call final : public hid_call_state {
 public:
  bool active = false;
  bool sent = false;
  bool device_active() const override { return active; }
  bool name_update_sent() const override { return sent; }
  void set_call_names(const char* dlg, const char* name) override {
    Check(std::strlen(dlg) < 128 && std::strlen(name) < 128);
    sent = true;
  }
  void clear_call_names() override {}
  void clear_name_update_sent() override { sent = false; }
};

bool WholeUtf8(const char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

template <size_t N>
size_t Terminated(const char (&field)[N]) {
  const size_t n = strnlen(field, N);
  Check(n < N);
  return n;
}

void CheckPosted(pair_manager* pm) {
  while (event_msg* m = event_get(pm->fifo)) {
    Check(m->type == PLEQ_MSG_C2P_CMD);
    switch (m->cmd) {
      case PLEQ_CMD_C2P_CFG_USER_INFO: {
        Check(m->len == sizeof(cfg_user_info));
        cfg_user_info c;
        std::memcpy(&c, m->data, sizeof c);
        Check(WholeUtf8(c.sip_uri, Terminated(c.sip_uri)));
        Check(WholeUtf8(c.auth_uri, Terminated(c.auth_uri)));
        Check(WholeUtf8(c.password, Terminated(c.password)));
        break;
      }
      case PLEQ_CMD_C2P_DEVICE_UPDATE: {
        Check(m->len == sizeof(device_update_info));
        device_update_info u;
        std::memcpy(&u, m->data, sizeof u);
        Check(WholeUtf8(u.conversation_id, Terminated(u.conversation_id)));
        Check(WholeUtf8(u.display_name, Terminated(u.display_name)));
        Check(u.inc_call_type == 0 || u.inc_call_type == 1);
        break;
      }
      case PLEQ_CMD_C2P_CLT_SING_IN:
        Check(m->len == 2);
        break;
      case PLEQ_CMD_C2P_CALL_MUTE_USER:
        Check(m->value == 0 || m->value == 1);
        break;
      case PLEQ_CMD_C2P_CLT_SING_OUT:
      case PLEQ_CMD_C2P_CFG_CANCEL:
        Check(m->len == 0);
        break;
      default:
        Check(false);
    }
    event_msg_free(m);
  }
}

bool Empty(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void CheckContext(hid_context& h) {
  const lync_credentials& c = h.credentials;
  for (const auto& slot : c.slot) Check(slot[kCredentialSlotBytes - 1] == 0);
  Check(c.completed >= 0 && c.completed < kCredentialSlots);
  for (int i = c.completed + (c.in_text != 0 ? 1 : 0); i < kCredentialSlots; ++i) {
    Check(Empty(c.slot[i], kCredentialSlotBytes));
  }
  if (c.in_text != 0) Check(c.offset <= std::min<uint32_t>(c.total, kCredentialSlotBytes - 1));
  const telephony_queue& q = h.telephony;
  Check(q.count.load() <= kTelephonyQueueEvents && q.head < kTelephonyQueueEvents && q.keys <= kDtmfQueueKeys);
  Check(h.write_pos <= kDisplayBufBytes - 2);
  std::lock_guard<std::mutex> g(h.gruu_lock);
  Check(h.gruu[kGruuBytes - 1] == 0);
  Check(h.gruu_pos < kGruuBytes);
}

uint32_t InputSize(uint8_t id) {
  switch (id) {
    case HID_REPORT_TELEPHONY:
      return kTelephonyReportBytes;
    case HID_REPORT_UC_IN:
      return kUcReportBytes;
    default:
      return 0;
  }
}

platform::ManualClock g_clock;
pair_manager* g_pm = nullptr;

// What Lync must see of the phone's telephony events: the event reports in
// the order posted, each behind a hook reset of its own.
struct TelephonyModel {
  std::deque<std::vector<uint8_t>> pending;
  size_t keys = 0;
  bool reset_seen = false;

  void Post(int option, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> report;
    bool key = false;
    switch (option) {
      case HID_OPT_ACCEPT_CALL:
        report = {1, 0x01, 0};
        break;
      case HID_OPT_HUNGUP:
        report = {1, 0x03, 0};
        break;
      case HID_OPT_PC_AUDIO_MUTE_REQUEST:
        report = {1, 0x10, 0};
        break;
      case HID_OPT_DTMF: {
        if (data.empty()) return;
        const int k = static_cast<int8_t>(data[0]);
        if (k < 0 || k > 11) return;
        report = {1, 0, static_cast<uint8_t>(k + 1)};
        key = true;
        break;
      }
      default:
        return;
    }
    if (pending.size() >= kTelephonyQueueEvents || (key && keys >= kDtmfQueueKeys)) return;
    keys += key;
    pending.push_back(report);
  }

  void Sent(const uint8_t* report, uint32_t len) {
    if (len == 0 || report[0] != HID_REPORT_TELEPHONY) return;
    const std::vector<uint8_t> got(report, report + len);
    if (got == std::vector<uint8_t>{1, 0, 0}) {
      Check(!reset_seen && !pending.empty());
      reset_seen = true;
      return;
    }
    Check(reset_seen && !pending.empty() && got == pending.front());
    keys -= got[2] != 0;
    pending.pop_front();
    reset_seen = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_hook.store(&QuietLog);
  platform::SetClock(&g_clock);
  g_pm = pair_manager_create_unstarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::VbusFake bus;
  auto* dev = new usb_handle;
  usb_handle_init(dev);
  dev->driver = bus.Open("fake-vbus");
  hid_context& hid = dev->hid;
  Call call;
  hid.owner.store(g_pm);
  hid.call.store(&call);
  TelephonyModel model;

  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t kind = data[pos] % 5;
    const size_t n = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    // A copy of exactly the item's bytes, so reading past it is caught.
    const std::vector<uint8_t> item(data + pos, data + pos + n);
    pos += n;
    const uint8_t first = n > 0 ? item[0] : 0;
    switch (kind) {
      case 0:
        hid_on_set_report(&hid, first, item.data(), static_cast<uint32_t>(n));
        break;
      case 1: {
        const uint16_t wlength = n >= 2 ? platform::LoadLe16(item.data()) : 0;
        const std::vector<uint8_t> body(item.begin() + std::min<size_t>(n, 2), item.end());
        platform::VbusHeader h;
        h.command = USBIP_CMD_SUBMIT;
        h.seqnum = 1;
        h.direction = platform::kVbusDirOut;
        h.transfer_buffer_length = wlength;
        const uint8_t id = body.empty() ? 0 : body[0];
        const uint8_t setup[8] = {0x21, HID_REQUEST_SET_REPORT, id, 2, 3, 0,
                                  static_cast<uint8_t>(wlength), static_cast<uint8_t>(wlength >> 8)};
        std::memcpy(h.setup, setup, sizeof setup);
        std::vector<uint8_t> request = platform::VbusFake::MakeRequest(h, body);
        const size_t before = bus.Answers().size();
        dispatch_urb(static_cast<uint32_t>(request.size()), dev, request.data());
        // Always answered, and empty.
        Check(bus.Answers().size() == before + 1);
        Check(bus.Answers().back().size() == platform::kVbusHeaderBytes);
        break;
      }
      case 2: {
        event_msg* m = event_msg_new(PLEQ_MSG_TO_HID_SET_OPTION, first % 14, 0, n > 1 ? item.data() + 1 : nullptr,
                                     static_cast<uint32_t>(n > 1 ? n - 1 : 0));
        if (m != nullptr) {
          on_msg_hid_set_option(&hid, m);
          model.Post(m->cmd, std::vector<uint8_t>(m->data, m->data + m->len));
          event_msg_free(m);
        }
        break;
      }
      case 3: {
        g_clock.Advance(50u * first);
        const uint32_t room = n > 1 ? item[1] : kUcReportBytes;
        uint8_t report[kUcReportBytes];
        const uint32_t len = hid_next_input_report(&hid, report, room);
        Check(len == 0 || len == InputSize(report[0]));
        Check(len <= room);
        model.Sent(report, len);
        timer_process(&hid.timers);
        break;
      }
      default:
        call.active = (first & 1) != 0;
        break;
    }
    CheckContext(hid);
    CheckPosted(g_pm);
  }
  usb_handle_release(dev);
  delete dev;
  return 0;
}
