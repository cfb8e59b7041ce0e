// The phone's crypto line: key2policy, and for every line it accepts a pair
// of kits that must carry a packet from one to the other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/sdes.h"
#include "media/srtp_kit.h"
#include "media/srtp_log.h"

namespace {

const char kLocal[] = "1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";

int CheckLogLine(const char* text) {
  if (std::strncmp(text, "SRTP:", 5) != 0 || std::strlen(text) > 255) std::abort();
  return 0;
}

pleq::srtp_kit* Kit(const std::string& tx, const std::string& rx) {
  pleq::srtp_kit_params params{rx.c_str(), static_cast<int>(rx.size()), tx.c_str(), static_cast<int>(tx.size())};
  pleq::srtp_kit* kit = nullptr;
  if (pleq::srtp_kit_create(&kit, &params) != 0 || !kit) std::abort();
  return kit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pleq::srtp_dbg_level = 9;
  pleq::srtp_dbg_cb = CheckLogLine;
  // The bytes as given, NUL included: a line without a NUL in its first
  // 128 bytes must be refused without reading on.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  pleq::srtp_key_record rec;
  const int r = pleq::key2policy(&rec, bytes.c_str());
  if (r != 0 && r != pleq::SRTP_ERR_KEY_LINE) std::abort();
  if (r == 0) {
    if (rec.policy.key != rec.key || rec.policy.mki_len < 0 || rec.policy.mki_len > pleq::kSrtpMaxMkiBytes)
      std::abort();
    const std::string line = bytes.c_str();
    pleq::srtp_kit* phone = Kit(line, kLocal);
    pleq::srtp_kit* pc = Kit(kLocal, line);
    uint8_t packet[512] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7};
    uint8_t plain[172];
    std::memcpy(plain, packet, sizeof plain);
    int len = sizeof plain;
    if (pleq::srtp_protect(phone->session, packet, &len, sizeof packet) != pleq::SRTP_OK_NEW_STREAM) std::abort();
    if (pleq::srtp_unprotect(pc->session, packet, &len) != pleq::SRTP_OK_NEW_STREAM) std::abort();
    if (len != static_cast<int>(sizeof plain) || std::memcmp(packet, plain, sizeof plain) != 0) std::abort();
    char dump[pleq::kSrtpDumpBytes];
    if (pleq::srtp_kit_dump(pc, dump) != static_cast<int>(std::strlen(dump))) std::abort();
    pleq::srtp_kit_destroy(phone);
    pleq::srtp_kit_destroy(pc);
  }
  pleq::srtp_dbg_cb = nullptr;
  return 0;
}
