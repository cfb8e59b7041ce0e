// The PC's commands to the phone, byte for byte in both framings, and the
// rules of the builders: when they act, what they post to the device, and
// how the PC state becomes a phone lock by the phone's version.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pairing_test_support.h"
#include "tests/common/log_capture.h"

namespace {

using namespace pairingtest;
using wiretest::Cat;
using wiretest::Text;

// One frame before framing. The sequence number is absent because Old and New add the headers when
// the expected bytes are put together.
struct Frame {
  uint8_t cmd;
  Bytes payload;
};

// A request of the table: which handler, with what message, in which state.
struct BuilderCase {
  // Becomes the readable part of the test's name through CaseName, so it must be unique in the
  // table and keep to letters, digits and underscores, which is what gtest accepts.
  const char* name;
  // A closure and not a handler pointer, so that a row can go through a message handler (see
  // Table) or call a plain function such as send_phone_lock directly.
  std::function<void(pair_manager*)> run;
  // Expected for peer_version 0, in sending order. The two lists may differ in length: the user
  // info is three frames here and a single JSON frame in new_frames.
  std::vector<Frame> old_frames;
  std::vector<Frame> new_frames;
};

// Copies the object as it lies in memory, as the payload of a message. Unused bytes and padding
// come along, which is why the records below start from a zeroed {} and not from an uninitialised
// object.
template <class Record>
Bytes RecordBytes(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(p, p + sizeof r);
}

// Makes a table row's action: build a message and hand it straight to the handler, past the
// dispatch tables. The cmd still matters, because send_empty_cmd serves both 0x15 and 0x41 and can
// tell them apart only by the message.
std::function<void(pair_manager*)> Table(int (*handler)(void*, const event_msg*), uint8_t cmd, int32_t value = 0,
                                         Bytes data = {}) {
  // Captures by copy, since data is gone when Table returns while the closure stays in the static
  // table until its tests run. The message is built anew on every run, so one closure can serve
  // both framings.
  return [=](pair_manager* pm) {
    Message m(PLEQ_MSG_C2P_CMD, cmd, value, data);
    handler(pm, m.get());
  };
}

// Sample sign-in data with distinct texts, so a swapped field shows in the bytes.
// CredentialsNeverReachTheLog searches for "alice" and "s3cret!": keep its literals in step with
// these. "alice" is part of sip_uri too, so one search covers both fields.
cfg_user_info Credentials() {
  cfg_user_info c{};
  std::strcpy(c.sip_uri, "sip:alice@pleq.test");
  std::strcpy(c.auth_uri, "alice");
  std::strcpy(c.password, "s3cret!");
  return c;
}

// The port is a parameter because the table needs an ordinary one and a negative one. The codec is
// not set here: the builder takes it from the pair manager.
device_active_info Active(int32_t port) {
  device_active_info a{};
  a.rtp_port = port;
  std::strcpy(a.srtp_key, "1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk");
  return a;
}

// The -1 checks that a negative number stays signed in the JSON, unlike rtp_port. The two texts
// differ so that the old frame, which carries the display name alone, can be seen to have picked
// the right one.
device_update_info Update() {
  device_update_info u{};
  std::strcpy(u.conversation_id, "conv-1");
  std::strcpy(u.display_name, "Bob Example");
  u.inc_call_type = -1;
  return u;
}

// The old framing sends the key in a field of fixed width, padded with zeros to 128 bytes, so its
// payload is 4 + 128 = 132 bytes whatever the key's length. The JSON rows repeat the key text by
// hand; a new key has to be changed there as well.
Bytes KeyField() {
  Bytes f = Text(Active(0).srtp_key);
  f.resize(128, 0);
  return f;
}

// The 36 characters of the id padded with zeros to 48 bytes. It serves twice: as the expected old
// payload and as the source that fills pm_->conv_id before the builder runs.
Bytes ConvIdField() {
  Bytes f = Text("0f1e2d3c-4b5a-5968-8776-a5b4c3d2e1f0");
  f.resize(48, 0);
  return f;
}

// The table is a static inside a function, so it is built on first use and is ready whenever gtest
// asks for its size and names, whatever the order in which globals are initialised.
const std::vector<BuilderCase>& Cases() {
  // Byte order differs by command in the old framing: port 18747 is 0x493b and goes out high byte
  // first as 00 00 49 3b, while mute status 1 goes out low byte first as 01 00 00 00. The sign-in
  // bytes 02 01 pass unchanged in the old framing and are read low byte first for JSON, 0x0102 =
  // 258. Port -2 is ff ff ff fe, printed unsigned as 4294967294. Cancelling the pairing code
  // expects its own 0x1f and then the three frames that end a pairing.
  static const std::vector<BuilderCase> cases = {
      {"CfgUserInfo",
       Table(send_cfg_user_info, PLEQ_CMD_C2P_CFG_USER_INFO, 0, RecordBytes(Credentials())),
       {{0x14, Text("sip:alice@pleq.test")}, {0x11, Text("alice")}, {0x12, Text("s3cret!")}},
       {{0x10, Json("{\n\t\"sip_uri\":\t\"sip:alice@pleq.test\",\n\t\"auth_uri\":\t\"alice\",\n"
                    "\t\"password\":\t\"s3cret!\"\n}")}}},
      {"CfgCancel", Table(send_empty_cmd, PLEQ_CMD_C2P_CFG_CANCEL), {{0x15, {}}}, {{0x15, {}}}},
      {"CltSignIn",
       Table(send_clt_sign_in, PLEQ_CMD_C2P_CLT_SING_IN, 0, Bytes{0x02, 0x01}),
       {{0x17, {0x02, 0x01}}},
       {{0x17, Json("{\n\t\"present_status\":\t258\n}")}}},
      {"CltSignOut", Table(send_clt_sign_out, PLEQ_CMD_C2P_CLT_SING_OUT), {{0x18, {}}}, {{0x18, {}}}},
      {"PinVerification",
       Table(send_pin_verification, PLEQ_CMD_C2P_PIN_VERIFICATION, 0, Bytes{'1', '2', '3', '4', '5', '6'}),
       {{0x1c, Text("123456")}},
       {{0x1c, Json("{\n\t\"pair_code\":\t\"123456\"\n}")}}},
      {"CancelPairingCode",
       Table(send_cancel_pairing_code, PLEQ_CMD_C2P_CANCEL_PAIRING_CODE),
       {{0x1f, {}}, {0x41, {}}, {0x2a, {}}, {0x3a, {}}},
       {{0x1f, {}}, {0x41, {}}, {0x2a, {}}, {0x3a, {}}}},
      {"DeviceActive",
       Table(send_device_active, PLEQ_CMD_C2P_DEVICE_ACTIVE, 0, RecordBytes(Active(18747))),
       {{0x40, Cat({{0x00, 0x00, 0x49, 0x3b}, KeyField()})}},
       {{0x40, Json("{\n\t\"rtp_port\":\t18747,\n\t\"srtp_key\":\t\"1 AES_CM_128_HMAC_SHA1_80 "
                    "inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk\",\n\t\"codec_name\":\t\"L16PCM\",\n"
                    "\t\"codec_samplerate\":\t32000\n}")}}},
      {"DeviceActiveHighPortIsUnsigned",
       Table(send_device_active, PLEQ_CMD_C2P_DEVICE_ACTIVE, 0, RecordBytes(Active(-2))),
       {{0x40, Cat({{0xff, 0xff, 0xff, 0xfe}, KeyField()})}},
       {{0x40, Json("{\n\t\"rtp_port\":\t4294967294,\n\t\"srtp_key\":\t\"1 AES_CM_128_HMAC_SHA1_80 "
                    "inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk\",\n\t\"codec_name\":\t\"L16PCM\",\n"
                    "\t\"codec_samplerate\":\t32000\n}")}}},
      {"DeviceUnActive", Table(send_empty_cmd, PLEQ_CMD_C2P_DEVICE_UN_ACTIVE), {{0x41, {}}}, {{0x41, {}}}},
      {"DeviceUpdate",
       Table(send_device_update, PLEQ_CMD_C2P_DEVICE_UPDATE, 0, RecordBytes(Update())),
       {{0x42, Text("Bob Example")}},
       {{0x42, Json("{\n\t\"display_name\":\t\"Bob Example\",\n\t\"conversation_id\":\t\"conv-1\",\n"
                    "\t\"inc_call_type\":\t-1\n}")}}},
      {"CallMuteUser",
       Table(send_call_mute_user, PLEQ_CMD_C2P_CALL_MUTE_USER, 1),
       {{0x44, {0x01, 0x00, 0x00, 0x00}}},
       {{0x44, Json("{\n\t\"mute_status\":\t1\n}")}}},
      {"PhoneLock",
       [](pair_manager* pm) { send_phone_lock(pm, 1); },
       {{0x1d, {0x01, 0x00, 0x00, 0x00}}},
       {{0x1d, Json("{\n\t\"phone_lock\":\t1\n}")}}},
      {"PhoneUnlock",
       [](pair_manager* pm) { send_phone_lock(pm, 0); },
       {{0x1d, {0x00, 0x00, 0x00, 0x00}}},
       {{0x1d, Json("{\n\t\"phone_lock\":\t0\n}")}}},
      {"VersionInfo",
       [](pair_manager* pm) { send_version_info(pm); },
       {{0x3b, Text("6.0.10.0")}, {0x20, {0x00, 0x00, 0x00, 0x00}}, {0x65, ConvIdField()}},
       {{0x67, Json("{\n\t\"pleq_version\":\t\"6.0.10.0\",\n\t\"connect_type\":\t0,\n"
                    "\t\"pair_conv_id\":\t\"0f1e2d3c-4b5a-5968-8776-a5b4c3d2e1f0\"\n}")}}},
  };
  return cases;
}

// Commands without payload that the conversation sends in place.
const uint8_t kBareCommands[] = {
    PLEQ_CMD_C2P_DETECT_NEW_FORMATE, PLEQ_CMD_C2P_GET_PAIRED_INFO, PLEQ_CMD_C2P_GET_DEV_INFO,
    PLEQ_CMD_C2P_GET_PAIRING_MODE,   PLEQ_CMD_C2P_KEEPALIVE,       PLEQ_CMD_C2P_LYNC_INACTIVE,
    PLEQ_CMD_C2P_DEVICE_UN_ACTIVE,   PLEQ_CMD_COM_UN_PAIR,         PLEQ_CMD_COM_CLOSE_FD,
};

// The parameter is a row's index in Cases() and the phone's version, 0 for the old framing and 1
// for the new.
class BuilderGolden : public PairingTest, public ::testing::WithParamInterface<std::tuple<size_t, int>> {};

TEST_P(BuilderGolden, BytesOnTheWire) {
  const BuilderCase& c = Cases()[std::get<0>(GetParam())];
  const int peer_version = std::get<1>(GetParam());
  // STATUS_PAIRED suits every row: in STATUS_IDLE the builders would ignore the request, and in
  // STATUS_PAIREDSIGNIN the sign-in would send nothing and the sign-out would put a phone lock in
  // front of its frame.
  Enter(STATUS_PAIRED, peer_version);
  // Codec, sample rate, version and conversation id come from the pair manager and not from the
  // message. They are set for every row, though just the DeviceActive and VersionInfo rows show
  // them.
  std::snprintf(pm_->codec_name, sizeof pm_->codec_name, "L16PCM");
  pm_->codec_samplerate = 32000;
  std::snprintf(pm_->own_version, sizeof pm_->own_version, "6.0.10.0");
  // Copies as many bytes as conv_id holds, so ConvIdField must never be shorter than that array,
  // or the copy reads past the vector.
  std::memcpy(pm_->conv_id, ConvIdField().data(), sizeof pm_->conv_id);
  c.run(pm_);
  Bytes expected;
  // The frames are joined in table order and compared as one stream, so a missing, extra or
  // misplaced frame fails the row just as a wrong byte does.
  for (const Frame& f : peer_version == 0 ? c.old_frames : c.new_frames) {
    expected = Cat({expected, peer_version == 0 ? Old(f.cmd, f.payload) : New(f.cmd, f.payload)});
  }
  EXPECT_EQ(PhoneReads(), expected);
}

// Row 0 with version 0 becomes "CfgUserInfo_Old", so a failing row can be picked by name in a test
// filter.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<size_t, int>>& info) {
  return std::string(Cases()[std::get<0>(info.param)].name) + (std::get<1>(info.param) == 0 ? "_Old" : "_New");
}

// The range follows the table's size, so a new row is run in both framings without a change here;
// the present 14 rows give 28 tests.
INSTANTIATE_TEST_SUITE_P(EveryBuilder, BuilderGolden,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()), ::testing::Values(0, 1)),
                         CaseName);

TEST_F(PairingTest, BareCommandsInBothFramings) {
  for (int version : {0, 1}) {
    pm_->peer_version = version;
    for (uint8_t cmd : kBareCommands) {
      // The phone's end is read after each send, so a failure names the command at fault and
      // leaves no bytes behind for the next comparison.
      send_bare_cmd(pm_, cmd);
      EXPECT_EQ(PhoneReads(), version == 0 ? Old(cmd) : New(cmd)) << std::hex << int(cmd);
    }
  }
}

// A frame that opens a connection is old-framed whatever the phone spoke:
// the payload is built for the framing the frame will have.
TEST_F(PairingTest, PayloadFollowsTheFramingOfAConnectionBeingOpened) {
  wiretest::Phone phone;
  phone_link_set_port(phone.port());
  // With the socket closed and the address still set, the send itself has to open the connection,
  // which is the situation under test.
  phone_link_close(&pm_->link);
  pm_->link.phone_ip = INADDR_LOOPBACK;
  // By this version alone the payload would be JSON. Expected are six bytes instead: the two-byte
  // old header and the lock as a four-byte number.
  pm_->peer_version = 1;
  EXPECT_GT(send_phone_lock(pm_, 1), 0);
  ASSERT_TRUE(phone.Accept());
  EXPECT_EQ(phone.Read(6), Old(0x1d, {0x01, 0x00, 0x00, 0x00}));
  // The port is set outside the pair manager and would outlive this test, so the default is put
  // back.
  phone_link_set_port(kPhoneLinkDefaultPort);
}

// The PC state becomes a phone lock for phones of version 0 and 1, only when
// signed in, and a PC status for newer phones in every state but idle.
TEST_F(PairingTest, UpdatePcStatusByVersionAndState) {
  // The flags travel as the message's value. They are what pc_status must hold afterwards and what
  // a newer phone receives unchanged.
  struct Case {
    int version;
    int32_t status;
    int32_t flags;
    std::vector<Frame> frames;  // seq numbers are counted per case
  };
  // The boundary lies between versions 1 and 2: in STATUS_PAIRED with flags 4, version 1 gets
  // nothing and version 2 gets pc_status 4. When signed in, versions 0 and 1 get lock 1 for flags
  // 4 and lock 0 for flags 0.
  const std::vector<Case> cases = {
      {0, STATUS_PAIREDSIGNIN, 4, {{0x1d, {0x01, 0x00, 0x00, 0x00}}}},
      {0, STATUS_PAIREDSIGNIN, 0, {{0x1d, {0x00, 0x00, 0x00, 0x00}}}},
      {0, STATUS_PAIRED, 4, {}},
      {1, STATUS_PAIRED, 4, {}},
      {1, STATUS_PAIREDSIGNIN, 4, {{0x1d, Json("{\n\t\"phone_lock\":\t1\n}")}}},
      {1, STATUS_PAIREDSIGNIN, 0, {{0x1d, Json("{\n\t\"phone_lock\":\t0\n}")}}},
      {2, STATUS_PAIRED, 4, {{0x68, Json("{\n\t\"pc_status\":\t4\n}")}}},
      {2, STATUS_PAIRING, 3, {{0x68, Json("{\n\t\"pc_status\":\t3\n}")}}},
      {3, STATUS_PAIREDSIGNIN, 0, {{0x68, Json("{\n\t\"pc_status\":\t0\n}")}}},
      {2, STATUS_IDLE, 4, {}},
      {0, STATUS_IDLE, 4, {}},
  };
  for (const Case& c : cases) {
    pm_->status.store(c.status);
    pm_->peer_version = c.version;
    // No row uses -1 as its flags, so the last check of the loop can pass only if this call stored
    // the value.
    pm_->pc_status = -1;
    // The manager's counter and the test's own must go back together, or the expected new frames
    // would carry other sequence numbers than the sent ones.
    pm_->seq = 0;
    expected_seq_ = 0;
    Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_UPDATE_PC_STATUS, c.flags);
    send_update_pc_status(pm_, m.get());
    Bytes expected;
    for (const Frame& f : c.frames) expected = Cat({expected, c.version == 0 ? Old(f.cmd, f.payload) : New(f.cmd, f.payload)});
    EXPECT_EQ(PhoneReads(), expected) << "version " << c.version << " status " << c.status;
    EXPECT_EQ(pm_->pc_status, c.flags) << "stored first, in every state";
  }
}

// Every builder but the PC state's ignores its request in STATUS_IDLE.
TEST_F(PairingTest, BuildersIgnoreRequestsWhenIdle) {
  struct Req {
    int (*handler)(void*, const event_msg*);
    uint8_t cmd;
    Bytes data;
  };
  // The requests that need data carry it in full, so the state alone can be the reason that
  // nothing is sent. The reverse case, the right state without the data, is
  // BuildersWithoutTheirDataSendNothing.
  const std::vector<Req> requests = {
      {send_cfg_user_info, PLEQ_CMD_C2P_CFG_USER_INFO, RecordBytes(Credentials())},
      {send_empty_cmd, PLEQ_CMD_C2P_CFG_CANCEL, {}},
      {send_clt_sign_in, PLEQ_CMD_C2P_CLT_SING_IN, {1, 0}},
      {send_clt_sign_out, PLEQ_CMD_C2P_CLT_SING_OUT, {}},
      {send_pin_verification, PLEQ_CMD_C2P_PIN_VERIFICATION, Text("123456")},
      {send_cancel_pairing_code, PLEQ_CMD_C2P_CANCEL_PAIRING_CODE, {}},
      {send_device_active, PLEQ_CMD_C2P_DEVICE_ACTIVE, RecordBytes(Active(1))},
      {send_empty_cmd, PLEQ_CMD_C2P_DEVICE_UN_ACTIVE, {}},
      {send_device_update, PLEQ_CMD_C2P_DEVICE_UPDATE, RecordBytes(Update())},
      {send_call_mute_user, PLEQ_CMD_C2P_CALL_MUTE_USER, {}},
      {send_syslog_update, PLEQ_CMD_C2P_SYSLOG_UPDATE, {}},
  };
  for (int version : {0, 1}) {
    Enter(STATUS_IDLE, version);
    // A marker the cancel would overwrite: outside STATUS_IDLE it stores UNPAIR_REASON_USER_STOP
    // and ends the pairing, which would also close the socket checked below.
    pm_->unpair_reason.store(UNPAIR_REASON_LINK_FAIL);
    for (const Req& r : requests) {
      Message m(PLEQ_MSG_C2P_CMD, r.cmd, 1, r.data);
      r.handler(pm_, m.get());
    }
    EXPECT_TRUE(PhoneReads().empty());
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_LINK_FAIL) << "the cancel left the reason alone";
    EXPECT_TRUE(phone_link_has_socket(&pm_->link));
  }
}

TEST_F(PairingTest, BuildersWithoutTheirDataSendNothing) {
  // A state in which these builders do send, so the missing data is the sole cause. The device log
  // is checked too, because a sign-in with its data posts "hid 10" to the device.
  Enter(STATUS_PAIRED, 1);
  for (auto [handler, cmd] : std::vector<std::pair<int (*)(void*, const event_msg*), uint8_t>>{
           {send_cfg_user_info, PLEQ_CMD_C2P_CFG_USER_INFO},
           {send_clt_sign_in, PLEQ_CMD_C2P_CLT_SING_IN},
           {send_pin_verification, PLEQ_CMD_C2P_PIN_VERIFICATION},
           {send_device_active, PLEQ_CMD_C2P_DEVICE_ACTIVE},
           {send_device_update, PLEQ_CMD_C2P_DEVICE_UPDATE}}) {
    Message m(PLEQ_MSG_C2P_CMD, cmd);
    handler(pm_, m.get());
  }
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_TRUE(DeviceLog().empty());
}

// A record cut short reads as zero bytes behind what came; texts that fill
// their field are ended by the field's last byte.
TEST_F(PairingTest, ShortAndUnterminatedRecords) {
  Enter(STATUS_PAIRED, 0);
  cfg_user_info c{};
  // Fills the whole array and leaves no terminator, so a plain string read would run on into the
  // next field.
  std::memset(c.sip_uri, 'a', sizeof c.sip_uri);
  Bytes data = RecordBytes(c);
  data.resize(300);  // sip_uri full, auth_uri's first bytes 0, the rest missing
  Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_CFG_USER_INFO, 0, data);
  LogCapture log;
  send_cfg_user_info(pm_, m.get());
  // 255 characters and the zero byte would not fit an old frame: the text
  // is cut to 254, so the three sign-in frames still go together.
  Bytes cut(254, 'a');
  cut.push_back(0);
  // The texts lost with the cut still go out, each as a single zero byte and not as an empty
  // payload.
  EXPECT_EQ(PhoneReads(), Cat({Old(0x14, cut), Old(0x11, {0}), Old(0x12, {0})}));
  EXPECT_FALSE(log.Contains("refused")) << log.All();
}

TEST_F(PairingTest, CredentialsNeverReachTheLog) {
  // One capture spans both framings. The check that the phone read something keeps the test from
  // passing merely because nothing was sent.
  LogCapture log;
  for (int version : {0, 1}) {
    Enter(STATUS_PAIRED, version);
    Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_CFG_USER_INFO, 0, RecordBytes(Credentials()));
    send_cfg_user_info(pm_, m.get());
    EXPECT_FALSE(PhoneReads().empty());
  }
  EXPECT_FALSE(log.Contains("s3cret!"));
  EXPECT_FALSE(log.Contains("alice"));
}

TEST_F(PairingTest, SignInOnlyOutsideSignedInAndPostsStartGruuFirst) {
  Enter(STATUS_PAIREDSIGNIN, 1);
  // The same message goes to the handler twice, first refused and then accepted, so the state is
  // all that differs between the two calls. Its bytes 2, 0 read low byte first as status 2.
  Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_CLT_SING_IN, 0, Bytes{2, 0});
  send_clt_sign_in(pm_, m.get());
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_TRUE(DeviceLog().empty());
  Enter(STATUS_PAIRED, 1);
  send_clt_sign_in(pm_, m.get());
  EXPECT_EQ(PhoneReads(), New(0x17, Json("{\n\t\"present_status\":\t2\n}")));
  EXPECT_EQ(DeviceLog(), (std::vector<std::string>{"hid 10"}));
}

TEST_F(PairingTest, SignOutLocksOlderPhonesThenGoesBackToPaired) {
  struct Case {
    int version;
    bool locks;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {1, true}, {2, false}}) {
    Enter(STATUS_PAIREDSIGNIN, c.version);
    pm_->signed_in = 1;
    pm_->seq = 0;
    expected_seq_ = 0;
    Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_CLT_SING_OUT);
    send_clt_sign_out(pm_, m.get());
    Bytes expected;
    // The lock comes before the sign-out frame. A version 2 phone gets the sign-out alone, still
    // in the new framing.
    if (c.locks) {
      expected = c.version == 0 ? Old(0x1d, {1, 0, 0, 0}) : New(0x1d, Json("{\n\t\"phone_lock\":\t1\n}"));
    }
    expected = Cat({expected, c.version == 0 ? Old(0x18) : New(0x18)});
    EXPECT_EQ(PhoneReads(), expected) << c.version;
    EXPECT_EQ(pm_->status.load(), STATUS_PAIRED);
    EXPECT_EQ(pm_->signed_in, 0);
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_PAIRED)}));
  }
  // Read once after the loop, unlike the UI events, so it holds one "hid 10" for each of the three
  // sign-outs, including the one that sent no lock.
  EXPECT_EQ(DeviceLog(), (std::vector<std::string>{"hid 10", "hid 10", "hid 10"}));
}

TEST_F(PairingTest, CancelPairingCodeEndsInIdleWithUserStop) {
  // A state short of paired, where the cancel must still run the whole stop: first
  // STATUS_UNPAIRING is reported, then STATUS_IDLE.
  Enter(STATUS_PIN_CHECK, 1);
  Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_CANCEL_PAIRING_CODE);
  send_cancel_pairing_code(pm_, m.get());
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_USER_STOP);
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_UNPAIRING), Status(STATUS_IDLE)}));
}

// The server address is the link's own end, its octets read as a
// little-endian int32 in the new framing.
TEST_F(PairingTest, SyslogUpdateCarriesTheLocalAddress) {
  struct Case {
    const char* local;
    int on;
    Bytes old_payload;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 1, {1, 1, 6, 0, 127, 0, 0, 1},
       "{\n\t\"deadline\":\t1,\n\t\"log_method\":\t1,\n\t\"log_level\":\t6,\n\t\"server_ip\":\t16777343\n}"},
      {"127.0.0.200", 0, {1, 0, 6, 0, 127, 0, 0, 200},
       "{\n\t\"deadline\":\t1,\n\t\"log_method\":\t0,\n\t\"log_level\":\t6,\n\t\"server_ip\":\t-939523969\n}"},
  };
  for (const Case& c : cases) {
    for (int version : {0, 1}) {
      wiretest::Phone phone;
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, c.local, &a.sin_addr);
      ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(phone.port());
      ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_TRUE(phone.Accept());
      phone_link_close(&pm_->link);
      pm_->link.sock = s;
      Enter(STATUS_PAIRED, version);
      // The expected new frame is written with sequence number 1 instead of being counted by New,
      // so the counter has to start from 0 for each connection.
      pm_->seq = 0;
      Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_SYSLOG_UPDATE, c.on);
      send_syslog_update(pm_, m.get());
      const Bytes expected = version == 0 ? Old(0x1b, c.old_payload)
                                          : wiretest::NewFrame(0x1b, FRAME_KIND_REQUEST, 2, 1, Json(c.json));
      EXPECT_EQ(phone.Read(expected.size()), expected) << c.local << " version " << version;
    }
  }
}

TEST_F(PairingTest, SyslogUpdateWithoutAConnectionSendsNothing) {
  Enter(STATUS_PAIRED, 1);
  phone_link_close(&pm_->link);
  pm_->link.stop.store(1);  // so that nothing could connect either
  LogCapture log;
  Message m(PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_SYSLOG_UPDATE, 1);
  send_syslog_update(pm_, m.get());
  // There is no phone to read from here, so the missing send line in the log stands for the
  // missing frame.
  EXPECT_FALSE(log.Contains("Send cmd(0x1b)"));
  // Over the test's socket pair there is no IPv4 address to give either.
  pm_->link.stop.store(0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The link now has a live socket, so a missing connection can no longer be the reason; the
  // builder has to notice that the local end is not an IPv4 address. This end stays with the link,
  // and the test closes just the other one.
  pm_->link.sock = fds[0];
  send_syslog_update(pm_, m.get());
  EXPECT_FALSE(log.Contains("Send cmd(0x1b)"));
  close(fds[1]);
}

}  // namespace
