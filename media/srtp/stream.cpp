/*
 * Builds, keys, copies and frees the per-SSRC state of a session. srtp_new_stream allocates the
 * ciphers and authenticators, and srtp_key_stream must then run with the same policy before they
 * can be used. Keys are either derived from the master key through a temporary counter-mode cipher
 * or taken directly from the policy. srtp_copy_stream makes a stream for another SSRC that borrows
 * the template's keyed objects and MKI, so the template has to outlive its copies.
 */
#include "media/srtp/stream.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

namespace pleq {

namespace {

constexpr int kMasterKeyBytes = 16;
constexpr int kMasterSaltBytes = 14;
constexpr int kMasterBytes = kMasterKeyBytes + kMasterSaltBytes;
// Largest session key of any kernel object: counter mode key + salt, or an
// HMAC key up to one SHA-1 block.
constexpr int kMaxSessionKeyBytes = 64;

// A single-SSRC stream is keyed for sending. The choice binds only AES-CBC, because cipher_init
// keys counter mode the same way for both directions.
cipher_direction direction_of(srtp_stream_kind kind) {
  switch (kind) {
    case STREAM_ANY_SENT:
    case STREAM_ONE_SSRC:
      return CIPHER_DIR_ENCRYPT;
    case STREAM_ANY_RECEIVED:
      return CIPHER_DIR_DECRYPT;
  }
  return CIPHER_DIR_NONE;
}

// Derives and sets one cipher's key: label key_label for the key, and for
// counter mode salt_label for the 14 salt bytes behind it.
srtp_result key_cipher(kernel_cipher* cipher, int key_bytes, kernel_cipher* kdf,
                       srtp_kdf_label key_label, srtp_kdf_label salt_label, cipher_direction dir) {
  uint8_t key[kMaxSessionKeyBytes];
  // For counter mode this fills all 30 bytes, and the salt derivation then overwrites bytes 16 to
  // 29 with output of its own label.
  srtp_result r = srtp_derive_key(key_bytes, key, kdf, key_label);
  if (r == SRTP_OK && cipher_type(cipher) == SRTP_CIPHER_AES_ICM)
    r = srtp_derive_key(key_bytes - kMasterKeyBytes, key + kMasterKeyBytes, kdf, salt_label);
  if (r == SRTP_OK) r = cipher_init(cipher, key, dir);
  // Runs on success and failure alike, so no session key stays on the stack.
  OPENSSL_cleanse(key, sizeof key);
  return r == SRTP_OK ? SRTP_OK : SRTP_ERR_INIT;
}

srtp_result key_auth(kernel_auth* auth, int key_bytes, kernel_cipher* kdf, srtp_kdf_label label) {
  uint8_t key[kMaxSessionKeyBytes];
  srtp_result r = srtp_derive_key(key_bytes, key, kdf, label);
  if (r == SRTP_OK) r = auth_init(auth, key, key_bytes);
  OPENSSL_cleanse(key, sizeof key);
  return r == SRTP_OK ? SRTP_OK : SRTP_ERR_INIT;
}

srtp_result derive_stream_keys(srtp_stream* s, const uint8_t* master, cipher_direction dir) {
  // The key helpers write into 64-byte stack buffers without checking, so every length has to be
  // bounded here first.
  if (s->rtp_cipher_key_bytes > kMaxSessionKeyBytes || s->rtcp_cipher_key_bytes > kMaxSessionKeyBytes ||
      s->rtp_auth_key_bytes > kMaxSessionKeyBytes || s->rtcp_auth_key_bytes > kMaxSessionKeyBytes)
    return SRTP_ERR_INIT;
  kernel_cipher* kdf = nullptr;
  srtp_result r = cipher_alloc(&kdf, SRTP_CIPHER_AES_ICM, kMasterBytes);
  // Running out of memory keeps its own code; other failures are reported as a key that could not
  // be set.
  if (r != SRTP_OK) return r == SRTP_ERR_ALLOC ? r : SRTP_ERR_INIT;
  r = cipher_init(kdf, master, CIPHER_DIR_ENCRYPT);
  if (r == SRTP_OK)
    r = key_cipher(s->rtp_cipher, s->rtp_cipher_key_bytes, kdf, LABEL_RTP_ENCRYPTION, LABEL_RTP_SALT, dir);
  if (r == SRTP_OK) r = key_auth(s->rtp_auth, s->rtp_auth_key_bytes, kdf, LABEL_RTP_AUTH);
  if (r == SRTP_OK)
    r = key_cipher(s->rtcp_cipher, s->rtcp_cipher_key_bytes, kdf, LABEL_RTCP_ENCRYPTION,
                   LABEL_RTCP_SALT, dir);
  if (r == SRTP_OK) r = key_auth(s->rtcp_auth, s->rtcp_auth_key_bytes, kdf, LABEL_RTCP_AUTH);
  // Reached whether or not a step failed. The derivation cipher holds the master key and is needed
  // only during keying.
  cipher_free(kdf);
  return r == SRTP_OK ? SRTP_OK : SRTP_ERR_INIT;
}

// Nothing is derived here, so key must hold as many bytes as the more demanding of the two ciphers
// reads: 30 for counter mode, 16 for CBC.
srtp_result set_direct_keys(srtp_stream* s, const uint8_t* key, cipher_direction dir) {
  // Counter mode would accept a missing direction, so an unknown stream kind is turned away here.
  if (dir == CIPHER_DIR_NONE) return SRTP_ERR_INIT;
  // Each cipher reads its own key length from the start of the one key.
  if (cipher_init(s->rtp_cipher, key, dir) != SRTP_OK ||
      cipher_init(s->rtcp_cipher, key, dir) != SRTP_OK ||
      auth_init(s->rtp_auth, nullptr, 0) != SRTP_OK || auth_init(s->rtcp_auth, nullptr, 0) != SRTP_OK)
    return SRTP_ERR_INIT;
  return SRTP_OK;
}

void free_owned(srtp_stream* s) {
  // A copy only borrows these pointers; freeing them through it would break the template and its
  // other copies.
  if (!s->shares_template) {
    cipher_free(s->rtp_cipher);
    auth_free(s->rtp_auth);
    cipher_free(s->rtcp_cipher);
    auth_free(s->rtcp_auth);
    delete[] s->mki;
  }
  delete s;
}

}  // namespace

// The IV is set afresh on each call, so every label starts its own keystream and the order of
// derivations doesn't matter.
srtp_result srtp_derive_key(int length, uint8_t* out, kernel_cipher* kdf, srtp_kdf_label label) {
  if (length < 0 || (length > 0 && !out) || cipher_type(kdf) != SRTP_CIPHER_AES_ICM)
    return SRTP_ERR_INIT;
  // The normal case for a null authenticator, whose key length may be 0.
  if (length == 0) return SRTP_OK;
  // The counter block is the master salt with the label XORed into byte 7
  // and a zero block counter; the cipher adds the salt itself.
  uint8_t iv[kAesBlockBytes] = {};
  iv[7] = static_cast<uint8_t>(label);
  if (cipher_set_iv(kdf, iv) != SRTP_OK || cipher_output(kdf, out, length) != SRTP_OK)
    return SRTP_ERR_INIT;
  return SRTP_OK;
}

srtp_result srtp_new_stream(const srtp_policy* policy, srtp_stream** stream) {
  if (!policy || !stream) return SRTP_ERR_BAD_PARAM;
  *stream = nullptr;
  // Bounds both the allocation below and the later copy out of the policy's fixed MKI array.
  if (policy->mki_len < 0 || policy->mki_len > kSrtpMaxMkiBytes) return SRTP_ERR_BAD_PARAM;
  auto* s = new (std::nothrow) srtp_stream;
  if (!s) return SRTP_ERR_ALLOC;
  srtp_result r = cipher_alloc(&s->rtp_cipher, policy->rtp.cipher_id, policy->rtp.cipher_key_bytes);
  if (r == SRTP_OK)
    r = auth_alloc(&s->rtp_auth, policy->rtp.auth_id, policy->rtp.auth_key_bytes, policy->rtp.tag_bytes);
  if (r == SRTP_OK && policy->mki_len > 0) {
    s->mki = new (std::nothrow) uint8_t[policy->mki_len];
    if (!s->mki) r = SRTP_ERR_ALLOC;
  }
  if (r == SRTP_OK)
    r = cipher_alloc(&s->rtcp_cipher, policy->rtcp.cipher_id, policy->rtcp.cipher_key_bytes);
  if (r == SRTP_OK)
    r = auth_alloc(&s->rtcp_auth, policy->rtcp.auth_id, policy->rtcp.auth_key_bytes,
                   policy->rtcp.tag_bytes);
  if (r != SRTP_OK) {
    // Also handles a half-built stream, since the free functions and delete[] accept null for the
    // parts not yet allocated.
    free_owned(s);
    return r;
  }
  *stream = s;
  return SRTP_OK;
}

srtp_result srtp_key_stream(srtp_stream* s, const srtp_policy* p) {
  // A copy is refused because keying it would re-key the template's ciphers under every other
  // stream that shares them. All checks precede the first write to the stream.
  if (!s || !p || !p->key || s->shares_template || p->mki_len < 0 || p->mki_len > kSrtpMaxMkiBytes ||
      (p->mki_len > 0 && !s->mki))
    return SRTP_ERR_BAD_PARAM;
  s->direct_key = p->direct_key;
  s->ssrc = p->ssrc_value;
  s->rtp_services = p->rtp.services;
  s->rtcp_services = p->rtcp.services;
  s->mki_len = p->mki_len;
  if (p->mki_len > 0) std::memcpy(s->mki, p->mki, static_cast<size_t>(p->mki_len));
  s->key_lifetime = p->key_lifetime;
  s->packet_count = 0;
  s->rtp_cipher_key_bytes = p->rtp.cipher_key_bytes;
  s->rtp_cipher_id = p->rtp.cipher_id;
  s->rtp_auth_key_bytes = p->rtp.auth_key_bytes;
  s->rtp_tag_bytes = p->rtp.tag_bytes;
  s->rtp_auth_prefix_bytes = 0;
  s->rtp_auth_id = p->rtp.auth_id;
  s->rtcp_cipher_key_bytes = p->rtcp.cipher_key_bytes;
  s->rtcp_cipher_id = p->rtcp.cipher_id;
  s->rtcp_auth_key_bytes = p->rtcp.auth_key_bytes;
  s->rtcp_tag_bytes = p->rtcp.tag_bytes;
  s->rtcp_auth_id = p->rtcp.auth_id;

  // Only the low 16 bits of seq count; the upper part of the index comes from roc.
  replay_init_from_seq(&s->rtp_replay, static_cast<uint16_t>(p->seq), p->roc);
  // Sequence 0 means none was given, which leaves the database unseeded.
  s->rtp_replay.seeded = static_cast<uint16_t>(p->seq) != 0;
  s->rtcp_replay.start = p->rtcp_index;
  s->rtcp_replay.window = 0;

  const cipher_direction dir = direction_of(p->ssrc_type);
  // Only the value 1 selects direct keys. Any other value takes the derivation path, which reads
  // 30 bytes from key.
  if (p->direct_key == 1) return set_direct_keys(s, p->key, dir);
  return derive_stream_keys(s, p->key, dir);
}

srtp_result srtp_copy_stream(const srtp_stream* t, uint32_t ssrc, srtp_stream** stream) {
  if (!t || !stream) return SRTP_ERR_BAD_PARAM;
  *stream = nullptr;
  // The member-wise copy duplicates pointers, not the objects behind them. Streams of one template
  // therefore share cipher contexts, and each packet has to set its own IV.
  auto* s = new (std::nothrow) srtp_stream(*t);
  if (!s) return SRTP_ERR_ALLOC;
  s->shares_template = true;
  s->ssrc = ssrc;
  s->packet_count = 0;
  // The copy starts with an empty, unseeded history; the template's initial index isn't carried
  // over.
  s->rtp_replay = srtp_rdbx{};
  s->rtcp_replay = srtp_rtcp_replay{};
  s->next = nullptr;
  *stream = s;
  return SRTP_OK;
}

// Doesn't unlink the stream, so the caller must remove it from any list first and free copies
// before their template.
srtp_result srtp_free_stream(srtp_stream* stream) {
  if (stream) free_owned(stream);
  return SRTP_OK;
}

}  // namespace pleq
