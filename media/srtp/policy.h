// What a caller asks of one SRTP stream: ciphers, authenticators, keys, MKI.
#pragma once

#include <cstdint>

namespace pleq {

enum srtp_cipher_type {
  SRTP_CIPHER_NULL = 0,
  SRTP_CIPHER_AES_ICM = 1,  // AES-128 counter mode, 16-byte key + 14-byte salt
  SRTP_CIPHER_AES_CBC = 3,  // AES-128 CBC, 16-byte key
};

enum srtp_auth_type {
  SRTP_AUTH_NULL = 0,
  SRTP_AUTH_HMAC_SHA1 = 3,
};

enum srtp_service_set {
  SERVICE_NONE = 0,
  SERVICE_ENCRYPT = 1,
  SERVICE_AUTH = 2,
  SERVICE_ENCRYPT_AUTH = 3,
};

enum srtp_stream_kind {
  STREAM_ONE_SSRC = 1,      // one SSRC, given in ssrc_value
  STREAM_ANY_RECEIVED = 2,  // template for every SSRC received
  STREAM_ANY_SENT = 3,      // template for every SSRC sent
};

// Longest MKI a policy can carry.
constexpr int kSrtpMaxMkiBytes = 128;

// Cipher and authenticator of one direction of one kind of traffic.
struct crypto_policy {
  srtp_cipher_type cipher_id;
  int cipher_key_bytes;  // AES counter mode: the key followed by the salt (30)
  srtp_auth_type auth_id;
  int auth_key_bytes;
  int tag_bytes;
  srtp_service_set services;
};

// One element of the list given to srtp_create.
struct srtp_policy {
  srtp_stream_kind ssrc_type;
  uint32_t ssrc_value;
  crypto_policy rtp;
  crypto_policy rtcp;
  int mki_len;  // 0: no MKI
  uint8_t mki[kSrtpMaxMkiBytes];
  uint32_t key_lifetime;  // packets per key; 0: no lifetime
  // Master key then master salt (30 bytes); in direct-key mode the cipher
  // key itself.
  const uint8_t* key;
  uint32_t roc;         // initial rollover counter
  uint32_t seq;         // initial sequence number; 0: the first packet's
  uint32_t rtcp_index;  // initial RTCP index
  int direct_key;       // 1: key is the cipher key of RTP and RTCP
  const srtp_policy* next;
};

// AES counter mode with HMAC-SHA1 and a 10-byte tag.
void policy_aes_cm_128_sha1_80(crypto_policy* policy);
// AES-CBC, confidentiality only.
void policy_aes_cbc_128_no_auth(crypto_policy* policy);

}  // namespace pleq
