// The phone's commands: what each handler reads from both framings, in
// which states it acts, what it sends back, posts to the device or tells the
// desktop application, and what it logs.
#include <filesystem>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/phone_syslog.h"
#include "pairing/cmd_tables.h"
#include "pairing_test_support.h"
#include "tests/common/log_capture.h"

namespace {

using namespace pairingtest;
using wiretest::Cat;
using wiretest::Text;

using Handler = int (*)(void*, const event_msg*);

// Builds a fixed-width text field, filled up with zero bytes. A text of size bytes or more is cut
// and leaves no zero byte in the field, so callers must pass shorter texts when they want a
// terminated one.
Bytes Field(const std::string& text, size_t size) {
  Bytes b(text.begin(), text.end());
  b.resize(size, 0);
  return b;
}

// The old framing's record is 32 + 32 + 32 + 48 = 144 bytes, with the conversation id at offset
// 96. OldPairedInfoFieldsAreBounded writes to that offset by hand, so the two must change
// together.
Bytes OldPairedInfo(const std::string& mac, const std::string& conv_id) {
  return Cat({Field(mac, 32), Field("192.168.1.20", 32), Field("Desk phone", 32), Field(conv_id, 48)});
}

// Carries the same four values as OldPairedInfo, as JSON members. The arguments are pasted in
// without escaping, so they must not contain quotes or backslashes.
std::string PairedInfoJson(const std::string& mac, const std::string& conv_id) {
  return "{\"phone_mac\":\"" + mac + "\",\"phone_ip\":\"192.168.1.20\",\"phone_name\":\"Desk phone\","
         "\"pair_conv_id\":\"" + conv_id + "\"}";
}

// 36 characters, which leaves room for zero bytes in the 48-byte field of the old framing. SetUp
// stores it as this PC's own id, so a phone that sends the same text is one that knows this PC.
constexpr const char* kConvId = "0f1e2d3c-4b5a-5968-8776-a5b4c3d2e1f0";

// Gives the pair manager a fixed conversation id on top of the base fixture's setup. A typical
// test puts it into a state and framing with Enter, hands a handler one command through Phone,
// then compares the frames, device calls, UI events and log lines that came out.
class Handlers : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    std::snprintf(pm_->conv_id, sizeof pm_->conv_id, "%s", kConvId);
  }
  // Walks the circular list until it is back at the head, which is a bare link and not a timer. An
  // empty list points at itself and gives 0.
  int TimerCount() const {
    int n = 0;
    for (list_link* l = pm_->timers.timer_list.next; l != &pm_->timers.timer_list; l = l->next) ++n;
    return n;
  }
};

// The handlers that only forward to the device act in the two paired states,
// and log before the action except for the account's sign-out.
TEST_F(Handlers, ForwardingHandlers) {
  // The action is written the way DeviceLog prints a device call: the call's name, followed for a
  // HID post by its option number.
  struct Case {
    Handler handler;
    uint8_t cmd;
    std::string action;
    std::string line;
  };
  const std::vector<Case> cases = {
      {handle_pc_audio_mute, 0x56, "hid 3", "recv <==== PLEQ_CMD_P2C_MUTE_REQUEST\n"},
      {handle_accept_call, 0x36, "hid 1", "recv cmd <==== PLEQ_CMD_P2C_ACCEPT_CALL\n"},
      {handle_un_sign, 0x2b, "hid 8", "recv cmd <==== PLEQ_CMD_COM_UN_SIGN\n"},
      {handle_cancel_help_login, 0x2f, "hid 6", "recv cmd <==== PLEQ_CMD_P2C_CANCEL_HELP_LOGIN\n"},
      {handle_request_help_login, 0x25, "hid 0", "recv cmd <==== PLEQ_CMD_P2C_REQUEST_HELP_LOGIN\n"},
      {handle_help_login_fail, 0x24, "hid 7", "recv cmd <==== PLEQ_CMD_P2C_HELP_LOGIN_FAIL\n"},
      {handle_acc_sign_out, 0x3d, "hid 9", "recv <==== PLEQ_CMD_P2C_ACC_SIGN_OUT\n"},
      {handle_call_deactive, 0x57, "destroy_rtp", "recv <==== PLEQ_CMD_P2C_CALL_DEACTIVE\n"},
  };
  for (const Case& c : cases) {
    for (int32_t status : {STATUS_PAIRED, STATUS_PAIREDSIGNIN}) {
      Enter(status);
      // The count is taken after Enter, so device calls made while setting up the state are not
      // charged to the handler.
      const size_t before = DeviceLog().size();
      LogCapture log;
      Phone(c.handler, c.cmd);
      const std::vector<std::string> calls = DeviceLog();
      ASSERT_EQ(calls.size(), before + 1) << c.line;
      EXPECT_EQ(calls.back(), c.action);
      EXPECT_EQ(log.Count(c.line), 1);
    }
    // Outside the two paired states the command must leave no trace at all: no device call and no
    // log line either, which shows that the state is checked before anything is written.
    for (int32_t status : {STATUS_PAIRING, STATUS_PIN_CHECK, STATUS_IDLE}) {
      Enter(status);
      const size_t before = DeviceLog().size();
      LogCapture log;
      Phone(c.handler, c.cmd);
      EXPECT_EQ(DeviceLog().size(), before);
      EXPECT_TRUE(log.Lines().empty()) << c.line;
    }
  }
  // Checked once for all eight handlers in all five states: forwarding to the device sends nothing
  // back to the phone.
  EXPECT_TRUE(PhoneReads().empty());
}

TEST_F(Handlers, PhoneEndsPairing) {
  struct Case {
    Handler handler;
    uint8_t cmd;
    int32_t reason;
    std::string line;
    bool answers_close_fd;
  };
  const std::vector<Case> cases = {
      {handle_pleq_disable, 0x32, UNPAIR_REASON_PLEQ_DISABLE, "recv <==== PLEQ_CMD_P2C_PLEQ_DISABLE\n", false},
      {handle_un_pair, 0x2a, UNPAIR_REASON_PHONE_UNPAIR, "recv cmd <==== PLEQ_CMD_COM_UN_PAIR\n", true},
      {handle_close_fd, 0x3a, UNPAIR_REASON_PHONE_CLOSE_FD, "recv <==== PLEQ_CMD_COM_CLOSE_FD\n", false},
  };
  for (const Case& c : cases) {
    // The previous case ended in STATUS_IDLE with its device closed. A new start is needed for the
    // event list and for the closed count of exactly 1 below.
    Fresh();
    Enter(STATUS_PAIRED, 0);
    LogCapture log;
    Phone(c.handler, c.cmd);
    EXPECT_EQ(pm_->unpair_reason.load(), c.reason);
    EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_UNPAIRING), Status(STATUS_IDLE)}));
    // Stopping sends three frames, 0x41, 0x2a and 0x3a, whatever caused it. The un-pair command is
    // answered with a 0x3a of its own first, so in that case the phone reads four frames: 0x3a,
    // 0x41, 0x2a, 0x3a.
    const Bytes farewell = Cat({Old(0x41), Old(0x2a), Old(0x3a)});
    EXPECT_EQ(PhoneReads(), c.answers_close_fd ? Cat({Old(0x3a), farewell}) : farewell);
    ASSERT_FALSE(log.Lines().empty());
    // The received line has to be the first one, ahead of whatever the stop itself logs.
    EXPECT_EQ(log.Lines().front().text, c.line);
    EXPECT_EQ(factory_->closed, 1);
  }
}

TEST_F(Handlers, SupportNewFormatAsksForThePairedInformationOnce) {
  Enter(STATUS_PAIRING, 0);
  // Armed by hand as the sole timer, so that a TimerCount of 0 afterwards proves that the handler
  // took it out.
  pm_->detect_timer_id = timer_arm(&pm_->timers, 0, pm_, 1500, detect_format_timeout_cb);
  LogCapture log;
  Phone(handle_support_new_format, 0x39);
  EXPECT_EQ(pm_->peer_version, 1);
  EXPECT_EQ(TimerCount(), 0) << "the probe timeout is removed";
  // The question already goes out in the new framing, so peer_version must be raised before the
  // frame is built. On the second call the version is no longer 0, and the question is not
  // repeated.
  EXPECT_EQ(PhoneReads(), New(0x19));
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Count("message use new format\n"), 1);
  EXPECT_EQ(log.Lines().back().level, LOG_ERR);
  Phone(handle_support_new_format, 0x39);  // after a reconnection
  EXPECT_TRUE(PhoneReads().empty());
}

TEST_F(Handlers, ConflictStopsWithoutKeepalive) {
  Enter(STATUS_PAIRING, 1);
  LogCapture log;
  // In the new framing, four raw bytes in place of JSON mean that another PC holds the phone, and
  // they are that PC's address.
  Phone(handle_paired_info, 0x2c, {192, 168, 1, 77});
  uint32_t pc = pm_->conflict_info.load();
  // Compared byte by byte as stored in memory, so the check does not depend on the byte order of
  // the machine: the four bytes must be kept in the order in which they arrived.
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&pc), reinterpret_cast<uint8_t*>(&pc) + 4), (Bytes{192, 168, 1, 77}));
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_CONNECT_CONFLICT);
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_CONNECT_CONFLICT), Status(STATUS_UNPAIRING),
                                                Status(STATUS_IDLE)}));
  // The conflict is recognised before the keepalive is armed. A timer left here would go on firing
  // for a pairing that has already been stopped.
  EXPECT_EQ(pm_->keepalive_timer_id, 0);
  EXPECT_EQ(log.Lines().front().text, "connect conflict !!!\n");
  EXPECT_EQ(PhoneReads(), Cat({New(0x41), New(0x2a), New(0x3a)}));
}

// Which question follows the phone's identity: the device information when
// the phone knows this PC or no check is needed, else the pairing mode, with
// the device-information timer when TLS is off.
TEST_F(Handlers, PairedInfoChoosesTheNextQuestion) {
  struct Case {
    int version;
    std::string phone_conv_id;
    int32_t check_needed;
    int32_t use_tls;
    uint8_t asked;
    bool dev_info_timer;
  };
  // Two rows differ in a single value: with the id "another" and TLS off, check_needed 1 leads to
  // question 0x1e and the timer, while check_needed 0 leads straight to 0x16 without one. An empty
  // id from the phone counts as a different id, not as a match.
  const std::vector<Case> cases = {
      {1, kConvId, 1, 1, 0x16, false},  {1, "another", 1, 1, 0x1e, false}, {1, "another", 1, 0, 0x1e, true},
      {1, "another", 0, 0, 0x16, false}, {0, kConvId, 1, 0, 0x16, false},  {0, "", 1, 0, 0x1e, true},
  };
  for (const Case& c : cases) {
    Enter(STATUS_PAIRING, c.version);
    pm_->pair_check_needed = c.check_needed;
    pm_->use_tls = c.use_tls;
    // The pair manager's counter and the test's expected one go back together, since the frames
    // compared below carry sequence numbers.
    pm_->seq = 0;
    expected_seq_ = 0;
    // Timers from the previous case are removed first, so a timer id above 0 after the call can
    // only come from this case.
    remove_timer(pm_, &pm_->keepalive_timer_id);
    remove_timer(pm_, &pm_->dev_info_timer_id);
    Phone(handle_paired_info, 0x2c,
          c.version == 0 ? OldPairedInfo("02:00:00:0a:0b:0c", c.phone_conv_id)
                         : Json(PairedInfoJson("02:00:00:0a:0b:0c", c.phone_conv_id)));
    EXPECT_EQ(PhoneReads(), c.version == 0 ? Old(c.asked) : New(c.asked)) << c.phone_conv_id;
    EXPECT_GT(pm_->keepalive_timer_id, 0);
    EXPECT_EQ(pm_->dev_info_timer_id > 0, c.dev_info_timer);
    EXPECT_EQ(pm_->rx_since_tick, 1);
  }
}

TEST_F(Handlers, SecondPairedInfoReplacesTheKeepalive) {
  Enter(STATUS_PAIRING, 1);
  pm_->use_tls = 1;
  Phone(handle_paired_info, 0x2c, Json(PairedInfoJson("02:00:00:0a:0b:0c", kConvId)));
  const int32_t first = pm_->keepalive_timer_id;
  Phone(handle_paired_info, 0x2c, Json(PairedInfoJson("02:00:00:0a:0b:0c", kConvId)));
  // Timer ids grow, so a larger id means that a new timer was armed. The count of 1 then shows
  // that the old one was removed rather than left to fire beside it.
  EXPECT_GT(pm_->keepalive_timer_id, first);
  EXPECT_EQ(TimerCount(), 1);
}

// The MAC address names the phone-syslog file only as hex digits.
TEST(PhoneSyslogName, FromTheMacAddress) {
  // Colons, dashes and dots are dropped and the hex digits keep their case. One other character
  // anywhere, or no digit at all as in ":::", gives the fixed name instead. With slashes refused,
  // a phone cannot steer the file out of the log folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"02:00:00:0a:0b:0c", "0200000a0b0c"}, {"02-00-00-0A-0B-0C", "0200000A0B0C"}, {"0200.000a.0b0c", "0200000a0b0c"},
      {"", "phone_syslog"},                  {"../../etc/passwd", "phone_syslog"}, {"02:00:zz", "phone_syslog"},
      {"a b", "phone_syslog"},               {":::", "phone_syslog"},              {"02/00", "phone_syslog"},
  };
  for (const auto& [mac, name] : cases) EXPECT_EQ(phone_syslog_name(mac.c_str()), name) << mac;
  EXPECT_EQ(phone_syslog_name(nullptr), "phone_syslog");
}

TEST_F(Handlers, PairedInfoNamesThePhoneSyslogFile) {
  const std::string dir = GetPhoneLogDir();
  ASSERT_FALSE(dir.empty());
  Enter(STATUS_PAIRING, 1);
  // Set to something other than the "phone_ip" in the message, so that the check on PhoneAddress
  // can tell which of the two was used.
  pm_->phone_ip = 0x0a000005;
  Phone(handle_paired_info, 0x2c, Json(PairedInfoJson("02:00:00:0a:0b:0c", kConvId)));
  EXPECT_EQ(g_Log.GetPhoneSyslogPath(), dir + "0200000a0b0c.log");
  // Its syslog is taken from the address the link reached, not from one it names.
  EXPECT_EQ(g_PhoneSyslog.PhoneAddress(), 0x0a000005u);
  // Without "phone_mac" none of the four is taken: the conversation id
  // compared is empty too, so the pairing mode is asked.
  pm_->use_tls = 1;
  // Drains the frames caused by the first message, so that the next read holds the answer to the
  // second one alone.
  PhoneReads();
  pm_->seq = 0;
  Phone(handle_paired_info, 0x2c,
        Json("{\"phone_ip\":\"1.2.3.4\",\"phone_name\":\"x\",\"pair_conv_id\":\"" + std::string(kConvId) + "\"}"));
  EXPECT_EQ(g_Log.GetPhoneSyslogPath(), dir + "phone_syslog.log");
  EXPECT_EQ(PhoneReads(), New(0x1e));
  Enter(STATUS_PAIRING, 0);
  Phone(handle_paired_info, 0x2c, OldPairedInfo("../x", kConvId));
  EXPECT_EQ(g_Log.GetPhoneSyslogPath(), dir + "phone_syslog.log");
  // The logger is global and outlives the fixture, so the path is cleared to keep later tests from
  // using this file.
  g_Log.SetPhoneSyslogPath("");
}

// An old-framing record whose fields lack their zero bytes is cut inside
// each field, and a short one reads as zeros behind what came.
TEST_F(Handlers, OldPairedInfoFieldsAreBounded) {
  Enter(STATUS_PAIRING, 0);
  pm_->use_tls = 1;
  Bytes full(144, 'a');
  std::memcpy(full.data(), "0200000a0b0c", 12);
  // Bytes 12 to 31 complete a 32-byte MAC field made of hex digits without any zero byte. The two
  // fields behind it are all 'a', so a read that trusts a terminator would run on into the next
  // field.
  std::fill(full.begin() + 12, full.begin() + 32, '0');
  std::memcpy(full.data() + 96, pm_->conv_id, 36);
  // The id takes bytes 96 to 131 and its zero byte is 132. The 11 bytes of 'a' up to the record's
  // end must not take part in the comparison, or the id would not match and 0x1e would be asked.
  full[96 + 36] = 0;
  Phone(handle_paired_info, 0x2c, full);
  EXPECT_EQ(PhoneReads(), Old(0x16)) << "the conversation id ends at its zero byte";
  // Of 100 bytes just four reach the id field at offset 96. The rest reads as zeros, so the id is
  // empty and the pairing mode is asked.
  Phone(handle_paired_info, 0x2c, Bytes(100, 0));
  EXPECT_EQ(PhoneReads(), Old(0x1e));
}

TEST_F(Handlers, PairingModeResult) {
  struct Case {
    int version;
    Bytes payload;
    uint8_t stored;
    bool asks_code;
    bool asks_device;
  };
  // Mode 1 asks the user for a code and mode 0 goes on to the device information; mode 2 is stored
  // but leads to neither. An empty object reads as mode 0, while text that is not JSON keeps the
  // old mode and asks nothing. In the old framing the first byte alone counts, so {0, 1} is mode
  // 0.
  const std::vector<Case> cases = {
      {1, Json("{\"pair_mode\":1}"), 1, true, false}, {1, Json("{\"PAIR_MODE\":0}"), 0, false, true},
      {1, Json("{}"), 0, false, true},                {1, Json("{\"pair_mode\":2}"), 2, false, false},
      {1, Text("not json"), 7, false, false},         {0, {1}, 1, true, false},
      {0, {0, 1}, 0, false, true},
  };
  for (const Case& c : cases) {
    Enter(STATUS_PAIRING, c.version);
    // No payload below carries a 7, so finding it afterwards means that the handler did not write
    // the mode.
    pm_->pair_mode = 7;
    pm_->seq = 0;
    expected_seq_ = 0;
    arm_dev_info_timer(pm_);
    LogCapture log;
    Phone(handle_pairing_mode_result, 0x34, c.payload);
    EXPECT_EQ(pm_->pair_mode, c.stored);
    // Any payload removes the timer, even one that cannot be parsed: the phone has answered, so
    // there is nothing left to wait for.
    EXPECT_EQ(pm_->dev_info_timer_id, 0);
    EXPECT_EQ(TimerCount(), 0);
    const std::vector<UiEvent> asked{{PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0}};
    EXPECT_EQ(TakeEvents(), c.asks_code ? asked : std::vector<UiEvent>{});
    EXPECT_EQ(PhoneReads(), c.asks_device ? (c.version == 0 ? Old(0x16) : New(0x16)) : Bytes{});
    EXPECT_EQ(log.Count("recv cmd <==== PLEQ_CMD_P2C_PAIRING_MODE_RESULT pleq pairing mode " +
                        std::to_string(c.stored) + "\n"),
              1);
  }
  // Without a payload nothing happens, the timer included.
  arm_dev_info_timer(pm_);
  Phone(handle_pairing_mode_result, 0x34);
  EXPECT_GT(pm_->dev_info_timer_id, 0);
}

TEST_F(Handlers, VerificationResult) {
  struct Case {
    int version;
    Bytes payload;
    int32_t status;
    int32_t logged;
  };
  // Success needs an explicit 0. A missing member and broken JSON both read as the default 1, so
  // an unreadable answer fails the check instead of passing it. The old framing carries a number
  // of up to four bytes, and the single byte {1} still reads as 1.
  const std::vector<Case> cases = {
      {1, Json("{\"pair_code_ver_result\":0}"), STATUS_PIN_SUCCEED, 0},
      {1, Json("{\"pair_code_ver_result\":2}"), STATUS_PIN_FAILED, 2},
      {1, Json("{}"), STATUS_PIN_FAILED, 1},
      {1, Text("{broken"), STATUS_PIN_FAILED, 1},
      {0, {0, 0, 0, 0}, STATUS_PIN_SUCCEED, 0},
      {0, {1}, STATUS_PIN_FAILED, 1},
  };
  for (const Case& c : cases) {
    Enter(STATUS_PIN_CHECK, c.version);
    pm_->seq = 0;
    expected_seq_ = 0;
    LogCapture log;
    Phone(handle_verification_result, 0x31, c.payload);
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(c.status)}));
    const bool ok = c.status == STATUS_PIN_SUCCEED;
    // The device information, 0x16, is requested after a success and not after a failure, which
    // sends the phone nothing.
    EXPECT_EQ(PhoneReads(), ok ? (c.version == 0 ? Old(0x16) : New(0x16)) : Bytes{});
    EXPECT_EQ(log.Count("recv <==== PLEQ_CMD_P2C_VERIFICATION_RESULT result : " + std::to_string(c.logged) + " \n"),
              1);
    EXPECT_EQ(log.Count("pin check success\n"), ok ? 1 : 0);
  }
}

// A result that arrives once pairing has stopped leaves STATUS_IDLE alone:
// a status outside it would refuse every later start.
TEST_F(Handlers, VerificationResultAfterTheStopIsDropped) {
  // Uses the payload that means success, since that is the one that would otherwise move the
  // status on and send a frame.
  Enter(STATUS_IDLE, 1);
  Phone(handle_verification_result, 0x31, Json("{\"pair_code_ver_result\":0}"));
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(PhoneReads().empty());
}

TEST_F(Handlers, PairModeSwitch) {
  struct Case {
    int32_t status;
    uint8_t stored;
    int version;
    Bytes payload;
    int mode;  // logged and stored; -1 when nothing happens
    bool stops;
  };
  // A mode equal to the stored one is ignored without a log line. 256 keeps its low 8 bits, 0,
  // which differs from the stored 1 and is stored. While paired, a change to 1 stops pairing and a
  // change to 0 does not; during the PIN check the change to 0 stops it as well.
  const std::vector<Case> cases = {
      {STATUS_PAIRED, 0, 1, Json("{\"pair_mode\":0}"), -1, false},
      {STATUS_PAIRED, 0, 1, Json("{\"pair_mode\":1}"), 1, true},
      {STATUS_PAIRED, 1, 1, Json("{\"pair_mode\":256}"), 0, false},  // low 8 bits
      {STATUS_PIN_CHECK, 1, 1, Json("not json"), 0, true},              // reads 0
      {STATUS_PAIRED, 0, 0, {1}, 1, true},
      {STATUS_PAIRED, 1, 0, {1}, -1, false},
  };
  for (const Case& c : cases) {
    Fresh();
    Enter(c.status, c.version);
    pm_->pair_mode = c.stored;
    LogCapture log;
    Phone(handle_pair_mode_switch, 0x35, c.payload);
    if (c.mode < 0) {
      EXPECT_TRUE(log.Lines().empty());
      EXPECT_EQ(pm_->pair_mode, c.stored);
    } else {
      ASSERT_FALSE(log.Lines().empty());
      EXPECT_EQ(log.Lines().front().text,
                "recv <==== PLEQ_CMD_P2C_PAIR_MODE_SWITCH mode " + std::to_string(c.mode) + " \n");
      EXPECT_EQ(pm_->pair_mode, c.mode);
    }
    EXPECT_EQ(pm_->status.load(), c.stops ? STATUS_IDLE : c.status);
    if (c.stops) {
      EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_PAIR_MODE_SWITCH);
    }
  }
  Phone(handle_pair_mode_switch, 0x35);  // without a payload: nothing
}

// The new-framing description plugs the device in with what the phone says.
TEST_F(Handlers, DeviceInfoPlugsTheDeviceIn) {
  Enter(STATUS_PAIRING, 2);
  // Preset to a rate other than the one in the message, so that the 32000 passed to set_owner must
  // come from the phone.
  pm_->codec_samplerate = 16000;
  pm_->srtp_enable.store(0);
  pm_->pc_status = 4;
  std::snprintf(pm_->own_version, sizeof pm_->own_version, "6.0.10.0");
  Phone(handle_dev_info, 0x3c,
        Json("{\"device_name\":\"Desk phone\",\"device_vid\":70153,\"device_pid\":2,\"device_rev\":256,"
             "\"codec_name\":\"L16PCM32\",\"codec_samplerate\":32000,\"sw_version\":\"1.2.3\","
             "\"sip_version\":\"SIP/2.0\",\"update_url\":\"http://update.example/phone(6.0.11.0)\","
             "\"device_gruu\":\"sip:x\"}"));
  ASSERT_NE(Device(), nullptr);
  const std::vector<devicetest::DeviceCall> calls = Device()->Calls();
  // Exactly two calls in this order: the owner, the SRTP switch and the sample rate are set before
  // the device is plugged in.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "set_owner");
  EXPECT_EQ(calls[0].owner, pm_);
  EXPECT_EQ(calls[0].a, 0);
  EXPECT_EQ(calls[0].b, 32000);
  EXPECT_EQ(calls[1].what, "attach");
  EXPECT_EQ(calls[1].text, "Desk phone");
  // 70153 is 0x11209, one bit too wide for the field. Dropping the upper part leaves 0x1209, and
  // the attach still goes through.
  EXPECT_EQ(calls[1].vid, 0x1209);  // low 16 bits of 70153
  EXPECT_EQ(calls[1].pid, 0x0002);
  EXPECT_EQ(calls[1].rev, 0x0100);
  EXPECT_EQ(factory_->last_hardware_id, kVbusHardwareId);
  EXPECT_EQ(pm_->device_ready, 1);
  EXPECT_STREQ(pm_->sw_version, "1.2.3");
  EXPECT_STREQ(pm_->sip_version, "SIP/2.0");
  EXPECT_STREQ(pm_->codec_name, "L16PCM32");
  EXPECT_EQ(g_Config.GetUpdateURL(), "http://update.example/phone(6.0.11.0)");
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_PAIRED)}));
  // Version 2: the PC state is queued for the phone, then the version goes out.
  std::vector<wiretest::Msg> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, PLEQ_MSG_C2P_CMD);
  EXPECT_EQ(queued[0].cmd, PLEQ_CMD_C2P_UPDATE_PC_STATUS);
  EXPECT_EQ(queued[0].value, 4);
  EXPECT_EQ(PhoneReads(), New(0x67, Json("{\n\t\"pleq_version\":\t\"6.0.10.0\",\n\t\"connect_type\":\t0,\n"
                                         "\t\"pair_conv_id\":\t\"" + std::string(kConvId) + "\"\n}")));
  // The update address is saved with the configuration.
  EXPECT_NE(test_support::ReadFile(g_Config.GetIniPath()).find("UpdateURL=http://update.example/phone(6.0.11.0)"),
            std::string::npos);
  // Once the device is there, another description changes nothing.
  Phone(handle_dev_info, 0x3c, Json("{\"device_vid\":1}"));
  EXPECT_EQ(factory_->opened, 1);
  // The vendor id from the first description stays, so the second message was not even read into
  // the fields.
  EXPECT_EQ(pm_->vid, 0x1209);
}

TEST_F(Handlers, DeviceInfoSampleRateAndTexts) {
  struct Case {
    std::string json;
    int32_t rate;
    bool texts;
  };
  // The six texts are taken as a group. The last case cuts off everything up to the first comma,
  // which removes "sw_version", and then none of the other five is stored either.
  const std::string texts =
      "\"sw_version\":\"9\",\"update_url\":\"http://u/\",\"device_gruu\":\"g\",\"device_name\":\"N\","
      "\"sip_version\":\"S\",\"codec_name\":\"C\"";
  // 32000 is taken over. 44100, 0, a missing member and the text "32000" all keep the 22050 from
  // before, without failing the pairing. The rate and the texts are judged apart: the second case
  // refuses the rate and still takes the texts.
  const std::vector<Case> cases = {
      {"{\"codec_samplerate\":32000}", 32000, false},
      {"{\"codec_samplerate\":44100," + texts + "}", 22050, true},
      {"{\"codec_samplerate\":0}", 22050, false},
      {"{}", 22050, false},
      {"{\"codec_samplerate\":\"32000\"}", 22050, false},
      {"{" + texts.substr(texts.find(",") + 1) + "}", 22050, false},  // sw_version missing
  };
  for (const Case& c : cases) {
    // Needed for each case, because once a device is ready a further description is ignored.
    Fresh();
    Enter(STATUS_PIN_SUCCEED, 1);
    pm_->codec_samplerate = 22050;  // what the pairing had
    std::snprintf(pm_->codec_name, sizeof pm_->codec_name, "L16PCM");
    Phone(handle_dev_info, 0x3c, Json(c.json));
    EXPECT_EQ(pm_->codec_samplerate, c.rate) << c.json;
    EXPECT_STREQ(pm_->codec_name, c.texts ? "C" : "L16PCM") << c.json;
    EXPECT_STREQ(pm_->device_name, c.texts ? "N" : "");
    // Even an empty object is enough to plug the device in; missing members do not hold up the
    // pairing.
    EXPECT_EQ(pm_->status.load(), STATUS_PAIRED);
  }
}

TEST_F(Handlers, OldDeviceDescriptionInFourPieces) {
  Enter(STATUS_PAIRING, 0);
  std::snprintf(pm_->own_version, sizeof pm_->own_version, "6.0.10.0");
  LogCapture log;
  Phone(handle_dev_name, 0x26, Text("Old phone"));
  // The numbers arrive high byte first: {0x12, 0x09} is 0x1209 and, further down, {0x01, 0x02} is
  // 0x0102. A lone 0x56 is therefore the high byte and gives 0x5600, not 0x0056.
  Phone(handle_dev_vid, 0x27, {0x12, 0x09});
  Phone(handle_dev_pid, 0x28, {0x56});  // short: the missing byte reads 0
  // The first three pieces are just stored. The fourth, 0x29, brings the revision and opens the
  // device, so it has to come last.
  EXPECT_EQ(factory_->opened, 0);
  Phone(handle_dev_info, 0x29, {0x01, 0x02});
  ASSERT_NE(Device(), nullptr);
  const devicetest::DeviceCall attach = Device()->Calls().back();
  EXPECT_EQ(attach.text, "Old phone");
  EXPECT_EQ(attach.vid, 0x1209);
  EXPECT_EQ(attach.pid, 0x5600);
  EXPECT_EQ(attach.rev, 0x0102);
  EXPECT_EQ(log.Count("device_name: Old phone\n"), 1);
  Bytes conv = Field(kConvId, 48);
  // Three separate frames go out where a new-framing phone gets one 0x67 with JSON. The
  // conversation id fills its whole 48-byte field, zeros included.
  EXPECT_EQ(PhoneReads(), Cat({Old(0x3b, Text("6.0.10.0")), Old(0x20, {0, 0, 0, 0}), Old(0x65, conv)}));
  EXPECT_TRUE(Queued().empty()) << "no PC status for a phone below version 2";
}

// The phone's name is its own text: a line end in it cannot start a log
// line of its own.
TEST_F(Handlers, DeviceNameWithLineEndsStaysOneLogLine) {
  Enter(STATUS_PAIRING, 0);
  LogCapture log;
  Phone(handle_dev_name, 0x26, Text("Desk\r\n[01/01/2026 : 00:00:00.000]  ERR: forged"));
  // The stored name keeps its raw line ends. The escaping belongs to the log line alone and must
  // not change what is passed on to the device.
  EXPECT_STREQ(pm_->device_name, "Desk\r\n[01/01/2026 : 00:00:00.000]  ERR: forged");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, "device_name: Desk\\r\\n[01/01/2026 : 00:00:00.000]  ERR: forged\n");
}

TEST_F(Handlers, DeviceInfoIsIgnoredWhenIdleOrWithoutPayload) {
  Enter(STATUS_IDLE, 1);
  // The same empty object plugs a device in when pairing is under way, as
  // DeviceInfoSampleRateAndTexts shows, so here it is the idle state that stops it.
  Phone(handle_dev_info, 0x3c, Json("{}"));
  Enter(STATUS_PAIRING, 1);
  Phone(handle_dev_info, 0x3c);
  EXPECT_EQ(factory_->opened, 0);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(Handlers, FailedDeviceStopsPairing) {
  struct Case {
    bool fail_open;
    int attach_result;
  };
  for (const Case& c : std::vector<Case>{{true, 0}, {false, -1}}) {
    Fresh();
    // Both switches belong to the factory and must be set after Fresh and before the handler runs,
    // because open reads fail_open and copies attach_result into the device it makes.
    factory_->fail_open = c.fail_open;
    factory_->attach_result = c.attach_result;
    Enter(STATUS_PAIRING, 1);
    LogCapture log;
    Phone(handle_dev_info, 0x3c, Json("{\"device_vid\":1}"));
    EXPECT_EQ(log.Count("usb device init fail\n"), 1);
    EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_USB_INIT_FAIL);
    // The UI hears of the USB failure before the two status changes, so it can tell the user the
    // cause before pairing is reported as over.
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{{PLEQ_MSG_TO_UI_USB_INIT_FAIL, 0}, Status(STATUS_UNPAIRING),
                                                  Status(STATUS_IDLE)}));
    EXPECT_EQ(pm_->usb_device, nullptr);
    // A failed open returns no device, so nothing may be closed. A failed attach leaves an opened
    // device that the pair manager still owns and has to hand back to the factory exactly once.
    EXPECT_EQ(factory_->closed, c.fail_open ? 0 : 1) << "a device made but not plugged in is ended";
    EXPECT_TRUE(factory_->live.empty());
  }
}

TEST_F(Handlers, ActiveOkSignsInAndLocksOlderPhonesByPcState) {
  struct Case {
    int version;
    int32_t pc_status;
    Bytes lock;  // the frame, empty when none
    const char* line;
  };
  // A pc_status of 0 unlocks the phone, while 8 and 1 lock it. Version 0 gets the flag as four
  // bytes, low byte first, and version 1 gets it as JSON. Version 2 gets no frame and logs no lock
  // line here; such a phone is told the PC state by a command of its own, as
  // DeviceInfoPlugsTheDeviceIn shows.
  const std::vector<Case> cases = {
      {0, 0, Old(0x1d, {0, 0, 0, 0}), "paired sign unlock directly\n"},
      {0, 8, Old(0x1d, {1, 0, 0, 0}), "paired sign in pc is locked , lock the phone directly\n"},
      {1, 1, wiretest::NewFrame(0x1d, 0, 2, 1, Json("{\n\t\"phone_lock\":\t1\n}")),
       "paired sign in pc is locked , lock the phone directly\n"},
      {2, 1, {}, nullptr},
  };
  for (const Case& c : cases) {
    Enter(STATUS_PAIRED, c.version);
    pm_->pc_status = c.pc_status;
    // Put back to 0 because the version 1 frame above is written out by hand as the first one of
    // the count.
    pm_->seq = 0;
    LogCapture log;
    Phone(handle_active_ok, 0x22);
    EXPECT_EQ(pm_->status.load(), STATUS_PAIREDSIGNIN);
    EXPECT_EQ(pm_->signed_in, 1);
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_PAIREDSIGNIN)}));
    EXPECT_EQ(DeviceLog().back(), "hid 9");
    EXPECT_EQ(PhoneReads(), c.lock);
    EXPECT_EQ(log.Lines().front().text, "recv cmd <==== PLEQ_CMD_P2C_ACTIVE_OK\n");
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
    // Already signed in: nothing.
    Phone(handle_active_ok, 0x22);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(PhoneReads().empty());
  }
}

TEST_F(Handlers, ActiveFailed) {
  Enter(STATUS_PAIREDSIGNIN, 1);
  pm_->signed_in = 1;
  Phone(handle_active_failed, 0x23);
  // Losing the sign-in locks the phone regardless of the PC state. The lock is tied to
  // STATUS_PAIREDSIGNIN, which is why the second call, from STATUS_PAIRED, sends none.
  EXPECT_EQ(PhoneReads(), New(0x1d, Json("{\n\t\"phone_lock\":\t1\n}")));
  EXPECT_EQ(DeviceLog().back(), "hid 10");
  EXPECT_EQ(pm_->signed_in, 0);
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_PAIRED)}));
  // From STATUS_PAIRED: no lock, the event again.
  Phone(handle_active_failed, 0x23);
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_PAIRED)}));
  // Outside the paired states it stops pairing, the reason untouched.
  Enter(STATUS_PAIRING, 1);
  // Cleared first, so that a reason stored by the handler would show. This stop keeps whatever
  // reason was there before.
  pm_->unpair_reason.store(UNPAIR_REASON_NONE);
  Phone(handle_active_failed, 0x23);
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_NONE);
}

TEST_F(Handlers, GruuOnlyWhilePaired) {
  struct Case {
    int version;
    Bytes payload;
    std::string posted;  // empty: nothing
  };
  // The device receives the text with its zero byte: 14 characters and the zero make 15. The
  // explicit lengths are needed because a std::string built from a plain literal would end before
  // that zero. A payload without one, {'a', 'b'}, gets it added, and a number in place of a text
  // posts nothing.
  const std::vector<Case> cases = {
      {1, Json("{\"device_gruu\":\"sip:phone@x;gr\"}"), std::string("sip:phone@x;gr\0", 15)},
      {1, Json("{\"device_gruu\":5}"), ""},
      {0, Text("sip:old@x"), std::string("sip:old@x\0", 10)},
      {0, {'a', 'b'}, std::string("ab\0", 3)},
  };
  for (const Case& c : cases) {
    Enter(STATUS_PAIRED, c.version);
    const size_t before = DeviceLog().size();
    Phone(handle_gruu, 0x21, c.payload);
    if (c.posted.empty()) {
      EXPECT_EQ(DeviceLog().size(), before);
      continue;
    }
    EXPECT_EQ(Device()->Calls().back().what, "hid");
    EXPECT_EQ(Device()->Calls().back().a, HID_OPT_SET_GRUU);
    EXPECT_EQ(Device()->Calls().back().text, c.posted);
  }
  // Signed in is not enough here, unlike for the forwarding handlers: this address is passed on in
  // STATUS_PAIRED alone.
  Enter(STATUS_PAIREDSIGNIN, 0);
  const size_t before = DeviceLog().size();
  Phone(handle_gruu, 0x21, Text("sip:x"));
  EXPECT_EQ(DeviceLog().size(), before);
}

TEST_F(Handlers, DtmfInBothFramings) {
  Enter(STATUS_PAIREDSIGNIN, 1);
  LogCapture log;
  // 261 is 0x105, and the device gets its low byte, 5, followed by the type byte 1. The expected
  // text is built with a length because either byte may be zero.
  Phone(handle_dtmf_value, 0x55, Json("{\"dtmf_key\":261,\"dtmf_type\":1}"));
  EXPECT_EQ(Device()->Calls().back().text, std::string("\x05\x01", 2));
  Enter(STATUS_PAIRED, 0);
  // One byte is a short record in the old framing: the key is 0x0b and the missing type reads as
  // 0.
  Phone(handle_dtmf_value, 0x55, {0x0b});
  EXPECT_EQ(Device()->Calls().back().a, HID_OPT_DTMF);
  EXPECT_EQ(Device()->Calls().back().text, std::string("\x0b\x00", 2));
  // Unlike the other commands of a call, this one logs nothing in either framing, so the digits a
  // user dials do not end up in the log.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Handlers, CallStartOpensTheStreamToThePhone) {
  struct Case {
    int version;
    Bytes payload;
    int32_t port;
    std::string line;
  };
  const std::string key = "1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
  // The JSON member is spelled "strp_key" and the handler looks for that spelling. In the old
  // framing the port is four bytes, high byte first: 0x4e24 is 20004. 200 characters of key are
  // cut to 127, which leaves a byte for the zero.
  const std::vector<Case> cases = {
      {1, Json("{\"rtp_port\":20000,\"strp_key\":\"" + key + "\"}"), 20000, key},
      {1, Json("{\"rtp_port\":20002}"), 20002, ""},
      {0, Cat({{0x00, 0x00, 0x4e, 0x24}, Text(key)}), 20004, key},
      {0, Cat({{0x00, 0x00, 0x4e, 0x26}, Bytes(200, 'k')}), 20006, std::string(127, 'k')},
  };
  for (const Case& c : cases) {
    Enter(STATUS_PAIRED, c.version);
    pm_->phone_ip = 0xC0A80114;
    LogCapture log;
    Phone(handle_call_start, 0x50, c.payload);
    const devicetest::DeviceCall call = Device()->Calls().back();
    EXPECT_EQ(call.what, "create_rtp");
    EXPECT_EQ(call.ip, 0xC0A80114u);
    EXPECT_EQ(call.a, c.port);
    Bytes expected(c.line.begin(), c.line.end());
    // The device takes a block of fixed size, and the fake copies all kAudioCryptoLineSize bytes
    // of it. The handler must therefore pass a full buffer with zeros behind the text, also when
    // the phone sent no key.
    expected.resize(kAudioCryptoLineSize, 0);
    EXPECT_EQ(Bytes(call.text.begin(), call.text.end()), expected);
    EXPECT_EQ(log.Count("recv <==== PLEQ_CMD_P2C_CALL_START\n"), 1);
    EXPECT_FALSE(log.Contains("inline:")) << "no key in the log";
  }
  // In a state that is not paired a call must not open a stream, even with a readable port.
  Enter(STATUS_PAIRING, 1);
  const size_t before = DeviceLog().size();
  Phone(handle_call_start, 0x50, Json("{\"rtp_port\":1}"));
  EXPECT_EQ(DeviceLog().size(), before);
}

TEST_F(Handlers, CallEndHangsUpAndCleansUpAsTold) {
  struct Case {
    int version;
    Bytes payload;
    std::vector<std::string> actions;
    std::string line;
  };
  // Without the member, "hung_up" counts as 0 but "need_clean" counts as 1, so a stream is torn
  // down unless the phone says otherwise. A JSON true is no number and leaves that 1 in place. The
  // old framing has no second value and so cleans up in both cases.
  const std::vector<Case> cases = {
      {1, Json("{\"hung_up\":1}"), {"hid 4", "destroy_rtp"}, "need hung_up:1 need_clean:1\n"},
      {1, Json("{\"hung_up\":0,\"need_clean\":0}"), {}, "need hung_up:0 need_clean:0\n"},
      {1, Json("{\"need_clean\":true}"), {"destroy_rtp"}, "need hung_up:0 need_clean:1\n"},
      {1, Json("{\"hung_up\":1,\"need_clean\":0}"), {"hid 4"}, "need hung_up:1 need_clean:0\n"},
      {0, {1, 0, 0, 0}, {"hid 4", "destroy_rtp"}, "need hung_up:1 need_clean:1\n"},
      {0, {0, 0, 0, 0}, {"destroy_rtp"}, "need hung_up:0 need_clean:1\n"},
  };
  for (const Case& c : cases) {
    Enter(STATUS_PAIREDSIGNIN, c.version);
    const size_t before = DeviceLog().size();
    LogCapture log;
    Phone(handle_call_end, 0x51, c.payload);
    const std::vector<std::string> all = DeviceLog();
    // Compares just the calls added by this command, in order: hanging up comes before the stream
    // is destroyed.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.actions);
    EXPECT_EQ(log.Count("recv <==== PLEQ_CMD_P2C_CALL_END, " + c.line), 1);
  }
}

TEST_F(Handlers, NotifyInactiveLocksOnlyVersionOneAndAlwaysTellsTheUi) {
  struct Case {
    int32_t status;
    int version;
    bool locks;
  };
  // The lock needs both version 1 and a signed-in user, so one row of the five has it. The UI
  // event is expected in all of them, the idle state included.
  const std::vector<Case> cases = {{STATUS_PAIREDSIGNIN, 1, true},  {STATUS_PAIREDSIGNIN, 0, false},
                                   {STATUS_PAIREDSIGNIN, 2, false}, {STATUS_PAIRED, 1, false},
                                   {STATUS_IDLE, 1, false}};
  for (const Case& c : cases) {
    Enter(c.status, c.version);
    pm_->seq = 0;
    LogCapture log;
    Phone(handle_notify_inactive, 0x37);
    EXPECT_EQ(PhoneReads(), c.locks ? wiretest::NewFrame(0x1d, 0, 2, 1, Json("{\n\t\"phone_lock\":\t1\n}")) : Bytes{});
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{{PLEQ_MSG_TO_UI_LYNC_INACTIVE, 0}}));
    EXPECT_EQ(log.Count("lync client is inactive, current pair status:" + std::to_string(c.status) + "\n"), 1);
  }
}

TEST_F(Handlers, SyslogInfoOnlyInTheNewFraming) {
  Enter(STATUS_PAIRED, 1);
  Phone(handle_syslog_info, 0x2e, Json("{\"operate_type\":2}"));
  // A message without a payload is not dropped: the type reads as 0 and the UI is told that.
  Phone(handle_syslog_info, 0x2e);
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{{PLEQ_MSG_TO_UI_SYSLOG_INFO, 2}, {PLEQ_MSG_TO_UI_SYSLOG_INFO, 0}}));
  Enter(STATUS_PAIRED, 0);
  LogCapture log;
  Phone(handle_syslog_info, 0x2e, {1});
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(UpdateUrl, OnlyPrintableHttpUrlsAreKept) {
  // The scheme may be in either case, but something must follow it. Spaces, control characters,
  // 0x7f and bytes above it are refused, which fits an address that is saved as one "UpdateURL="
  // line. The longest one kept is 8 + 503 = 511 characters; one more and it is refused rather than
  // cut.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://update.example/phone(6.0.11.0)", true},
      {"HTTPS://update.example/x?y=1", true},
      {"https://" + std::string(503, 'a'), true},  // 511 characters
      {"https://" + std::string(504, 'a'), false},
      {"ftp://update.example/", false},
      {"file:///etc/passwd", false},
      {"http://", false},
      {"http://a b", false},
      {"http://a\tb", false},
      {"http://a\x7f", false},
      {"http://\xc3\xa9", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(update_url_acceptable(url.c_str()), ok) << url;
  EXPECT_FALSE(update_url_acceptable(nullptr));
}

TEST_F(Handlers, SendUpdateUrlStoresAndSaves) {
  Enter(STATUS_PAIRED, 1);
  Phone(handle_send_update_url, 0x38, Json("{\"update_url\":\"https://u.example/p(7.0.0.1)\"}"));
  EXPECT_EQ(g_Config.GetUpdateURL(), "https://u.example/p(7.0.0.1)");
  EXPECT_NE(test_support::ReadFile(g_Config.GetIniPath()).find("UpdateURL=https://u.example/p(7.0.0.1)"),
            std::string::npos);
  LogCapture log;
  Phone(handle_send_update_url, 0x38, Json("{\"update_url\":\"ftp://elsewhere/\"}"));
  Phone(handle_send_update_url, 0x38, Json("{\"url\":\"https://other/\"}"));
  EXPECT_EQ(g_Config.GetUpdateURL(), "https://u.example/p(7.0.0.1)");
  // Two messages were turned down but one line is logged: an address that is present and refused
  // is worth a line, a message without "update_url" is passed over.
  EXPECT_EQ(log.Count("update url from phone refused\n"), 1);
  Enter(STATUS_IDLE, 0);  // any state
  Phone(handle_send_update_url, 0x38, Text("http://old.example/p(6.9.0.0)"));
  EXPECT_EQ(g_Config.GetUpdateURL(), "http://old.example/p(6.9.0.0)");
}

TEST_F(Handlers, SipVersionIsCut) {
  Enter(STATUS_PAIRING, 1);
  LogCapture log;
  // 40 characters against a field that keeps 31 and a zero byte: the text is cut, not refused.
  Phone(handle_sip_version, 0x30, Text(std::string(40, 'v')));
  EXPECT_EQ(std::string(pm_->sip_version), std::string(31, 'v'));
  EXPECT_EQ(log.Count("recv <==== PLEQ_CMD_P2C_SIP_VERSION\n"), 1);
  Phone(handle_sip_version, 0x30);
  // Still 1, so a message without a payload returns before the log line.
  EXPECT_EQ(log.Count("recv <==== PLEQ_CMD_P2C_SIP_VERSION\n"), 1);
}

// Whatever the phone sends, every handler reads within the payload and
// leaves every text field of the pair manager terminated within its size.
TEST_F(Handlers, MalformedPayloadsAreReadSafely) {
  // Each entry aims at one kind of trouble: no bytes at all, JSON that is no object, numbers far
  // outside 32 bits, texts longer than the fields they go to, deep nesting, and a text cut in the
  // middle.
  std::vector<Bytes> payloads = {
      {},
      {0xff},
      Bytes(255, 0xff),
      Json("[]"),
      Json("null"),
      Json("\"text\""),
      Json("{\"rtp_port\":1e40,\"pair_mode\":-1e40,\"dtmf_key\":\"x\",\"device_vid\":-1}"),
      Json("{\"device_name\":\"" + std::string(900, 'n') + "\",\"sw_version\":\"" + std::string(50, 's') +
           "\",\"sip_version\":\"" + std::string(60, 'p') + "\",\"codec_name\":\"" + std::string(70, 'c') +
           "\",\"update_url\":\"http://u/\",\"device_gruu\":\"g\"}"),
      Json(std::string(40, '[') + std::string(40, ']')),
      Bytes{'{', '"', 'a'},  // cut inside the text
  };
  uint32_t x = 12345;  // a fixed pseudo-random series: the same bytes every run
  for (int i = 0; i < 20; ++i) {
    // i * 13 reaches 247 at most, so the sizes run from 1 to 248 bytes in steps of 13 and include
    // both short and overlong old-framing records.
    Bytes b(1 + i * 13 % 300);
    // Takes bits 16 to 23 of the state, because the lowest bits of such a generator repeat after a
    // few steps.
    for (uint8_t& v : b) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    payloads.push_back(b);
  }
  // These messages go through dispatch_msg like real ones instead of straight to a handler, so the
  // table must be filled first.
  register_p2c_handlers();
  for (int version : {0, 1}) {
    for (int32_t status : {STATUS_PAIRING, STATUS_PAIRED, STATUS_PAIREDSIGNIN}) {
      for (const cmd_handler_entry& row : p2c_cmd_table) {
        for (const Bytes& p : payloads) {
          // A payload can stop pairing or plug a device in, so each combination starts anew and
          // cannot lean on what the one before it left.
          Fresh();
          Enter(status, version);
          pm_->device_ready = 0;  // so that the descriptions are read
          dispatch_msg(event_msg_new(PLEQ_MSG_P2C_CMD, static_cast<int32_t>(row.code), 0,
                                     p.empty() ? nullptr : p.data(), static_cast<uint32_t>(p.size())),
                       CMD_OWNER_PAIR_MANAGER, pm_);
          // strnlen gives the full size when it finds no zero byte, so a result below the size
          // proves that the text ends inside its field.
          EXPECT_LT(strnlen(pm_->device_name, sizeof pm_->device_name), sizeof pm_->device_name) << row.name;
          EXPECT_LT(strnlen(pm_->sw_version, sizeof pm_->sw_version), sizeof pm_->sw_version) << row.name;
          EXPECT_LT(strnlen(pm_->sip_version, sizeof pm_->sip_version), sizeof pm_->sip_version) << row.name;
          EXPECT_LT(strnlen(pm_->codec_name, sizeof pm_->codec_name), sizeof pm_->codec_name) << row.name;
          // Whatever was received, the status must stay one of the known values, from STATUS_IDLE
          // to STATUS_PAIREDSIGNIN.
          EXPECT_GE(pm_->status.load(), STATUS_IDLE);
          EXPECT_LE(pm_->status.load(), STATUS_PAIREDSIGNIN);
        }
      }
    }
  }
}

// Every row of the table reaches its handler once the pair manager has
// installed them.
TEST_F(Handlers, EveryRowHasItsHandler) {
  // All three have to run before the loops: the rows of the two tables get their functions from
  // them, and a row left empty would show up as a logged complaint from dispatch_msg.
  register_p2c_handlers();
  register_c2p_builders();
  register_conversation();
  for (const auto* table : {&p2c_cmd_table}) {
    for (const cmd_handler_entry& row : *table) {
      LogCapture log;
      // The payload is left out on purpose. The test asks whether a row is connected at all, not
      // what its handler does, so a handler that returns at once for want of data passes too.
      dispatch_msg(event_msg_new(PLEQ_MSG_P2C_CMD, static_cast<int32_t>(row.code), 0, nullptr, 0),
                   CMD_OWNER_PAIR_MANAGER, pm_);
      EXPECT_FALSE(log.Contains("dispatch_msg: no ")) << row.name;
    }
  }
  for (const cmd_handler_entry& row : c2p_cmd_table) {
    LogCapture log;
    dispatch_msg(event_msg_new(PLEQ_MSG_C2P_CMD, static_cast<int32_t>(row.code), 0, nullptr, 0),
                 CMD_OWNER_PAIR_MANAGER, pm_);
    EXPECT_FALSE(log.Contains("dispatch_msg: no ")) << row.name;
  }
  // Takes the link-lost handler out again, so that it does not stay installed for the tests that
  // follow.
  wire_set_link_lost_handler(nullptr);
}

}  // namespace

namespace {

// A phone that repeats commands cannot fill the log: every handler's line
// shares one limit per second, then one line counts the ones left out.
TEST_F(Handlers, FloodOfCommandsLogsAFewLinesAndACount) {
  Enter(STATUS_PAIRED, 1);
  LogCapture log;
  // 200 rounds of two commands make 400 lines wanted. The manual clock does not move during the
  // loop, so all of them fall into one window, and using two different handlers shows that they
  // draw on the same allowance.
  for (int i = 0; i < 200; ++i) {
    Phone(handle_sip_version, 0x30, Text("v"));
    Phone(handle_call_deactive, 0x57);
  }
  EXPECT_EQ(log.Lines().size(), kHandlerLinesPerWindow) << log.All();
  // Moves on by the full second, so the next command opens a new window and can report the lines
  // that were held back.
  clock_.Advance(1000);
  Phone(handle_sip_version, 0x30, Text("v"));
  EXPECT_EQ(log.Count(std::to_string(400 - kHandlerLinesPerWindow) + " more phone command lines not logged\n"), 1)
      << log.All();
  // The count comes before the new command's own line, which is logged in full again: the limit
  // holds lines back for a window and does not silence a handler for good.
  EXPECT_EQ(log.Lines().back().text, "recv <==== PLEQ_CMD_P2C_SIP_VERSION\n");
}

}  // namespace
