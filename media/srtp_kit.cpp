/*
 * Builds an SRTP session for one RTP stream from two crypto lines and takes it down again.
 * srtp_kit_create copies each line into the kit, has key2policy turn the copy into a policy,
 * chains the two policies and hands the chain to the engine. Every failure after the allocation
 * goes through srtp_kit_destroy, which also ends a working kit, so keys are wiped on one path.
 * srtp_kit_dump only reads the kit and writes its settings into the caller's fixed buffer.
 */
#include "media/srtp_kit.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "media/srtp_log.h"

namespace pleq {

namespace {

// A line must end within its buffer.
bool copy_line(char dst[kCryptoLineBytes], const char* src, int len) {
  // A length equal to kCryptoLineBytes is refused too, since the NUL needs the last byte.
  if (!src || len < 0 || len >= kCryptoLineBytes) return false;
  std::memcpy(dst, src, static_cast<size_t>(len));
  dst[len] = '\0';
  return true;
}

// Appends lines to a fixed text; once the text is full, later lines are
// dropped whole.
class dump_text {
 public:
  explicit dump_text(char* text) : text_(text) { text_[0] = '\0'; }

  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ >= kSrtpDumpBytes - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text_ + used_, static_cast<size_t>(kSrtpDumpBytes - used_), format, args);
    va_end(args);
    // vsnprintf returns the length the whole line would have needed, not what it wrote, so the sum
    // is capped at the NUL's place. With 4090 bytes used and a line of 20, used_ becomes 4095 and
    // the line is cut.
    if (n > 0) used_ = used_ + n < kSrtpDumpBytes - 1 ? used_ + n : kSrtpDumpBytes - 1;
  }

  int length() const { return used_; }

 private:
  char* text_;
  int used_ = 0;
};

void dump_record(dump_text& out, const char* heading, const srtp_key_record& rec) {
  const srtp_policy& p = rec.policy;
  // The MKI travels in the clear in every packet; it is shown as hex.
  char mki[2 * kSrtpMaxMkiBytes + 1] = "";
  // Bounded by the buffer as well as by mki_len, so an oversized mki_len cannot write past mki.
  for (int i = 0; i < p.mki_len && i < kSrtpMaxMkiBytes; ++i)
    std::snprintf(mki + 2 * i, 3, "%02x", p.mki[i]);
  out.line("%s%s\n", heading, ":");
  out.line("%-12s=%u\n", "index", p.rtcp_index);
  out.line("%-12s=%u\n", "roc", p.roc);
  out.line("%-12s=%u\n", "seq", p.seq);
  out.line("%-12s=%d\n", "ssrc type", static_cast<int>(p.ssrc_type));
  out.line("%-12s=0x%08x\n", "ssrc value", p.ssrc_value);
  out.line("%-12s=%s\n", "crypto name", rec.crypto_name);
  out.line("%-12s=%s\n", "mkis", mki);
  out.line("%-12s=%d\n", "mki len", p.mki_len);
}

}  // namespace

int srtp_kit_create(srtp_kit** kit, const srtp_kit_params* params) {
  if (!kit) return SRTP_ERR_KEY_LINE;
  *kit = nullptr;
  if (!params) return SRTP_ERR_KEY_LINE;
  // The braces zero the kit, so srtp_kit_destroy finds a null session if a line is refused before
  // srtp_create runs.
  auto* k = new (std::nothrow) srtp_kit{};
  if (!k) {
    srtp_debug_print(0, "SRTP:No free memory\n");
    return SRTP_ERR_KEY_LINE;
  }
  // The lines themselves are never logged: they carry the keys.
  if (!copy_line(k->tx_line, params->tx_line, params->tx_len) || key2policy(&k->tx, k->tx_line) != 0) {
    srtp_debug_print(0, "SRTP:tx key2policy failed,%s\n", "");
    srtp_kit_destroy(k);
    return SRTP_ERR_KEY_LINE;
  }
  if (!copy_line(k->rx_line, params->rx_line, params->rx_len) || key2policy(&k->rx, k->rx_line) != 0) {
    srtp_debug_print(0, "SRTP:rx key2policy failed,%s\n", "");
    srtp_kit_destroy(k);
    return SRTP_ERR_KEY_LINE;
  }
  // Set after key2policy has filled the policies. The engine gets only the head of the list, so rx
  // must link to tx and tx must end it.
  k->rx.policy.ssrc_type = STREAM_ANY_RECEIVED;
  k->rx.policy.next = &k->tx.policy;
  k->tx.policy.ssrc_type = STREAM_ANY_SENT;
  k->tx.policy.next = nullptr;
  const srtp_result r = srtp_create(&k->session, &k->rx.policy);
  if (r != SRTP_OK) {
    srtp_debug_print(0, "SRTP:srtp_create():failed,%d\n", r);
    srtp_kit_destroy(k);
    return -r;
  }
  *kit = k;
  return 0;
}

void srtp_kit_destroy(srtp_kit* kit) {
  if (!kit) return;
  // The session goes first, because the wipe below erases the pointer to it. OPENSSL_cleanse is
  // used since a plain memset just before delete may be optimized away.
  if (kit->session) srtp_free_session(kit->session);
  OPENSSL_cleanse(kit, sizeof *kit);
  delete kit;
}

int srtp_kit_dump(const srtp_kit* kit, char text[kSrtpDumpBytes]) {
  if (!kit || !text) return 0;
  dump_text out(text);
  out.line("%s%s\n", "SRTP", ":");
  out.line("%-12s=%d\n", "dbg level", srtp_dbg_level.load(std::memory_order_relaxed));
  out.line("%-12s=%p\n", "dbg cb", reinterpret_cast<void*>(srtp_dbg_cb.load(std::memory_order_relaxed)));
  out.line("%-12s=%p\n", "session", static_cast<void*>(kit->session));
  out.line("%-12s=0x%08x\n", "ssrc tx", kit->ssrc_tx);
  out.line("%-12s=0x%08x\n", "ssrc rx", kit->ssrc_rx);
  dump_record(out, "enc", kit->tx);
  dump_record(out, "dec", kit->rx);
  return out.length();
}

}  // namespace pleq
