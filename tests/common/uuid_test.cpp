/*
 * Checks name-based version 5 UUIDs, as text and as a record, and the random bytes used as names.
 * The text tests go through UuidText, which frees the returned buffer and turns a failure into an
 * empty string, so a refused name shows up as a mismatch.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/random.h"

namespace {

std::string UuidText(const void* name, size_t len) {
  char* text = nullptr;
  if (uuid_v5_string(static_cast<const uint8_t*>(name), len, &text) != 0) return "";
  std::string s = text;
  delete[] text;
  return s;
}

TEST(Uuid, KnownName) { EXPECT_EQ(UuidText("abc", 3), "0a226364-d5f2-5ca0-839b-08c42ecf1416"); }

TEST(Uuid, FieldsAreTheDigestsBytesInGuidOrder) {
  uuid_record u{};
  ASSERT_EQ(uuid_create_v5(&u, kPleqUuidNamespace, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
  // The same name as in KnownName: the three integer fields read as the first three groups of that
  // text, and the tail holds the last two groups byte by byte.
  EXPECT_EQ(u.time_low, 0x0a226364u);
  EXPECT_EQ(u.time_mid, 0xd5f2u);
  EXPECT_EQ(u.time_hi_and_version, 0x5ca0u);
  const uint8_t tail[8] = {0x83, 0x9b, 0x08, 0xc4, 0x2e, 0xcf, 0x14, 0x16};
  EXPECT_EQ(std::memcmp(u.clock_seq_and_node, tail, 8), 0);
}

TEST(Uuid, RandomNamesGiveWellFormedVersionFiveTexts) {
  for (int i = 0; i < 20; ++i) {
    uint8_t* name = nullptr;
    ASSERT_EQ(gen_random_bytes(&name), 32);
    ASSERT_NE(name, nullptr);
    std::string s = UuidText(name, 32);
    EXPECT_EQ(s, UuidText(name, 32));  // the same name, the same text
    delete[] name;
    ASSERT_EQ(s.size(), 36u);
    for (size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-');
      } else {
        EXPECT_TRUE(std::strchr("0123456789abcdef", s[k])) << s;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant's top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(s[14], '5') << s;
    EXPECT_TRUE(std::strchr("89ab", s[19])) << s;
  }
}

TEST(Uuid, TwoRandomNamesDiffer) {
  uint8_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(gen_random_bytes(&a), 32);
  ASSERT_EQ(gen_random_bytes(&b), 32);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  delete[] a;
  delete[] b;
}

TEST(Uuid, FailingRandomSourceGivesNoName) {
  struct Broken : platform::RandomSource {
    bool Fill(void*, size_t) override { return false; }
  } broken;
  platform::RandomSource* prev = platform::SetRandomSource(&broken);
  // A non-null start value, so the null check below proves that the failing call cleared the
  // pointer.
  uint8_t* name = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(gen_random_bytes(&name), 0);
  EXPECT_EQ(name, nullptr);
  // The broken source is a local object, so it must be replaced before the test returns.
  platform::SetRandomSource(prev);
}

TEST(Uuid, RefusesMissingInput) {
  char* text = nullptr;
  const uint8_t name[1] = {'x'};
  EXPECT_EQ(uuid_v5_string(nullptr, 3, &text), -1);
  EXPECT_EQ(uuid_v5_string(name, 0, &text), -1);
  EXPECT_EQ(uuid_v5_string(name, 1, nullptr), -1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(gen_random_bytes(nullptr), 0);
}

}  // namespace
