/*
 * Runs the base64 encoder and decoder over fixed rows on stack buffers sized by kBase64TextBytes
 * and kBase64DataBytes. Known pairs go through both directions first; the later tests cover the
 * encoder's room limit, the decoder's refusals and the log lines a refusal leaves. Results are
 * lengths, so an empty text decodes to 0 and is no error.
 */
#include "media/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"

namespace {

using namespace pleq;

TEST(Base64, Rfc4648VectorsBothWays) {
  const struct {
    const char* data;
    const char* text;
  } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& row : rows) {
    char text[kBase64TextBytes];
    const int len = static_cast<int>(std::strlen(row.data));
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(row.data), len, text),
              static_cast<int>(std::strlen(row.text)));
    EXPECT_STREQ(text, row.text);
    uint8_t out[kBase64DataBytes];
    // This has to be an ASSERT: the string built below reads len bytes of out, which hold data
    // only if the decode gave that many.
    ASSERT_EQ(base64_decode(out, row.text), len) << row.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), row.data);
  }
}

TEST(Base64, EncoderStopsBeforeOverrunningTheText) {
  uint8_t data[96] = {};
  char text[kBase64TextBytes];
  EXPECT_EQ(base64_encode(data, 93, text), 124);  // 124 characters and the NUL fit
  EXPECT_EQ(base64_encode(data, 96, text), -1);  // 128 characters and the NUL do not
  // 94 bytes fill 31 groups and start a 32nd, which padding completes to 4 characters, so the text
  // is 128 long, as for 96 bytes.
  EXPECT_EQ(base64_encode(data, 94, text), -1);
}

TEST(Base64, DecoderIsStrict) {
  // 168 characters are 42 groups of 3 bytes, 126 in all, and "AA==" adds one more. The rows around
  // it place the limit: 128 bytes still decode, 129 do not.
  const std::string max_text = std::string(168, 'A') + "AA==";  // 127 bytes
  const struct {
    std::string text;
    int result;
  } rows[] = {
      {"Zm9v!A==", kBase64Error},       // outside the alphabet
      {"Zm9v YmFy", kBase64Error},      // blank, and length 9
      {"Zm9v\tmFy", kBase64Error},
      {"Zg==Zm9v", kBase64Error},       // padding before the end
      {"Zm=v", kBase64Error},           // "=" in third place alone
      {"Z===", kBase64Error},
      {"====", kBase64Error},
      {"Zm9", kBase64Error},            // not a multiple of 4
      {std::string(172, 'A'), kBase64Error},  // 129 bytes
      {std::string(168, 'A') + "AAA=", 128},
      {max_text, 127},
      {"-_-_", kBase64Error},           // the URL alphabet is another one
  };
  for (const auto& row : rows) {
    uint8_t out[kBase64DataBytes];
    EXPECT_EQ(base64_decode(out, row.text.c_str()), row.result) << row.text;
  }
}

TEST(Base64, DecoderLogsWithoutTheKeyText) {
  media_test::LogCapture log(0);
  uint8_t out[kBase64DataBytes];
  // The two literals join to 13 characters, so the length check refuses the text.
  EXPECT_EQ(base64_decode(out, "c2VjcmV0a2V5"  "X"), kBase64Error);
  EXPECT_TRUE(log.Has("SRTP:NOT align to 4,\n"));
  EXPECT_FALSE(log.Mentions("c2VjcmV0"));
  EXPECT_EQ(base64_decode(nullptr, "Zm9v"), kBase64Error);
  EXPECT_EQ(base64_decode(out, nullptr), kBase64Error);
  EXPECT_TRUE(log.Has("SRTP:src or dst NULL\n"));
}

}  // namespace
