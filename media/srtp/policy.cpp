/*
 * Fills a crypto_policy with one of two presets, setting every field so the caller needn't
 * initialise it; the cipher key lengths are those cipher_alloc accepts.
 */
#include "media/srtp/policy.h"

namespace pleq {

void policy_aes_cm_128_sha1_80(crypto_policy* policy) {
  policy->cipher_id = SRTP_CIPHER_AES_ICM;
  policy->cipher_key_bytes = 30;
  policy->auth_id = SRTP_AUTH_HMAC_SHA1;
  policy->auth_key_bytes = 20;
  policy->tag_bytes = 10;
  policy->services = SERVICE_ENCRYPT_AUTH;
}

void policy_aes_cbc_128_no_auth(crypto_policy* policy) {
  policy->cipher_id = SRTP_CIPHER_AES_CBC;
  policy->cipher_key_bytes = 16;
  policy->auth_id = SRTP_AUTH_NULL;
  policy->auth_key_bytes = 0;
  policy->tag_bytes = 0;
  policy->services = SERVICE_ENCRYPT;
}

}  // namespace pleq
