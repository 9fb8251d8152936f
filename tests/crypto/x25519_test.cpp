/*
 * Checks X25519 and the field arithmetic beneath it against published vectors, edge cases and,
 * where built in, OpenSSL. Most scalar tests go through dh, which runs x25519 into a local buffer
 * and returns hex, so expected values are plain strings in little-endian byte order. The Fe25519
 * tests work one layer lower: they unpack bytes or set limbs directly, do the arithmetic, and pack
 * again to compare. The last test draws random inputs and needs the OpenSSL helper just above it.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/test_bytes.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

// The base point u = 9 as 32 little-endian bytes: "09" and 62 zero digits make 64 hex digits.
const Bytes kBase = from_hex("09" + std::string(62, '0'));

// Passes the vectors' real sizes through, so a test can hand in more than 32 bytes. Both inputs
// need at least 32, because a refused call leaves out unwritten and the hex would then come from
// uninitialised memory. The result is returned even when x25519 says false; callers who care pass
// ok.
std::string dh(const Bytes& scalar, const Bytes& u, bool* ok = nullptr) {
  uint8_t out[32];
  bool r = x25519(sizeof out, out, scalar.size(), scalar.data(), u.size(), u.data());
  if (ok) *ok = r;
  return to_hex(out, 32);
}

TEST(X25519, Rfc7748ScalarMultiplications) {
  EXPECT_EQ(dh(from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
               from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(dh(from_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
               from_hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// The 1000-step result is checked in the optimised build only: unoptimised
// and sanitized, the steps take most of a minute.
TEST(X25519, Rfc7748IteratedFunction) {
  // Scalar and point both start as 9. Each step computes the next k from (k, u), and the old k
  // becomes the next u.
  Bytes k = kBase, u = kBase;
  const int steps = testing::kOptimisedBuild ? 1000 : 1;
  for (int i = 1; i <= steps; ++i) {
    // A fresh buffer keeps the old k intact until u has taken it; writing straight into k would
    // lose the value the next step needs.
    Bytes r(32);
    ASSERT_TRUE(x25519(32, r.data(), 32, k.data(), 32, u.data()));
    u = k;
    k = r;
    // The first step is checked in every build, so the slow builds still compare one published
    // value.
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  if (steps == 1000) {
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(dh(alice, kBase), alice_pub);
  EXPECT_EQ(dh(bob, kBase), bob_pub);
  // Each side combines its own scalar with the other's public key, and both must reach the same
  // secret.
  EXPECT_EQ(dh(alice, from_hex(bob_pub)), shared);
  EXPECT_EQ(dh(bob, from_hex(alice_pub)), shared);
}

TEST(X25519, InputBitsOutsideTheDefinitionAreIgnored) {
  const Bytes scalar = from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const Bytes u = from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const std::string expected = dh(scalar, u);
  // u's top bit.
  Bytes u_top = u;
  // The last byte goes from 4c to cc, which sets bit 255; field elements use bits 0 to 254.
  u_top[31] |= 0x80;
  EXPECT_EQ(dh(scalar, u_top), expected);
  // The scalar bits that clamping sets or clears.
  Bytes raw = scalar, clamped = scalar;
  // Here a5 becomes a7, and c4 stays c4 since its two top bits are already set.
  raw[0] |= 0x07;
  raw[31] |= 0xC0;
  // The opposite direction: a5 becomes a0 and c4 becomes 44, the form clamping itself yields. All
  // three scalars must therefore give one result.
  clamped[0] &= 0xf8;
  clamped[31] = static_cast<uint8_t>((clamped[31] & 0x7f) | 0x40);
  EXPECT_EQ(dh(raw, u), expected);
  EXPECT_EQ(dh(clamped, u), expected);
  // A u at or above the prime counts modulo the prime: p + 9 acts as 9.
  Bytes p_plus_9 = from_hex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // In little-endian order the prime starts with ed, and ed + 9 = f6 without a carry.
  EXPECT_EQ(dh(scalar, p_plus_9), dh(scalar, kBase));
  // Bytes after the 32nd are not read.
  Bytes longer = u;
  longer.resize(40, 0xFF);
  EXPECT_EQ(dh(scalar, longer), expected);
}

TEST(X25519, SmallOrderPointsGiveZeroAndFalse) {
  const Bytes scalar = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      // The points of order 8 and p - 1 (order 2).
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // p itself, and p + 1, which are 0 and 1 modulo p.
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // A clamped scalar is a multiple of 8, so it sends each of these points to the identity, which
  // is written as zero. The output has to be written even though the call returns false: dh does
  // not clear its buffer first.
  for (const char* u : small_order) {
    bool ok = true;
    EXPECT_EQ(dh(scalar, from_hex(u), &ok), std::string(64, '0')) << u;
    EXPECT_FALSE(ok) << u;
  }
  // A counter-check with the same scalar: an ordinary point must give true, so a function that
  // answered false to everything would fail here.
  bool ok = false;
  dh(scalar, kBase, &ok);
  EXPECT_TRUE(ok);
}

TEST(X25519, ShortArgumentsAreRefusedBeforeAnything) {
  const Bytes s(32, 7), u = kBase;
  uint8_t out[32];
  // The fill pattern shows whether a refused call touched the output.
  std::memset(out, 0xAA, sizeof out);
  // Each call shortens one length to 31 and leaves the other two at 32, so each check is exercised
  // alone. The last call passes null pointers with length 0 and must be refused on the length.
  EXPECT_FALSE(x25519(31, out, 32, s.data(), 32, u.data()));
  EXPECT_FALSE(x25519(32, out, 31, s.data(), 32, u.data()));
  EXPECT_FALSE(x25519(32, out, 32, s.data(), 31, u.data()));
  EXPECT_FALSE(x25519(32, out, 0, nullptr, 0, nullptr));
  EXPECT_EQ(to_hex(out, 32), std::string(64, 'a'));
}

TEST(Fe25519, PackIsCanonical) {
  struct Case {
    const char* in;
    const char* packed;
  };
  const Case cases[] = {
      // p packs to 0, p + 1 to 1, 2^255 - 1 to 18, p - 1 stays.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "00"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "01"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "12"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    Fe25519 f;
    Bytes in = from_hex(c.in);
    fe25519_unpack(f, in.size(), in.data());
    uint8_t out[32];
    fe25519_pack(sizeof out, out, f);
    std::string want = c.packed;
    // Short entries are padded with zeros to 64 digits, so "12" means 18 followed by 31 zero
    // bytes; a full-length entry is unchanged.
    want.resize(64, '0');
    EXPECT_EQ(to_hex(out, 32), want) << c.in;
  }
  // Limbs beyond 51 bits still pack to the value they stand for: 2^51 in
  // limb 0 is 1 in limb 1, 2^52 in limb 4 is 2^256 = 38, and every limb at
  // its word's limit is (2^64 - 1)(1 + 2^51 + ... + 2^204) modulo p.
  struct LimbCase {
    // Limbs are set directly because unpacking bytes would not produce such oversized values. Limb
    // i weighs 2^(51 i).
    Fe25519 element;
    const char* packed;
  };
  const uint64_t all = ~uint64_t{0};
  const LimbCase limb_cases[] = {
      {{{uint64_t{1} << 51, 0, 0, 0, 0}}, "0000000000000800000000000000000000000000000000000000000000000000"},
      {{{0, 0, 0, 0, uint64_t{1} << 52}}, "2600000000000000000000000000000000000000000000000000000000000000"},
      {{{all, all, all, all, all}}, "ff5f02000000f8ff00000000c0ff0700000000fe3f00000000f0ff0100000000"},
  };
  for (const auto& c : limb_cases) {
    uint8_t out[32];
    fe25519_pack(32, out, c.element);
    EXPECT_EQ(to_hex(out, 32), c.packed);
  }
}

TEST(Fe25519, MultiplicationModuloThePrime) {
  const Bytes p_minus_1 = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Fe25519 m, r;
  fe25519_unpack(m, 32, p_minus_1.data());
  fe25519_mul(r, m, m);  // (-1)^2 = 1
  uint8_t out[32];
  fe25519_pack(32, out, r);
  EXPECT_EQ(to_hex(out, 32), "01" + std::string(62, '0'));
  // 2^128 * 2^128 = 2^256 = 38.
  Fe25519 two128{};
  // Limb 2 weighs 2^102, so 2^26 in it stands for 2^128. The product 2^256 is 2 * 2^255, which is
  // 2 * 19 = 38, or hex 26.
  two128.limb[2] = uint64_t{1} << 26;
  fe25519_mul(r, two128, two128);
  fe25519_pack(32, out, r);
  EXPECT_EQ(to_hex(out, 32), "26" + std::string(62, '0'));
}

#if ZEQ_HAVE_OPENSSL
// OpenSSL's X25519, or an empty string where it refuses (an all-zero result).
std::string openssl_x25519(const Bytes& scalar, const Bytes& u) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  uint8_t out[32];
  // Holds the buffer size going in and the number of bytes written coming out, so it is used only
  // after a successful derive.
  size_t n = sizeof out;
  // The order is required: the context is initialised, then given its peer, then derives. The
  // first failure skips the rest.
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out, &n) == 1;
  // Reached on success and failure alike, because the steps above only record their outcome in ok.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  return ok ? to_hex(out, n) : std::string();
}
#endif

TEST(X25519, RandomKeysMatchOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  // The fixed seed starts the generator in the same state on every run, so the round number a
  // failure prints can be reached again.
  std::mt19937_64 rng(7748);
  for (int round = 0; round < testing::kSlowRounds; ++round) {
    Bytes scalar = testing::random_bytes(rng, 32);
    // Random u values, public keys made from the base point, and values at
    // or above the prime.
    Bytes u;
    switch (round % 3) {
      case 0: u = testing::random_bytes(rng, 32); break;
      case 1: {
        Bytes other = testing::random_bytes(rng, 32);
        u.resize(32);
        ASSERT_TRUE(x25519(32, u.data(), 32, other.data(), 32, kBase.data()));
        break;
      }
      default:
        u = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        // The offset runs from 0 to 18, and ed + 18 = ff, so no carry occurs. This covers p up to
        // 2^255 - 1, all the 255-bit values not below the prime.
        u[0] = static_cast<uint8_t>(0xed + rng() % 19);
        // Sets the ignored top bit in about half of these rounds.
        u[31] |= static_cast<uint8_t>(rng() & 0x80);
        break;
    }
    bool ok = false;
    std::string ours = dh(scalar, u, &ok);
    std::string ref = openssl_x25519(scalar, u);
    // Offsets 0 and 1 above give p and p + 1, which are small-order points, so refusals do come up
    // and must match a false return here.
    if (ref.empty()) {
      ASSERT_FALSE(ok) << "round " << round;
    } else {
      ASSERT_TRUE(ok) << "round " << round;
      ASSERT_EQ(ours, ref) << "round " << round << " u " << to_hex(u);
    }
  }
#endif
}

}  // namespace
}  // namespace zeq
