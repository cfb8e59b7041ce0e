/*
 * Converts between bytes and Base64 text in fixed 128-byte buffers, one group of three bytes and
 * four characters at a time. Encoding indexes the alphabet directly, while decoding goes through a
 * reverse table that is built once, on first use, and only read afterwards. The decoder clears its
 * output first and again on a bad group, so a failed decode leaves no partial key bytes behind.
 */
#include "media/base64.h"

#include <cstring>
#include <mutex>

#include "media/srtp_log.h"

namespace pleq {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers lie above the 6-bit values 0 to 63, so a single test against kPad rejects padding
// and foreign characters alike.
constexpr uint8_t kPad = 64;
constexpr uint8_t kInvalid = 0xff;

uint8_t g_decode[256];
std::once_flag g_decode_once;

void build_table() {
  std::memset(g_decode, kInvalid, sizeof g_decode);
  for (int i = 0; i < 64; ++i) g_decode[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  g_decode[static_cast<uint8_t>('=')] = kPad;
}

}  // namespace

void base64_init_decode_table() { std::call_once(g_decode_once, build_table); }

int base64_encode(const uint8_t* data, int len, char out[kBase64TextBytes]) {
  if (!out) return -1;
  out[0] = '\0';
  if (len < 0 || (len > 0 && !data)) return -1;
  int n = 0;
  for (int i = 0; i < len; i += 3) {
    // Room for four characters and the NUL: 93 bytes give 124 characters and fit, while a 94th
    // byte would need 129 and fails, leaving the first 124 in out.
    if (n + 4 + 1 > kBase64TextBytes) {
      out[n] = '\0';
      return -1;
    }
    const int rest = len - i;
    const uint32_t group = static_cast<uint32_t>(data[i]) << 16 |
                           (rest > 1 ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                           (rest > 2 ? data[i + 2] : 0);
    out[n++] = kAlphabet[group >> 18 & 63];
    out[n++] = kAlphabet[group >> 12 & 63];
    out[n++] = rest > 1 ? kAlphabet[group >> 6 & 63] : '=';
    out[n++] = rest > 2 ? kAlphabet[group & 63] : '=';
  }
  out[n] = '\0';
  return n;
}

int base64_decode(uint8_t out[kBase64DataBytes], const char* text) {
  base64_init_decode_table();
  if (!out || !text) {
    srtp_debug_print(0, "SRTP:src or dst NULL\n");
    return kBase64Error;
  }
  std::memset(out, 0, kBase64DataBytes);
  // Empty text passes the length test and yields 0 bytes, not an error.
  const size_t len = std::strlen(text);
  if (len % 4 != 0) {
    // The key text itself is never logged.
    srtp_debug_print(0, "SRTP:NOT align to 4,%s\n", "");
    return kBase64Error;
  }
  int n = 0;
  for (size_t i = 0; i < len; i += 4) {
    const bool last = i + 4 == len;
    uint8_t v[4];
    for (int k = 0; k < 4; ++k) v[k] = g_decode[static_cast<uint8_t>(text[i + k])];
    // "=" only closes the last group: in its fourth place, or in its third
    // and fourth.
    const bool bad = v[0] >= kPad || v[1] >= kPad || v[2] == kInvalid || v[3] == kInvalid ||
                     (v[2] == kPad && v[3] != kPad) || (v[3] == kPad && !last);
    if (bad) {
      std::memset(out, 0, kBase64DataBytes);
      return kBase64Error;
    }
    // "QQ==" gives 16, 16, 64, 64, hence one byte: 16 << 2 | 16 >> 4 = 65.
    const int bytes = v[2] == kPad ? 1 : v[3] == kPad ? 2 : 3;
    if (n + bytes > kBase64DataBytes) {
      std::memset(out, 0, kBase64DataBytes);
      return kBase64Error;
    }
    out[n++] = static_cast<uint8_t>(v[0] << 2 | v[1] >> 4);
    if (bytes > 1) out[n++] = static_cast<uint8_t>(v[1] << 4 | v[2] >> 2);
    if (bytes > 2) out[n++] = static_cast<uint8_t>(v[2] << 6 | v[3]);
  }
  return n;
}

}  // namespace pleq
