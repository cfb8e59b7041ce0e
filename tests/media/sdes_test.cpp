/*
 * Tests the text side of SRTP keying: making a local crypto line, splitting such a line into
 * tokens, and turning it into a key record with its policy. Generator tests swap the process's
 * random source for a predictable or failing one, then decode and parse the result. Parser tests
 * feed lines built by a helper through tables of accepted and refused input and look at the whole
 * record afterwards. The log tests capture the parser's messages and search them for pieces of the
 * key.
 */
#include "media/sdes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "media/base64.h"
#include "platform/random.h"

namespace {

using namespace pleq;
using media_test::LogCapture;

// Gives bytes that can be predicted, counting up from 0xf0 and wrapping to 0 after the 16th. With
// works false it fails and leaves the buffer untouched.
class FixedRandom : public platform::RandomSource {
 public:
  explicit FixedRandom(bool works) : works_(works) {}
  bool Fill(void* buf, size_t len) override {
    if (!works_) return false;
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(0xf0 + i);
    return true;
  }

 private:
  bool works_;
};

// Swaps the random source for the life of a test and puts the previous one back, even when an
// ASSERT returns early. Declare the source before the scope, so that it is still alive while
// installed.
class RandomScope {
 public:
  explicit RandomScope(platform::RandomSource* s) : previous_(platform::SetRandomSource(s)) {}
  ~RandomScope() { platform::SetRandomSource(previous_); }

 private:
  platform::RandomSource* previous_;
};

TEST(SdesLine, LocalLineIs73CharactersOf30RandomBytes) {
  FixedRandom source(true);
  RandomScope scope(&source);
  char line[kCryptoLineBytes];
  ASSERT_EQ(gen_srtp_crypto_line(line), 0);
  // The prefix has 33 characters and 30 bytes encode to 40 without padding, which makes 73.
  ASSERT_EQ(std::strlen(line), 73u);
  const std::string prefix = "1 AES_CM_128_HMAC_SHA1_80 inline:";
  ASSERT_EQ(std::string(line).substr(0, prefix.size()), prefix);
  uint8_t key[kBase64DataBytes];
  ASSERT_EQ(base64_decode(key, line + prefix.size()), 30);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(key[i], static_cast<uint8_t>(0xf0 + i));
  // And the parser takes it.
  srtp_key_record rec;
  // Generator and parser must agree on the format, so the line just made has to parse without
  // changes.
  EXPECT_EQ(key2policy(&rec, line), 0);
  EXPECT_STREQ(rec.crypto_name, "AES_CM_128_HMAC_SHA1_80");
}

// No RandomScope here: the lines come from the source in place by default, and a constant one
// would make them equal.
TEST(SdesLine, TwoSystemLinesDiffer) {
  char a[kCryptoLineBytes], b[kCryptoLineBytes];
  ASSERT_EQ(gen_srtp_crypto_line(a), 0);
  ASSERT_EQ(gen_srtp_crypto_line(b), 0);
  EXPECT_STRNE(a, b);
}

TEST(SdesLine, NoRandomBytesNoLine) {
  FixedRandom source(false);
  RandomScope scope(&source);
  char line[kCryptoLineBytes];
  // The filler shows that the empty string checked below was written by the failing call and was
  // not there before.
  std::memset(line, 'x', sizeof line);
  EXPECT_EQ(gen_srtp_crypto_line(line), -1);
  EXPECT_EQ(line[0], '\0');
}

// The delimiters are a set of characters, not a word: " inline:" cuts at a blank, a colon or any
// of the letters i, n, l and e. "AES_CM" and "KEY" stay whole because they are in capitals. Runs
// of delimiters give no empty tokens, and an empty set returns the whole text.
TEST(SdesText, StrtokReentrantSplitsOnAnyDelimiterCharacter) {
  const struct {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  } rows[] = {
      {"1 AES_CM inline:KEY", " inline:", {"1", "AES_CM", "KEY"}},
      {"::a::b:", ":", {"a", "b"}},
      {"", ":", {}},
      {":::", ":", {}},
      {"abc", "", {"abc"}},
      {"k|2^20|1:4", "|", {"k", "2^20", "1:4"}},
  };
  for (const auto& row : rows) {
    // The tokenizer takes a writable char*, so each row works on its own copy of the literal.
    std::string buf = row.text;
    char* position = nullptr;
    std::vector<std::string> got;
    for (char* t = strtok_reentrant(buf.data(), row.delimiters, &position); t;
         t = strtok_reentrant(nullptr, row.delimiters, &position))
      got.push_back(t);
    EXPECT_EQ(got, row.tokens) << row.text;
    // Once the tokens run out the position is null, and a further call with null text then returns
    // null, as checked below.
    EXPECT_EQ(position, nullptr) << row.text;
  }
  char* position = nullptr;
  EXPECT_EQ(strtok_reentrant(nullptr, ":", &position), nullptr);
  // The position stays inside the text after each token.
  char text[] = "a:b";
  EXPECT_STREQ(strtok_reentrant(text, ":", &position), "a");
  // The position is past the colon, at the "b" where the next call goes on.
  EXPECT_EQ(position, text + 2);
}

TEST(SdesText, SmallHelpers) {
  EXPECT_EQ(str_has_char("2^20", '^'), 1);
  EXPECT_EQ(str_has_char("1000", '^'), 0);
  EXPECT_EQ(str_has_char(nullptr, '^'), 0);
  EXPECT_EQ(parse_decimal("1000"), 1000);
  // Reading stops at the first character that is not a digit, so "12:4" gives 12 and "x12" gives
  // 0. A number too large for an int stops at INT_MAX.
  EXPECT_EQ(parse_decimal("12:4"), 12);
  EXPECT_EQ(parse_decimal("x12"), 0);
  EXPECT_EQ(parse_decimal(""), 0);
  EXPECT_EQ(parse_decimal("99999999999999999999"), INT_MAX);
}

// The 30-byte key fits the counter-mode suites. The 16 and 32 byte keys fit AEC_CBC_128, and the
// refused rows use them as wrong lengths for the others.
const char kKey[] = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";      // 30 bytes
const char kKey16[] = "MDEyMzQ1Njc4OWFiY2RlZg==";                   // 16 bytes
const char kKey32[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes

// params is appended as it stands, so it must bring its own leading "|".
std::string Line(const std::string& suite, const std::string& key, const std::string& params = "") {
  return "1 " + suite + " inline:" + key + params;
}

TEST(Key2Policy, AcceptedLines) {
  const std::string cm80 = "AES_CM_128_HMAC_SHA1_80";
  const struct {
    std::string line;
    const char* name;
    // The two tags are separate because the _32 suite shortens only the RTP one to 4 bytes and
    // keeps 10 for RTCP.
    int rtp_tag;
    int rtcp_tag;
    srtp_cipher_type cipher;
    int direct_key;
    // 0 means the line gave no lifetime. A section with a colon is read as the MKI even when it
    // comes first, so "|7:1" leaves this at 0.
    uint32_t lifetime;
    // The section is value:length, and the value is stored big-endian in that many bytes. 258:2
    // gives {1, 2}; 16909060:6 is 0x01020304 with two zeros in front; 300:1 keeps only the low
    // byte of 0x12c, 0x2c.
    std::vector<uint8_t> mki;
  } rows[] = {
      {Line(cm80, kKey), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {}},
      {Line("AES_CM_128_HMAC_SHA1_32", kKey), "AES_CM_128_HMAC_SHA1_32", 4, 10, SRTP_CIPHER_AES_ICM, 0, 0, {}},
      {Line("AEC_CBC_128", kKey16), "AEC_CBC_128", 0, 0, SRTP_CIPHER_AES_CBC, 1, 0, {}},
      {Line("AEC_CBC_128", kKey32), "AEC_CBC_128", 0, 0, SRTP_CIPHER_AES_CBC, 1, 0, {}},
      // Unknown suites run as AES_CM_128_HMAC_SHA1_80.
      {Line("AES_CM_256_HMAC_SHA1_80", kKey), "AES_CM_256_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {}},
      {Line("aes_cm_128_hmac_sha1_80", kKey), "aes_cm_128_hmac_sha1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {}},
      {Line(cm80, kKey, "|2^20"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 1u << 20, {}},
      {Line(cm80, kKey, "|1000"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 1000, {}},
      {Line(cm80, kKey, "|2^20|1:4"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 1u << 20, {0, 0, 0, 1}},
      {Line(cm80, kKey, "|7:1"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {7}},
      {Line(cm80, kKey, "|2^31"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 1u << 31, {}},
      // 2^32 and beyond do not fit: the longest lifetime there is.
      {Line(cm80, kKey, "|2^32"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, UINT32_MAX, {}},
      {Line(cm80, kKey, "|2^40|258:2"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, UINT32_MAX, {1, 2}},
      {Line(cm80, kKey, "|99999999999"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, UINT32_MAX, {}},
      {Line(cm80, kKey, "|300:1"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {0x2c}},
      {Line(cm80, kKey, "|16909060:6"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {0, 0, 1, 2, 3, 4}},
      {Line(cm80, kKey, "|"), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {}},
      {"1:AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey), "AES_CM_128_HMAC_SHA1_80", 10, 10, SRTP_CIPHER_AES_ICM, 0, 0, {}},
  };
  for (const auto& row : rows) {
    srtp_key_record rec;
    // Dirty memory first: a field that key2policy forgot to set would keep 0x5a bytes and fail a
    // check below.
    std::memset(&rec, 0x5a, sizeof rec);
    ASSERT_EQ(key2policy(&rec, row.line.c_str()), 0) << row.line;
    EXPECT_STREQ(rec.crypto_name, row.name);
    EXPECT_EQ(rec.policy.rtp.tag_bytes, row.rtp_tag) << row.line;
    EXPECT_EQ(rec.policy.rtcp.tag_bytes, row.rtcp_tag) << row.line;
    EXPECT_EQ(rec.policy.rtp.cipher_id, row.cipher) << row.line;
    EXPECT_EQ(rec.policy.direct_key, row.direct_key) << row.line;
    EXPECT_EQ(rec.policy.key_lifetime, row.lifetime) << row.line;
    EXPECT_EQ(std::vector<uint8_t>(rec.policy.mki, rec.policy.mki + rec.policy.mki_len), row.mki) << row.line;
    // The policy points at the key bytes inside its own record. A plain copy of the record would
    // therefore still point into the original, which has to outlive it.
    EXPECT_EQ(rec.policy.key, rec.key);
    EXPECT_EQ(rec.policy.next, nullptr);
    EXPECT_EQ(static_cast<int>(rec.policy.ssrc_type), 0);
    EXPECT_EQ(rec.policy.roc, 0u);
    EXPECT_EQ(rec.policy.seq, 0u);
  }
  // Key bytes land in the record with zeros behind them.
  srtp_key_record rec;
  ASSERT_EQ(key2policy(&rec, Line(cm80, kKey).c_str()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.key), 30), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
  for (int i = 30; i < kKeyRecordBytes; ++i) EXPECT_EQ(rec.key[i], 0);
  // A 128-byte MKI fills the whole field.
  ASSERT_EQ(key2policy(&rec, Line(cm80, kKey, "|2^20|5:128").c_str()), 0);
  EXPECT_EQ(rec.policy.mki_len, 128);
  // Big-endian again: the value 5 ends up in the last of the 128 bytes.
  EXPECT_EQ(rec.policy.mki[127], 5);
}

TEST(Key2Policy, RefusedLines) {
  const std::string cm80 = "AES_CM_128_HMAC_SHA1_80";
  // The usual 73 characters, 10 of parameters and 60 digits make 143, past the 128 bytes the
  // parser will look at.
  const std::string too_long = Line(cm80, kKey, "|2^20|1:4|" + std::string(60, '9'));
  ASSERT_GE(too_long.size(), 128u);
  // Each row breaks one rule on the suite, the key's text or length, the MKI or the line's shape.
  // The MKI rows mark both ends of its range: lengths 0 and 129 are refused, while 128 is accepted
  // above.
  const std::vector<std::string> rows = {
      Line("F8_128_HMAC_SHA1_80", kKey),
      Line(cm80, std::string(kKey) + "A"),        // 41 characters
      Line(cm80, std::string(kKey).substr(0, 36) + "!!!!"),
      Line(cm80, kKey32),                         // 32 bytes for a 30-byte suite
      Line(cm80, kKey16),
      Line(cm80, ""),
      Line("AEC_CBC_128", "MDEyMzQ1Njc4OWFi"),     // 12 bytes
      Line("AEC_CBC_128", std::string(68, 'A')),   // 51 bytes, more than the record holds
      Line(cm80, kKey, "|2^20|1"),                // MKI without a length
      Line(cm80, kKey, "|1:0"),
      Line(cm80, kKey, "|2^20|1:129"),
      "1 AES_CM_128_HMAC_SHA1_80",                // no ":"
      "1 AES_CM_128_HMAC_SHA1_80 inline:",
      "1",
      "",
      "1 :" + std::string(kKey),
      too_long,
  };
  for (const auto& line : rows) {
    srtp_key_record rec;
    EXPECT_EQ(key2policy(&rec, line.c_str()), SRTP_ERR_KEY_LINE) << line;
    // A refusal has to zero the entire record, so that neither part of a key nor a half-filled
    // policy is left for the caller. The record starts uninitialised, which means the zeros must
    // come from key2policy.
    const srtp_key_record zero{};
    EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0) << "cleared: " << line;
  }
  // A line that does not end within 128 bytes is refused without reading on.
  std::vector<char> unterminated(128, 'A');
  srtp_key_record rec;
  EXPECT_EQ(key2policy(&rec, unterminated.data()), SRTP_ERR_KEY_LINE);
  EXPECT_EQ(key2policy(&rec, nullptr), SRTP_ERR_KEY_LINE);
  EXPECT_EQ(key2policy(nullptr, Line(cm80, kKey).c_str()), SRTP_ERR_KEY_LINE);
}

TEST(Key2Policy, LogsNameSectionsAndRefusalsButNeverTheKey) {
  const std::string cm80 = "AES_CM_128_HMAC_SHA1_80";
  // The first 12 characters of the key are enough to find it in a message, even if only part of it
  // was logged.
  const std::string secret = std::string(kKey).substr(0, 12);
  srtp_key_record rec;
  {
    LogCapture log(1);
    key2policy(&rec, Line(cm80, kKey, "|2^20|1:4").c_str());
    // The brackets for the key stay empty although a valid key was parsed.
    EXPECT_TRUE(log.Has("SRTP:crypto_name[AES_CM_128_HMAC_SHA1_80],crypto_key[]\n"));
    EXPECT_TRUE(log.Has("SRTP:have life time section\n"));
    key2policy(&rec, Line(cm80, kKey, "|7:1").c_str());
    key2policy(&rec, Line(cm80, kKey).c_str());
    // The two are the line with only an MKI and the line with no parameters; the first line had a
    // lifetime.
    EXPECT_EQ(std::count(LogCapture::lines().begin(), LogCapture::lines().end(),
                         "SRTP:No life time section\n"),
              2);
    // The ",1" tells the suite that is refused outright from an unknown one, which is logged
    // without it and goes on with the default policies.
    key2policy(&rec, Line("F8_128_HMAC_SHA1_80", kKey).c_str());
    EXPECT_TRUE(log.Has("SRTP:NOT supported SRTP key,1\n"));
    key2policy(&rec, Line("AES_CM_256_HMAC_SHA1_80", kKey).c_str());
    EXPECT_TRUE(log.Has("SRTP:NOT supported SRTP key\n"));
    // 12 characters and "!!!!" make 16, so the text passes the length check and fails on the
    // alphabet. The 41 characters further down fail on length instead.
    key2policy(&rec, Line(cm80, secret + "!!!!").c_str());
    EXPECT_TRUE(log.Has("SRTP:Inline parse base64 is null.\n"));
    key2policy(&rec, Line(cm80, std::string(kKey) + "A").c_str());
    EXPECT_TRUE(log.Has("SRTP:NOT align to 4,\n"));
    EXPECT_FALSE(log.Mentions(secret));
    EXPECT_FALSE(log.Mentions("inline"));
    for (const auto& line : LogCapture::lines()) {
      EXPECT_EQ(line.rfind("SRTP:", 0), 0u) << line;
      EXPECT_EQ(line.back(), '\n') << line;
    }
  }
  {
    // The new capture clears the shared lines, so the list can be compared as a whole. At level 0
    // the name and lifetime messages are gone and only the unsupported suite is reported.
    LogCapture log(0);
    key2policy(&rec, Line("AES_CM_256_HMAC_SHA1_80", kKey, "|2^20").c_str());
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"SRTP:NOT supported SRTP key\n"});
  }
}

// A suite the engine does not know runs with the 80-bit counter-mode
// policies, so its key must be their 30 bytes; the refusal says why (the
// length, not the key).
TEST(Key2Policy, UnknownSuiteWithOtherKeyLengthSaysWhy) {
  srtp_key_record rec;
  LogCapture log(0);
  // 64 characters without padding decode to 48 bytes, the number the message must show.
  const std::string key48(64, 'Q');
  EXPECT_EQ(key2policy(&rec, Line("AES_CM_256_HMAC_SHA1_80", key48).c_str()), SRTP_ERR_KEY_LINE);
  EXPECT_TRUE(log.Has("SRTP:NOT supported SRTP key\n"));
  EXPECT_TRUE(log.Has("SRTP:key of 48 bytes refused, AES_CM_256_HMAC_SHA1_80 needs 30\n"));
  EXPECT_FALSE(log.Mentions(key48.substr(0, 12)));
}

}  // namespace
