// The engine's own behaviour: sizes, MKI, AES-CBC direct keys, the soft key
// lifetime, bounds checks, templates and collisions.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "media/srtp/engine.h"
#include "media/srtp/stream.h"
#include "rtp_packet.h"

namespace {

using namespace pleq;
using media_test::HeaderBytes;
using media_test::MakeRtp;
using media_test::RtpShape;

// Checks the SRTP engine through its own calls, on packets built in memory. A typical test turns a
// policy into a sending and a receiving session under one key, protects a packet with the first,
// hands a copy to the second and compares result codes, lengths and bytes. Sessions keep state
// between calls, namely the streams made so far and the indexes each has used, so the order of
// calls within a test is part of what it checks. Several tests follow a refused packet with a good
// one, to show that the refusal changed nothing.
constexpr int kCapacity = 2048;

// Byte i is seed + 7 * i, cut to eight bits: with seed 1 the key starts 1, 8, 15, and byte 37
// wraps from 260 to 4. A different seed gives a different key.
std::array<uint8_t, 48> TestKey(uint8_t seed) {
  std::array<uint8_t, 48> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

enum class Suite { kAesCm80, kAesCm32, kCbcDirect };

// Builds the same kind of policy for either direction, so two calls that differ only in kind give
// sessions that understand each other. The MKI counts up from 0xa0.
srtp_policy MakePolicy(Suite suite, srtp_stream_kind kind, const uint8_t* key, int mki_len = 0) {
  srtp_policy p{};
  p.ssrc_type = kind;
  if (suite == Suite::kCbcDirect) {
    policy_aes_cbc_128_no_auth(&p.rtp);
    policy_aes_cbc_128_no_auth(&p.rtcp);
    p.direct_key = 1;
  } else {
    policy_aes_cm_128_sha1_80(&p.rtp);
    policy_aes_cm_128_sha1_80(&p.rtcp);
    // The short suite is the 80-bit one with its RTP tag cut to 4 bytes; the RTCP policy keeps its
    // own tag size.
    if (suite == Suite::kAesCm32) p.rtp.tag_bytes = 4;
  }
  p.mki_len = mki_len;
  for (int i = 0; i < mki_len; ++i) p.mki[i] = static_cast<uint8_t>(0xa0 + i);
  // Only the pointer is stored, so the caller's key array must still exist when the policy is
  // used.
  p.key = key;
  return p;
}

struct SessionDeleter {
  void operator()(srtp_session* s) const { srtp_free_session(s); }
};
using SessionPtr = std::unique_ptr<srtp_session, SessionDeleter>;

// A failed create is recorded as a test failure but does not stop the test; the pointer is wrapped
// either way.
SessionPtr Create(const srtp_policy& policy) {
  srtp_session* s = nullptr;
  EXPECT_EQ(srtp_create(&s, &policy), SRTP_OK);
  return SessionPtr(s);
}

// A sending and a receiving session over the same key.
struct Pair {
  // Declared before the sessions, so it is destroyed after them; the policies point into it.
  std::array<uint8_t, 48> key = TestKey(1);
  SessionPtr tx_session, rx_session;
  srtp_session* tx;
  srtp_session* rx;

  explicit Pair(Suite suite, int mki_len = 0, uint32_t lifetime = 0) {
    srtp_policy send = MakePolicy(suite, STREAM_ANY_SENT, key.data(), mki_len);
    // Only the sender gets the lifetime; the receiver's policy keeps zero.
    send.key_lifetime = lifetime;
    tx_session = Create(send);
    rx_session = Create(MakePolicy(suite, STREAM_ANY_RECEIVED, key.data(), mki_len));
    tx = tx_session.get();
    rx = rx_session.get();
  }
};

struct Packet {
  std::vector<uint8_t> bytes;
  int length;
};

// The length is taken before the buffer grows to kCapacity, so it counts the real packet while the
// spare room takes padding, MKI and tag. Afterwards the length, not the vector's size, says where
// the packet ends.
Packet Protect(srtp_session* s, const RtpShape& shape, srtp_result* result) {
  Packet p{MakeRtp(shape), 0};
  p.length = static_cast<int>(p.bytes.size());
  p.bytes.resize(kCapacity);
  *result = srtp_protect(s, p.bytes.data(), &p.length, kCapacity);
  return p;
}

// Takes the packet by value, so the caller can deliver the same one again. The working copy goes
// to out even after a refusal, which lets tests check that a refused packet was not altered.
srtp_result Unprotect(srtp_session* s, Packet p, Packet* out = nullptr) {
  srtp_result r = srtp_unprotect(s, p.bytes.data(), &p.length);
  if (out) *out = p;
  return r;
}

// The packet that makes a stream from a template reports SRTP_OK_NEW_STREAM, which is a success
// too. A soft-limit report does not count as one here.
bool Ok(srtp_result r) { return r == SRTP_OK || r == SRTP_OK_NEW_STREAM; }

TEST(SrtpEngine, AesCm80Adds10BytesAnd4MoreWithAFourByteMki) {
  for (int mki : {0, 4}) {
    Pair pair(Suite::kAesCm80, mki);
    RtpShape shape;
    shape.payload_bytes = 320;
    srtp_result r;
    Packet p = Protect(pair.tx, shape, &r);
    ASSERT_EQ(r, SRTP_OK_NEW_STREAM);
    // 12 header bytes + 320 payload + 10 tag = 342, and the 4-byte MKI makes it 346.
    EXPECT_EQ(p.length, mki ? 346 : 342);
    if (mki) {
      // The MKI sits between the payload and the tag.
      const uint8_t want[4] = {0xa0, 0xa1, 0xa2, 0xa3};
      EXPECT_EQ(std::memcmp(&p.bytes[332], want, 4), 0);
    }
    const auto plain = MakeRtp(shape);
    EXPECT_EQ(std::memcmp(p.bytes.data(), plain.data(), 12), 0) << "header stays clear";
    EXPECT_NE(std::memcmp(p.bytes.data() + 12, plain.data() + 12, 320), 0);
    Packet back;
    ASSERT_EQ(Unprotect(pair.rx, p, &back), SRTP_OK_NEW_STREAM);
    ASSERT_EQ(back.length, 332);
    EXPECT_EQ(std::memcmp(back.bytes.data(), plain.data(), 332), 0);
  }
}

TEST(SrtpEngine, AesCm32HasAFourByteTag) {
  Pair pair(Suite::kAesCm32);
  srtp_result r;
  RtpShape shape;
  shape.payload_bytes = 320;
  Packet p = Protect(pair.tx, shape, &r);
  ASSERT_TRUE(Ok(r));
  EXPECT_EQ(p.length, 336);
  EXPECT_TRUE(Ok(Unprotect(pair.rx, p)));
}

// Decrypts a protected direct-key CBC payload by hand: the IV is header
// bytes 2-7, 2-7, 2-5.
std::vector<uint8_t> RawCbcDecrypt(const uint8_t* key, const Packet& p, int header) {
  uint8_t iv[16];
  std::memcpy(iv, &p.bytes[2], 6);
  std::memcpy(iv + 6, &p.bytes[2], 6);
  std::memcpy(iv + 12, &p.bytes[2], 4);
  // Copies the ciphertext alone, since the header is sent in clear and is not part of the CBC
  // chain.
  std::vector<uint8_t> out(p.bytes.begin() + header, p.bytes.begin() + p.length);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  // With OpenSSL's own padding on, the last block would be held back for a final call and checked
  // as PKCS#7, which this format is not. With it off, the update call gives out every whole block,
  // and the padding bytes stay visible to the test.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, out.data(), static_cast<int>(out.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The rows cover a partial last block (100 bytes need 12 more to reach 112), a payload of exact
// blocks, a single byte and an empty payload. The last row shows that nothing is added when there
// is nothing to encrypt.
TEST(SrtpEngine, CbcPadsTo16SetsPAndTheReceiverUndoesBoth) {
  const struct {
    int payload;
    int protected_payload;
  } rows[] = {{100, 112}, {320, 320}, {1, 16}, {0, 0}};
  for (const auto& row : rows) {
    Pair pair(Suite::kCbcDirect);
    RtpShape shape;
    shape.payload_bytes = row.payload;
    shape.csrc_count = 1;
    const int header = HeaderBytes(shape);
    srtp_result r;
    Packet p = Protect(pair.tx, shape, &r);
    ASSERT_TRUE(Ok(r));
    ASSERT_EQ(p.length, header + row.protected_payload) << "no tag";
    const bool padded = row.payload != row.protected_payload;
    // 0x20 is the P bit in the first RTP byte; it is set only if padding was added.
    EXPECT_EQ((p.bytes[0] & 0x20) != 0, padded);

    auto raw = RawCbcDecrypt(pair.key.data(), p, header);
    for (int i = 0; i < row.payload; ++i) ASSERT_EQ(raw[i], static_cast<uint8_t>(i)) << i;
    if (padded) {
      const int pad = row.protected_payload - row.payload;
      // The padding is zeros with its own length in the last byte: a 100-byte payload is followed
      // by 11 zeros and a 12, a 1-byte payload by 14 zeros and a 15.
      for (int i = row.payload; i < row.protected_payload - 1; ++i) EXPECT_EQ(raw[i], 0);
      EXPECT_EQ(raw.back(), pad);
    }

    Packet back;
    ASSERT_TRUE(Ok(Unprotect(pair.rx, p, &back)));
    ASSERT_EQ(back.length, header + row.payload);
    EXPECT_EQ(back.bytes[0] & 0x20, 0);
    EXPECT_EQ(std::memcmp(back.bytes.data(), MakeRtp(shape).data(), back.length), 0);
  }
}

TEST(SrtpEngine, CbcRefusesOversizedPayloadsAndBrokenCiphertext) {
  Pair pair(Suite::kCbcDirect);
  srtp_result r;
  RtpShape shape;
  shape.payload_bytes = 1489;  // pads to 1504, past the limit
  Protect(pair.tx, shape, &r);
  EXPECT_EQ(r, SRTP_ERR_CIPHER);
  // 1488 is 93 whole blocks and needs no padding. It goes out under the sequence number that was
  // just refused, so the refusal did not use that number up.
  shape.payload_bytes = 1488;
  Protect(pair.tx, shape, &r);
  EXPECT_TRUE(Ok(r));

  // A ciphertext that is not whole blocks.
  shape.seq = 2;
  shape.payload_bytes = 32;
  Packet p = Protect(pair.tx, shape, &r);
  ASSERT_TRUE(Ok(r));
  Packet cut = p;
  // Leaves 31 bytes of ciphertext. The whole packet still reports a new stream afterwards, so the
  // failed attempt did not leave one behind.
  cut.length -= 1;
  EXPECT_EQ(Unprotect(pair.rx, cut), SRTP_ERR_CIPHER);
  EXPECT_EQ(Unprotect(pair.rx, p), SRTP_OK_NEW_STREAM);
  // P set by the network over whole blocks: the last decrypted byte is read
  // as the padding count and must stay within a block.
  const struct {
    uint8_t last_byte;
    srtp_result result;
    int payload_left;
  } counts[] = {{17, SRTP_ERR_CIPHER, 0}, {255, SRTP_ERR_CIPHER, 0}, {16, SRTP_OK, 16}, {5, SRTP_OK, 27}};
  uint16_t seq = 3;
  for (const auto& row : counts) {
    RtpShape claim;
    claim.seq = seq++;
    claim.payload_bytes = 32;
    // Payload byte i is fill + i modulo 256, so byte 31 comes out as last_byte. For 17 the fill is
    // -14, stored as 242, and 242 + 31 = 273 wraps to 17.
    claim.fill = static_cast<uint8_t>(row.last_byte - 31);
    Packet q = Protect(pair.tx, claim, &r);
    ASSERT_TRUE(Ok(r));
    // Set after protection. The IV begins at header byte 2, so this bit does not change what is
    // decrypted; it only makes the receiver read the last byte as a count. A count of 5 leaves 32
    // - 5 = 27 bytes.
    q.bytes[0] |= 0x20;
    Packet out;
    EXPECT_EQ(Unprotect(pair.rx, q, &out), row.result) << int(row.last_byte);
    if (row.result == SRTP_OK) {
      EXPECT_EQ(out.length, 12 + row.payload_left);
    }
  }
}

TEST(SrtpEngine, MkiMismatchIsRefusedBeforeDecryption) {
  Pair pair(Suite::kAesCm80, 4);
  srtp_result r;
  Packet p = Protect(pair.tx, RtpShape{}, &r);
  ASSERT_TRUE(Ok(r));
  for (int i = 0; i < 4; ++i) {
    Packet bad = p;
    // The default payload is 160 bytes, so the MKI occupies bytes 172 to 175; each round spoils
    // one of them.
    bad.bytes[12 + 160 + i] ^= 0x01;
    Packet out;
    EXPECT_EQ(Unprotect(pair.rx, bad, &out), SRTP_ERR_MKI);
    EXPECT_EQ(out.bytes, bad.bytes) << "untouched";
    EXPECT_EQ(out.length, bad.length);
  }
  EXPECT_TRUE(Ok(Unprotect(pair.rx, p)));
}

// Entry k of sent carries sequence number 100 + k. Packet 250 moves the top of the 128-entry
// replay window in one jump, after which 123 is the oldest still inside it and 122 the first
// outside.
TEST(SrtpEngine, ReplaysAndStalePacketsAreRefused) {
  Pair pair(Suite::kAesCm80);
  std::vector<Packet> sent;
  for (int i = 0; i < 260; ++i) {
    RtpShape shape;
    shape.seq = static_cast<uint16_t>(100 + i);
    shape.payload_bytes = 20;
    srtp_result r;
    sent.push_back(Protect(pair.tx, shape, &r));
    ASSERT_TRUE(Ok(r));
  }
  EXPECT_EQ(Unprotect(pair.rx, sent[0]), SRTP_OK_NEW_STREAM);
  EXPECT_EQ(Unprotect(pair.rx, sent[0]), SRTP_ERR_REPLAY);
  EXPECT_EQ(Unprotect(pair.rx, sent[250]), SRTP_OK);
  EXPECT_EQ(Unprotect(pair.rx, sent[50]), SRTP_ERR_REPLAY_OLD);  // 200 behind
  EXPECT_EQ(Unprotect(pair.rx, sent[123]), SRTP_OK);             // 127 behind
  EXPECT_EQ(Unprotect(pair.rx, sent[123]), SRTP_ERR_REPLAY);
  EXPECT_EQ(Unprotect(pair.rx, sent[122]), SRTP_ERR_REPLAY_OLD);  // 128 behind
}

// In counter mode a repeated index would repeat the keystream, so the sender refuses a sequence
// number it has already used, and then goes on with the next one.
TEST(SrtpEngine, SenderNeverReusesAnIndex) {
  Pair pair(Suite::kAesCm80);
  RtpShape shape;
  shape.seq = 40000;
  srtp_result r;
  Protect(pair.tx, shape, &r);
  EXPECT_EQ(r, SRTP_OK_NEW_STREAM);
  Protect(pair.tx, shape, &r);
  EXPECT_EQ(r, SRTP_ERR_REPLAY);
  shape.seq = 40001;
  Protect(pair.tx, shape, &r);
  EXPECT_EQ(r, SRTP_OK);
}

// A report is due each time half the lifetime has been used: with a lifetime of 4, at packets 2,
// 4, 6 and 8. With a lifetime of 2 it is due on every packet, but packet 1 has to return
// SRTP_OK_NEW_STREAM instead.
TEST(SrtpEngine, SoftLimitIsReportedAtEveryHalfLifetime) {
  const struct {
    uint32_t lifetime;
    int packets;
    std::vector<int> reported;  // 1-based packet numbers
  } rows[] = {
      {4, 9, {2, 4, 6, 8}},
      {2, 4, {2, 3, 4}},  // the first packet's report comes with the second
      {1u << 20, (1 << 20) + 1, {524288, 1048576}},
  };
  for (const auto& row : rows) {
    Pair pair(Suite::kAesCm80, 0, row.lifetime);
    std::vector<int> reported;
    RtpShape shape;
    shape.payload_bytes = 0;
    std::vector<uint8_t> buf = MakeRtp(shape);
    // The packet is a bare 12-byte header, so 64 bytes leave ample room for the tag.
    buf.resize(64);
    for (int n = 1; n <= row.packets; ++n) {
      std::vector<uint8_t> packet = MakeRtp(shape);
      std::memcpy(buf.data(), packet.data(), packet.size());
      // Only the low 16 bits of n fit. The long row therefore wraps from 65535 to 0, and the
      // rollover counter has to advance for the packets after the wrap not to be refused as
      // repeats.
      buf[2] = static_cast<uint8_t>(n >> 8);
      buf[3] = static_cast<uint8_t>(n);
      int len = 12;
      srtp_result r = srtp_protect(pair.tx, buf.data(), &len, static_cast<int>(buf.size()));
      ASSERT_TRUE(r == SRTP_OK || r == SRTP_OK_NEW_STREAM || r == SRTP_OK_KEY_SOFT_LIMIT) << r;
      if (r == SRTP_OK_KEY_SOFT_LIMIT) reported.push_back(n);
    }
    EXPECT_EQ(reported, row.reported) << row.lifetime;
  }
}

TEST(SrtpEngine, ShortAndMalformedPacketsAreRefusedWithoutTouchingThem) {
  const struct {
    const char* what;
    std::vector<uint8_t> packet;
    srtp_result protect;
    srtp_result unprotect;
  } rows[] = {
      {"11 bytes", std::vector<uint8_t>(11, 0x80), SRTP_ERR_BAD_PARAM, SRTP_ERR_BAD_PARAM},
      {"15 CSRCs in 20 bytes", [] {
         std::vector<uint8_t> p(20, 0);
         // 0x8f claims 15 CSRCs, so the header would need 12 + 60 = 72 bytes.
         p[0] = 0x8f;
         return p;
       }(),
       SRTP_ERR_TOO_SHORT, SRTP_ERR_TOO_SHORT},
      {"extension header cut off", [] {
         std::vector<uint8_t> p(14, 0);
         // 0x90 sets the extension bit, whose 4-byte header would end at byte 16 of a 14-byte
         // packet.
         p[0] = 0x90;
         return p;
       }(),
       SRTP_ERR_TOO_SHORT, SRTP_ERR_TOO_SHORT},
      {"extension longer than the packet", [] {
         std::vector<uint8_t> p(40, 0);
         p[0] = 0x90;
         // High byte of the extension's word count: 0x0100 words are 1024 bytes, in a packet of
         // 40.
         p[14] = 0x01;  // 256 words
         return p;
       }(),
       SRTP_ERR_TOO_SHORT, SRTP_ERR_TOO_SHORT},
      {"header only: no room for the tag", std::vector<uint8_t>{0x80, 0, 0, 9, 0, 0, 0, 0, 1, 2, 3, 4},
       SRTP_OK_NEW_STREAM, SRTP_ERR_TOO_SHORT},
  };
  for (const auto& row : rows) {
    Pair pair(Suite::kAesCm80);
    std::vector<uint8_t> buf = row.packet;
    // Ample capacity, so a refusal here comes from the packet's contents and not from a lack of
    // room.
    buf.resize(kCapacity, 0x77);
    int len = static_cast<int>(row.packet.size());
    EXPECT_EQ(srtp_protect(pair.tx, buf.data(), &len, kCapacity), row.protect) << row.what;
    if (row.protect != SRTP_OK_NEW_STREAM) {
      EXPECT_EQ(len, static_cast<int>(row.packet.size()));
      EXPECT_TRUE(std::equal(row.packet.begin(), row.packet.end(), buf.begin())) << row.what;
    }
    // The receiver gets the raw row, not what protect wrote, in a buffer exactly as long as the
    // packet, so there are no spare bytes behind it.
    buf = row.packet;
    len = static_cast<int>(buf.size());
    EXPECT_EQ(srtp_unprotect(pair.rx, buf.data(), &len), row.unprotect) << row.what;
    EXPECT_EQ(buf, row.packet) << row.what;
  }
}

TEST(SrtpEngine, AuthOnlyPoliciesStillCheckThatHeaderMkiAndTagFit) {
  auto key = TestKey(3);
  srtp_policy send = MakePolicy(Suite::kAesCm80, STREAM_ANY_SENT, key.data(), 2);
  send.rtp.services = SERVICE_AUTH;
  // A copy, so key, MKI and services agree and only the direction differs.
  srtp_policy recv = send;
  recv.ssrc_type = STREAM_ANY_RECEIVED;
  SessionPtr tx_session = Create(send), rx_session = Create(recv);
  srtp_session* tx = tx_session.get();
  srtp_session* rx = rx_session.get();
  RtpShape shape;
  shape.csrc_count = 2;
  shape.payload_bytes = 4;
  srtp_result r;
  Packet p = Protect(tx, shape, &r);
  ASSERT_TRUE(Ok(r));
  const auto plain = MakeRtp(shape);
  ASSERT_EQ(p.length, static_cast<int>(plain.size()) + 2 + 10);
  EXPECT_EQ(std::memcmp(p.bytes.data(), plain.data(), plain.size()), 0) << "payload stays clear";

  // A CSRC list that runs past the packet is refused on both sides, even
  // though nothing is encrypted.
  std::vector<uint8_t> broken = MakeRtp(RtpShape{});
  broken.resize(14);
  broken[0] |= 0x01;
  int broken_len = 14;
  // Grown after the length was fixed at 14. The one claimed CSRC needs 16 header bytes, and with
  // 64 bytes of capacity that is the only reason left to refuse.
  broken.resize(64);
  EXPECT_EQ(srtp_protect(tx, broken.data(), &broken_len, 64), SRTP_ERR_TOO_SHORT);

  // Cut so that MKI and tag overlap the CSRCs: refused before any read.
  Packet cut = p;
  // The header is 12 + 8 = 20 bytes, so the cut packet has 31. MKI and tag take the last 12 and
  // would start at byte 19, inside the second CSRC.
  cut.length = HeaderBytes(shape) + 11;
  EXPECT_EQ(Unprotect(rx, cut), SRTP_ERR_TOO_SHORT);
  Packet back;
  EXPECT_TRUE(Ok(Unprotect(rx, p, &back)));
  EXPECT_EQ(back.length, static_cast<int>(plain.size()));
}

TEST(SrtpEngine, EncryptOnlyPolicyWritesNoTag) {
  auto key = TestKey(4);
  srtp_policy send = MakePolicy(Suite::kAesCm80, STREAM_ANY_SENT, key.data());
  send.rtp.services = SERVICE_ENCRYPT;  // an authenticator, but no authentication
  SessionPtr tx = Create(send);
  srtp_result r;
  Packet p = Protect(tx.get(), RtpShape{}, &r);
  ASSERT_TRUE(Ok(r));
  // 12 header bytes + 160 payload, and nothing after them.
  EXPECT_EQ(p.length, 172);
}

TEST(SrtpEngine, ProtectChecksTheCapacityBeforeChangingAnything) {
  Pair pair(Suite::kAesCm80, 4);
  RtpShape shape;
  const auto plain = MakeRtp(shape);
  // MKI and tag need 4 + 10 = 14 spare bytes; this leaves 13.
  std::vector<uint8_t> buf(plain.size() + 13, 0x55);
  std::memcpy(buf.data(), plain.data(), plain.size());
  int len = static_cast<int>(plain.size());
  EXPECT_EQ(srtp_protect(pair.tx, buf.data(), &len, static_cast<int>(buf.size())), SRTP_ERR_TOO_SHORT);
  EXPECT_EQ(len, static_cast<int>(plain.size()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
  EXPECT_EQ(pair.tx->streams, nullptr) << "no stream made for a refused packet";
  // The index was not used up: the same packet goes out with enough room.
  buf.resize(plain.size() + 14);
  EXPECT_EQ(srtp_protect(pair.tx, buf.data(), &len, static_cast<int>(buf.size())), SRTP_OK_NEW_STREAM);
  EXPECT_EQ(len, static_cast<int>(plain.size()) + 14);
  // Here the packet is already longer than the stated capacity, which is reported as a bad
  // argument and not as a lack of room for the trailer.
  EXPECT_EQ(srtp_protect(pair.tx, buf.data(), &len, len - 1), SRTP_ERR_BAD_PARAM);
}

TEST(SrtpEngine, PacketsNeedAStreamOrATemplateOfTheirDirection) {
  auto key = TestKey(5);
  srtp_policy send = MakePolicy(Suite::kAesCm80, STREAM_ANY_SENT, key.data());
  srtp_session* s = nullptr;
  ASSERT_EQ(srtp_create(&s, &send), SRTP_OK);
  srtp_result r;
  Packet p = Protect(s, RtpShape{}, &r);
  ASSERT_TRUE(Ok(r));
  RtpShape other;
  // This SSRC gets a sending stream from the template. Handing the packet back to the same session
  // finds that stream by its SSRC, with the index already used. The next SSRC, 0x98, has no stream
  // and no receiving template to make one from.
  other.ssrc = 0x99;
  Packet q = Protect(s, other, &r);
  EXPECT_EQ(Unprotect(s, q), SRTP_ERR_REPLAY) << "the sender's own stream, already used";
  other.ssrc = 0x98;
  std::vector<uint8_t> fresh = MakeRtp(other);
  int len = static_cast<int>(fresh.size());
  EXPECT_EQ(srtp_unprotect(s, fresh.data(), &len), SRTP_ERR_NO_CTX);
  srtp_free_session(s);

  srtp_policy recv = MakePolicy(Suite::kAesCm80, STREAM_ANY_RECEIVED, key.data());
  ASSERT_EQ(srtp_create(&s, &recv), SRTP_OK);
  Protect(s, RtpShape{}, &r);
  EXPECT_EQ(r, SRTP_ERR_NO_CTX);
  srtp_free_session(s);

  EXPECT_EQ(srtp_protect(nullptr, fresh.data(), &len, kCapacity), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(srtp_unprotect(nullptr, fresh.data(), &len), SRTP_ERR_BAD_PARAM);
}

TEST(SrtpEngine, SessionsRefuseASecondTemplateOfOneKindOrAnUnknownKind) {
  auto key = TestKey(6);
  srtp_policy a = MakePolicy(Suite::kAesCm80, STREAM_ANY_RECEIVED, key.data());
  srtp_policy b = a;
  a.next = &b;
  // A junk value that is not null, to show that a failed create sets the output to null. It must
  // not be freed.
  srtp_session* s = reinterpret_cast<srtp_session*>(1);
  EXPECT_EQ(srtp_create(&s, &a), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(s, nullptr);
  a.ssrc_type = b.ssrc_type = STREAM_ANY_SENT;
  EXPECT_EQ(srtp_create(&s, &a), SRTP_ERR_BAD_PARAM);
  // The chain is cut along with this, so the unknown kind is the only fault left in the policy.
  a.ssrc_type = static_cast<srtp_stream_kind>(0);
  a.next = nullptr;
  EXPECT_EQ(srtp_create(&s, &a), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(srtp_create(nullptr, &a), SRTP_ERR_BAD_PARAM);
  a.ssrc_type = STREAM_ANY_SENT;
  a.mki_len = 129;
  EXPECT_EQ(srtp_create(&s, &a), SRTP_ERR_BAD_PARAM);
}

// Calls the two stream steps directly, because srtp_create refuses kind 0 before a stream is
// keyed. Making the stream succeeds and keying it fails, so the stream still has to be freed.
TEST(SrtpEngine, DirectKeysNeedADirection) {
  auto key = TestKey(7);
  srtp_policy p = MakePolicy(Suite::kCbcDirect, static_cast<srtp_stream_kind>(0), key.data());
  srtp_stream* stream = nullptr;
  ASSERT_EQ(srtp_new_stream(&p, &stream), SRTP_OK);
  EXPECT_EQ(srtp_key_stream(stream, &p), SRTP_ERR_INIT);
  srtp_free_stream(stream);
}

TEST(SrtpEngine, OneSsrcStreamsServeBothDirectionsAndReportCollisions) {
  // Static, so that the lambda can reach it without a capture; reset on each run because it keeps
  // its value when the test is repeated.
  static int collisions;
  collisions = 0;
  srtp_collision_hook = [](const srtp_collision_info* info) {
    EXPECT_EQ(info->event, 0);
    ++collisions;
  };
  auto key = TestKey(8);
  srtp_policy one = MakePolicy(Suite::kAesCm80, STREAM_ONE_SSRC, key.data());
  one.ssrc_value = 0x11223344;
  SessionPtr a_session = Create(one), b_session = Create(one);
  srtp_session* a = a_session.get();
  srtp_session* b = b_session.get();
  RtpShape shape;
  shape.seq = 5;
  srtp_result r;
  Packet from_a = Protect(a, shape, &r);
  EXPECT_EQ(r, SRTP_OK) << "the stream exists already";
  shape.seq = 1;
  // Sending first marks b's single stream as a sender. Packet 5 from a is ahead of b's own 1, so
  // it is no replay; it is accepted, and the change of direction is reported once.
  Protect(b, shape, &r);  // b's stream now sends
  EXPECT_EQ(r, SRTP_OK);
  EXPECT_EQ(collisions, 0);
  EXPECT_EQ(Unprotect(b, from_a), SRTP_OK);
  EXPECT_EQ(collisions, 1);
  // The hook is global, so it is put back before other tests run.
  srtp_collision_hook = srtp_ignore_collision;
}

TEST(SrtpEngine, AForgedPacketDoesNotSeedAFreshStream) {
  // An unseeded one-SSRC stream takes its index from the first packet that
  // passes; a forged one with a far sequence number must not move it, or
  // every real packet would be checked under the wrong rollover counter.
  auto key = TestKey(9);
  srtp_policy one = MakePolicy(Suite::kAesCm80, STREAM_ONE_SSRC, key.data());
  one.ssrc_value = 0x11223344;
  srtp_policy sender = one;
  sender.ssrc_type = STREAM_ANY_SENT;
  SessionPtr rx = Create(one);
  RtpShape forged_shape;
  forged_shape.seq = 40000;
  srtp_result r;
  // The temporary session lives until the end of this statement. Each call has a fresh sender,
  // which is why sequence number 1 can be sent after 40000. Had 40000 been taken as the stream's
  // index, the receiver would have read 1 as lying past a wrap, with rollover counter 1, and the
  // real packet would fail authentication.
  Packet forged = Protect(Create(sender).get(), forged_shape, &r);
  forged.bytes[forged.length - 1] ^= 1;
  EXPECT_EQ(Unprotect(rx.get(), forged), SRTP_ERR_AUTH);
  RtpShape real;
  real.seq = 1;
  Packet p = Protect(Create(sender).get(), real, &r);
  EXPECT_EQ(Unprotect(rx.get(), p), SRTP_OK);
}

TEST(SrtpEngine, TamperedPacketsLeaveTheStreamAsItWas) {
  Pair pair(Suite::kAesCm80);
  srtp_result r;
  RtpShape shape;
  shape.seq = 10;
  Packet first = Protect(pair.tx, shape, &r);
  ASSERT_EQ(Unprotect(pair.rx, first), SRTP_OK_NEW_STREAM);
  shape.seq = 11;
  Packet next = Protect(pair.tx, shape, &r);
  // These offsets hit the first header byte, the sequence number, the first payload byte, the
  // middle of the payload and the last tag byte. Offset 2 turns sequence number 11 into 1035; had
  // that been recorded, the real 11 would lie 1024 behind and be refused as too old.
  for (int at : {0, 2, 12, 100, next.length - 1}) {
    Packet bad = next;
    bad.bytes[at] ^= 0x04;
    Packet out;
    EXPECT_EQ(Unprotect(pair.rx, bad, &out), SRTP_ERR_AUTH) << at;
    EXPECT_EQ(out.bytes, bad.bytes) << at;
  }
  EXPECT_EQ(Unprotect(pair.rx, next), SRTP_OK);
}

}  // namespace
