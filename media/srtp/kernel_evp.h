// The crypto kernel's ciphers and authenticators: AES counter mode, AES-CBC
// and HMAC-SHA1 over OpenSSL. Each object is created and keyed once per
// stream; the per-packet calls below neither allocate nor re-key.
#pragma once

#include <cstdint>

#include "media/srtp/policy.h"
#include "media/srtp/result.h"

namespace pleq {

enum cipher_direction {
  CIPHER_DIR_NONE = 0,
  CIPHER_DIR_ENCRYPT = 1,
  CIPHER_DIR_DECRYPT = 2,
};

constexpr int kAesBlockBytes = 16;
// Largest AES-CBC payload after padding that the kernel protects.
constexpr int kCbcMaxPaddedBytes = 1488;

struct kernel_cipher;
struct kernel_auth;

// Ciphers. AES counter mode takes 30 key bytes (key then salt), AES-CBC 16,
// the null cipher any number (and ignores them).
srtp_result cipher_alloc(kernel_cipher** cipher, srtp_cipher_type type, int key_bytes);
srtp_result cipher_init(kernel_cipher* cipher, const uint8_t* key, cipher_direction direction);
// Counter mode XORs the IV with the salt; CBC takes it as it is.
srtp_result cipher_set_iv(kernel_cipher* cipher, const uint8_t iv[kAesBlockBytes]);
// In place. CBC refuses a length that is not a multiple of 16, and a call in
// the direction it was not keyed for.
srtp_result cipher_encrypt(kernel_cipher* cipher, uint8_t* data, int length);
srtp_result cipher_decrypt(kernel_cipher* cipher, uint8_t* data, int length);
// Counter mode only: length bytes of keystream from the current IV.
srtp_result cipher_output(kernel_cipher* cipher, uint8_t* out, int length);
srtp_cipher_type cipher_type(const kernel_cipher* cipher);
void cipher_free(kernel_cipher* cipher);

// AES-CBC with RTP padding: pads to a multiple of 16 (zeros, then a last
// byte counting the padding including itself) when needed, then encrypts.
// The buffer must have room for up to 15 more bytes; *length grows.
srtp_result aes_cbc_pad_encrypt(kernel_cipher* cipher, uint8_t* data, int* length);
// Decrypts; with padding_bit set, the last byte counts the padding to drop.
srtp_result aes_cbc_decrypt_unpad(kernel_cipher* cipher, uint8_t* data, int* length,
                                  int padding_bit);

// Authenticators. HMAC-SHA1 takes tags of 1 to 20 bytes and keys of any
// length (longer than a block: hashed first, RFC 2104).
srtp_result auth_alloc(kernel_auth** auth, srtp_auth_type type, int key_bytes, int tag_bytes);
srtp_result auth_init(kernel_auth* auth, const uint8_t* key, int key_length);
srtp_result auth_start(kernel_auth* auth);
srtp_result auth_update(kernel_auth* auth, const uint8_t* data, int length);
// Feeds the last bytes and writes auth_tag_length() bytes of tag.
srtp_result auth_compute(kernel_auth* auth, const uint8_t* data, int length, uint8_t* tag);
int auth_tag_length(const kernel_auth* auth);
void auth_free(kernel_auth* auth);

}  // namespace pleq
