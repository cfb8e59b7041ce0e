/*
 * Hashes the namespace bytes followed by the name with SHA-1, loads the first 16 digest bytes into
 * a record, then stamps version and variant, so the same namespace and name give the same UUID.
 * The text form prints such a record made under the fixed namespace. A separate helper fills a
 * heap buffer from the platform's random source.
 */
#include "common/uuid.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <new>

#include "platform/random.h"

const uuid_record kPleqUuidNamespace = {
    0xfcacfb03, 0x8a73, 0x46ef, {0x91, 0xb1, 0xe5, 0xeb, 0xee, 0xab, 0xa4, 0xfe}};

namespace {

// The record as it lies in memory on the system that defined it
// (little-endian fields).
void to_guid_bytes(const uuid_record& u, uint8_t out[16]) {
  // Shifts rather than a memory copy give the same bytes on any host: 0xfcacfb03 is written as 03
  // fb ac fc.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(u.time_low >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<uint8_t>(u.time_mid >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<uint8_t>(u.time_hi_and_version >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = u.clock_seq_and_node[i];
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

int gen_random_bytes(uint8_t** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  auto* buf = new (std::nothrow) uint8_t[kRandomNameBytes];
  if (buf == nullptr) return 0;
  if (!platform::RandomBytes(buf, kRandomNameBytes)) {
    delete[] buf;
    return 0;
  }
  *out = buf;
  return static_cast<int>(kRandomNameBytes);
}

int uuid_create_v5(uuid_record* out, const uuid_record& ns, const uint8_t* name, size_t len) {
  if (out == nullptr) return -1;
  uint8_t ns_bytes[16];
  to_guid_bytes(ns, ns_bytes);
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned d_len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The name update is skipped for len 0, so name may then be null. SHA-1 yields 20 bytes, of
  // which the last four go unused.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns_bytes, sizeof ns_bytes) != 1 ||
      (len != 0 && EVP_DigestUpdate(ctx.get(), name, len) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), d, &d_len) != 1 || d_len < 16) {
    return -1;
  }
  out->time_low = static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                  static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
  out->time_mid = static_cast<uint16_t>(d[4] | d[5] << 8);
  out->time_hi_and_version = static_cast<uint16_t>(d[6] | d[7] << 8);
  for (int i = 0; i < 8; ++i) out->clock_seq_and_node[i] = d[8 + i];
  // Stamped on the assembled number, whose top four bits came from d[7]: 0xabcd becomes 0x5bcd, so
  // the third group of the text starts with 5.
  out->time_hi_and_version = static_cast<uint16_t>((out->time_hi_and_version & 0x0fff) | 0x5000);
  // The top two bits become 10, so 0xff turns into 0xbf.
  out->clock_seq_and_node[0] = static_cast<uint8_t>((out->clock_seq_and_node[0] & 0x3f) | 0x80);
  return 0;
}

int uuid_v5_string(const uint8_t* name, size_t len, char** out) {
  if (name == nullptr || len == 0 || out == nullptr) return -1;
  uuid_record u{};
  if (uuid_create_v5(&u, kPleqUuidNamespace, name, len) != 0) return -1;
  auto* text = new (std::nothrow) char[64]();
  if (text == nullptr) return -1;
  const uint8_t* n = u.clock_seq_and_node;
  // The first three fields print as numbers, so digest bytes 01 02 03 04 appear as 04030201.
  std::snprintf(text, 64, "%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x",
                u.time_low, u.time_mid, u.time_hi_and_version, n[0], n[1], n[2], n[3], n[4], n[5],
                n[6], n[7]);
  *out = text;
  return 0;
}
