// One SRTP stream: its keyed ciphers and authenticators, MKI, replay state
// and key-lifetime count. Templates own their crypto objects; streams cloned
// from a template for a new SSRC share them.
#pragma once

#include <cstdint>

#include "media/srtp/engine.h"
#include "media/srtp/kernel_evp.h"
#include "media/srtp/replay.h"

namespace pleq {

enum srtp_direction {
  SRTP_DIR_UNKNOWN = 0,
  SRTP_DIR_SENDER = 1,
  SRTP_DIR_RECEIVER = 2,
};

struct srtp_stream {
  uint32_t ssrc = 0;  // host byte order
  int mki_len = 0;
  uint8_t* mki = nullptr;  // owned by the template, shared by its clones
  uint32_t packet_count = 0;
  uint32_t key_lifetime = 0;
  kernel_cipher* rtp_cipher = nullptr;
  kernel_auth* rtp_auth = nullptr;
  srtp_rdbx rtp_replay;
  srtp_service_set rtp_services = SERVICE_NONE;
  kernel_cipher* rtcp_cipher = nullptr;
  kernel_auth* rtcp_auth = nullptr;
  srtp_rtcp_replay rtcp_replay;
  srtp_service_set rtcp_services = SERVICE_NONE;
  srtp_direction direction = SRTP_DIR_UNKNOWN;
  int rtp_cipher_key_bytes = 0;
  srtp_cipher_type rtp_cipher_id = SRTP_CIPHER_NULL;
  int rtp_auth_key_bytes = 0;
  int rtp_tag_bytes = 0;
  int rtp_auth_prefix_bytes = 0;
  srtp_auth_type rtp_auth_id = SRTP_AUTH_NULL;
  int rtcp_cipher_key_bytes = 0;
  srtp_cipher_type rtcp_cipher_id = SRTP_CIPHER_NULL;
  int rtcp_auth_key_bytes = 0;
  int rtcp_tag_bytes = 0;
  srtp_auth_type rtcp_auth_id = SRTP_AUTH_NULL;
  int direct_key = 0;
  bool shares_template = false;  // a clone: crypto objects and MKI are not its own
  srtp_stream* next = nullptr;
};

// SRTP key-derivation labels (RFC 3711 section 4.3.1).
enum srtp_kdf_label {
  LABEL_RTP_ENCRYPTION = 0,
  LABEL_RTP_AUTH = 1,
  LABEL_RTP_SALT = 2,
  LABEL_RTCP_ENCRYPTION = 3,
  LABEL_RTCP_AUTH = 4,
  LABEL_RTCP_SALT = 5,
};

// Allocates a stream with unkeyed crypto objects and an MKI buffer.
srtp_result srtp_new_stream(const srtp_policy* policy, srtp_stream** stream);
// Copies the policy into the stream and keys it (derived or direct keys).
srtp_result srtp_key_stream(srtp_stream* stream, const srtp_policy* policy);
// A stream for a new SSRC sharing the template's keyed objects.
srtp_result srtp_copy_stream(const srtp_stream* stream_template, uint32_t ssrc,
                             srtp_stream** stream);
// Frees the stream and what it owns (a clone owns none of the template's).
srtp_result srtp_free_stream(srtp_stream* stream);
// length bytes of session key for a label, from a counter-mode cipher keyed
// with the master key and salt (key-derivation rate 0).
srtp_result srtp_derive_key(int length, uint8_t* out, kernel_cipher* kdf, srtp_kdf_label label);

}  // namespace pleq
