/*
 * Checks P-256 key derivation and ECDH against fixed multiples of the base point, scalars at the
 * edges of the group order, damaged peer points, two parties agreeing and, where it is built in,
 * OpenSSL's own point multiplication. Scalars travel as 32-byte big-endian strings, points as 65
 * bytes (04, x, y), and a shared secret is the x of the product. Random rounds draw from fixed
 * seeds, so a failing round comes back on the next run.
 */
#include "crypto/p256_ecdh.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/test_bytes.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The group order: valid scalars run from 1 to kNMinus1, both ends included.
const std::string kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kNMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

// Left-pads to 32 bytes, so "1234" becomes thirty zero bytes, then 12 34. The hex may hold at most
// 64 digits, since the pad count is unsigned and would wrap.
Bytes scalar_of(const std::string& hex) {
  Bytes s = from_hex(hex);
  s.insert(s.begin(), 32 - s.size(), 0);
  return s;
}

// Yields 130 hex digits, or "refused", which no hex string can equal, so callers compare success
// and refusal alike.
std::string public_hex(const Bytes& scalar) {
  uint8_t out[kP256PointLength];
  if (!p256_public_key(scalar.data(), out)) return "refused";
  return to_hex(out, sizeof out);
}

TEST(P256Ecdh, KnownMultiplesOfTheBasePoint) {
  struct Case {
    std::string scalar, x;
  } cases[] = {
      {"01", kGx},
      {"02", "7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978"},
      {"03", "5ecbe4d1a6330a44c8f7ef951d4bf165e6c6b721efada985fb41661bc6e7fd6c"},
      {kNMinus1, kGx},  // -G shares G's x
  };
  for (const Case& c : cases) {
    const std::string pub = public_hex(scalar_of(c.scalar));
    // 65 bytes make 130 digits; a refusal stops here, before the string is cut into prefix and x.
    ASSERT_EQ(pub.size(), 130u) << c.scalar;
    EXPECT_EQ(pub.substr(0, 2), "04");
    EXPECT_EQ(pub.substr(2, 64), c.x) << c.scalar;
  }
  // y of -G is p - Gy.
  EXPECT_EQ(public_hex(scalar_of(kNMinus1)).substr(66),
            "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
}

TEST(P256Ecdh, ScalarsOutsideTheGroupOrderAreRefused) {
  // Zero, n, 2^256 - 1 and n + 1. The last would pass for the scalar 1 if the code reduced modulo
  // n instead of refusing.
  for (const std::string& s : {std::string("00"), kN, std::string(64, 'f'),
                               std::string("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552")}) {
    EXPECT_FALSE(p256_scalar_valid(scalar_of(s).data())) << s;
    EXPECT_EQ(public_hex(scalar_of(s)), "refused") << s;
  }
  EXPECT_TRUE(p256_scalar_valid(scalar_of(kNMinus1).data()));
}

TEST(P256Ecdh, BadPeerPointsAreRefused) {
  Bytes good(kP256PointLength);
  ASSERT_TRUE(p256_public_key(scalar_of("05").data(), good.data()));
  const Bytes k = scalar_of("1234");
  uint8_t out[32];
  // Shows that k and the unmodified point work, so each refusal below is due to the one change
  // made to the point.
  ASSERT_TRUE(p256_ecdh(k.data(), good.size(), good.data(), out));

  Bytes compressed = good;
  // The length stays 65, so only the prefix byte is wrong.
  compressed[0] = 0x02;
  Bytes off_curve = good;
  // Byte 64 is the end of y. This x goes with y and p - y alone, and flipping the lowest bit gives
  // neither.
  off_curve[64] ^= 1;
  Bytes x_too_big = good;
  // x becomes 2^256 - 1, which is above the field prime: a coordinate must be refused, not
  // reduced.
  for (int i = 1; i <= 32; ++i) x_too_big[i] = 0xff;
  Bytes infinity(kP256PointLength, 0);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes longer = good;
  longer.push_back(0);
  for (const Bytes* peer : {&compressed, &off_curve, &x_too_big, &infinity, &truncated, &longer}) {
    // Only the first byte holds 0xaa, the other 31 are zero; it must survive because a refusal may
    // not write there.
    uint8_t untouched[32] = {0xaa};
    EXPECT_FALSE(p256_ecdh(k.data(), peer->size(), peer->data(), untouched)) << to_hex(*peer);
    EXPECT_EQ(untouched[0], 0xaa);
  }
}

TEST(P256Ecdh, BothSidesAgree) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20; ++i) {
    const Bytes a = testing::random_bytes(rng, 32), b = testing::random_bytes(rng, 32);
    // n lies about 2^224 below 2^256, so roughly one random scalar in 2^32 is skipped.
    if (!p256_scalar_valid(a.data()) || !p256_scalar_valid(b.data())) continue;
    uint8_t pa[65], pb[65], sab[32], sba[32];
    ASSERT_TRUE(p256_public_key(a.data(), pa));
    ASSERT_TRUE(p256_public_key(b.data(), pb));
    ASSERT_TRUE(p256_ecdh(a.data(), 65, pb, sab));
    ASSERT_TRUE(p256_ecdh(b.data(), 65, pa, sba));
    EXPECT_EQ(to_hex(sab, 32), to_hex(sba, 32));
  }
}

#if ZEQ_HAVE_OPENSSL
// OpenSSL's k·P for a point P given as uncompressed bytes (null for G).
std::string openssl_multiply(const Bytes& scalar, const uint8_t* point, bool x_only) {
  // The scalar must be 32 bytes and a non-null point 65.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* k = BN_bin2bn(scalar.data(), 32, nullptr);
  EC_POINT* result = EC_POINT_new(group);
  EC_POINT* base = nullptr;
  if (point != nullptr) {
    base = EC_POINT_new(group);
    EC_POINT_oct2point(group, base, point, 65, nullptr);
    EC_POINT_mul(group, result, nullptr, base, k, nullptr);
  } else {
    // EC_POINT_mul takes the factor of G as its third argument and the factor of another point as
    // its sixth.
    EC_POINT_mul(group, result, k, nullptr, nullptr, nullptr);
  }
  uint8_t out[65];
  EC_POINT_point2oct(group, result, POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, nullptr);
  // base is still null when G was multiplied, which EC_POINT_free accepts.
  EC_POINT_free(base);
  EC_POINT_free(result);
  BN_free(k);
  EC_GROUP_free(group);
  return x_only ? to_hex(out + 1, 32) : to_hex(out, 65);
}
#endif

// Random scalars, and scalars with long runs of zero or one bits, which a
// ladder with a faulty swap or a reduction that misses a carry gets wrong.
TEST(P256Ecdh, MatchesOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  std::mt19937_64 rng(56);
  const int rounds = testing::kOptimisedBuild ? 2000 : 100;
  for (int i = 0; i < rounds; ++i) {
    Bytes a = testing::random_bytes(rng, 32), b = testing::random_bytes(rng, 32);
    // Clears 1 to 31 leading bytes; the last byte stays random, so a is rarely zero.
    if (i % 4 == 1) std::fill(a.begin(), a.begin() + 1 + rng() % 31, 0);
    // Byte 0 stays random here, which keeps most of these scalars below n.
    if (i % 4 == 2) std::fill(a.begin() + 1, a.begin() + 1 + rng() % 31, 0xff);
    if (i % 4 == 3) std::fill(b.begin() + rng() % 16, b.end() - 1, 0);
    if (!p256_scalar_valid(a.data()) || !p256_scalar_valid(b.data())) continue;
    uint8_t pb[65], shared[32];
    ASSERT_TRUE(p256_public_key(b.data(), pb));
    // The public key is compared first, so a later mismatch points to p256_ecdh and not to its
    // input.
    ASSERT_EQ(to_hex(pb, 65), openssl_multiply(b, nullptr, false)) << to_hex(b);
    ASSERT_TRUE(p256_ecdh(a.data(), 65, pb, shared));
    ASSERT_EQ(to_hex(shared, 32), openssl_multiply(a, pb, true)) << to_hex(a);
  }
#endif
}

}  // namespace
}  // namespace zeq
