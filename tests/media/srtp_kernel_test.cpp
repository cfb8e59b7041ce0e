// Known answers of the crypto kernel: RFC 3711 B.2 (AES counter mode) and
// B.3 (key derivation), SP 800-38A F.2 (AES-CBC), RFC 2202 (HMAC-SHA1).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/srtp/crypto_kernel.h"
#include "media/srtp/kernel_evp.h"
#include "media/srtp/stream.h"

namespace {

using namespace pleq;

// Takes two digits at a time in either letter case, so "2B7E" gives {0x2b, 0x7e}. An empty string
// gives an empty vector, and an odd last digit is dropped because the loop needs a full pair.
// std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lower-case digits, high nibble first, so 0x0b becomes "0b". Expected values are compared
// as strings and must therefore be lower case too.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

struct CipherDeleter {
  void operator()(kernel_cipher* c) const { cipher_free(c); }
};
using CipherPtr = std::unique_ptr<kernel_cipher, CipherDeleter>;

// The vector's size goes to cipher_alloc as the key length, so an ICM key must already have its
// salt appended: 16 + 14 = 30 bytes, against a plain 16 for CBC. The checks are EXPECT because
// ASSERT macros only work in functions that return void. The returned pointer owns the cipher.
CipherPtr MakeCipher(srtp_cipher_type type, const std::vector<uint8_t>& key, cipher_direction dir) {
  kernel_cipher* c = nullptr;
  EXPECT_EQ(cipher_alloc(&c, type, static_cast<int>(key.size())), SRTP_OK);
  EXPECT_EQ(cipher_init(c, key.data(), dir), SRTP_OK);
  return CipherPtr(c);
}

TEST(SrtpKernel, IcmKeystreamMatchesRfc3711B2) {
  // Session key, then session salt; SSRC and ROC 0, so the IV is zero.
  auto key = Hex("2B7E151628AED2A6ABF7158809CF4F3C" "F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  auto c = MakeCipher(SRTP_CIPHER_AES_ICM, key, CIPHER_DIR_ENCRYPT);
  uint8_t iv[16] = {};
  ASSERT_EQ(cipher_set_iv(c.get(), iv), SRTP_OK);
  // 0xff02 blocks of 16 bytes reach exactly to the last row, block 0xff01. One call produces them
  // all, so the block counter has to run on by itself. The rows 0xfeff and 0xff00 sit on either
  // side of a carry from the counter's low byte into its high byte.
  std::vector<uint8_t> ks(16 * 0xff02);
  ASSERT_EQ(cipher_output(c.get(), ks.data(), static_cast<int>(ks.size())), SRTP_OK);
  const struct {
    int block;
    const char* keystream;
  } rows[] = {
      {0x0000, "e03ead0935c95e80e166b16dd92b4eb4"}, {0x0001, "d23513162b02d0f72a43a2fe4a5f97ab"},
      {0x0002, "41e95b3bb0a2e8dd477901e4fca894c0"}, {0xfeff, "ec8cdf7398607cb0f2d21675ea9ea1e4"},
      {0xff00, "362b7c3c6773516318a077d7fc5073ae"}, {0xff01, "6a2cc3787889374fbeb4c81b17ba6c44"},
  };
  for (const auto& row : rows) EXPECT_EQ(ToHex(&ks[16 * row.block], 16), row.keystream) << row.block;
}

TEST(SrtpKernel, KeyDerivationMatchesRfc3711B3) {
  auto master = Hex("E1F97A0D3E018BE0D64FA32C06DE4139" "0EC675AD498AFEEBB6960B3AABE6");
  // One cipher serves all three derivations below. Each label must give its own answer whatever
  // was derived before it, so srtp_derive_key may not depend on a keystream position left by an
  // earlier call.
  auto kdf = MakeCipher(SRTP_CIPHER_AES_ICM, master, CIPHER_DIR_ENCRYPT);
  uint8_t out[94];
  ASSERT_EQ(srtp_derive_key(16, out, kdf.get(), LABEL_RTP_ENCRYPTION), SRTP_OK);
  EXPECT_EQ(ToHex(out, 16), "c61e7a93744f39ee10734afe3ff7a087");
  ASSERT_EQ(srtp_derive_key(14, out, kdf.get(), LABEL_RTP_SALT), SRTP_OK);
  EXPECT_EQ(ToHex(out, 14), "30cbbc08863d8c85d49db34a9ae1");
  // 94 bytes are five whole AES blocks and 14 bytes of a sixth, so this also covers an output that
  // ends inside a block. It is the longest of the three results and sets the size of out.
  ASSERT_EQ(srtp_derive_key(94, out, kdf.get(), LABEL_RTP_AUTH), SRTP_OK);
  EXPECT_EQ(ToHex(out, 94),
            "cebe321f6ff7716b6fd4ab49af256a156d38baa48f0a0acf3c34e2359e6cdbcee049646c43d9327ad175578ef7"
            "2270986371c10c9a369ac2f94a8c5fbcdddc256d6e919a48b610ef17c2041e474035766b68642c59bbfc2f34db"
            "60dbdfb2");
}

// These four strings are lower case because the tests compare ToHex output with them directly. The
// key and IV are 16 bytes each; the plain and cipher texts are 64 bytes, four blocks.
const char kCbcKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
const char kCbcPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kCbcCipher[] =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

TEST(SrtpKernel, CbcMatchesSp80038aBothWays) {
  auto iv = Hex(kCbcIv);
  auto enc = MakeCipher(SRTP_CIPHER_AES_CBC, Hex(kCbcKey), CIPHER_DIR_ENCRYPT);
  auto data = Hex(kCbcPlain);
  ASSERT_EQ(cipher_set_iv(enc.get(), iv.data()), SRTP_OK);
  // Encryption works in place: data now holds the ciphertext, which the decryption below takes as
  // its input and turns back into the plaintext that the last run needs.
  ASSERT_EQ(cipher_encrypt(enc.get(), data.data(), 64), SRTP_OK);
  EXPECT_EQ(ToHex(data.data(), 64), kCbcCipher);

  auto dec = MakeCipher(SRTP_CIPHER_AES_CBC, Hex(kCbcKey), CIPHER_DIR_DECRYPT);
  ASSERT_EQ(cipher_set_iv(dec.get(), iv.data()), SRTP_OK);
  ASSERT_EQ(cipher_decrypt(dec.get(), data.data(), 64), SRTP_OK);
  EXPECT_EQ(ToHex(data.data(), 64), kCbcPlain);

  // The IV is set per packet: a second run from the same IV gives the same.
  ASSERT_EQ(cipher_set_iv(enc.get(), iv.data()), SRTP_OK);
  ASSERT_EQ(cipher_encrypt(enc.get(), data.data(), 16), SRTP_OK);
  // In CBC the first block depends only on the key, the IV and the first 16 plain bytes. One block
  // alone must therefore equal the first 32 hex digits of the four-block answer.
  EXPECT_EQ(ToHex(data.data(), 16), std::string(kCbcCipher).substr(0, 32));
}

TEST(SrtpKernel, CbcRefusesPartialBlocksAndTheWrongDirection) {
  auto enc = MakeCipher(SRTP_CIPHER_AES_CBC, Hex(kCbcKey), CIPHER_DIR_ENCRYPT);
  uint8_t data[32] = {};
  EXPECT_EQ(cipher_encrypt(enc.get(), data, 17), SRTP_ERR_CIPHER);
  // 16 bytes is a valid length, so only the direction chosen at cipher_init can be the reason for
  // this refusal.
  EXPECT_EQ(cipher_decrypt(enc.get(), data, 16), SRTP_ERR_CIPHER);
  kernel_cipher* c = nullptr;
  // 24 bytes is not taken as a CBC key length, and 16 is too short for ICM, whose length counts
  // the 14 salt bytes as well. A refused allocation must leave c null.
  EXPECT_EQ(cipher_alloc(&c, SRTP_CIPHER_AES_CBC, 24), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(cipher_alloc(&c, SRTP_CIPHER_AES_ICM, 16), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(c, nullptr);
}

TEST(SrtpKernel, HmacSha1MatchesRfc2202) {
  // The keys run from 4 to 80 bytes. SHA-1 works on 64-byte blocks, so HMAC first hashes the
  // 80-byte keys down to 20 bytes, a separate path in the code under test.
  const struct {
    std::vector<uint8_t> key;
    std::string data;
    const char* digest;
  } rows[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::vector<uint8_t>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<uint8_t>(80, 0xaa),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& row : rows) {
    kernel_auth* a = nullptr;
    ASSERT_EQ(auth_alloc(&a, SRTP_AUTH_HMAC_SHA1, static_cast<int>(row.key.size()), 20), SRTP_OK);
    ASSERT_EQ(auth_init(a, row.key.data(), static_cast<int>(row.key.size())), SRTP_OK);
    const auto* data = reinterpret_cast<const uint8_t*>(row.data.data());
    // The first pass gives auth_update nothing and auth_compute the whole text. The second divides
    // it: "Hi There" goes in as 4 and 4 bytes. auth_compute takes the last part and writes the
    // tag, so both passes must end in the same digest.
    const int half = static_cast<int>(row.data.size()) / 2;
    // Twice, split differently: the keyed state must survive each packet.
    for (int split : {0, half}) {
      uint8_t tag[20];
      ASSERT_EQ(auth_start(a), SRTP_OK);
      ASSERT_EQ(auth_update(a, data, split), SRTP_OK);
      ASSERT_EQ(auth_compute(a, data + split, static_cast<int>(row.data.size()) - split, tag), SRTP_OK);
      EXPECT_EQ(ToHex(tag, 20), row.digest) << row.data;
    }
    auth_free(a);
  }
}

TEST(SrtpKernel, HmacTagIsTheDigestPrefix) {
  kernel_auth* a = nullptr;
  ASSERT_EQ(auth_alloc(&a, SRTP_AUTH_HMAC_SHA1, 20, 10), SRTP_OK);
  const std::vector<uint8_t> key(20, 0x0c);
  ASSERT_EQ(auth_init(a, key.data(), 20), SRTP_OK);
  EXPECT_EQ(auth_tag_length(a), 10);
  // The buffer is twice the tag length and starts as zeros, so any byte written past the tenth
  // would show.
  uint8_t tag[20] = {};
  ASSERT_EQ(auth_start(a), SRTP_OK);
  ASSERT_EQ(auth_compute(a, reinterpret_cast<const uint8_t*>("Test With Truncation"), 20, tag), SRTP_OK);
  // Ten digest bytes are 20 hex digits; the 20 zeros after them are the ten bytes that must stay
  // untouched.
  EXPECT_EQ(ToHex(tag, 20), "4c1a03424b55e07fe7f2" + std::string(20, '0'));
  auth_free(a);
  // An HMAC-SHA1 digest has 20 bytes, so a tag of 21 cannot be cut from it. A tag of 0 bytes is
  // refused as well.
  EXPECT_EQ(auth_alloc(&a, SRTP_AUTH_HMAC_SHA1, 20, 21), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(auth_alloc(&a, SRTP_AUTH_HMAC_SHA1, 20, 0), SRTP_ERR_BAD_PARAM);
}

// Both directions of one AES-CBC key.
struct CbcPair {
  std::vector<uint8_t> iv = Hex(kCbcIv);
  // A cipher works only in the direction it was initialised for, so a round trip needs two of them
  // with the same key. Both need the IV set again before each packet.
  CipherPtr enc = MakeCipher(SRTP_CIPHER_AES_CBC, Hex(kCbcKey), CIPHER_DIR_ENCRYPT);
  CipherPtr dec = MakeCipher(SRTP_CIPHER_AES_CBC, Hex(kCbcKey), CIPHER_DIR_DECRYPT);
};

TEST(SrtpKernel, CbcPaddingFollowsRtp) {
  CbcPair cbc;
  // The names bind to the members of CbcPair by position, so reordering its fields would silently
  // change what they mean here.
  auto& [iv, enc, dec] = cbc;
  // Lengths round up to the next multiple of 16, and a length that is already a multiple gets no
  // padding: 16 stays 16, while 17 becomes 32. The largest accepted result is 1488, or 93 blocks;
  // 1489 would need 1504 and is refused.
  const struct {
    int length;
    int padded;  // -1: refused
  } rows[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {100, 112}, {320, 320}, {1488, 1488}, {1473, 1488}, {1489, -1}};
  for (const auto& row : rows) {
    // The filler 0x5a is neither zero nor a possible padding count, so the zeros checked below can
    // only come from the padding code. The buffer is larger than any padded length in the table.
    std::vector<uint8_t> data(1504 + 16, 0x5a);
    for (int i = 0; i < row.length; ++i) data[i] = static_cast<uint8_t>(i);
    int n = row.length;
    ASSERT_EQ(cipher_set_iv(enc.get(), iv.data()), SRTP_OK);
    if (row.padded < 0) {
      EXPECT_EQ(aes_cbc_pad_encrypt(enc.get(), data.data(), &n), SRTP_ERR_CIPHER);
      continue;
    }
    ASSERT_EQ(aes_cbc_pad_encrypt(enc.get(), data.data(), &n), SRTP_OK) << row.length;
    ASSERT_EQ(n, row.padded);
    // Raw decryption shows the padding: zeros, then the count.
    std::vector<uint8_t> raw(data.begin(), data.begin() + n);
    // Only the copy is decrypted here, because data must stay encrypted for aes_cbc_decrypt_unpad
    // below.
    ASSERT_EQ(cipher_set_iv(dec.get(), iv.data()), SRTP_OK);
    ASSERT_EQ(cipher_decrypt(dec.get(), raw.data(), n), SRTP_OK);
    // For length 100 the padded size is 112 and pad is 12: bytes 100 to 110 are zero and byte 111
    // holds 12. With length 15 the count is the only padding byte.
    const int pad = row.padded - row.length;
    if (pad > 0) {
      EXPECT_EQ(raw[n - 1], pad);
      for (int i = row.length; i < n - 1; ++i) EXPECT_EQ(raw[i], 0) << i;
    }
    // And unpad gives the original back when the padding bit is set.
    ASSERT_EQ(cipher_set_iv(dec.get(), iv.data()), SRTP_OK);
    // The flag must be off when nothing was added. For length 16 the last byte is data with the
    // value 15, which would otherwise be read as a count.
    ASSERT_EQ(aes_cbc_decrypt_unpad(dec.get(), data.data(), &n, pad > 0), SRTP_OK);
    ASSERT_EQ(n, row.length);
    for (int i = 0; i < n; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i));
  }
}

TEST(SrtpKernel, UnpadRefusesCountsBeyondTheBlockOrTheData) {
  CbcPair cbc;
  auto& [iv, enc, dec] = cbc;
  // A count may be at most 16, even when the data is longer: 17 fits into 32 bytes but is still
  // refused. A count of 16 in 16 bytes leaves an empty payload, and 0 is accepted and removes
  // nothing.
  const struct {
    int length;
    uint8_t count;
    bool accepted;
  } rows[] = {{16, 16, true}, {16, 17, false}, {32, 16, true}, {32, 17, false}, {48, 255, false}, {16, 0, true}};
  for (const auto& row : rows) {
    std::vector<uint8_t> data(row.length, 0);
    // The count is placed by hand and encrypted with the raw call, which allows values that
    // aes_cbc_pad_encrypt would not produce.
    data.back() = row.count;
    ASSERT_EQ(cipher_set_iv(enc.get(), iv.data()), SRTP_OK);
    ASSERT_EQ(cipher_encrypt(enc.get(), data.data(), row.length), SRTP_OK);
    int n = row.length;
    ASSERT_EQ(cipher_set_iv(dec.get(), iv.data()), SRTP_OK);
    EXPECT_EQ(aes_cbc_decrypt_unpad(dec.get(), data.data(), &n, 1), row.accepted ? SRTP_OK : SRTP_ERR_CIPHER)
        << row.length << " " << int(row.count);
    if (row.accepted) {
      EXPECT_EQ(n, row.length - row.count);
    }
  }
  int n = 0;
  ASSERT_EQ(cipher_set_iv(dec.get(), iv.data()), SRTP_OK);
  // With the padding flag set, empty data has no last byte to hold a count, so it is refused.
  // Without the flag, length 0 passes in the padding test above.
  EXPECT_EQ(aes_cbc_decrypt_unpad(dec.get(), nullptr, &n, 1), SRTP_ERR_CIPHER);
}

TEST(SrtpCryptoKernel, StartsListsTheSrtpModuleAndShutsDown) {
  ASSERT_EQ(crypto_kernel_init(), SRTP_OK);
  // Starting a kernel that already runs is not an error.
  EXPECT_EQ(crypto_kernel_init(), SRTP_OK);
  ASSERT_EQ(crypto_kernel_load_debug_module(&mod_srtp), SRTP_OK);
  EXPECT_EQ(crypto_kernel_find_debug_module("srtp"), &mod_srtp);
  // The twin has the same name at another address, so the refusal is about the name.
  debug_module twin = {0, "srtp"};
  EXPECT_EQ(crypto_kernel_load_debug_module(&twin), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_kernel_load_debug_module(nullptr), SRTP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_kernel_shutdown(), SRTP_OK);
  // Shut-down empties the module list. The kernel's state is global to the process, so the test
  // ends with another shut-down to leave nothing loaded for later tests.
  EXPECT_EQ(crypto_kernel_find_debug_module("srtp"), nullptr);
  // A second start after shut-down works like the first.
  ASSERT_EQ(crypto_kernel_init(), SRTP_OK);
  EXPECT_EQ(crypto_kernel_load_debug_module(&mod_srtp), SRTP_OK);
  EXPECT_EQ(crypto_kernel_shutdown(), SRTP_OK);
}

}  // namespace
