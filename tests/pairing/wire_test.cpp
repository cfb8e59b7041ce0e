// Framing, acknowledgement, duplicate filter, resends and the cutting of
// reads into frames, on a pair manager without its worker whose link is a
// socket pair; time stands still unless a test moves it.
#include "pairing/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pairing/cmd_codes.h"
#include "pairing/json_util.h"
#include "pairing/pair_manager.h"
#include "tests/common/log_capture.h"
#include "wire_test_support.h"

namespace {

using wiretest::Bytes;
using wiretest::Cat;
using wiretest::Msg;
using wiretest::NewFrame;
using wiretest::OldFrame;
using wiretest::Text;

class Wire : public wiretest::WireTest {};

// What the PC must write for an ack of the request h.
Bytes AckOf(uint8_t cmd, uint8_t version, uint32_t seq) { return NewFrame(cmd, FRAME_KIND_ACK, version, seq); }

TEST_F(Wire, OldFramingGoldenBytes) {
  const uint8_t lock[4] = {1, 0, 0, 0};
  EXPECT_EQ(send_cmd_to_phone(sizeof lock, pm_, lock, PLEQ_CMD_C2P_PHONE_LOCK), 6);
  EXPECT_EQ(send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_DETECT_NEW_FORMATE), 2);
  EXPECT_EQ(PhoneReads(), (Bytes{0x1d, 0x04, 0x01, 0x00, 0x00, 0x00, 0x66, 0x00}));
  // Old frames are neither numbered nor kept for resending.
  EXPECT_EQ(pm_->seq, 0);
  EXPECT_TRUE(pm_->sent_list.IsEmpty());
}

TEST_F(Wire, NewFramingGoldenBytes) {
  pm_->peer_version = 1;
  json_ptr lock = json_new_object();
  cJSON_AddNumberToObject(lock.get(), "phone_lock", 1);
  EXPECT_EQ(send_json_cmd_to_phone(pm_, PLEQ_CMD_C2P_PHONE_LOCK, lock.get()), 12 + 21);
  EXPECT_EQ(send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_DEV_INFO), 12);
  const Bytes expect = Cat({
      {0x1d, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00},
      Text("{\n\t\"phone_lock\":\t1\n}"),
      {0x16, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  });
  EXPECT_EQ(PhoneReads(), expect);
  EXPECT_EQ(pm_->seq, 2);
  EXPECT_EQ(pm_->sent_list.Count(), 2);
}

TEST_F(Wire, AckGoldenBytesRepeatVersionAndSeq) {
  pm_->peer_version = 2;
  PhoneSends(NewFrame(0x31, FRAME_KIND_REQUEST, 3, 0x01020304));
  EXPECT_EQ(PhoneReads(), (Bytes{0x31, 0x01, 0x00, 0x03, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(pm_->peer_version, 3);
}

TEST_F(Wire, CoalescedFramesEachHandledInOrder) {
  pm_->peer_version = 1;
  PhoneSends(Cat({NewFrame(0x30, FRAME_KIND_REQUEST, 2, 7, Text("1.2")),
                  NewFrame(0x61, FRAME_KIND_REQUEST, 2, 8),
                  NewFrame(0x38, FRAME_KIND_REQUEST, 2, 9, Text("{}"))}));
  std::vector<Msg> q = Queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].cmd, 0x30);
  EXPECT_EQ(q[0].data, Text("1.2"));
  EXPECT_EQ(q[1].cmd, 0x61);
  EXPECT_FALSE(q[1].has_data);
  EXPECT_EQ(q[2].cmd, 0x38);
  for (const Msg& m : q) EXPECT_EQ(m.type, PLEQ_MSG_P2C_CMD);
  EXPECT_EQ(PhoneReads(), Cat({AckOf(0x30, 2, 7), AckOf(0x61, 2, 8), AckOf(0x38, 2, 9)}));
}

// Every split point of a frame, inside the header and inside the payload:
// nothing is acknowledged, recorded or posted until the frame is whole.
TEST_F(Wire, FrameSplitAcrossReadsWaitsForItsRest) {
  pm_->peer_version = 2;
  for (uint32_t seq = 1; seq < 30; ++seq) {
    const Bytes frame = NewFrame(0x2c, FRAME_KIND_REQUEST, 2, seq, Text("{\"phone_mac\":\"x\"}"));
    ASSERT_LT(seq, frame.size());
    PhoneSends(Bytes(frame.begin(), frame.begin() + seq));
    EXPECT_TRUE(Queued().empty()) << "split at " << seq;
    EXPECT_TRUE(PhoneReads().empty()) << "split at " << seq;
    EXPECT_FALSE(pm_->recv_list.Contains(0x2c, seq));
    PhoneSends(Bytes(frame.begin() + seq, frame.end()));
    std::vector<Msg> q = Queued();
    ASSERT_EQ(q.size(), 1u) << "split at " << seq;
    EXPECT_EQ(q[0].data, Text("{\"phone_mac\":\"x\"}"));
    EXPECT_EQ(PhoneReads(), AckOf(0x2c, 2, seq));
  }
  EXPECT_EQ(pm_->rx_held, 0u);
}

TEST_F(Wire, OldFrameSplitAcrossReads) {
  PhoneSends({0x26, 0x04, 'a'});
  EXPECT_TRUE(Queued().empty());
  PhoneSends({'b', 'c', 0, 0x27});
  std::vector<Msg> q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].data, Text("abc"));
  PhoneSends({0x02, 0x12, 0x34});
  q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].cmd, 0x27);
  EXPECT_EQ(q[0].data, (Bytes{0x12, 0x34}));
}

TEST_F(Wire, AckAndRequestInOneRead) {
  pm_->peer_version = 1;
  send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_PAIRED_INFO);
  PhoneReads();
  ASSERT_EQ(pm_->sent_list.Count(), 1);
  PhoneSends(Cat({AckOf(0x19, 2, 1), NewFrame(0x2c, FRAME_KIND_REQUEST, 2, 1, Text("{}"))}));
  EXPECT_TRUE(pm_->sent_list.IsEmpty());
  std::vector<Msg> q = Queued();
  ASSERT_EQ(q.size(), 1u) << "the ack is not posted";
  EXPECT_EQ(q[0].cmd, 0x2c);
  EXPECT_EQ(PhoneReads(), AckOf(0x2c, 2, 1));
  EXPECT_EQ(pm_->rx_since_tick, 1);
}

TEST_F(Wire, AckOfUnknownRequestChangesNothing) {
  pm_->peer_version = 1;
  send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_PAIRED_INFO);
  PhoneSends(AckOf(0x19, 2, 2));  // another sequence number
  PhoneSends(AckOf(0x16, 2, 1));  // another command
  EXPECT_EQ(pm_->sent_list.Count(), 1);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(pm_->rx_since_tick, 1) << "acks are a sign of life too";
}

// Within the 10 s window a repeated request is acknowledged again but not
// posted; after it, it is posted again.
TEST_F(Wire, DuplicateFilterWindow) {
  pm_->peer_version = 2;
  const Bytes req = NewFrame(0x31, FRAME_KIND_REQUEST, 2, 5, Text("{\"pair_code_ver_result\":0}"));
  PhoneSends(req);
  EXPECT_EQ(Queued().size(), 1u);
  clock_.Advance(3000);
  resend_unacked_cmds(pm_);
  PhoneSends(req);
  EXPECT_TRUE(Queued().empty());
  // A different command with the same number is no duplicate.
  PhoneSends(NewFrame(0x30, FRAME_KIND_REQUEST, 2, 5, Text("x")));
  EXPECT_EQ(Queued().size(), 1u);
  clock_.Advance(8000);  // 11 s after the first
  resend_unacked_cmds(pm_);
  PhoneSends(req);
  EXPECT_EQ(Queued().size(), 1u);
  EXPECT_EQ(PhoneReads(), Cat({AckOf(0x31, 2, 5), AckOf(0x31, 2, 5), AckOf(0x30, 2, 5), AckOf(0x31, 2, 5)}));
}

// The window holds exactly 10 s, even before a pass has pruned the list.
TEST_F(Wire, DuplicateWindowEndsAtTenSeconds) {
  pm_->peer_version = 2;
  const Bytes req = NewFrame(0x35, FRAME_KIND_REQUEST, 2, 9);
  PhoneSends(req);
  clock_.Advance(9999);
  PhoneSends(req);
  EXPECT_EQ(Queued().size(), 1u);
  clock_.Advance(1);
  PhoneSends(req);
  EXPECT_EQ(Queued().size(), 1u);
}

// A phone that floods tiny requests: each costs the same whatever came
// before (the filter holds at most its cap, found by key), the log gets a
// few lines a second and a count, and the filter still works at the end.
TEST_F(Wire, FloodOfTinyRequestsStaysBoundedAndQuiet) {
  pm_->peer_version = 2;
  LogCapture log;
  constexpr uint32_t kFrames = 100000;
  constexpr uint32_t kBatch = 200;
  size_t posted = 0;
  for (uint32_t first = 1; first <= kFrames; first += kBatch) {
    Bytes batch;
    for (uint32_t seq = first; seq < first + kBatch; ++seq) {
      const Bytes f = NewFrame(0x57, FRAME_KIND_REQUEST, 2, seq);
      batch.insert(batch.end(), f.begin(), f.end());
    }
    PhoneSends(batch);
    posted += Queued().size();
    PhoneReads();
  }
  EXPECT_EQ(posted, kFrames);
  EXPECT_LE(pm_->recv_list.Count(), CMsgList::kMaxNodes);
  int said = 0;
  for (const LogCapture::Line& l : log.Lines()) said += l.text.rfind("recv cmd(0x57) from phone", 0) == 0;
  EXPECT_LE(said, 50);
  // The newest ones are still known as taken.
  PhoneSends(NewFrame(0x57, FRAME_KIND_REQUEST, 2, kFrames));
  EXPECT_TRUE(Queued().empty());
  // The next window says how many lines were left out.
  clock_.Advance(1000);
  PhoneSends(NewFrame(0x57, FRAME_KIND_REQUEST, 2, kFrames + 1));
  EXPECT_EQ(log.Count(std::to_string(kFrames - static_cast<uint32_t>(said)) + " more frames from the phone not logged\n"),
            1)
      << log.All();
}

TEST_F(Wire, LengthZeroPostsNoData) {
  PhoneSends(OldFrame(0x51));
  pm_->peer_version = 1;
  PhoneSends(NewFrame(0x57, FRAME_KIND_REQUEST, 2, 1));
  std::vector<Msg> q = Queued();
  ASSERT_EQ(q.size(), 2u);
  for (const Msg& m : q) {
    EXPECT_FALSE(m.has_data);
    EXPECT_TRUE(m.data.empty());
  }
  EXPECT_EQ(q[0].cmd, 0x51);
  EXPECT_EQ(q[1].cmd, 0x57);
}

TEST_F(Wire, VersionByteZeroKeepsTheNegotiatedVersion) {
  pm_->peer_version = 2;
  PhoneSends(NewFrame(0x30, FRAME_KIND_REQUEST, 0, 1, Text("a")));
  EXPECT_EQ(pm_->peer_version, 2);
  EXPECT_EQ(Queued().size(), 1u);
  PhoneSends(NewFrame(0x30, FRAME_KIND_REQUEST, 5, 2, Text("a")));
  EXPECT_EQ(pm_->peer_version, 5);
  // The ack repeats the byte as it came.
  EXPECT_EQ(PhoneReads(), Cat({AckOf(0x30, 0, 1), AckOf(0x30, 5, 2)}));
}

TEST_F(Wire, FrameOfUnknownKindIsPassedOnUnacknowledged) {
  pm_->peer_version = 1;
  PhoneSends(NewFrame(0x30, 7, 4, 3, Text("v")));
  std::vector<Msg> q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_FALSE(pm_->recv_list.Contains(0x30, 3));
  EXPECT_EQ(pm_->peer_version, 1);
}

// A frame longer than any read could carry is refused and its bytes skipped
// as they arrive; the frame behind it is handled.
TEST_F(Wire, OversizedIncomingFrameIsSkipped) {
  LogCapture log;
  pm_->peer_version = 1;
  const Bytes big = NewFrame(0x38, FRAME_KIND_REQUEST, 2, 1, Bytes(30000, 'u'));
  size_t sent = 0;
  while (sent < big.size()) {
    const size_t n = std::min<size_t>(8000, big.size() - sent);
    PhoneSends(Bytes(big.begin() + sent, big.begin() + sent + n));
    sent += n;
  }
  PhoneSends(NewFrame(0x30, FRAME_KIND_REQUEST, 2, 2, Text("ok")));
  std::vector<Msg> q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].cmd, 0x30);
  EXPECT_EQ(PhoneReads(), AckOf(0x30, 2, 2)) << "the refused frame is not acknowledged";
  EXPECT_EQ(log.Count("refuse cmd(0x38) from phone, payload of 30000 bytes too long\n"), 1);
}

// The biggest frame one read can carry still arrives, in pieces.
TEST_F(Wire, LargestIncomingFrameIsTaken) {
  pm_->peer_version = 1;
  const Bytes payload(kRxFrameMax - kFrameHeaderSize, 'p');
  const Bytes big = NewFrame(0x38, FRAME_KIND_REQUEST, 2, 1, payload);
  PhoneSends(Bytes(big.begin(), big.begin() + 100));
  PhoneSends(Bytes(big.begin() + 100, big.end()));
  std::vector<Msg> q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].data, payload);
}

TEST_F(Wire, PayloadsOverTheirFramingLimitAreRefused) {
  LogCapture log;
  const Bytes old_payload(256, 'a');
  EXPECT_EQ(send_cmd_to_phone(old_payload.size(), pm_, old_payload.data(), 0x42), LINK_ERR);
  pm_->peer_version = 1;
  const Bytes new_payload(1025, 'b');
  EXPECT_EQ(send_cmd_to_phone(new_payload.size(), pm_, new_payload.data(), 0x10), LINK_ERR);
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_EQ(pm_->seq, 0);
  EXPECT_TRUE(pm_->sent_list.IsEmpty());
  EXPECT_EQ(log.Count("Send cmd(0x42) to phone refused, payload of 256 bytes over 255\n"), 1);
  EXPECT_EQ(log.Count("Send cmd(0x10) to phone refused, payload of 1025 bytes over 1024\n"), 1);
  EXPECT_EQ(log.Count("Send cmd(0x10) to phone fail, ret:-1\n"), 1);
  // The limits themselves go out.
  EXPECT_EQ(send_cmd_to_phone(1024, pm_, new_payload.data(), 0x10), 1036);
  pm_->peer_version = 0;
  EXPECT_EQ(send_cmd_to_phone(255, pm_, old_payload.data(), 0x42), 257);
}

TEST_F(Wire, LogLinesOfSendAndReceive) {
  LogCapture log;
  send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_KEEPALIVE);
  send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_DEV_INFO);
  EXPECT_EQ(log.Count("Send cmd(0x60) to phone\n"), 0);
  EXPECT_EQ(log.Count("Send cmd(0x16) to phone\n"), 1);
  // A failing keepalive still writes the failure line.
  phone_link_close(&pm_->link);
  pm_->link.stop.store(1);
  EXPECT_EQ(send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_KEEPALIVE), LINK_ERR);
  EXPECT_EQ(log.Count("Send cmd(0x60) to phone fail, ret:-1\n"), 1);
}

TEST_F(Wire, ReceiveLogLineSkipsKeepaliveAndDtmf) {
  LogCapture log;
  const Bytes read = Cat({OldFrame(0x61), OldFrame(0x55, {3, 1}), OldFrame(0x30, Text("9"))});
  PhoneSends(read);
  EXPECT_EQ(Queued().size(), 3u);
  EXPECT_FALSE(log.Contains("recv cmd(0x61)"));
  EXPECT_FALSE(log.Contains("recv cmd(0x55)"));
  EXPECT_EQ(log.Count("recv cmd(0x30) from phone, recv_len:" + std::to_string(read.size()) + "\n"), 1);
}

// After the link lost its socket the next command opens a new connection
// with an old-framed frame, whatever the phone spoke before, and bytes of the
// old connection do not join the new one's.
TEST_F(Wire, FirstFrameOfANewConnectionIsOldFramed) {
  wiretest::Phone phone;
  phone_link_set_port(phone.port());
  pm_->link.phone_ip = INADDR_LOOPBACK;

  pm_->peer_version = 2;
  PhoneSends({0x30, 0x00, 0x00});  // the beginning of a frame
  EXPECT_EQ(pm_->rx_held, 3u);
  phone_link_close(&pm_->link);

  EXPECT_EQ(send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_DETECT_NEW_FORMATE), 2);
  EXPECT_EQ(pm_->peer_version, 0);
  EXPECT_EQ(pm_->rx_held, 0u);
  ASSERT_TRUE(phone.Accept());
  EXPECT_EQ(phone.Read(2), (Bytes{0x66, 0x00}));
  phone_link_set_port(kPhoneLinkDefaultPort);
}

TEST_F(Wire, LostLinkWithoutConversationClosesTheLink) {
  LogCapture log;
  pm_->peer_version = 1;
  PhoneSends({0x30});  // a frame's first byte, never completed
  close(phone_);
  phone_ = -1;
  EXPECT_EQ(recv_from_phone(pm_), 0);
  EXPECT_FALSE(phone_link_has_socket(&pm_->link));
  EXPECT_EQ(pm_->peer_version, 0);
  EXPECT_EQ(pm_->rx_held, 0u);
  EXPECT_EQ(log.Count("recv from phone fail, ret:-7\n"), 1);
}

int g_lost_result = 0;
pair_manager* g_lost_pm = nullptr;
int RecordLinkLost(pair_manager* pm, int result) {
  g_lost_pm = pm;
  g_lost_result = result;
  return -1;
}

TEST_F(Wire, LostLinkGoesToTheInstalledHandler) {
  wire_set_link_lost_handler(RecordLinkLost);
  close(phone_);
  phone_ = -1;
  EXPECT_EQ(recv_from_phone(pm_), -1);
  EXPECT_EQ(g_lost_pm, pm_);
  EXPECT_EQ(g_lost_result, LINK_ERR_CLOSED);
  wire_set_link_lost_handler(nullptr);
}

TEST_F(Wire, NothingToReadIsNoLoss) {
  EXPECT_EQ(recv_from_phone(pm_), 0);
  EXPECT_TRUE(phone_link_has_socket(&pm_->link));
}

// A request that is never acknowledged goes out at 0, 301, 552 and 853 ms
// (each resend due strictly after its time, seen by a pass every 1 ms),
// always with its first sequence number, and never again.
TEST_F(Wire, ResendScheduleThenGivenUp) {
  pm_->peer_version = 1;
  const Bytes payload = Text("{\"pc_status\":4}");
  ASSERT_GT(send_cmd_to_phone(payload.size(), pm_, payload.data(), PLEQ_CMD_C2P_UPDATE_PC_STATUS), 0);
  const Bytes first = PhoneReads();
  EXPECT_EQ(first, NewFrame(0x68, FRAME_KIND_REQUEST, 2, 1, payload));
  std::vector<uint64_t> times;
  for (uint64_t t = 1; t <= 10500; ++t) {
    clock_.Set(kStartMs + t);
    resend_unacked_cmds(pm_);
    const Bytes got = PhoneReads();
    if (got.empty()) continue;
    EXPECT_EQ(got, first) << "at " << t;
    times.push_back(t);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{301, 552, 853}));
  EXPECT_TRUE(pm_->sent_list.IsEmpty());
}

// When the worker's passes come only every 50 ms (a worker kept busy), each
// resend falls on the first pass after its due time, and the next is counted
// from there: the pass length adds to each step.
TEST_F(Wire, ResendScheduleWithFiftyMillisecondPasses) {
  pm_->peer_version = 1;
  send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_DEV_INFO);
  PhoneReads();
  std::vector<uint64_t> times;
  for (uint64_t t = 50; t <= 2000; t += 50) {
    clock_.Set(kStartMs + t);
    resend_unacked_cmds(pm_);
    if (!PhoneReads().empty()) times.push_back(t);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{350, 650, 1000}));
}

TEST_F(Wire, AckRemovesTheRequestAtOnce) {
  pm_->peer_version = 1;
  send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_PAIRED_INFO);
  send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_DEV_INFO);
  PhoneReads();
  clock_.Advance(100);
  PhoneSends(AckOf(0x19, 2, 1));
  EXPECT_EQ(pm_->sent_list.Count(), 1);
  std::vector<Bytes> resent;
  for (int t = 0; t < 2000; ++t) {
    clock_.Advance(1);
    resend_unacked_cmds(pm_);
    Bytes got = PhoneReads();
    if (!got.empty()) resent.push_back(got);
  }
  // Only the unacknowledged request came again, three times.
  ASSERT_EQ(resent.size(), 3u);
  for (const Bytes& b : resent) EXPECT_EQ(b, NewFrame(0x16, FRAME_KIND_REQUEST, 2, 2));
}

// A new-framing request whose send fails stays for the resend passes.
TEST_F(Wire, FailedNewFramingSendIsKept) {
  LogCapture log;
  pm_->peer_version = 1;
  close(phone_);
  phone_ = -1;
  EXPECT_EQ(send_cmd_to_phone(0, pm_, nullptr, PLEQ_CMD_C2P_GET_DEV_INFO), LINK_ERR);
  EXPECT_EQ(pm_->sent_list.Count(), 1);
  EXPECT_EQ(log.Count("Send cmd(0x16) to phone fail, ret:-1\n"), 1);
  // Resends are neither judged nor logged.
  clock_.Advance(301);
  resend_unacked_cmds(pm_);
  EXPECT_EQ(log.Count("Send cmd(0x16) to phone fail, ret:-1\n"), 1);
}

// Texts of old frames are read no further than the payload, with or
// without the phone's zero byte, and cut to the field.
TEST(PayloadText, BoundedByPayloadAndField) {
  struct Case {
    Bytes payload;
    size_t offset;
    size_t field;
    const char* expect;
  };
  const Case cases[] = {
      {Text("Desk 7"), 0, 128, "Desk 7"},
      {Text("Desk 7", false), 0, 128, "Desk 7"},
      {Text("Desk 7", false), 0, 5, "Desk"},
      {Cat({{0, 0, 0x1f, 0x40}, Text("1 AES_CM_128_HMAC_SHA1_80 inline:k")}), 4, 128,
       "1 AES_CM_128_HMAC_SHA1_80 inline:k"},
      {{0, 0, 0x1f, 0x40}, 4, 128, ""},
      {{0, 0}, 4, 128, ""},
      {Cat({Text("ab"), Text("cd")}), 0, 128, "ab"},
  };
  for (const Case& c : cases) {
    event_msg* msg = event_msg_new(PLEQ_MSG_P2C_CMD, 0x26, 0, c.payload.data(), static_cast<uint32_t>(c.payload.size()));
    std::vector<char> field(c.field, 'z');
    EXPECT_EQ(payload_text(msg, c.offset, field.data(), field.size()), std::strlen(c.expect));
    EXPECT_STREQ(field.data(), c.expect);
    event_msg_free(msg);
  }
  char field[4] = "zzz";
  EXPECT_EQ(payload_text(nullptr, 0, field, sizeof field), 0u);
  EXPECT_STREQ(field, "");
}

TEST_F(Wire, JsonTextTooLongForAFrameIsNotSent) {
  LogCapture log;
  pm_->peer_version = 1;
  json_ptr obj = json_new_object();
  cJSON_AddStringToObject(obj.get(), "display_name", std::string(3000, 'n').c_str());
  EXPECT_EQ(send_json_cmd_to_phone(pm_, 0x42, obj.get()), -1);
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_EQ(pm_->seq, 0);
}

}  // namespace
