// Our SRTP against libsrtp2 as an independent peer: protected packets are
// byte for byte the same, each side unprotects the other's, and both accept
// and refuse the same tampered, replayed and stale packets.
//
// The only file that includes libsrtp2's header: its C names are ours too,
// which is why ours live in namespace pleq.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/base64.h"
#include "media/srtp_kit.h"
#include "rtp_packet.h"

namespace {

using media_test::MakeRtp;
using media_test::RtpShape;

// Runs our SRTP code and libsrtp2 side by side over a table of suites, MKI lengths, starting
// sequence numbers and header shapes. The fixture derives one key and MKI per case and writes them
// as a crypto line for our kits, while the peer class hands the same bytes to libsrtp2. Both
// senders first protect the whole run of packets; chosen ones are then delivered crosswise, theirs
// to us and ours to them, in an order that exercises the replay window. Both receivers must see
// the same sequence of deliveries, because each result depends on the earlier ones.
constexpr int kBuffer = 1600;
constexpr int kPackets = 260;
// Payload sizes by packet number modulo 10, 0 to 1400 bytes.
constexpr int kSizes[10] = {0, 1, 15, 16, 17, 160, 320, 1400, 33, 100};

struct Case {
  bool tag80;
  int mki_len;  // 0, 1 or 4
  uint16_t start_seq;
  int csrc_count;
  bool extension;
};

// gtest needs unique names made of letters, digits and underscores, so each field of the case goes
// into the name.
std::string Name(const Case& c) {
  return std::string(c.tag80 ? "sha1_80" : "sha1_32") + "_mki" + std::to_string(c.mki_len) + "_seq" +
         std::to_string(c.start_seq) + "_cc" + std::to_string(c.csrc_count) + (c.extension ? "_ext" : "_noext");
}

// 2 suites * 3 MKI lengths * 3 starts * 2 CSRC counts * 2 extension choices = 72 cases. The start
// at 65530 wraps to 0 at packet 6, within the packets delivered in order.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (bool tag80 : {true, false})
    for (int mki : {0, 1, 4})
      for (uint16_t seq : {uint16_t{1}, uint16_t{40000}, uint16_t{65530}})
        for (int cc : {0, 2})
          for (bool ext : {false, true}) cases.push_back({tag80, mki, seq, cc, ext});
  return cases;
}

class LibsrtpEnvironment : public ::testing::Environment {
 public:
  // libsrtp2 has to be initialised before a session is created; gtest runs this ahead of the
  // tests.
  void SetUp() override { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }
  void TearDown() override { srtp_shutdown(); }
};
// Registered during static initialisation; gtest takes ownership and deletes the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LibsrtpEnvironment);

// libsrtp2's side of one direction.
class Peer {
 public:
  // Key and MKI are copied into members because the master key entry holds pointers to them. Those
  // pointers lead into this object, which is why it cannot be copied.
  Peer(const Case& c, const uint8_t* key, const uint8_t* mki, srtp_ssrc_type_t type) {
    std::memcpy(key_, key, sizeof key_);
    std::memcpy(mki_, mki, sizeof mki_);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (c.tag80)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = type;
    // Matches the window on our side, so that both refuse at the same distance.
    policy.window_size = 128;
    use_mki_ = c.mki_len > 0;
    // With an MKI, libsrtp2 takes its keys from a list of entries; without one, from the single
    // key pointer. The zeroed policy leaves the unused way null.
    if (use_mki_) {
      master_ = {key_, mki_, static_cast<unsigned>(c.mki_len)};
      keys_[0] = &master_;
      policy.keys = keys_;
      policy.num_master_keys = 1;
    } else {
      policy.key = key_;
    }
    EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
  }
  ~Peer() { srtp_dealloc(ctx_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The last argument picks the master key by its place in the list, which has one entry at most.
  int Protect(uint8_t* p, int* len) { return srtp_protect_mki(ctx_, p, len, use_mki_, 0); }
  int Unprotect(uint8_t* p, int* len) { return srtp_unprotect_mki(ctx_, p, len, use_mki_); }

 private:
  srtp_t ctx_ = nullptr;
  uint8_t key_[30];
  uint8_t mki_[4];
  srtp_master_key_t master_;
  srtp_master_key_t* keys_[1];
  bool use_mki_ = false;
};

struct KitDeleter {
  void operator()(pleq::srtp_kit* k) const { pleq::srtp_kit_destroy(k); }
};
using KitPtr = std::unique_ptr<pleq::srtp_kit, KitDeleter>;

// Our side, from a crypto line as the phone would send it.
KitPtr MakeKit(const std::string& line) {
  pleq::srtp_kit* kit = nullptr;
  pleq::srtp_kit_params params{line.c_str(), static_cast<int>(line.size()), line.c_str(),
                               static_cast<int>(line.size())};
  EXPECT_EQ(pleq::srtp_kit_create(&kit, &params), 0) << line;
  return KitPtr(kit);
}

struct Wire {
  std::vector<uint8_t> bytes;
  int length;
};

class SrtpInterop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    for (int i = 0; i < 30; ++i) key_[i] = static_cast<uint8_t>(0x31 * i + c.start_seq + c.mki_len);
    // MKI values 7 (one byte) or 0x01020304 (four), as the line writes them.
    const uint8_t mki1[4] = {7, 0, 0, 0};
    const uint8_t mki4[4] = {1, 2, 3, 4};
    // Cases without an MKI get the four-byte value too, but the peer does not use it then.
    std::memcpy(mki_, c.mki_len == 1 ? mki1 : mki4, 4);
    char text[pleq::kBase64TextBytes];
    ASSERT_EQ(pleq::base64_encode(key_, 30, text), 40);
    line_ = std::string("1 ") + (c.tag80 ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32") +
            " inline:" + text;
    if (c.mki_len == 1) line_ += "|7:1";
    // The line writes the MKI in decimal: 16909060 is 0x01020304, the bytes 1, 2, 3, 4.
    if (c.mki_len == 4) line_ += "|2^31|16909060:4";
  }

  RtpShape Shape(int i, uint32_t ssrc = 0xcafe0001) const {
    const Case& c = GetParam();
    RtpShape s;
    // The cast wraps the sum: 65530 + 250 = 65780 becomes 244.
    s.seq = static_cast<uint16_t>(c.start_seq + i);
    s.ssrc = ssrc;
    s.timestamp = 160u * static_cast<uint32_t>(i);
    s.csrc_count = c.csrc_count;
    s.extension_words = c.extension ? 1 : -1;
    s.payload_bytes = kSizes[i % 10];
    s.fill = static_cast<uint8_t>(i);
    return s;
  }

  uint8_t key_[30];
  uint8_t mki_[4];
  std::string line_;
};

// Both protect every packet; the bytes must agree.
void ProtectBoth(pleq::srtp_kit* ours, Peer* theirs, const RtpShape& shape, Wire* our_wire,
                 Wire* their_wire, int expected_result) {
  // The peer's buffer is copied from ours before either side protects, so both start from equal
  // bytes.
  std::vector<uint8_t> plain = MakeRtp(shape);
  our_wire->bytes = plain;
  our_wire->bytes.resize(kBuffer);
  our_wire->length = static_cast<int>(plain.size());
  their_wire->bytes = our_wire->bytes;
  their_wire->length = our_wire->length;
  EXPECT_EQ(pleq::srtp_protect(ours->session, our_wire->bytes.data(), &our_wire->length, kBuffer),
            expected_result);
  EXPECT_EQ(theirs->Protect(their_wire->bytes.data(), &their_wire->length), srtp_err_status_ok);
  // Asserted, so that the comparison below covers one common length. A fatal failure only leaves
  // this helper, so the packet loop that calls it checks for one itself.
  ASSERT_EQ(our_wire->length, their_wire->length) << "seq " << shape.seq;
  EXPECT_EQ(0, std::memcmp(our_wire->bytes.data(), their_wire->bytes.data(), our_wire->length))
      << "seq " << shape.seq << " payload " << shape.payload_bytes;
}

TEST_P(SrtpInterop, SameBytesEachReadsTheOtherAndBothRefuseAlike) {
  const Case& c = GetParam();
  KitPtr our_tx = MakeKit(line_);
  KitPtr our_rx = MakeKit(line_);
  ASSERT_TRUE(our_tx && our_rx);
  Peer lib_tx(c, key_, mki_, ssrc_any_outbound);
  Peer lib_rx(c, key_, mki_, ssrc_any_inbound);

  std::vector<Wire> ours(kPackets), theirs(kPackets);
  for (int i = 0; i < kPackets; ++i) {
    ProtectBoth(our_tx.get(), &lib_tx, Shape(i), &ours[i], &theirs[i],
                i == 0 ? pleq::SRTP_OK_NEW_STREAM : pleq::SRTP_OK);
    if (HasFatalFailure()) return;
  }

  // Expected: 0 accepted, else the shared error number (7 auth, 9 replay,
  // 10 old, 25 MKI). Ours reads libsrtp2's wire and libsrtp2 reads ours.
  auto deliver = [&](int i, int expected, const char* what, auto&& tamper) {
    // Copies, so that a packet can be spoiled or replayed here and still be delivered intact
    // later.
    Wire to_us = theirs[i], to_them = ours[i];
    tamper(to_us);
    tamper(to_them);
    int our_result = pleq::srtp_unprotect(our_rx->session, to_us.bytes.data(), &to_us.length);
    // libsrtp2 reports plain success for the first packet of a stream, so ours is mapped to the
    // same number.
    if (our_result == pleq::SRTP_OK_NEW_STREAM) our_result = 0;
    const int their_result = lib_rx.Unprotect(to_them.bytes.data(), &to_them.length);
    EXPECT_EQ(our_result, expected) << what << " packet " << i;
    EXPECT_EQ(their_result, expected) << what << " packet " << i << " (libsrtp2)";
    if (expected == 0) {
      const std::vector<uint8_t> plain = MakeRtp(Shape(i));
      ASSERT_EQ(to_us.length, static_cast<int>(plain.size())) << what;
      EXPECT_EQ(0, std::memcmp(to_us.bytes.data(), plain.data(), plain.size())) << what << " " << i;
      ASSERT_EQ(to_them.length, static_cast<int>(plain.size())) << what;
      EXPECT_EQ(0, std::memcmp(to_them.bytes.data(), plain.data(), plain.size())) << what << " " << i;
    }
  };
  auto as_sent = [](Wire&) {};
  const int tag = c.tag80 ? 10 : 4;

  for (int i = 0; i < 10; ++i) deliver(i, 0, "in order", as_sent);
  deliver(9, srtp_err_status_replay_fail, "replay", as_sent);
  deliver(250, 0, "jump ahead", as_sent);
  deliver(50, srtp_err_status_replay_old, "200 behind", as_sent);
  deliver(123, 0, "127 behind", as_sent);
  deliver(122, srtp_err_status_replay_old, "128 behind", as_sent);
  const int header = media_test::HeaderBytes(Shape(251));
  // Packet 251 has a payload size of 1, from kSizes[1], so this flips a bit in its only payload
  // byte; packet 250 would have had none.
  deliver(251, srtp_err_status_auth_fail, "payload bit", [&](Wire& w) { w.bytes[header] ^= 0x10; });
  deliver(251, srtp_err_status_auth_fail, "tag bit", [&](Wire& w) { w.bytes[w.length - tag] ^= 0x01; });
  // The byte just before the tag is the last byte of the MKI.
  if (c.mki_len > 0)
    deliver(251, srtp_err_status_bad_mki, "MKI bit", [&](Wire& w) { w.bytes[w.length - tag - 1] ^= 0x80; });
  // The same packet passes unspoiled, so the refusals above did not enter it in either replay
  // window.
  deliver(251, 0, "after the refusals", as_sent);

  // A second SSRC: each sender makes a stream for it, each receiver too.
  Wire our_new, their_new;
  ProtectBoth(our_tx.get(), &lib_tx, Shape(3, 0xbeef0002), &our_new, &their_new, pleq::SRTP_OK_NEW_STREAM);
  int len = their_new.length;
  EXPECT_EQ(pleq::srtp_unprotect(our_rx->session, their_new.bytes.data(), &len), pleq::SRTP_OK_NEW_STREAM);
  len = our_new.length;
  EXPECT_EQ(lib_rx.Unprotect(our_new.bytes.data(), &len), srtp_err_status_ok);
}

INSTANTIATE_TEST_SUITE_P(Table, SrtpInterop, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return Name(info.param); });

}  // namespace
