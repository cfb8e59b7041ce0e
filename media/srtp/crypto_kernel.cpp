/*
 * Tests the SRTP algorithms against known answers before they are relied on, and keeps a registry
 * of debug modules looked up by name. crypto_kernel_init runs the three tests and remembers
 * success; crypto_kernel_shutdown forgets it, so the next start tests again. One mutex covers the
 * ready flag and the registry, so these calls may come from several threads.
 */
#include "media/srtp/crypto_kernel.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "media/srtp/kernel_evp.h"

namespace pleq {

debug_module mod_srtp = {0, "srtp"};

namespace {

std::mutex g_kernel_lock;
bool g_kernel_ready = false;
// Holds the callers' pointers, not copies: a module must stay alive while it is listed.
std::vector<debug_module*> g_modules;

// One known answer per algorithm: a provider that is missing or broken
// shows up here rather than as packets nobody can read.
bool icm_answers() {
  // RFC 3711 appendix B.2, first keystream block.
  static const uint8_t key[30] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                  0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                  0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
  static const uint8_t want[16] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80,
                                   0xe1, 0x66, 0xb1, 0x6d, 0xd9, 0x2b, 0x4e, 0xb4};
  kernel_cipher* c = nullptr;
  uint8_t iv[16] = {}, out[16];
  // The 30 bytes are a 16-byte AES key and a 14-byte salt. With a zero IV the first counter block
  // is the salt followed by two zero bytes. The chain stops at its first failure, so no output is
  // asked of a cipher without key or IV.
  bool ok = cipher_alloc(&c, SRTP_CIPHER_AES_ICM, 30) == SRTP_OK &&
            cipher_init(c, key, CIPHER_DIR_ENCRYPT) == SRTP_OK && cipher_set_iv(c, iv) == SRTP_OK &&
            cipher_output(c, out, 16) == SRTP_OK && std::memcmp(out, want, 16) == 0;
  cipher_free(c);
  return ok;
}

bool cbc_answers() {
  // SP 800-38A F.2.1, first block.
  static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                  0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  static const uint8_t want[16] = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46,
                                   0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d};
  uint8_t iv[16], data[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                              0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  kernel_cipher* c = nullptr;
  // Encryption works in place, so data holds the ciphertext when it is compared.
  bool ok = cipher_alloc(&c, SRTP_CIPHER_AES_CBC, 16) == SRTP_OK &&
            cipher_init(c, key, CIPHER_DIR_ENCRYPT) == SRTP_OK && cipher_set_iv(c, iv) == SRTP_OK &&
            cipher_encrypt(c, data, 16) == SRTP_OK && std::memcmp(data, want, 16) == 0;
  cipher_free(c);
  return ok;
}

bool hmac_answers() {
  // RFC 2202, HMAC-SHA1 test case 2.
  static const uint8_t want[20] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                   0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
  static const char key[] = "Jefe";
  static const char data[] = "what do ya want for nothing?";
  kernel_auth* a = nullptr;
  uint8_t tag[20];
  // 4 and 28 are the lengths without the NUL that ends each literal; 20 asks for the whole SHA-1
  // digest instead of a shortened tag.
  bool ok = auth_alloc(&a, SRTP_AUTH_HMAC_SHA1, 4, 20) == SRTP_OK &&
            auth_init(a, reinterpret_cast<const uint8_t*>(key), 4) == SRTP_OK && auth_start(a) == SRTP_OK &&
            auth_compute(a, reinterpret_cast<const uint8_t*>(data), 28, tag) == SRTP_OK &&
            std::memcmp(tag, want, 20) == 0;
  auth_free(a);
  return ok;
}

}  // namespace

srtp_result crypto_kernel_init() {
  std::lock_guard<std::mutex> lock(g_kernel_lock);
  if (g_kernel_ready) return SRTP_OK;
  // Run under the lock, so a second caller waits for the verdict. A failure is not remembered, and
  // the next call tests again.
  if (!icm_answers() || !cbc_answers() || !hmac_answers()) return SRTP_ERR_INIT;
  g_kernel_ready = true;
  return SRTP_OK;
}

srtp_result crypto_kernel_load_debug_module(debug_module* module) {
  if (!module || !module->name) return SRTP_ERR_BAD_PARAM;
  std::lock_guard<std::mutex> lock(g_kernel_lock);
  // Compared by content, not by pointer: a second module of the same name would be hidden from the
  // lookup by the first.
  for (const debug_module* m : g_modules)
    if (std::strcmp(m->name, module->name) == 0) return SRTP_ERR_BAD_PARAM;
  g_modules.push_back(module);
  return SRTP_OK;
}

debug_module* crypto_kernel_find_debug_module(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(g_kernel_lock);
  for (debug_module* m : g_modules)
    if (std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

srtp_result crypto_kernel_shutdown() {
  std::lock_guard<std::mutex> lock(g_kernel_lock);
  g_modules.clear();
  g_kernel_ready = false;
  return SRTP_OK;
}

}  // namespace pleq
