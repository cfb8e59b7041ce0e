// OpenSSL 3.0 duplicates (allocates) a digest's provider context on every
// EVP_MD_CTX copy or re-init, so HMAC-SHA1 keeps its keyed inner and outer
// states as SHA_CTX values of OpenSSL's SHA-1 interface and copies them per
// packet: no allocation and no re-keying on the packet path. The interface
// is deprecated in 3.0 but present; the AES ciphers stay on EVP.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "media/srtp/kernel_evp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

namespace pleq {

// Every length here is for AES-128; the two counter-mode parts add up to the 30 key bytes that
// cipher_alloc insists on.
constexpr int kIcmKeyBytes = 16;
constexpr int kIcmSaltBytes = 14;
constexpr int kCbcKeyBytes = 16;
constexpr int kSha1Bytes = SHA_DIGEST_LENGTH;  // 20
constexpr int kSha1BlockBytes = SHA_CBLOCK;    // 64

// cipher_alloc fixes the type and creates the context, and cipher_init adds the key. After that
// only the IV changes from packet to packet.
struct kernel_cipher {
  srtp_cipher_type type = SRTP_CIPHER_NULL;
  int key_bytes = 0;
  // Recorded for every type but compared only for CBC, whose context can run one way only.
  cipher_direction direction = CIPHER_DIR_NONE;
  EVP_CIPHER_CTX* ctx = nullptr;           // null for the null cipher
  uint8_t salt[kAesBlockBytes] = {};       // counter mode: salt, then 2 zero bytes
  // Cleared when cipher_init starts and set as its last step, so an object whose keying failed
  // refuses IVs and data.
  bool keyed = false;
};

// auth_init fills inner and outer once. Each packet then runs on copies of them, so the key itself
// isn't stored and the two states must never be updated in place.
struct kernel_auth {
  srtp_auth_type type = SRTP_AUTH_NULL;
  int key_bytes = 0;
  int tag_bytes = 0;
  bool keyed = false;
  SHA_CTX inner;  // after the key XOR ipad block
  SHA_CTX outer;  // after the key XOR opad block
  SHA_CTX work;   // the packet in progress
};

// ---- ciphers ----

srtp_result cipher_alloc(kernel_cipher** cipher, srtp_cipher_type type, int key_bytes) {
  if (!cipher) return SRTP_ERR_BAD_PARAM;
  *cipher = nullptr;
  switch (type) {
    case SRTP_CIPHER_NULL:
      // The key is ignored, so any length passes except a negative one.
      if (key_bytes < 0) return SRTP_ERR_BAD_PARAM;
      break;
    case SRTP_CIPHER_AES_ICM:
      if (key_bytes != kIcmKeyBytes + kIcmSaltBytes) return SRTP_ERR_BAD_PARAM;
      break;
    case SRTP_CIPHER_AES_CBC:
      if (key_bytes != kCbcKeyBytes) return SRTP_ERR_BAD_PARAM;
      break;
    default:
      return SRTP_ERR_BAD_PARAM;
  }
  auto* c = new (std::nothrow) kernel_cipher;
  if (!c) return SRTP_ERR_ALLOC;
  c->type = type;
  c->key_bytes = key_bytes;
  // The null cipher never touches OpenSSL and keeps a null ctx, so every function below must test
  // the type before using ctx.
  if (type != SRTP_CIPHER_NULL) {
    c->ctx = EVP_CIPHER_CTX_new();
    if (!c->ctx) {
      delete c;
      return SRTP_ERR_ALLOC;
    }
  }
  *cipher = c;
  return SRTP_OK;
}

srtp_result cipher_init(kernel_cipher* c, const uint8_t* key, cipher_direction direction) {
  if (!c) return SRTP_ERR_BAD_PARAM;
  // A keyed object may be keyed again; until that succeeds it counts as unkeyed.
  c->keyed = false;
  c->direction = direction;
  switch (c->type) {
    case SRTP_CIPHER_NULL:
      break;
    case SRTP_CIPHER_AES_ICM: {
      // Encryption and decryption are the same keystream XOR.
      if (!key) return SRTP_ERR_BAD_PARAM;
      // The zero IV only completes the set-up. cipher_set_iv must supply the real one before data
      // is processed, because the salt is not applied here.
      static const uint8_t zero_iv[kAesBlockBytes] = {};
      if (EVP_EncryptInit_ex(c->ctx, EVP_aes_128_ctr(), nullptr, key, zero_iv) != 1)
        return SRTP_ERR_INIT;
      // Clearing all 16 bytes first keeps bytes 14 and 15 zero, so the last two bytes of an IV
      // pass through the XOR unchanged and serve as the block counter.
      std::memset(c->salt, 0, sizeof c->salt);
      std::memcpy(c->salt, key + kIcmKeyBytes, kIcmSaltBytes);
      break;
    }
    case SRTP_CIPHER_AES_CBC: {
      if (!key) return SRTP_ERR_BAD_PARAM;
      // Stays 0 for CIPHER_DIR_NONE, so CBC without a direction ends in SRTP_ERR_INIT.
      int ok = 0;
      if (direction == CIPHER_DIR_ENCRYPT)
        ok = EVP_EncryptInit_ex(c->ctx, EVP_aes_128_cbc(), nullptr, key, nullptr);
      else if (direction == CIPHER_DIR_DECRYPT)
        ok = EVP_DecryptInit_ex(c->ctx, EVP_aes_128_cbc(), nullptr, key, nullptr);
      if (ok != 1) return SRTP_ERR_INIT;
      // Padding is RTP's, added and removed by the pad/unpad entries.
      EVP_CIPHER_CTX_set_padding(c->ctx, 0);
      break;
    }
  }
  c->keyed = true;
  return SRTP_OK;
}

// Must run before each packet: OpenSSL carries the counter or the CBC chaining value on from one
// update to the next. The -1 below keeps the direction chosen in cipher_init.
srtp_result cipher_set_iv(kernel_cipher* c, const uint8_t iv[kAesBlockBytes]) {
  if (!c || !c->keyed) return SRTP_ERR_CIPHER;
  if (c->type == SRTP_CIPHER_NULL) return SRTP_OK;
  uint8_t block[kAesBlockBytes];
  if (c->type == SRTP_CIPHER_AES_ICM) {
    for (int i = 0; i < kAesBlockBytes; ++i) block[i] = iv[i] ^ c->salt[i];
  } else {
    std::memcpy(block, iv, sizeof block);
  }
  // Key and cipher stay; only the IV is reset.
  if (EVP_CipherInit_ex(c->ctx, nullptr, nullptr, nullptr, block, -1) != 1) return SRTP_ERR_CIPHER;
  return SRTP_OK;
}

namespace {

// Shared by both directions. The context already knows which way it runs, so want serves only to
// reject a CBC call that goes against it.
srtp_result run_cipher(kernel_cipher* c, uint8_t* data, int length, cipher_direction want) {
  if (!c || !c->keyed || length < 0 || (length > 0 && !data)) return SRTP_ERR_CIPHER;
  if (c->type == SRTP_CIPHER_NULL || length == 0) return SRTP_OK;
  // CBC works on whole blocks: 32 bytes pass, 20 are refused before any byte changes.
  if (c->type == SRTP_CIPHER_AES_CBC && (c->direction != want || length % kAesBlockBytes != 0))
    return SRTP_ERR_CIPHER;
  int out = 0;
  // Input and output are the same buffer. With padding off and whole blocks, or in counter mode,
  // one update returns every byte, so no final call is needed and a differing count is an error.
  if (EVP_CipherUpdate(c->ctx, data, &out, data, length) != 1 || out != length)
    return SRTP_ERR_CIPHER;
  return SRTP_OK;
}

}  // namespace

srtp_result cipher_encrypt(kernel_cipher* c, uint8_t* data, int length) {
  return run_cipher(c, data, length, CIPHER_DIR_ENCRYPT);
}

srtp_result cipher_decrypt(kernel_cipher* c, uint8_t* data, int length) {
  return run_cipher(c, data, length, CIPHER_DIR_DECRYPT);
}

srtp_result cipher_output(kernel_cipher* c, uint8_t* out, int length) {
  if (!c || c->type != SRTP_CIPHER_AES_ICM) return SRTP_ERR_CIPHER;
  // Encrypting zeros leaves the bare keystream, since counter mode XORs it with the data.
  if (length > 0 && out) std::memset(out, 0, static_cast<size_t>(length));
  return run_cipher(c, out, length, CIPHER_DIR_ENCRYPT);
}

srtp_cipher_type cipher_type(const kernel_cipher* c) { return c ? c->type : SRTP_CIPHER_NULL; }

void cipher_free(kernel_cipher* c) {
  if (!c) return;
  EVP_CIPHER_CTX_free(c->ctx);  // clears the key schedule
  OPENSSL_cleanse(c->salt, sizeof c->salt);
  delete c;
}

srtp_result aes_cbc_pad_encrypt(kernel_cipher* c, uint8_t* data, int* length) {
  if (!c || !length || *length < 0 || c->type != SRTP_CIPHER_AES_CBC) return SRTP_ERR_CIPHER;
  // The outer remainder turns a full block of padding into none: length 20 gives 16 - 4 = 12 and
  // 32 in total, while length 32 gives 16 % 16 = 0.
  const int pad = (kAesBlockBytes - *length % kAesBlockBytes) % kAesBlockBytes;
  const int padded = *length + pad;
  // Tested before the padding is written, so an oversized payload is left untouched.
  if (padded > kCbcMaxPaddedBytes) return SRTP_ERR_CIPHER;
  if (pad > 0) {
    // For length 20 this zeroes bytes 20 to 30, and byte 31 then receives the count 12.
    std::memset(data + *length, 0, static_cast<size_t>(pad - 1));
    data[padded - 1] = static_cast<uint8_t>(pad);
  }
  srtp_result r = cipher_encrypt(c, data, padded);
  // The caller's length is updated only after encryption succeeds.
  if (r != SRTP_OK) return r;
  *length = padded;
  return SRTP_OK;
}

srtp_result aes_cbc_decrypt_unpad(kernel_cipher* c, uint8_t* data, int* length, int padding_bit) {
  if (!c || !length || c->type != SRTP_CIPHER_AES_CBC) return SRTP_ERR_CIPHER;
  srtp_result r = cipher_decrypt(c, data, *length);
  if (r != SRTP_OK) return r;
  if (padding_bit) {
    // Without this an empty payload would make the next line read the byte before the buffer.
    if (*length == 0) return SRTP_ERR_CIPHER;
    // Read after decryption, as the count is encrypted with the payload. With 32 bytes and a last
    // byte of 12, the length becomes 20.
    const int pad = data[*length - 1];
    if (pad > kAesBlockBytes || pad > *length) return SRTP_ERR_CIPHER;
    *length -= pad;
  }
  return SRTP_OK;
}

// ---- authenticators ----

srtp_result auth_alloc(kernel_auth** auth, srtp_auth_type type, int key_bytes, int tag_bytes) {
  if (!auth) return SRTP_ERR_BAD_PARAM;
  *auth = nullptr;
  switch (type) {
    case SRTP_AUTH_NULL:
      if (key_bytes < 0 || tag_bytes < 0) return SRTP_ERR_BAD_PARAM;
      // Whatever tag size was asked for, auth_tag_length then reports 0, matching auth_compute,
      // which writes nothing for this type.
      tag_bytes = 0;
      break;
    case SRTP_AUTH_HMAC_SHA1:
      // A tag is cut from one SHA-1 digest, so it can't exceed 20 bytes.
      if (key_bytes < 0 || tag_bytes < 1 || tag_bytes > kSha1Bytes)
        return SRTP_ERR_BAD_PARAM;
      break;
    default:
      return SRTP_ERR_BAD_PARAM;
  }
  auto* a = new (std::nothrow) kernel_auth;
  if (!a) return SRTP_ERR_ALLOC;
  a->type = type;
  a->key_bytes = key_bytes;
  a->tag_bytes = tag_bytes;
  *auth = a;
  return SRTP_OK;
}

// The length used is key_length; the key_bytes stored by auth_alloc isn't consulted.
srtp_result auth_init(kernel_auth* a, const uint8_t* key, int key_length) {
  if (!a || key_length < 0 || (key_length > 0 && !key)) return SRTP_ERR_BAD_PARAM;
  a->keyed = false;
  if (a->type == SRTP_AUTH_NULL) {
    a->keyed = true;
    return SRTP_OK;
  }
  // RFC 2104: a key longer than the block is hashed first.
  uint8_t block[kSha1BlockBytes] = {};
  // A 100-byte key becomes its 20-byte digest followed by 44 zeros; a 20-byte key is copied and
  // zero-filled the same way.
  if (key_length > kSha1BlockBytes) {
    SHA1(key, static_cast<size_t>(key_length), block);
  } else if (key_length > 0) {
    std::memcpy(block, key, static_cast<size_t>(key_length));
  }
  uint8_t pad[kSha1BlockBytes];
  // Each pad is exactly one SHA-1 block, so the saved states already include the work that depends
  // on the key.
  for (int i = 0; i < kSha1BlockBytes; ++i) pad[i] = block[i] ^ 0x36;
  bool ok = SHA1_Init(&a->inner) == 1 && SHA1_Update(&a->inner, pad, sizeof pad) == 1;
  for (int i = 0; i < kSha1BlockBytes; ++i) pad[i] = block[i] ^ 0x5c;
  ok = ok && SHA1_Init(&a->outer) == 1 && SHA1_Update(&a->outer, pad, sizeof pad) == 1;
  // Both buffers reveal the key, pad by a simple XOR, so they are wiped before the result is
  // tested.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) return SRTP_ERR_INIT;
  a->keyed = true;
  return SRTP_OK;
}

srtp_result auth_start(kernel_auth* a) {
  if (!a || !a->keyed) return SRTP_ERR_AUTH;
  // A plain struct copy rewinds to the keyed state. Skipping it would continue from whatever the
  // previous packet left in work.
  if (a->type == SRTP_AUTH_HMAC_SHA1) a->work = a->inner;
  return SRTP_OK;
}

srtp_result auth_update(kernel_auth* a, const uint8_t* data, int length) {
  if (!a || !a->keyed || length < 0) return SRTP_ERR_AUTH;
  if (a->type == SRTP_AUTH_HMAC_SHA1 && length > 0 &&
      SHA1_Update(&a->work, data, static_cast<size_t>(length)) != 1)
    return SRTP_ERR_AUTH;
  return SRTP_OK;
}

// Ends the sequence auth_start, any number of auth_update calls, auth_compute. The work state is
// finished here, so the next packet needs a new auth_start.
srtp_result auth_compute(kernel_auth* a, const uint8_t* data, int length, uint8_t* tag) {
  srtp_result r = auth_update(a, data, length);
  if (r != SRTP_OK) return r;
  if (a->type == SRTP_AUTH_NULL) return SRTP_OK;
  uint8_t digest[kSha1Bytes];
  // SHA1_Final alters its context, so the stored outer state is copied to stay usable for the next
  // packet.
  SHA_CTX outer = a->outer;
  const bool ok = SHA1_Final(digest, &a->work) == 1 &&
                  SHA1_Update(&outer, digest, sizeof digest) == 1 && SHA1_Final(digest, &outer) == 1;
  if (!ok) return SRTP_ERR_AUTH;
  // Truncation keeps the leading bytes: a 10-byte tag is the first half of the 20-byte digest.
  std::memcpy(tag, digest, static_cast<size_t>(a->tag_bytes));
  return SRTP_OK;
}

int auth_tag_length(const kernel_auth* a) { return a ? a->tag_bytes : 0; }

void auth_free(kernel_auth* a) {
  if (!a) return;
  // The saved states are enough to compute tags without the key, so the whole object is wiped.
  OPENSSL_cleanse(a, sizeof *a);
  delete a;
}

}  // namespace pleq
