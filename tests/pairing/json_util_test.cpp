// Reading the phone's JSON and writing the PC's.
#include "pairing/json_util.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/event_fifo.h"

namespace {

// The length handed over is size() + 1, so the parser sees the terminating zero byte as part of
// the input and has to accept it behind the JSON text.
json_ptr Parse(const std::string& text) { return json_parse_bytes(text.c_str(), text.size() + 1); }

TEST(JsonUtil, MembersAreFoundWithoutRegardToCase) {
  json_ptr obj = Parse("{\"Codec_SampleRate\": 32000, \"DEVICE_NAME\": \"Desk 7\"}");
  ASSERT_TRUE(obj);
  EXPECT_EQ(json_get_int(obj.get(), "codec_samplerate", 0), 32000);
  EXPECT_STREQ(json_get_text(obj.get(), "device_name"), "Desk 7");
}

TEST(JsonUtil, NumbersAreIntegersAndTextsMustBeTexts) {
  json_ptr obj = Parse(R"({"a": 7.9, "b": -2.5, "c": "12", "d": true, "e": 5, "f": null, "g": 1e12})");
  ASSERT_TRUE(obj);
  // Fractions are cut toward zero: 7.9 gives 7 and -2.5 gives -2, where rounding down would give
  // -3.
  EXPECT_EQ(json_get_int(obj.get(), "a", -1), 7);
  EXPECT_EQ(json_get_int(obj.get(), "b", -1), -2);
  EXPECT_EQ(json_get_int(obj.get(), "c", -1), -1) << "a text is no number";
  // A JSON true does not count as 1. It is treated like the text "12" above, so the caller's
  // default comes back.
  EXPECT_EQ(json_get_int(obj.get(), "d", -1), -1);
  EXPECT_EQ(json_get_int(obj.get(), "missing", 1), 1);
  // 1e12 lies far beyond 32 bits and is held at the limit, 2147483647, instead of wrapping to some
  // unrelated value.
  EXPECT_EQ(json_get_int(obj.get(), "g", 0), INT32_MAX);
  EXPECT_TRUE(json_has_number(obj.get(), "e"));
  EXPECT_FALSE(json_has_number(obj.get(), "d"));
  EXPECT_EQ(json_get_text(obj.get(), "e"), nullptr) << "a number is no text";
  EXPECT_EQ(json_get_text(obj.get(), "f"), nullptr);
  EXPECT_STREQ(json_get_text(obj.get(), "c"), "12");
}

TEST(JsonUtil, CopyTextCutsToTheField) {
  json_ptr obj = Parse(R"({"sip_version": "0123456789", "n": 3})");
  char field[6] = "zzzzz";
  // Six bytes hold five characters and the zero byte, so "0123456789" becomes "01234". A cut text
  // still counts as copied, hence true.
  EXPECT_TRUE(json_copy_text(obj.get(), "sip_version", field, sizeof field));
  EXPECT_STREQ(field, "01234");
  char untouched[4] = "abc";
  // A member of the wrong type and an absent one both return false and leave the target as it was,
  // so a caller can preset a default in the field.
  EXPECT_FALSE(json_copy_text(obj.get(), "n", untouched, sizeof untouched));
  EXPECT_FALSE(json_copy_text(obj.get(), "none", untouched, sizeof untouched));
  EXPECT_STREQ(untouched, "abc");
}

TEST(JsonUtil, InvalidOrMissingPayloadReadsAsAllMissing) {
  EXPECT_FALSE(Parse("{\"a\": "));
  EXPECT_FALSE(json_parse_bytes(nullptr, 0));
  event_msg* empty = event_msg_new(0x14001, 0x31, 0, nullptr, 0);
  json_ptr none = json_parse_payload(empty);
  EXPECT_FALSE(none);
  // The getters take a null object and answer with the default, which lets handlers read a missing
  // payload without a check of their own.
  EXPECT_EQ(json_get_int(none.get(), "pair_code_ver_result", 1), 1);
  EXPECT_EQ(json_get_text(none.get(), "x"), nullptr);
  event_msg_free(empty);
  // The phone's text with its zero byte, as a message carries it.
  const std::string text = "{\"pair_mode\":1}";
  event_msg* msg = event_msg_new(0x14001, 0x34, 0, text.c_str(), static_cast<uint32_t>(text.size() + 1));
  json_ptr obj = json_parse_payload(msg);
  EXPECT_EQ(json_get_int(obj.get(), "pair_mode", 0), 1);
  event_msg_free(msg);
}

// The PC's bytes: cJSON's formatted print and a zero byte, members in the
// order they were added.
TEST(JsonUtil, PrintIsTheFormattedPrintWithItsZeroByte) {
  json_ptr obj = json_new_object();
  cJSON_AddNumberToObject(obj.get(), "deadline", 1);
  // An unsigned 32-bit value above INT32_MAX appears in signed form: 3232235777 - 4294967296 =
  // -1062731519. The print must keep all its digits, with no exponent.
  cJSON_AddNumberToObject(obj.get(), "server_ip", -1062731519.0);
  cJSON_AddStringToObject(obj.get(), "pair_code", "123456");
  char buf[256];
  const size_t len = json_print_payload(obj.get(), buf, sizeof buf);
  const std::string expect = "{\n\t\"deadline\":\t1,\n\t\"server_ip\":\t-1062731519,\n\t\"pair_code\":\t\"123456\"\n}";
  // The returned length counts the zero byte, so it can be used directly as the payload size.
  EXPECT_EQ(len, expect.size() + 1);
  EXPECT_EQ(std::string(buf), expect);
  char* reference = cJSON_Print(obj.get());
  EXPECT_STREQ(buf, reference);
  cJSON_free(reference);
}

TEST(JsonUtil, PrintThatDoesNotFitGivesNothing) {
  json_ptr obj = json_new_object();
  cJSON_AddStringToObject(obj.get(), "password", "a rather long secret");
  char buf[16];
  EXPECT_EQ(json_print_payload(obj.get(), buf, sizeof buf), 0u);
  // The comparison spans all 16 bytes. Comparing as a C string would stop at the first zero and
  // miss text left behind it.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0')) << "no piece of it is left";
  EXPECT_EQ(json_print_payload(nullptr, buf, sizeof buf), 0u);
}

}  // namespace
