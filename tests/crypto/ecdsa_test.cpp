#include <gtest/gtest.h>

#include <random>

#include "crypto/der.h"
#include "crypto/ecdsa.h"
#include "verify_support.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;
using testing::hex;

struct Vector {
  int curve;  // 0 P-256, 1 P-384
  const char* qx;
  const char* qy;
  const char* digest;
  const char* r;
  const char* s;
};

// RFC 6979 A.2.5 (P-256, SHA-256) and A.2.6 (P-384, SHA-384), messages
// "sample" and "test"; the digests are those of the two messages.
constexpr const char kP256X[] = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr const char kP256Y[] = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
constexpr const char kP384X[] =
    "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13";
constexpr const char kP384Y[] =
    "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720";
constexpr const char kSha256Sample[] = "af2bdbe1aa9b6ec1e2ade1d694f41fc71a831d0268e9891562113d8a62add1bf";

const Vector kRfc6979[] = {
    {0, kP256X, kP256Y, kSha256Sample, "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {0, kP256X, kP256Y, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    {1, kP384X, kP384Y,
     "9a9083505bc92276aec4be312696ef7bf3bf603f4bbd381196a029f340585312313bca4a9b5b890efee42c77b1ee25fe",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {1, kP384X, kP384Y,
     "768412320f7b0aa5812fce428dc4706b3cae50e02a64caa16a782249bfe8efc4b7ef1ccb126255d196047dfedf17a0a9",
     "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
     "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
};

bool verify(int curve, const Bytes& qx, const Bytes& qy, const Bytes& r, const Bytes& s, const Bytes& digest) {
  return ecdsa_verify(curve, qx.size(), qx.data(), qy.size(), qy.data(), r.size(), r.data(), s.size(), s.data(),
                      digest.size(), digest.data());
}

TEST(Ecdsa, Rfc6979VectorsVerify) {
  for (const Vector& v : kRfc6979) {
    const Bytes qx = hex(v.qx), qy = hex(v.qy), r = hex(v.r), s = hex(v.s), digest = hex(v.digest);
    EXPECT_TRUE(verify(v.curve, qx, qy, r, s, digest)) << v.r;
    Bytes changed = digest;
    changed[changed.size() - 1] ^= 0x01;
    EXPECT_FALSE(verify(v.curve, qx, qy, r, s, changed)) << v.r;
    EXPECT_FALSE(verify(v.curve, qx, qy, s, r, digest)) << v.r;
    EXPECT_FALSE(verify(v.curve == 0 ? 1 : 0, qx, qy, r, s, digest)) << v.r;
  }
}

TEST(Ecdsa, OutOfRangeComponentsRefused) {
  for (const Vector& v : kRfc6979) {
    const EcCurve& curve = ec_curve(v.curve);
    const Bytes qx = hex(v.qx), qy = hex(v.qy), r = hex(v.r), s = hex(v.s), digest = hex(v.digest);
    const Bytes zero(curve.length, 0);
    const Bytes n(curve.n, curve.n + curve.length);
    const Bytes p(curve.p, curve.p + curve.length);
    EXPECT_FALSE(verify(v.curve, qx, qy, zero, s, digest));
    EXPECT_FALSE(verify(v.curve, qx, qy, r, zero, digest));
    EXPECT_FALSE(verify(v.curve, qx, qy, n, s, digest));
    EXPECT_FALSE(verify(v.curve, qx, qy, r, n, digest));
    EXPECT_FALSE(verify(v.curve, p, qy, r, s, digest));
    EXPECT_FALSE(verify(v.curve, qx, p, r, s, digest));
    EXPECT_FALSE(verify(v.curve, qx, qy, Bytes{}, s, digest));
    // Leading zero bytes and long components are read whole.
    Bytes padded_r(5000, 0);
    padded_r.insert(padded_r.end(), r.begin(), r.end());
    EXPECT_TRUE(verify(v.curve, qx, qy, padded_r, s, digest));
    Bytes long_s(2000, 0x7F);
    EXPECT_FALSE(verify(v.curve, qx, qy, r, long_s, digest));
  }
}

TEST(Ecdsa, LongDigestIsCutToTheCurveLength) {
  const Vector& v = kRfc6979[0];
  Bytes digest = hex(v.digest);
  // A SHA-512-sized digest: only its first 32 bytes count on P-256.
  Bytes long_digest = digest;
  for (int i = 0; i < 32; ++i) long_digest.push_back(static_cast<uint8_t>(i * 37));
  EXPECT_TRUE(verify(0, hex(v.qx), hex(v.qy), hex(v.r), hex(v.s), long_digest));
  long_digest[40] ^= 0xFF;
  EXPECT_TRUE(verify(0, hex(v.qx), hex(v.qy), hex(v.r), hex(v.s), long_digest));
  long_digest[31] ^= 0x80;
  EXPECT_FALSE(verify(0, hex(v.qx), hex(v.qy), hex(v.r), hex(v.s), long_digest));
}

TEST(Ecdsa, PointOnCurve) {
  for (int flag : {0, 1}) {
    const EcCurve& curve = ec_curve(flag);
    Bytes gx(curve.gx, curve.gx + curve.length), gy(curve.gy, curve.gy + curve.length);
    EXPECT_TRUE(ec_point_on_curve(flag, gx.size(), gx.data(), gy.size(), gy.data()));
    EXPECT_FALSE(ec_point_on_curve(flag == 0 ? 1 : 0, gx.size(), gx.data(), gy.size(), gy.data()));
    Bytes gy1 = gy;
    gy1.back() += 1;
    EXPECT_FALSE(ec_point_on_curve(flag, gx.size(), gx.data(), gy1.size(), gy1.data()));
    const Bytes p(curve.p, curve.p + curve.length);
    EXPECT_FALSE(ec_point_on_curve(flag, p.size(), p.data(), gy.size(), gy.data()));
    const Bytes huge(1089, 1);
    EXPECT_FALSE(ec_point_on_curve(flag, huge.size(), huge.data(), gy.size(), gy.data()));
  }
  const Bytes qx = hex(kP384X), qy = hex(kP384Y);
  EXPECT_TRUE(ec_point_on_curve(1, qx.size(), qx.data(), qy.size(), qy.data()));
}

// Group laws on the curve: G + G = 2G, G + (-G) = infinity, n·G = infinity,
// (n - 1)·G = -G, and addition with infinity on either side.
TEST(Ecdsa, GroupLaws) {
  for (int flag : {0, 1}) {
    const EcCurve& curve = ec_curve(flag);
    BigInt p;
    bigint_from_bytes(p, curve.length, curve.p);
    EcJacobianPoint g;
    bigint_from_bytes(g.x, curve.length, curve.gx);
    bigint_from_bytes(g.y, curve.length, curve.gy);
    const uint8_t one = 1;
    bigint_from_bytes(g.z, 1, &one);
    EcJacobianPoint doubled, sum, result;
    ec_double(g, p, doubled);
    ec_add(g, g, p, sum);
    BigInt x1, x2;
    ASSERT_TRUE(ec_affine_x(doubled, curve, x1));
    ASSERT_TRUE(ec_affine_x(sum, curve, x2));
    EXPECT_EQ(bigint_compare(x1, x2), 0);
    EcJacobianPoint negative = g;
    bigint_sub_mod(BigInt{}, g.y, p, negative.y);
    ec_add(g, negative, p, result);
    EXPECT_EQ(result.z.used, 0);
    EXPECT_FALSE(ec_affine_x(result, curve, x1));
    ec_scalar_mul(curve.length, curve.n, g, p, result);
    EXPECT_EQ(result.z.used, 0);
    EXPECT_EQ(result.x.used, 1);  // infinity is written as (1, 1, 0)
    Bytes n_minus_1(curve.n, curve.n + curve.length);
    n_minus_1.back() -= 1;
    ec_scalar_mul(n_minus_1.size(), n_minus_1.data(), g, p, result);
    ASSERT_TRUE(ec_affine_x(result, curve, x1));
    EXPECT_EQ(bigint_compare(x1, g.x), 0);
    ec_add(result, g, p, result);
    EXPECT_EQ(result.z.used, 0);
    EcJacobianPoint infinity = result;
    ec_add(infinity, doubled, p, result);
    ASSERT_TRUE(ec_affine_x(result, curve, x2));
    ASSERT_TRUE(ec_affine_x(doubled, curve, x1));
    EXPECT_EQ(bigint_compare(x1, x2), 0);
    ec_add(doubled, infinity, p, result);
    ASSERT_TRUE(ec_affine_x(result, curve, x2));
    EXPECT_EQ(bigint_compare(x1, x2), 0);
    ec_scalar_mul(3, hex("00 00 00").data(), g, p, result);
    EXPECT_EQ(result.z.used, 0);
  }
}

#if ZEQ_HAVE_OPENSSL
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An OpenSSL key on the curve and its uncompressed public point.
Pkey make_key(int flag, Bytes* point) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", flag == 0 ? "P-256" : "P-384"));
  EXPECT_NE(key, nullptr);
  size_t length = 0;
  point->resize(200);
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size(), &length),
            1);
  point->resize(length);
  return key;
}

Bytes sign_digest(EVP_PKEY* key, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  size_t length = 0;
  EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()), 1);
  Bytes signature(length);
  EXPECT_EQ(EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()), 1);
  signature.resize(length);
  EVP_PKEY_CTX_free(ctx);
  return signature;
}

bool verify_der(int flag, const Bytes& point, const Bytes& signature, const Bytes& digest) {
  const size_t l = ec_curve(flag).length;
  uint64_t r_length, s_length;
  const uint8_t *r, *s;
  if (!der_parse_ecdsa_signature(signature.size(), signature.data(), &r_length, &r, &s_length, &s)) return false;
  return ecdsa_verify(flag, l, point.data() + 1, l, point.data() + 1 + l, r_length, r, s_length, s, digest.size(),
                      digest.data());
}
#endif

// OpenSSL's signatures over random digests verify, and each fails once any
// one bit of the signature, the digest or the public key changes.
TEST(Ecdsa, OpensslSignaturesVerifyAndEveryBitMatters) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(6979);
  for (int flag : {0, 1}) {
    Bytes point;
    Pkey key = make_key(flag, &point);
    ASSERT_EQ(point.size(), 1 + 2 * ec_curve(flag).length);
    for (size_t digest_length : {32, 48, 64, 20}) {
      Bytes digest(digest_length);
      for (uint8_t& b : digest) b = static_cast<uint8_t>(rng());
      const Bytes signature = sign_digest(key.get(), digest);
      ASSERT_TRUE(verify_der(flag, point, signature, digest)) << flag << " " << digest_length;
      if (digest_length != 48) continue;
      for (size_t bit = 0; bit < 8 * signature.size(); bit += testing::kBitStride) {
        Bytes changed = signature;
        changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_FALSE(verify_der(flag, point, changed, digest)) << "signature bit " << bit;
      }
      const size_t used = std::min<size_t>(digest.size(), ec_curve(flag).length);
      for (size_t bit = 0; bit < 8 * used; bit += testing::kBitStride) {
        Bytes changed = digest;
        changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_FALSE(verify_der(flag, point, signature, changed)) << "digest bit " << bit;
      }
      for (size_t bit = 8; bit < 8 * point.size(); bit += 4 * testing::kBitStride + 3) {
        Bytes changed = point;
        changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_FALSE(verify_der(flag, changed, signature, digest)) << "key bit " << bit;
      }
    }
  }
#endif
}

// Many keys and messages: agreement with OpenSSL over random signatures.
TEST(Ecdsa, RandomKeysAgreeWithOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(186);
  const int rounds = 10000 / testing::kSampleDivisor;
  for (int round = 0; round < rounds; ++round) {
    const int flag = round % 2;
    Bytes point;
    Pkey key = make_key(flag, &point);
    Bytes digest(flag == 0 ? 32 : 48);
    for (uint8_t& b : digest) b = static_cast<uint8_t>(rng());
    Bytes signature = sign_digest(key.get(), digest);
    ASSERT_TRUE(verify_der(flag, point, signature, digest)) << round;
    if (round % 8 != 0) continue;
    const size_t bit = rng() % (8 * signature.size());
    signature[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_FALSE(verify_der(flag, point, signature, digest)) << round << " bit " << bit;
  }
#endif
}

}  // namespace
}  // namespace zeq
