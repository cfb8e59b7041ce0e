// The SRTP state of one open RTP stream: the policies made from the local
// and the phone's crypto lines, and the SRTP session built from them.
#pragma once

#include <cstdint>

#include "media/sdes.h"
#include "media/srtp/engine.h"

namespace pleq {

constexpr int kSrtpDumpBytes = 4096;

struct srtp_kit {
  srtp_session* session;
  srtp_key_record tx;  // from the local line; template for every SSRC sent
  srtp_key_record rx;  // from the phone's line; template for every SSRC received
  uint32_t ssrc_tx;    // not set by this program; shown by the dump
  uint32_t ssrc_rx;
  char tx_line[kCryptoLineBytes];
  char rx_line[kCryptoLineBytes];
};

// The lengths are the lines' text lengths (strlen, without the NUL), not the
// sizes of the fields that hold them: a length of kCryptoLineBytes or more
// is refused, as a line that does not end within its field.
struct srtp_kit_params {
  const char* rx_line;  // the phone's line
  int rx_len;
  const char* tx_line;  // the local line
  int tx_len;
};

// 0 with the new kit in *kit; SRTP_ERR_KEY_LINE when memory runs out or a
// line cannot be used; the negated engine result when the session cannot
// be made. On failure nothing is left behind and *kit is null.
int srtp_kit_create(srtp_kit** kit, const srtp_kit_params* params);

// Frees the session and the kit, wiping every key and line it held.
void srtp_kit_destroy(srtp_kit* kit);

// Describes the kit in text (no key material, no crypto line); the length
// of the text, 0 when the kit or the text is missing.
int srtp_kit_dump(const srtp_kit* kit, char text[kSrtpDumpBytes]);

}  // namespace pleq
