// SDES crypto lines (the value of the SDP crypto attribute, RFC 4568): the
// local line's generator and the parser that turns a line into an SRTP
// policy.
#pragma once

#include <cstdint>

#include "media/srtp/policy.h"

namespace pleq {

// Every refusal of a crypto line.
constexpr int SRTP_ERR_KEY_LINE = -14;
// A crypto line with its NUL.
constexpr int kCryptoLineBytes = 128;
constexpr int kCryptoNameBytes = 32;
constexpr int kKeyRecordBytes = 48;
// Master key and salt of the AES counter-mode suites.
constexpr int kMasterKeySaltBytes = 30;
constexpr int kDirectKeyMinBytes = 16;

// What key2policy makes of one line.
struct srtp_key_record {
  char crypto_name[kCryptoNameBytes];  // the suite text, NUL-padded
  uint8_t key[kKeyRecordBytes];        // master key and salt, zero behind them
  srtp_policy policy;                  // policy.key points at key
};

// Writes a new local line: "1 AES_CM_128_HMAC_SHA1_80 inline:" and the
// base64 text of 30 fresh random bytes. 0, or -1 with an empty line when
// the random source fails.
int gen_srtp_crypto_line(char line[kCryptoLineBytes]);

// Like POSIX strtok_r: delimiters is a set of single characters.
char* strtok_reentrant(char* text, const char* delimiters, char** position);
// 1 when c occurs in text, 0 otherwise or when text is null.
int str_has_char(const char* text, char c);
// The value of the leading decimal digits, 0 when there are none; a value
// past INT_MAX gives INT_MAX.
int parse_decimal(const char* text);

// Fills the record from a line; 0 or SRTP_ERR_KEY_LINE (the record is then
// cleared). Reentrant.
int key2policy(srtp_key_record* record, const char* line);

}  // namespace pleq
