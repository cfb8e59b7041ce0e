// Log lines that carry outside text: a caller's name from Lync, the phone's
// gruu, a crypto suite from the phone, the sound server's endpoint names. A
// CR or LF in such text must never end the line and forge the next one.
//
// Two checks. Driven: each text with CR/LF goes through the real code and
// comes out on one line, escaped. Listed: every log_print (and SRTP log)
// call with a "%s" in the files that log outside text is named below, either
// as carrying outside text (and then its call escapes it) or as carrying
// only the program's own words; a new call that is in neither list fails.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/sdes.h"
#include "media/srtp_log.h"
#include "pairing/cmd_tables.h"
#include "pairing/device_port.h"
#include "platform/audio_endpoints_fake.h"
#include "platform/clock.h"
#include "tests/common/log_capture.h"
#include "tests/usbdev/hid_test_support.h"
#include "usbdev/default_endpoint.h"

namespace {

using hidtest::Bytes;

const std::string kForged = "x\r\n[01/01/2026 : 00:00:00.000] EMERG: forged\r";

// The lines that hold part, and whether any line holds a CR or LF before its
// end.
struct Seen {
  std::vector<std::string> lines;
  bool broken = false;
};

Seen Look(const LogCapture& log, const std::string& part) {
  Seen s;
  for (const LogCapture::Line& l : log.Lines()) {
    const std::string body = l.text.substr(0, l.text.size() - (!l.text.empty() && l.text.back() == '\n'));
    if (body.find_first_of("\r\n") != std::string::npos) s.broken = true;
    if (l.text.find(part) != std::string::npos) s.lines.push_back(l.text);
  }
  return s;
}

Bytes Utf16(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

// Report 0x15 chunks of a text, the last one flagged.
void SendDisplayText(usbtest::DeviceRig& rig, const std::string& ascii) {
  const Bytes t = Utf16(ascii);
  for (size_t at = 0; at < t.size(); at += 16) {
    Bytes b(18, 0);
    b[0] = HID_REPORT_DISPLAY_INFO;
    b[1] = at + 16 >= t.size() ? 0x80 : 0x00;
    std::copy(t.begin() + at, t.begin() + std::min(at + 16, t.size()), b.begin() + 2);
    rig.Dispatch(hidtest::SetReport(b));
  }
}

TEST(OutsideTextInTheLog, StaysOnItsLine) {
  struct Case {
    const char* name;
    std::string line_start;  // how the line it must stay on begins
    std::function<void()> drive;
  };
  platform::ManualClock clock{1000};
  platform::Clock* previous = platform::SetClock(&clock);
  usbtest::DeviceRig rig;
  hid_context& hid = rig.dev()->hid;
  pair_manager* pm = pair_manager_create_unstarted();
  hidtest::FakeCall call;
  call.active = true;
  hid.owner.store(pm);
  hid.call.store(&call);
  hid.lync_alive.store(1);
  auto option = [&](int32_t code, const std::string& text) {
    ASSERT_EQ(post_hid_set_option(&hid, code, text.c_str(), static_cast<uint32_t>(text.size() + 1)), 0);
    while (event_msg* m = event_get(hid.fifo)) dispatch_msg(m, CMD_OWNER_HID_CONTEXT, &hid);
  };
  auto srtp = [](const std::string& line) {
    // The program connects the SRTP log to the program log; here it goes
    // through log_print, where the capture sees it.
    const pleq::srtp_dbg_callback cb = pleq::srtp_dbg_cb.exchange(
        [](const char* text) { return log_print(LOG_FILE_APP, LOG_EMERG, "%s", text); });
    const int level = pleq::srtp_dbg_level.exchange(1);
    pleq::srtp_key_record record{};
    pleq::key2policy(&record, line.c_str());
    pleq::srtp_dbg_cb.store(cb);
    pleq::srtp_dbg_level.store(level);
  };

  const std::vector<Case> cases = {
      {"display_name", "HIDDEV: Dsp Name: ",
       [&] {
         rig.Dispatch(hidtest::SetReport({HID_REPORT_INFO_STATE, 0x06, 0x80}));
         SendDisplayText(rig, "Alice" + kForged);
         rig.Dispatch(hidtest::SetReport({HID_REPORT_INFO_STATE, 0x0C, 0x80}));
         SendDisplayText(rig, "dlg" + kForged);
       }},
      {"set_gruu", "set gruu ", [&] { option(HID_OPT_SET_GRUU, "sip:desk@pleq.test" + kForged); }},
      {"send_gruu", "send gruu to Lync: ",
       [&] {
         uint8_t report[kUcReportBytes];
         hid_next_input_report(&hid, report);
       }},
      // The suite is kept to be named in the refusal of its key length.
      {"sdes_suite", "SRTP:crypto_name[", [&] { srtp("1 AES_CM_128_HMAC_SHA1_80\r\nforged inline:QUJD"); }},
      {"sdes_suite_refused", "SRTP:key of 3 bytes refused, ",
       [&] { srtp("1 AES_CM_128_HMAC_SHA1_80\r\nforged inline:QUJD"); }},
      {"sdes_tag", "SRTP:NOT supported SRTP key,", [&] { srtp("1\r\nX F8_128_HMAC_SHA1_80 inline:QUJD"); }},
      {"endpoint_name", "device count 0, device name ",
       [&] {
         platform::FakeAudioEndpoints endpoints;
         endpoints.playback = {{"sink.1", "Speakers" + kForged}};
         set_default_audio_device(endpoints, nullptr);
       }},
  };
  for (const Case& c : cases) {
    LogCapture log;
    c.drive();
    const Seen seen = Look(log, c.line_start);
    EXPECT_FALSE(seen.broken) << c.name << ":\n" << log.All();
    ASSERT_EQ(seen.lines.size(), 1u) << c.name << ":\n" << log.All();
    EXPECT_EQ(seen.lines[0].rfind(c.line_start, 0), 0u) << c.name;
    EXPECT_NE(seen.lines[0].find("\\r\\n"), std::string::npos) << c.name << ": " << seen.lines[0];
  }
  hidtest::Drain(pm);
  hid.call.store(nullptr);
  pair_manager_destroy(pm);
  platform::SetClock(previous);
}

// --- the list of log calls with "%s" in the files that log outside text ---

struct LogCall {
  std::string file;
  std::string format;  // the format literal as written in the source
  std::string call;    // the whole call
};

// The calls of log_print and srtp_debug_print in a source file whose format
// holds "%s".
std::vector<LogCall> LogCallsWithText(const std::string& file) {
  std::ifstream in(std::string(PLEQ_SOURCE_DIR) + "/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string src = ss.str();
  EXPECT_FALSE(src.empty()) << file;
  std::vector<LogCall> out;
  for (const char* name : {"log_print(", "srtp_debug_print("}) {
    for (size_t at = src.find(name); at != std::string::npos; at = src.find(name, at + 1)) {
      // A name that is part of a longer one is not a call of it.
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
      // The call runs to the parenthesis that closes it, skipping literals.
      size_t i = at + std::strlen(name);
      int depth = 1;
      std::string format;
      bool in_string = false;
      for (; i < src.size() && depth > 0; ++i) {
        const char ch = src[i];
        if (in_string) {
          if (ch == '\\') {
            format += src.substr(i, 2);
            ++i;
          } else if (ch == '"') {
            in_string = false;
          } else {
            format += ch;
          }
          continue;
        }
        if (ch == '"' && format.empty()) in_string = true;
        else if (ch == '(') ++depth;
        else if (ch == ')') --depth;
      }
      const std::string call = src.substr(at, i - at);
      // Declarations, not calls: no format literal.
      if (format.find("%s") == std::string::npos) continue;
      out.push_back({file, format, call});
    }
  }
  return out;
}

TEST(OutsideTextInTheLog, EveryCallIsListedAndTheOutsideOnesEscape) {
  // Files whose log lines may carry text from the phone, the host or the
  // sound server.
  const std::vector<std::string> files = {"usbdev/hid_reports_in.cpp", "usbdev/hid_reports_out.cpp",
                                          "usbdev/default_endpoint.cpp", "media/sdes.cpp",
                                          "pairing/p2c_handlers.cpp"};
  // Formats with outside text, and how many of their "%s" take it: the
  // call escapes each of those.
  const std::map<std::string, int> outside = {
      {"HIDDEV: Dsp Name: %s, dlg_info %s\\n", 2},          // the caller's names from Lync
      {"set gruu %s\\n", 1},                                 // the phone's gruu
      {"send gruu to Lync: %s\\n", 1},                       // the same
      {"device count %d, device name %s\\n", 1},             // the sound server's endpoint name
      {"SRTP:crypto_name[%s],crypto_key[%s]\\n", 1},         // the phone's crypto suite
      {"SRTP:NOT supported SRTP key,%s\\n", 1},              // the phone's crypto tag
      {"SRTP:key of %d bytes refused, %s needs %s\\n", 1},  // the phone's crypto suite
      {"device_name: %s\\n", 1},                             // the phone's name
  };
  // Formats whose "%s" takes only the program's own words.
  const std::set<std::string> inside = {
      "Switch infostate to %s\\n",  // "ctdlginfo" or "ctdspname"
      "PC Audio %s\\n",             // "mute" or "unmute"
      "HID MSG: %s\\n",             // the telephony event's name
      "HID MSG: telephony queue full, %u events dropped, the last %s %d\\n",
      "HIDDEV: %s, the set wiped and the rest of its burst discarded\\n",
      "%s",                         // p2c_handlers: a fixed line per command
      // "sink", "source" or "sink or source"
      "default audio device: waiting for the sound server to list the device's %s\\n",
  };
  std::set<std::string> found;
  for (const std::string& file : files) {
    for (const LogCall& c : LogCallsWithText(file)) {
      found.insert(c.format);
      if (auto o = outside.find(c.format); o != outside.end()) {
        int escaped = 0;
        for (size_t at = c.call.find("log_escape("); at != std::string::npos; at = c.call.find("log_escape(", at + 1)) {
          ++escaped;
        }
        EXPECT_EQ(escaped, o->second) << c.file << ": " << c.call;
      } else {
        EXPECT_EQ(inside.count(c.format), 1u) << c.file << ": a log line with text that is in neither list: "
                                              << c.format;
      }
    }
  }
  // The lists name nothing that is gone.
  for (const auto& [f, n] : outside) EXPECT_EQ(found.count(f), 1u) << f;
  for (const std::string& f : inside) EXPECT_EQ(found.count(f), 1u) << f;
}

}  // namespace
