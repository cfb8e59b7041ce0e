// Helpers of the HID tests: SET_REPORT requests as the host sends them, the
// commands the HID interface posts into a pair manager's FIFO, a stand-in
// for the call-audio session's part, and the report sizes the report
// descriptor declares.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pairing/c2p_records.h"
#include "pairing/cmd_codes.h"
#include "pairing/pair_manager.h"
#include "tests/usbdev/usb_test_support.h"
#include "usbdev/hid_reports_in.h"

namespace hidtest {

using usbtest::Bytes;

// SET_REPORT of an output report on interface 3: data is the report with
// its id in byte 0. wlength 0: the data's length.
inline Bytes SetReport(const Bytes& data, uint16_t wlength = 0) {
  const uint8_t id = data.empty() ? 0 : data[0];
  return usbtest::Control(0x21, HID_REQUEST_SET_REPORT, static_cast<uint16_t>(0x0200 | id), 3,
                          wlength != 0 ? wlength : static_cast<uint16_t>(data.size()), data);
}

// One command posted for the phone.
struct Posted {
  int32_t cmd = 0;
  int32_t value = 0;
  Bytes data;
  bool operator==(const Posted& o) const { return cmd == o.cmd && value == o.value && data == o.data; }
};

inline std::string Describe(const std::vector<Posted>& list) {
  std::string s;
  for (const Posted& p : list) {
    char head[48];
    std::snprintf(head, sizeof head, "{0x%02x v%d len%zu ", p.cmd, p.value, p.data.size());
    s += head;
    for (size_t i = 0; i < std::min<size_t>(p.data.size(), 12); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", p.data[i]);
      s += b;
    }
    s += "} ";
  }
  return s;
}

// Takes everything posted into the pair manager's FIFO so far.
inline std::vector<Posted> Drain(pair_manager* pm) {
  std::vector<Posted> out;
  while (event_msg* m = event_get(pm->fifo)) {
    Posted p;
    p.cmd = m->cmd;
    p.value = m->value;
    if (m->data != nullptr) p.data.assign(m->data, m->data + m->len);
    out.push_back(p);
    event_msg_free(m);
  }
  return out;
}

template <class Record>
Bytes RecordBytes(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(p, p + sizeof r);
}

inline Posted Update(const std::string& conversation, const std::string& name, int8_t type) {
  device_update_info u{};
  std::memcpy(u.conversation_id, conversation.data(), conversation.size());
  std::memcpy(u.display_name, name.data(), name.size());
  u.inc_call_type = type;
  return {PLEQ_CMD_C2P_DEVICE_UPDATE, 0, RecordBytes(u)};
}

inline Posted UserInfo(const std::string& sip, const std::string& auth, const std::string& password) {
  cfg_user_info c{};
  std::memcpy(c.sip_uri, sip.data(), sip.size());
  std::memcpy(c.auth_uri, auth.data(), auth.size());
  std::memcpy(c.password, password.data(), password.size());
  return {PLEQ_CMD_C2P_CFG_USER_INFO, 0, RecordBytes(c)};
}

inline Posted Mute(int32_t value) { return {PLEQ_CMD_C2P_CALL_MUTE_USER, value, {}}; }
inline Posted SignIn(uint8_t lo, uint8_t hi) { return {PLEQ_CMD_C2P_CLT_SING_IN, 0, {lo, hi}}; }
inline Posted SignOut() { return {PLEQ_CMD_C2P_CLT_SING_OUT, 0, {}}; }
inline Posted Cancel() { return {PLEQ_CMD_C2P_CFG_CANCEL, 0, {}}; }

// The call-audio session's part as a plain record.
class FakeCall final : public hid_call_state {
 public:
  bool active = false;
  bool sent = false;
  std::string dlg_info;
  std::string display_name;

  bool device_active() const override { return active; }
  bool name_update_sent() const override { return sent; }
  void set_call_names(const char* dlg, const char* name) override {
    dlg_info = dlg;
    display_name = name;
    sent = true;
  }
  void clear_call_names() override {
    dlg_info.clear();
    display_name.clear();
  }
  void clear_name_update_sent() override { sent = false; }
};

// The size in bytes (report id included) of every report the descriptor
// declares, by kind ('I' input, 'O' output, 'F' feature) and id: the sum of
// report size times report count of its main items. A reading of the
// descriptor independent of the code under test.
inline std::map<std::pair<char, uint8_t>, uint32_t> ReportSizes(const uint8_t* d, size_t n) {
  std::map<std::pair<char, uint8_t>, uint32_t> bits;
  uint32_t size = 0, count = 0;
  uint8_t id = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  for (size_t i = 0; i < n;) {
    const uint8_t prefix = d[i];
    const size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
    uint32_t value = 0;
    for (size_t k = 0; k < len && i + 1 + k < n; ++k) value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
    switch (prefix & 0xFC) {
      case 0x74: size = value; break;    // Report Size
      case 0x94: count = value; break;   // Report Count
      case 0x84: id = static_cast<uint8_t>(value); break;  // Report ID
      case 0xA4: stack.emplace_back(size, count); break;   // Push
      case 0xB4:
        if (!stack.empty()) {
          std::tie(size, count) = stack.back();
          stack.pop_back();
        }
        break;
      case 0x80: bits[{'I', id}] += size * count; break;
      case 0x90: bits[{'O', id}] += size * count; break;
      case 0xB0: bits[{'F', id}] += size * count; break;
      default: break;
    }
    i += 1 + len;
  }
  std::map<std::pair<char, uint8_t>, uint32_t> bytes;
  for (const auto& [key, b] : bits) bytes[key] = 1 + (b + 7) / 8;
  return bytes;
}

}  // namespace hidtest
