/*
 * Compares the bitsliced AES code with two independent references: an S-box computed from its
 * mathematical definition, and OpenSSL's ECB mode for whole blocks. The first test covers all 256
 * byte values, the second a range of block counts with 16-byte and 32-byte keys. The key schedule
 * comes from aes_expand_key, so an error there would show up in the second test as well.
 */
#include "crypto/aes_bitsliced.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/aes_gcm.h"
#include "crypto/test_bytes.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;

uint8_t gf_mul_slow(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    // Doubling a polynomial over GF(2) can spill into bit 8; 0x1B folds it back by the AES
    // polynomial. For example 0x80 becomes 0x00 ^ 0x1B = 0x1B.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

// The S-box from its definition: the inverse in GF(2^8) (0 for 0), then the
// affine map.
uint8_t sbox_by_definition(uint8_t x) {
  uint8_t inv = 0;
  // Zero has no inverse, so the loop is skipped for it and inv stays 0; the result is then 0x63.
  for (int y = 1; y < 256 && x != 0; ++y) {
    if (gf_mul_slow(x, static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
  }
  auto rotl = [](uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); };
  return static_cast<uint8_t>(inv ^ rotl(inv, 1) ^ rotl(inv, 2) ^ rotl(inv, 3) ^ rotl(inv, 4) ^ 0x63);
}

TEST(AesBitsliced, SboxMatchesItsDefinitionForEveryByte) {
  EXPECT_EQ(sbox_by_definition(0x53), 0xED);  // the example of FIPS 197 5.1.1
  // aes_sub_bytes_ct replaces four bytes in place, so the inputs go in fours; the last word holds
  // 252 to 255.
  for (int x = 0; x < 256; x += 4) {
    uint8_t word[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(x + 1), static_cast<uint8_t>(x + 2),
                       static_cast<uint8_t>(x + 3)};
    aes_sub_bytes_ct(word);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(word[i], sbox_by_definition(static_cast<uint8_t>(x + i))) << x + i;
  }
}

// Eight blocks go through the rounds together: every count around that
// batch gives OpenSSL's ECB bytes, also in place.
TEST(AesBitsliced, EveryBlockCountMatchesOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  std::mt19937_64 rng(197);
  for (size_t key_length : {16, 32}) {
    const Bytes key = testing::random_bytes(rng, key_length);
    AesKeySchedule schedule;
    ASSERT_TRUE(aes_expand_key(schedule, key.size(), key.data()));
    for (size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33}) {
      const Bytes in = testing::random_bytes(rng, 16 * count);
      // The spare 16 bytes give OpenSSL room beyond the data. With padding off it writes just the
      // input's length, and the resize below drops the rest.
      Bytes expect(in.size() + 16);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int n = 0;
      EVP_EncryptInit_ex(ctx, key_length == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_EncryptUpdate(ctx, expect.data(), &n, in.data(), static_cast<int>(in.size()));
      EVP_CIPHER_CTX_free(ctx);
      expect.resize(in.size());
      Bytes out(in.size());
      aes_encrypt_blocks_bitsliced(schedule.round_keys, schedule.rounds, count, in.data(), out.data());
      EXPECT_EQ(out, expect) << key_length << " " << count;
      Bytes same = in;
      aes_encrypt_blocks_bitsliced(schedule.round_keys, schedule.rounds, count, same.data(), same.data());
      EXPECT_EQ(same, expect) << "in place, " << key_length << " " << count;
    }
  }
#endif
}

}  // namespace
}  // namespace zeq
