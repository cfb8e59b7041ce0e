/*
 * Drives an srtp_kit from its text key lines through to protected packets and debug output.
 * NewLine makes a key line, Create turns a sending and a receiving line into a kit, and KitPtr
 * then owns it. Two kits with crossed lines must read each other's packets, while malformed lines
 * must leave no kit and no key text in the log. The debug level and the captured log lines are
 * shared by the whole process, so tests that set srtp_dbg_level themselves put it back to 0.
 */
#include "media/srtp_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "log_capture.h"
#include "media/srtp_log.h"
#include "rtp_packet.h"

namespace {

using namespace pleq;
using media_test::LogCapture;

struct KitDeleter {
  void operator()(srtp_kit* k) const { srtp_kit_destroy(k); }
};
using KitPtr = std::unique_ptr<srtp_kit, KitDeleter>;

std::string NewLine() {
  char line[kCryptoLineBytes];
  EXPECT_EQ(gen_srtp_crypto_line(line), 0);
  return line;
}

// The parameter struct is filled by position with the receiving line first, although this helper
// takes the sending line first. The struct only borrows the strings' storage, which outlives the
// call.
int Create(srtp_kit** kit, const std::string& tx, const std::string& rx) {
  srtp_kit_params p{rx.c_str(), static_cast<int>(rx.size()), tx.c_str(), static_cast<int>(tx.size())};
  return srtp_kit_create(kit, &p);
}

TEST(SrtpKit, TwoKitsWithCrossedLinesTalkBothWays) {
  const std::string pc = NewLine(), phone = NewLine();
  srtp_kit *ours = nullptr, *theirs = nullptr;
  ASSERT_EQ(Create(&ours, pc, phone), 0);
  ASSERT_EQ(Create(&theirs, phone, pc), 0);
  KitPtr a(ours), b(theirs);
  EXPECT_STREQ(a->tx_line, pc.c_str());
  EXPECT_STREQ(a->rx_line, phone.c_str());
  EXPECT_EQ(a->tx.policy.ssrc_type, STREAM_ANY_SENT);
  EXPECT_EQ(a->rx.policy.ssrc_type, STREAM_ANY_RECEIVED);
  // The policies form a list that starts at the receiving one and continues with the sending one.
  EXPECT_EQ(a->rx.policy.next, &a->tx.policy);
  ASSERT_NE(a->session, nullptr);

  // Each side sends with its own SSRC.
  for (auto [from, to, ssrc] : {std::tuple{a.get(), b.get(), 0x1000u}, std::tuple{b.get(), a.get(), 0x2000u}}) {
    media_test::RtpShape shape;
    shape.ssrc = ssrc;
    std::vector<uint8_t> plain = media_test::MakeRtp(shape);
    std::vector<uint8_t> buf = plain;
    // Protection works in place and makes the packet longer, so the buffer needs spare room; its
    // capacity goes into the call as 256.
    buf.resize(256);
    int len = static_cast<int>(plain.size());
    ASSERT_EQ(srtp_protect(from->session, buf.data(), &len, 256), SRTP_OK_NEW_STREAM);
    // The 80-bit authentication tag adds 10 bytes to the 172 of the plain packet. Unprotecting
    // takes them off again.
    EXPECT_EQ(len, 182);
    ASSERT_EQ(srtp_unprotect(to->session, buf.data(), &len), SRTP_OK_NEW_STREAM);
    ASSERT_EQ(len, 172);
    EXPECT_EQ(0, std::memcmp(buf.data(), plain.data(), plain.size()));
  }
  // A kit does not read what it sent itself: its receiving key is the phone's.
  media_test::RtpShape shape;
  shape.ssrc = 7;
  std::vector<uint8_t> buf = media_test::MakeRtp(shape);
  buf.resize(256);
  int len = 172;
  ASSERT_EQ(srtp_protect(a->session, buf.data(), &len, 256), SRTP_OK_NEW_STREAM);
  // The packet just protected is already on record in this session under the same SSRC and
  // sequence number, so the answer is a replay error.
  EXPECT_EQ(srtp_unprotect(a->session, buf.data(), &len), SRTP_ERR_REPLAY);
}

TEST(SrtpKit, BadLinesLeaveNoKitAndLogNoKey) {
  const std::string good = NewLine();
  // The prefix "1 AES_CM_128_HMAC_SHA1_80 inline:" has 33 characters, so substr(33) is the key
  // text alone. This line keeps a good key and changes only the suite name.
  const std::string f8 = "1 F8_128_HMAC_SHA1_80 inline:" + good.substr(33);
  // 30 bytes of key and salt take 40 base64 characters; cutting the line at 70 leaves only 37 of
  // them.
  const std::string short_key = good.substr(0, 70);
  const std::string long_line(200, 'A');
  const struct {
    std::string tx, rx;
    const char* log;
  } rows[] = {
      {short_key, good, "SRTP:tx key2policy failed,\n"},
      {good, short_key, "SRTP:rx key2policy failed,\n"},
      {good, f8, "SRTP:rx key2policy failed,\n"},
      {long_line, good, "SRTP:tx key2policy failed,\n"},
      {good, "", "SRTP:rx key2policy failed,\n"},
  };
  for (const auto& row : rows) {
    LogCapture log(0);
    // The pointer starts out as a non-null dummy, so the null check below proves that a failed
    // create writes to it.
    srtp_kit* kit = reinterpret_cast<srtp_kit*>(1);
    EXPECT_EQ(Create(&kit, row.tx, row.rx), SRTP_ERR_KEY_LINE);
    EXPECT_EQ(kit, nullptr);
    EXPECT_TRUE(log.Has(row.log)) << row.log;
    // Every row uses the good line or a piece of it, so 12 characters from the start of its key
    // are enough to spot a leak.
    EXPECT_FALSE(log.Mentions(good.substr(33, 12)));
  }
  // A length of 128 leaves no room for the NUL.
  std::string exact(128, 'A');
  srtp_kit* kit = nullptr;
  srtp_kit_params p{good.c_str(), static_cast<int>(good.size()), exact.c_str(), 128};
  EXPECT_EQ(srtp_kit_create(&kit, &p), SRTP_ERR_KEY_LINE);
  p = {nullptr, 0, good.c_str(), static_cast<int>(good.size())};
  EXPECT_EQ(srtp_kit_create(&kit, &p), SRTP_ERR_KEY_LINE);
  EXPECT_EQ(srtp_kit_create(&kit, nullptr), SRTP_ERR_KEY_LINE);
  EXPECT_EQ(srtp_kit_create(nullptr, &p), SRTP_ERR_KEY_LINE);
}

TEST(SrtpKit, DumpShowsTheKitButNoKeyOrLine) {
  const std::string tx = NewLine();
  // The suite name differs from the sending line's so that the two halves of the dump cannot be
  // confused. The MKI is 258 in 4 bytes, which is 1 * 256 + 2 and is dumped as 00000102.
  const std::string rx = "1 AES_CM_128_HMAC_SHA1_32 inline:" + NewLine().substr(33) + "|2^20|258:4";
  srtp_kit* raw = nullptr;
  ASSERT_EQ(Create(&raw, tx, rx), 0);
  KitPtr kit(raw);
  srtp_dbg_level = 3;
  char text[kSrtpDumpBytes];
  const int n = srtp_kit_dump(kit.get(), text);
  // Reset before the first ASSERT, which would otherwise leave the test early with the level still
  // at 3.
  srtp_dbg_level = 0;
  ASSERT_EQ(n, static_cast<int>(std::strlen(text)));
  char session[64];
  // The session's address changes from run to run, so its line is built here with the same %p
  // format.
  std::snprintf(session, sizeof session, "session     =%p\n", static_cast<void*>(kit->session));
  const std::string want = std::string("SRTP:\n") +
                           "dbg level   =3\n"
                           "dbg cb      =(nil)\n" +
                           session +
                           "ssrc tx     =0x00000000\n"
                           "ssrc rx     =0x00000000\n"
                           "enc:\n"
                           "index       =0\n"
                           "roc         =0\n"
                           "seq         =0\n"
                           "ssrc type   =3\n"
                           "ssrc value  =0x00000000\n"
                           "crypto name =AES_CM_128_HMAC_SHA1_80\n"
                           "mkis        =\n"
                           "mki len     =0\n"
                           "dec:\n"
                           "index       =0\n"
                           "roc         =0\n"
                           "seq         =0\n"
                           "ssrc type   =2\n"
                           "ssrc value  =0x00000000\n"
                           "crypto name =AES_CM_128_HMAC_SHA1_32\n"
                           "mkis        =00000102\n"
                           "mki len     =4\n";
  EXPECT_EQ(std::string(text), want);
  EXPECT_EQ(srtp_kit_dump(nullptr, text), 0);
  EXPECT_EQ(srtp_kit_dump(kit.get(), nullptr), 0);
}

TEST(SrtpKit, DumpOfAFullMkiStaysInItsText) {
  // The MKI value 4294967295 is ffffffff, four bytes. Stretched to 128 bytes it prints as 256
  // digits: 248 zeros, then the eight digits.
  const std::string rx = "1 AES_CM_128_HMAC_SHA1_80 inline:" + NewLine().substr(33) + "|4294967295:128";
  srtp_kit* raw = nullptr;
  ASSERT_EQ(Create(&raw, NewLine(), rx), 0);
  KitPtr kit(raw);
  char text[kSrtpDumpBytes];
  const int n = srtp_kit_dump(kit.get(), text);
  EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
  EXPECT_NE(std::string(text).find("mkis        =" + std::string(248, '0') + "ffffffff\n"), std::string::npos);
}

TEST(SrtpDebugPrint, PassesLinesUpToTheLevelAndOnlyWithACallback) {
  {
    LogCapture log(0);
    srtp_debug_print(0, "SRTP:zero %d\n", 0);
    srtp_debug_print(1, "SRTP:one\n");
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"SRTP:zero 0\n"});
  }
  {
    LogCapture log(1);
    srtp_debug_print(1, "SRTP:one\n");
    srtp_debug_print(2, "SRTP:two\n");
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"SRTP:one\n"});
    // Texts are cut at 255 characters.
    srtp_debug_print(0, "SRTP:%s", std::string(400, 'x').c_str());
    // The text would be 5 + 400 = 405 characters long without the cut.
    EXPECT_EQ(LogCapture::lines().back().size(), 255u);
  }
  // The captured lines are static and outlive each LogCapture, so the old ones are cleared first.
  // Level 9 would let the line through, which leaves the missing callback as the only thing that
  // stops it.
  LogCapture::lines().clear();
  srtp_dbg_level = 9;
  srtp_debug_print(0, "SRTP:nobody listens\n");
  srtp_dbg_level = 0;
  EXPECT_TRUE(LogCapture::lines().empty());
}

}  // namespace
