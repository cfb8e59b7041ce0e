// The audio session's stream control: the (state, event) -> state table with
// the commands it posts for the phone, the socket and the log lines, and the
// failures of a creation.
#include "media/audio_session.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/sdes.h"
#include "pairing/c2p_records.h"
#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "session_rig.h"
#include "tests/common/log_capture.h"

namespace {

using media_test::SessionRig;

enum class From { kIdle, kInvited, kStreaming, kStreamingUninvited };
enum class Event {
  kDirectionOn,         // the host starts capture
  kBothOff,             // the host stops both directions
  kCloseFires,          // ... and 2000 ms pass
  kOffOnWithin1500,     // stop both, restart 1500 ms later, wait 2000 more
  kDestroyThenFire,     // stop both, the phone ends the call, the timer fires
  kCreate,              // the phone's CALL_START
  kDestroy,             // the phone's CALL_END
};

struct Row {
  const char* name;
  int32_t srtp;
  From from;
  Event event;
  int32_t device_active;  // after
  int32_t stream_ready;
  bool socket_open;
  std::vector<int32_t> posted;  // commands posted by the event
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;
};

const std::string kInviteOn = "invite phone to open rtp port, srtp enable:1\n";
const std::string kAlready = "device already active\n";
const std::string kDestroyLine = "rtp stream destroy\n";
const std::string kSocketLine = "destroy rtp socket\n";
const std::string kDelayClose = "rtp delay close\n";
const std::string kCreateFail = "rtp stream create fail, close rtp socket\n";

const Row kRows[] = {
    // A direction that starts invites once; later ones find the device active.
    {"idle_direction_invites", 1, From::kIdle, Event::kDirectionOn, 1, 0, false, {PLEQ_CMD_C2P_DEVICE_ACTIVE},
     {kInviteOn}, {kAlready}},
    {"invited_direction_stays", 1, From::kInvited, Event::kDirectionOn, 1, 0, false, {}, {kAlready}, {kInviteOn}},
    {"streaming_direction_stays", 1, From::kStreaming, Event::kDirectionOn, 1, 1, true, {}, {kAlready}, {}},
    // Both idle: the close waits 2000 ms, and a restart within them cancels it.
    {"idle_both_off_nothing", 1, From::kIdle, Event::kCloseFires, 0, 0, false, {}, {}, {kDelayClose}},
    {"invited_both_off_waits", 1, From::kInvited, Event::kBothOff, 1, 0, false, {}, {}, {kDelayClose}},
    {"invited_close_fires", 1, From::kInvited, Event::kCloseFires, 0, 0, false, {PLEQ_CMD_C2P_DEVICE_UN_ACTIVE},
     {kDelayClose, kDestroyLine}, {kSocketLine}},
    {"streaming_close_fires", 1, From::kStreaming, Event::kCloseFires, 0, 0, false,
     {PLEQ_CMD_C2P_DEVICE_UN_ACTIVE}, {kDelayClose, kDestroyLine, kSocketLine}, {}},
    {"streaming_restart_cancels_close", 1, From::kStreaming, Event::kOffOnWithin1500, 1, 1, true, {},
     {"destroy delay close rtp timer\n", kAlready}, {kDelayClose}},
    // The phone ended the call first: the phone still hears that the device
    // went idle.
    {"closed_early_still_says_idle", 1, From::kStreaming, Event::kDestroyThenFire, 0, 0, false,
     {PLEQ_CMD_C2P_DEVICE_UN_ACTIVE}, {kDelayClose}, {}},
    // CREATE_RTP.
    {"idle_create_needs_local_line", 1, From::kIdle, Event::kCreate, 0, 0, false, {},
     {"rtp encode key miss\n", kCreateFail}, {}},
    {"invited_create_streams", 1, From::kInvited, Event::kCreate, 1, 1, true, {}, {}, {kCreateFail}},
    {"streaming_second_create_refused", 1, From::kStreaming, Event::kCreate, 1, 1, true, {},
     {"rtp decode key exist\n", kCreateFail}, {}},
    {"plain_idle_create_streams", 0, From::kIdle, Event::kCreate, 0, 1, true, {}, {}, {kCreateFail}},
    {"plain_streaming_second_create_refused", 0, From::kStreamingUninvited, Event::kCreate, 0, 1, true, {},
     {"rtp stream exist\n", kCreateFail}, {}},
    // DESTORY_RTP.
    {"idle_destroy_silent", 1, From::kIdle, Event::kDestroy, 0, 0, false, {}, {}, {kDestroyLine}},
    {"invited_destroy", 1, From::kInvited, Event::kDestroy, 0, 0, false, {}, {kDestroyLine}, {kSocketLine}},
    {"streaming_destroy", 1, From::kStreaming, Event::kDestroy, 0, 0, false, {}, {kDestroyLine, kSocketLine}, {}},
    {"plain_uninvited_stream_destroyed", 0, From::kStreamingUninvited, Event::kDestroy, 0, 0, false, {},
     {kDestroyLine, kSocketLine}, {}},
};

// A line the phone could send with its CALL_START.
std::string PhoneLine() {
  char line[pleq::kCryptoLineBytes];
  EXPECT_EQ(pleq::gen_srtp_crypto_line(line), 0);
  return line;
}

void Reach(SessionRig& rig, From from) {
  audio_session& s = rig.s();
  const std::string line = s.srtp_enable.load() != 0 ? PhoneLine() : "";
  switch (from) {
    case From::kIdle:
      break;
    case From::kInvited:
      audio_change_status(&s, AUDIO_DIR_PLAYBACK, 1);
      break;
    case From::kStreaming:
      audio_change_status(&s, AUDIO_DIR_PLAYBACK, 1);
      ASSERT_EQ(rig.Create(line.c_str()), 0);
      break;
    case From::kStreamingUninvited:
      ASSERT_EQ(rig.Create(""), 0);
      break;
  }
  rig.TakePosted();
}

void Apply(SessionRig& rig, Event event) {
  audio_session& s = rig.s();
  auto both_off = [&] {
    audio_change_status(&s, AUDIO_DIR_PLAYBACK, 0);
    audio_change_status(&s, AUDIO_DIR_CAPTURE, 0);
  };
  switch (event) {
    case Event::kDirectionOn:
      audio_change_status(&s, AUDIO_DIR_CAPTURE, 1);
      break;
    case Event::kBothOff:
      both_off();
      rig.Advance(1999);
      break;
    case Event::kCloseFires:
      both_off();
      rig.Advance(1999);
      EXPECT_TRUE(rig.TakePosted().empty()) << "closed early";
      rig.Advance(1);
      break;
    case Event::kOffOnWithin1500:
      both_off();
      rig.Advance(1500);
      audio_change_status(&s, AUDIO_DIR_PLAYBACK, 1);
      rig.Advance(2000);
      break;
    case Event::kDestroyThenFire:
      both_off();
      rig.Advance(500);
      rtp_stream_destroy(&s);
      rig.Advance(1500);
      break;
    case Event::kCreate:
      rig.Create(s.srtp_enable.load() != 0 ? PhoneLine().c_str() : "", media_test::kLoopback, 41000);
      break;
    case Event::kDestroy:
      rtp_stream_destroy(&s);
      break;
  }
}

class StateTable : public testing::TestWithParam<Row> {};

TEST_P(StateTable, EventMovesSession) {
  const Row& row = GetParam();
  SessionRig rig(row.srtp);
  Reach(rig, row.from);
  audio_session& s = rig.s();
  const sockaddr_in addr_before = s.phone_addr;
  const uint16_t port_before = rig.LocalPort();

  LogCapture log;
  Apply(rig, row.event);

  EXPECT_EQ(s.device_active.load(), row.device_active);
  EXPECT_EQ(s.stream_ready, row.stream_ready);
  EXPECT_EQ(s.rtp_socket != platform::kNoSocket, row.socket_open);
  EXPECT_EQ(rig.TakePostedCmds(), row.posted);
  for (const std::string& line : row.logged) EXPECT_TRUE(log.Has(line)) << line << log.All();
  for (const std::string& line : row.not_logged) EXPECT_FALSE(log.Has(line)) << line << log.All();
  // Invariants of every state.
  EXPECT_EQ(s.srtp != nullptr, s.stream_ready == 1 && s.srtp_enable.load() != 0);
  if (s.stream_ready == 0) {
    EXPECT_EQ(s.decode_key[0], '\0');
    EXPECT_EQ(s.rtp_socket, platform::kNoSocket);
  }
  if (s.device_active.load() == 0 && s.stream_ready == 0) {
    EXPECT_EQ(s.encode_key[0], '\0');
  }
  // A refused creation leaves the open stream as it was.
  if (row.event == Event::kCreate && row.from != From::kIdle && row.from != From::kInvited) {
    EXPECT_EQ(s.phone_addr.sin_port, addr_before.sin_port);
    EXPECT_EQ(s.phone_addr.sin_addr.s_addr, addr_before.sin_addr.s_addr);
    EXPECT_EQ(rig.LocalPort(), port_before);
  }
}

INSTANTIATE_TEST_SUITE_P(AudioSession, StateTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The invitation names the local port and, with SRTP, a fresh local line
// that the stream then protects with.
TEST(AudioSession, InvitationCarriesPortAndFreshLine) {
  SessionRig rig(1);
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
  std::vector<media_test::Posted> posted = rig.TakePosted();
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0].data.size(), sizeof(device_active_info));
  device_active_info info;
  std::memcpy(&info, posted[0].data.data(), sizeof info);
  EXPECT_EQ(info.rtp_port, 0);  // the rig's port; the program's is 18747
  const std::string line(info.srtp_key);
  EXPECT_EQ(line.rfind("1 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u);
  EXPECT_EQ(line.size(), 73u);
  EXPECT_EQ(line, rig.s().encode_key);

  // Stopped and started again after the close: a new line.
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 0);
  rig.Advance(2000);
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
  posted = rig.TakePosted();
  ASSERT_EQ(posted.size(), 2u);
  std::memcpy(&info, posted[1].data.data(), sizeof info);
  EXPECT_NE(line, std::string(info.srtp_key));

  SessionRig plain(0);
  audio_change_status(&plain.s(), AUDIO_DIR_CAPTURE, 1);
  posted = plain.TakePosted();
  ASSERT_EQ(posted.size(), 1u);
  std::memcpy(&info, posted[0].data.data(), sizeof info);
  EXPECT_EQ(info.srtp_key[0], '\0');
}

// The program's own port, when nothing in the test changes it.
TEST(AudioSession, DefaultsToTheProgramsPort) {
  audio_session s;
  audio_session_init(&s);
  EXPECT_EQ(s.local_port, 18747);
  audio_session_release(&s);
}

// A failed invitation leaves the session idle with no line, so the next
// direction change invites again.
TEST(AudioSession, InvitationWithoutOwnerFails) {
  SessionRig rig(1);
  rig.s().owner.store(nullptr);
  LogCapture log;
  EXPECT_EQ(invite_phone_open_rtp(&rig.s()), -1);
  EXPECT_TRUE(log.Has("invite to open send fail\n"));
  EXPECT_EQ(rig.s().device_active.load(), 0);
  EXPECT_EQ(rig.s().encode_key[0], '\0');
  rig.s().owner.store(rig.pm());
  EXPECT_EQ(invite_phone_open_rtp(&rig.s()), 0);
}

// The taken port: the session goes back to idle, both lines and the socket
// gone.
TEST(AudioSession, BindFailureUndoesCreation) {
  SessionRig rig(1);
  int holder = platform::UdpSocket();
  ASSERT_EQ(platform::BindAnyAddress(holder, 0), 0);
  rig.s().local_port = platform::LocalPort(holder);
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
  LogCapture log;
  EXPECT_EQ(rig.Create(PhoneLine().c_str()), -1);
  EXPECT_TRUE(log.Has("Bind rtp port(" + std::to_string(rig.s().local_port) + ") fail\n")) << log.All();
  EXPECT_TRUE(log.Has(kCreateFail));
  EXPECT_EQ(rig.s().rtp_socket, platform::kNoSocket);
  EXPECT_EQ(rig.s().device_active.load(), 0);
  EXPECT_EQ(rig.s().decode_key[0], '\0');
  EXPECT_EQ(rig.s().encode_key[0], '\0');
  EXPECT_EQ(rig.s().srtp, nullptr);
  platform::CloseSocket(holder);
}

// No socket can be made (the process is out of descriptors): the creation
// undoes all it set, so the next invitation starts afresh.
TEST(AudioSession, SocketFailureUndoesCreation) {
  SessionRig rig(1);
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
  const std::string line = PhoneLine();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor: with the limit there, no new one can be made.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  LogCapture log;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int created = rig.Create(line.c_str());
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(created, -1);
  EXPECT_TRUE(log.Has("Create rtp socket fail\n")) << log.All();
  EXPECT_EQ(rig.s().device_active.load(), 0);
  EXPECT_EQ(rig.s().decode_key[0], '\0');
  EXPECT_EQ(rig.s().encode_key[0], '\0');
  EXPECT_EQ(rig.s().stream_ready, 0);
  audio_change_status(&rig.s(), AUDIO_DIR_CAPTURE, 1);
  EXPECT_EQ(rig.s().device_active.load(), 1);
}

// Lines the kit cannot use, and a line that does not fit its field, are
// refused without a stream; none of them is written to the log.
TEST(AudioSession, UnusablePhoneLinesRefused) {
  struct Case {
    std::string line;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"1 F8_128_HMAC_SHA1_80 inline:WVNfX19TRUNSRVRfS0VZX0hFUkVfX0RPX05PVF9MT0dfX18", "srtp kit create fail.\n"},
      {"", "srtp kit create fail.\n"},
  };
  for (const Case& c : cases) {
    SessionRig rig(1);
    audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
    LogCapture log;
    EXPECT_EQ(rig.Create(c.line.c_str()), -1) << c.line;
    EXPECT_TRUE(log.Has(c.why)) << log.All();
    EXPECT_EQ(rig.s().rtp_socket, platform::kNoSocket);
    EXPECT_FALSE(log.Contains("WVNfX19TRUNSRVRf")) << "key material logged";
  }
  // 128 characters and no NUL within the message.
  SessionRig rig(0);
  char full[128];
  std::memset(full, 'A', sizeof full);
  LogCapture log;
  EXPECT_EQ(rtp_stream_create(&rig.s(), media_test::kLoopback, 40000, full, sizeof full), -1);
  EXPECT_TRUE(log.Has("decode key len 128 > 127\n")) << log.All();
  EXPECT_EQ(rig.s().stream_ready, 0);
}

// With both directions active and a dialog known, the new stream tells the
// phone about the call.
TEST(AudioSession, StreamWithCallTextsSendsDeviceUpdate) {
  SessionRig rig(0);
  audio_session_set_dlg_info(&rig.s(), "conv-17");
  audio_session_set_display_name(&rig.s(), "Ann Example");
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
  audio_change_status(&rig.s(), AUDIO_DIR_CAPTURE, 1);
  rig.TakePosted();
  ASSERT_EQ(rig.Create(""), 0);
  std::vector<media_test::Posted> posted = rig.TakePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].cmd, PLEQ_CMD_C2P_DEVICE_UPDATE);
  ASSERT_EQ(posted[0].data.size(), sizeof(device_update_info));
  device_update_info info;
  std::memcpy(&info, posted[0].data.data(), sizeof info);
  EXPECT_STREQ(info.conversation_id, "conv-17");
  EXPECT_STREQ(info.display_name, "Ann Example");
  EXPECT_EQ(info.inc_call_type, 1);

  // One direction only, or no dialog: nothing.
  SessionRig one(0);
  audio_session_set_dlg_info(&one.s(), "conv-18");
  audio_change_status(&one.s(), AUDIO_DIR_PLAYBACK, 1);
  one.TakePosted();
  ASSERT_EQ(one.Create(""), 0);
  EXPECT_TRUE(one.TakePosted().empty());
}

// Over a plain TCP link the keys travel in the clear: said once, at level 4,
// and the call goes on.
TEST(AudioSession, KeysWithoutTlsSaidOnce) {
  SessionRig rig(1);
  rig.s().keys_in_clear.store(1);
  LogCapture log;
  audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
  ASSERT_EQ(rig.Create(PhoneLine().c_str()), 0);
  rtp_stream_destroy(&rig.s());
  audio_change_status(&rig.s(), AUDIO_DIR_CAPTURE, 1);
  const std::string said = "srtp keys travel without TLS on the link to the phone\n";
  EXPECT_EQ(log.Count(said), 1) << log.All();
  for (const LogCapture::Line& l : log.Lines()) {
    if (l.text == said) {
      EXPECT_EQ(l.level, LOG_WARN);
    }
  }
  SessionRig tls(1);
  LogCapture quiet;
  audio_change_status(&tls.s(), AUDIO_DIR_PLAYBACK, 1);
  EXPECT_FALSE(quiet.Has(said));
}

// The messages reach the stream functions through the FIFO and the
// dispatcher, as on the audio thread.
TEST(AudioSession, MessagesReachTheirHandlers) {
  SessionRig rig(0);
  audio_session& s = rig.s();
  ASSERT_EQ(event_send(s.fifo, PLEQ_MSG_TO_AUDIO_CHANGE_STATUS, AUDIO_DIR_CAPTURE, 1, nullptr, 0), 0);
  char line[128] = {};
  ASSERT_EQ(post_audio_create_rtp(&s, media_test::kLoopback, 40002, line, sizeof line), 0);
  while (event_msg* m = event_get(s.fifo)) dispatch_msg(m, CMD_OWNER_AUDIO_SESSION, &s);
  EXPECT_EQ(s.device_active.load(), 1);
  EXPECT_EQ(s.stream_ready, 1);
  EXPECT_EQ(ntohs(s.phone_addr.sin_port), 40002);
  EXPECT_EQ(ntohl(s.phone_addr.sin_addr.s_addr), media_test::kLoopback);
  ASSERT_EQ(post_audio_destroy_rtp(&s), 0);
  while (event_msg* m = event_get(s.fifo)) dispatch_msg(m, CMD_OWNER_AUDIO_SESSION, &s);
  EXPECT_EQ(s.stream_ready, 0);
  EXPECT_EQ(s.device_active.load(), 0);
}

// A stream nobody destroyed is closed with the session.
TEST(AudioSession, ReleaseClosesWhatIsOpen) {
  int fd = platform::kNoSocket;
  {
    SessionRig rig(1);
    audio_change_status(&rig.s(), AUDIO_DIR_PLAYBACK, 1);
    ASSERT_EQ(rig.Create(PhoneLine().c_str()), 0);
    fd = rig.s().rtp_socket;
    ASSERT_NE(fd, platform::kNoSocket);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
