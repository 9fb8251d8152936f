#include <gtest/gtest.h>

#include <random>

#include "crypto/bigint.h"
#include "verify_support.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/bn.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;
using testing::hex;

BigInt from_hex(const char* text) {
  const Bytes bytes = hex(text);
  BigInt v;
  EXPECT_TRUE(bigint_from_bytes(v, bytes.size(), bytes.data()));
  return v;
}

std::string hex_of(const BigInt& v, size_t length) {
  Bytes out(length);
  EXPECT_TRUE(bigint_to_bytes(v, length, out.data()));
  return testing::to_hex(out);
}

TEST(BigInt, FromBytesCapacity) {
  BigInt v;
  Bytes bytes(1088, 0xFF);
  EXPECT_TRUE(bigint_from_bytes(v, bytes.size(), bytes.data()));
  EXPECT_EQ(v.used, 272);
  bytes.push_back(0x01);
  EXPECT_FALSE(bigint_from_bytes(v, bytes.size(), bytes.data()));
  Bytes padded(2000, 0);
  padded[1000] = 0x42;
  padded[1999] = 0x01;
  EXPECT_TRUE(bigint_from_bytes(v, padded.size(), padded.data()));
  EXPECT_EQ(v.used, 250);
  EXPECT_TRUE(bigint_from_bytes(v, 3, Bytes(3, 0).data()));
  EXPECT_EQ(v.used, 0);
}

TEST(BigInt, ToBytes) {
  Bytes out(33);
  const BigInt two_256 = from_hex(("01" + std::string(64, '0')).c_str());
  EXPECT_FALSE(bigint_to_bytes(two_256, 32, out.data()));
  EXPECT_TRUE(bigint_to_bytes(two_256, 33, out.data()));
  EXPECT_EQ(out[0], 1);
  BigInt v = from_hex("ff");
  uint8_t one[1];
  ASSERT_TRUE(bigint_to_bytes(v, 1, one));
  EXPECT_EQ(one[0], 0xFF);
  BigInt zero;
  uint8_t four[4] = {9, 9, 9, 9};
  ASSERT_TRUE(bigint_to_bytes(zero, 4, four));
  EXPECT_EQ(four[0] | four[1] | four[2] | four[3], 0);
}

TEST(BigInt, ReusedStorageKeepsHighWordsZero) {
  // A long value overwritten by a short one must not leave its old words.
  BigInt v = from_hex("ffffffff ffffffff ffffffff ffffffff");
  const BigInt m = from_hex("0b");
  bigint_mod(v, m, v);
  EXPECT_EQ(v.used, 1);
  for (int i = 1; i < kBigIntWords; ++i) ASSERT_EQ(v.limbs[i], 0u) << i;
  EXPECT_EQ(bigint_compare(v, from_hex("02")), 0);  // (2^128 - 1) mod 11 = 2
}

TEST(BigInt, ModexpExponents) {
  const BigInt base = from_hex("0123456789abcdef0123");
  const BigInt m = from_hex("fedcba9876543211");
  BigInt r, expect;
  bigint_modexp(base, 3, hex("00 00 01").data(), m, r);
  bigint_mod(base, m, expect);
  EXPECT_EQ(bigint_compare(r, expect), 0);
  bigint_modexp(base, 0, nullptr, m, r);
  EXPECT_EQ(hex_of(r, 1), "01");
  bigint_modexp(base, 2, hex("00 00").data(), from_hex("01"), r);  // 1 mod 1
  EXPECT_EQ(r.used, 0);
}

TEST(BigInt, SumCarriesIntoNewWord) {
  const BigInt a = from_hex("ffffffff ffffffff");
  BigInt r;
  bigint_add(a, from_hex("01"), r);
  EXPECT_EQ(hex_of(r, 9), "010000000000000000");
  bigint_add_mod(from_hex("05"), from_hex("06"), from_hex("0b"), r);
  EXPECT_EQ(r.used, 0);
  bigint_sub_mod(from_hex("02"), from_hex("05"), from_hex("0b"), r);
  EXPECT_EQ(hex_of(r, 1), "08");
}

#if ZEQ_HAVE_OPENSSL
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn to_bn(const BigInt& v) {
  Bytes bytes(4 * static_cast<size_t>(v.used) + 1);
  EXPECT_TRUE(bigint_to_bytes(v, bytes.size(), bytes.data()));
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

BigInt random_value(std::mt19937_64& rng, int max_bytes) {
  std::uniform_int_distribution<int> length(1, max_bytes);
  Bytes bytes(length(rng));
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  // Values with long runs of ones and zeros reach the quotient corrections.
  if (rng() % 4 == 0) {
    for (size_t i = 0; i < bytes.size() / 2; ++i) bytes[i] = rng() % 2 ? 0xFF : 0x00;
  }
  BigInt v;
  EXPECT_TRUE(bigint_from_bytes(v, bytes.size(), bytes.data()));
  return v;
}
#endif

TEST(BigInt, AgreesWithOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(20261228);
  BN_CTX* ctx = BN_CTX_new();
  Bn expect(BN_new());
  for (int round = 0; round < 3000; ++round) {
    const BigInt a = random_value(rng, 272);
    const BigInt b = random_value(rng, 272);
    BigInt m = random_value(rng, round % 3 == 0 ? 8 : 544);
    if (m.used == 0) continue;
    BigInt r;
    const Bn an = to_bn(a), bn = to_bn(b), mn = to_bn(m);
    bigint_mul(a, b, r);
    BN_mul(expect.get(), an.get(), bn.get(), ctx);
    ASSERT_EQ(BN_cmp(to_bn(r).get(), expect.get()), 0) << round;
    BigInt product = r;
    bigint_mod(product, m, r);
    BN_mod(expect.get(), expect.get(), mn.get(), ctx);
    ASSERT_EQ(BN_cmp(to_bn(r).get(), expect.get()), 0) << round;
    bigint_add(a, b, r);
    BN_add(expect.get(), an.get(), bn.get());
    ASSERT_EQ(BN_cmp(to_bn(r).get(), expect.get()), 0) << round;
    if (m.used <= kBigIntModulusWords && round % 10 == 0) {
      BigInt ar, br;
      bigint_mod(a, m, ar);
      bigint_mod(b, m, br);
      bigint_add_mod(ar, br, m, r);
      BN_mod_add(expect.get(), to_bn(ar).get(), to_bn(br).get(), mn.get(), ctx);
      ASSERT_EQ(BN_cmp(to_bn(r).get(), expect.get()), 0) << round;
      bigint_sub_mod(ar, br, m, r);
      BN_mod_sub(expect.get(), to_bn(ar).get(), to_bn(br).get(), mn.get(), ctx);
      ASSERT_EQ(BN_cmp(to_bn(r).get(), expect.get()), 0) << round;
      Bytes e(1 + rng() % 8);
      for (uint8_t& x : e) x = static_cast<uint8_t>(rng());
      bigint_modexp(a, e.size(), e.data(), m, r);
      Bn en(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
      BN_mod_exp(expect.get(), an.get(), en.get(), mn.get(), ctx);
      ASSERT_EQ(BN_cmp(to_bn(r).get(), expect.get()), 0) << round;
    }
  }
  BN_CTX_free(ctx);
#endif
}

// Past the capacity the process stops instead of writing beyond the words.
TEST(BigIntDeath, CapacityLimitsStop) {
  BigInt a, b, r;
  const Bytes big(800, 0xAB);
  const Bytes small(300, 0xCD);
  ASSERT_TRUE(bigint_from_bytes(a, big.size(), big.data()));
  ASSERT_TRUE(bigint_from_bytes(b, small.size(), small.data()));
  EXPECT_DEATH(bigint_mul(a, b, r), "product beyond capacity");
  const Bytes full(1088, 0xFF);
  ASSERT_TRUE(bigint_from_bytes(a, full.size(), full.data()));
  EXPECT_DEATH(bigint_add(a, a, r), "sum beyond capacity");
  const Bytes modulus(545, 0x01);
  ASSERT_TRUE(bigint_from_bytes(b, modulus.size(), modulus.data()));
  const uint8_t three = 3;
  EXPECT_DEATH(bigint_modexp(a, 1, &three, b, r), "modexp modulus");
  EXPECT_DEATH(bigint_mod(a, BigInt{}, r), "modulus zero");
}

}  // namespace
}  // namespace zeq
