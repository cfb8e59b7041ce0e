/*
 * Builds and reads SRTP crypto lines. Reading starts in key2policy, which clears the record and
 * hands parse_line a private copy of the line, because the tokenizer cuts text by writing NULs
 * into it. parse_line then takes the tag, the suite, the key and the optional lifetime and MKI,
 * and the suite decides how many key bytes are accepted. No state outlives a call, and the working
 * buffers that held key material are wiped before their function returns.
 */
#include "media/sdes.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "media/base64.h"
#include "media/srtp_log.h"
#include "platform/random.h"

namespace pleq {

namespace {

const char kLocalLinePrefix[] = "1 AES_CM_128_HMAC_SHA1_80 inline:";

// Leading decimal digits as an unsigned 32-bit value, saturating.
uint32_t decimal_u32(const char* text) {
  // v is at most UINT32_MAX before each step, so v * 10 + 9 fits 64 bits and the overflow test
  // sees the true value. Null, or text without a leading digit, gives 0.
  uint64_t v = 0;
  for (; text && *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + static_cast<uint64_t>(*text - '0');
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

// "2^N" or "N". 2^N with N of 32 or more does not fit and saturates.
uint32_t parse_lifetime(const char* text) {
  const char* caret = std::strchr(text, '^');
  if (!caret) return decimal_u32(text);
  // "2^20" gives 1 << 20 = 1048576. The exponent is capped before the shift because shifting a
  // 32-bit value by 32 or more is undefined.
  const uint32_t exponent = decimal_u32(caret + 1);
  return exponent >= 32 ? UINT32_MAX : uint32_t{1} << exponent;
}

// "value:length", the value written big-endian into length bytes.
bool parse_mki(srtp_policy* policy, const char* text) {
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  const uint32_t length = decimal_u32(colon + 1);
  if (length == 0 || length > static_cast<uint32_t>(kSrtpMaxMkiBytes)) return false;
  const uint32_t value = decimal_u32(text);
  const int n = static_cast<int>(length);
  for (int i = 0; i < n; ++i) {
    // "258:2" stores 01 02, with shifts of 8 and then 0. A length above 4 makes the leading shifts
    // reach 32 or more, past the value's bits, so those bytes are 0.
    const int shift = 8 * (n - 1 - i);
    policy->mki[i] = shift < 32 ? static_cast<uint8_t>(value >> shift) : 0;
  }
  policy->mki_len = n;
  return true;
}

enum class suite_kind { aes_cm_80, aes_cm_32, aes_cbc, refused, unknown };

suite_kind classify_suite(const char* suite) {
  if (std::strcmp(suite, "AES_CM_128_HMAC_SHA1_80") == 0) return suite_kind::aes_cm_80;
  if (std::strcmp(suite, "AES_CM_128_HMAC_SHA1_32") == 0) return suite_kind::aes_cm_32;
  if (std::strcmp(suite, "AEC_CBC_128") == 0) return suite_kind::aes_cbc;
  if (std::strcmp(suite, "F8_128_HMAC_SHA1_80") == 0) return suite_kind::refused;
  return suite_kind::unknown;
}

// The parse proper, on a private copy of the line.
int parse_line(srtp_key_record* record, char* work) {
  srtp_policy& policy = record->policy;
  char* position = nullptr;
  char* tag = strtok_reentrant(work, " inline:", &position);
  // In "1 AES_CM_128_HMAC_SHA1_80 inline:KEY" the tag is "1". A line that ends with its tag leaves
  // position null and must stop here, before a pointer behind the tag is formed.
  if (!tag || !position || !*position) return SRTP_ERR_KEY_LINE;
  // The suite begins right behind the character that ended the tag.
  char* suite_start = tag + std::strlen(tag) + 1;
  // Everything behind the first ":" after the suite is the key and its
  // parameters.
  if (!strtok_reentrant(nullptr, ":", &position) || !position || !*position) return SRTP_ERR_KEY_LINE;
  char* params = position;

  char* suite_position = nullptr;
  const char* suite = strtok_reentrant(suite_start, " ", &suite_position);
  if (!suite) return SRTP_ERR_KEY_LINE;
  std::snprintf(record->crypto_name, sizeof record->crypto_name, "%s", suite);
  srtp_debug_print(1, "SRTP:crypto_name[%s],crypto_key[%s]\n", log_escape(record->crypto_name).c_str(), "");

  const suite_kind kind = classify_suite(suite);
  switch (kind) {
    case suite_kind::refused:
      srtp_debug_print(0, "SRTP:NOT supported SRTP key,%s\n", log_escape(tag).c_str());
      return SRTP_ERR_KEY_LINE;
    case suite_kind::unknown:
      srtp_debug_print(0, "SRTP:NOT supported SRTP key\n");
      [[fallthrough]];
    case suite_kind::aes_cm_80:
      policy_aes_cm_128_sha1_80(&policy.rtp);
      policy_aes_cm_128_sha1_80(&policy.rtcp);
      break;
    case suite_kind::aes_cm_32:
      policy_aes_cm_128_sha1_80(&policy.rtp);
      // The shorter tag applies to RTP alone; RTCP keeps the policy of the 80-bit suite.
      policy.rtp.tag_bytes = 4;
      policy_aes_cm_128_sha1_80(&policy.rtcp);
      break;
    case suite_kind::aes_cbc:
      policy_aes_cbc_128_no_auth(&policy.rtp);
      policy_aes_cbc_128_no_auth(&policy.rtcp);
      policy.direct_key = 1;
      break;
  }

  char* param_position = nullptr;
  const char* key_text = strtok_reentrant(params, "|", &param_position);
  if (!key_text) return SRTP_ERR_KEY_LINE;
  // A single field behind the key can be a lifetime or an MKI, and the colon tells them apart:
  // "KEY|2^20" has a lifetime of 1048576, "KEY|1:4" an MKI. With two fields the lifetime comes
  // first.
  const char* p1 = strtok_reentrant(nullptr, "|", &param_position);
  const char* p2 = p1 ? strtok_reentrant(nullptr, "|", &param_position) : nullptr;

  uint32_t lifetime = 0;
  const char* mki_text = nullptr;
  if (!p1) {
    srtp_debug_print(1, "SRTP:No life time section\n");
  } else if (p2 || !str_has_char(p1, ':')) {
    srtp_debug_print(1, "SRTP:have life time section\n");
    lifetime = parse_lifetime(p1);
    mki_text = p2;
  } else {
    srtp_debug_print(1, "SRTP:No life time section\n");
    mki_text = p1;
  }
  if (mki_text && !parse_mki(&policy, mki_text)) return SRTP_ERR_KEY_LINE;

  uint8_t decoded[kBase64DataBytes];
  const int n = base64_decode(decoded, key_text);
  // Counter mode needs exactly the master key and salt; the direct key at
  // least the AES key.
  const bool fits = policy.direct_key == 1 ? n >= kDirectKeyMinBytes && n <= kKeyRecordBytes
                                           : n == kMasterKeySaltBytes;
  if (n < 0) srtp_debug_print(0, "SRTP:Inline parse base64 is null.\n");
  // Says why the line is refused: the length only, never the key. A suite
  // this engine does not know runs as AES_CM_128_HMAC_SHA1_80, so it too
  // needs the 30 bytes of master key and salt.
  if (n >= 0 && !fits) {
    srtp_debug_print(0, "SRTP:key of %d bytes refused, %s needs %s\n", n, log_escape(record->crypto_name).c_str(),
                     policy.direct_key == 1 ? "16 to 48" : "30");
  }
  // key2policy zeroed the record, so a key shorter than 48 bytes is followed by zeros.
  if (n >= 0 && fits) std::memcpy(record->key, decoded, static_cast<size_t>(n));
  OPENSSL_cleanse(decoded, sizeof decoded);
  if (!fits) return SRTP_ERR_KEY_LINE;

  policy.key_lifetime = lifetime;
  policy.ssrc_type = static_cast<srtp_stream_kind>(0);
  // The policy points into this very record: the record must outlive its use, and a byte copy
  // would still point at the first one's key.
  policy.key = record->key;
  policy.next = nullptr;
  return 0;
}

}  // namespace

// The line is emptied first, so a failure leaves no partial text. On success it holds 33 prefix
// characters and 40 of base64, 73 in all, and copying n + 1 bytes brings the NUL along.
int gen_srtp_crypto_line(char line[kCryptoLineBytes]) {
  if (!line) return -1;
  line[0] = '\0';
  uint8_t raw[kMasterKeySaltBytes];
  char text[kBase64TextBytes];
  constexpr size_t kPrefixLength = sizeof kLocalLinePrefix - 1;
  int result = -1;
  if (platform::RandomBytes(raw, sizeof raw)) {
    const int n = base64_encode(raw, sizeof raw, text);  // 40 characters
    if (n > 0 && kPrefixLength + static_cast<size_t>(n) < static_cast<size_t>(kCryptoLineBytes)) {
      std::memcpy(line, kLocalLinePrefix, kPrefixLength);
      std::memcpy(line + kPrefixLength, text, static_cast<size_t>(n) + 1);
      result = 0;
    }
  }
  OPENSSL_cleanse(raw, sizeof raw);
  OPENSSL_cleanse(text, sizeof text);
  return result;
}

// Overwrites the delimiter behind a token with NUL, so text must be writable. Leading delimiters
// are skipped, which makes empty fields vanish: "a||b" split at "|" gives "a", then "b". After the
// last token *position is null, and a further call with null text returns null.
char* strtok_reentrant(char* text, const char* delimiters, char** position) {
  if (!position || !delimiters) return nullptr;
  char* p = text ? text : *position;
  if (!p) return nullptr;
  p += std::strspn(p, delimiters);
  if (!*p) {
    *position = nullptr;
    return nullptr;
  }
  char* end = p + std::strcspn(p, delimiters);
  if (*end) {
    *end = '\0';
    *position = end + 1;
  } else {
    *position = nullptr;
  }
  return p;
}

int str_has_char(const char* text, char c) {
  if (!text) return 0;
  for (; *text; ++text)
    if (*text == c) return 1;
  return 0;
}

int parse_decimal(const char* text) {
  const uint32_t v = decimal_u32(text);
  return v > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

int key2policy(srtp_key_record* record, const char* line) {
  if (!record) return SRTP_ERR_KEY_LINE;
  std::memset(record, 0, sizeof *record);
  if (!line) return SRTP_ERR_KEY_LINE;
  // The scan stays within 128 bytes. A text of 128 characters or more is refused, not cut, so the
  // copy below includes the NUL.
  const size_t len = strnlen(line, kCryptoLineBytes);
  if (len >= static_cast<size_t>(kCryptoLineBytes)) return SRTP_ERR_KEY_LINE;
  char work[kCryptoLineBytes];
  std::memcpy(work, line, len + 1);
  const int result = parse_line(record, work);
  OPENSSL_cleanse(work, sizeof work);
  // A refused line may already have filled in the name, the suite or the MKI; the caller gets
  // zeros instead.
  if (result != 0) OPENSSL_cleanse(record, sizeof *record);
  return result;
}

}  // namespace pleq
