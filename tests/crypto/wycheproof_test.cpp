// The public Wycheproof vectors (kept in tests/crypto/wycheproof/, origin and
// selection in the README there) for every primitive the engine offers: each
// case's expected result must be what our code gives. AES-GCM runs once on
// each vector level, so both the AES-NI and the portable path meet the same
// cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/der.h"
#include "crypto/ecdsa.h"
#include "crypto/hmac_kdf.h"
#include "crypto/p256_ecdh.h"
#include "crypto/rsa_verify.h"
#include "crypto/sha2.h"
#include "crypto/wycheproof_runner.h"
#include "crypto/x25519.h"
#include "support/simd_levels.h"

namespace zeq {
namespace {

using testing::Bytes;
using testing::hex_of;
using testing::int_of;
using testing::member;
using testing::text_of;
using testing::VectorCase;
using testing::Verdict;

Verdict verdict(bool accepted) { return accepted ? Verdict::accepted : Verdict::refused; }

const uint8_t* data_or_empty(const Bytes& b) {
  static const uint8_t kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

// Seals the message and compares with the case's ciphertext and tag, then
// opens the case's ciphertext; accepted only when both agree with it, so a
// valid case checks both directions and an invalid one must fail to open.
Verdict aes_gcm_case(const VectorCase& c) {
  if (int_of(c.group, "ivSize") != 96 || int_of(c.group, "tagSize") != 128) return Verdict::unsupported;
  const Bytes key = hex_of(c.test, "key"), iv = hex_of(c.test, "iv"), aad = hex_of(c.test, "aad");
  const Bytes msg = hex_of(c.test, "msg"), ct = hex_of(c.test, "ct"), tag = hex_of(c.test, "tag");
  AesKeySchedule schedule;
  if (!aes_expand_key(schedule, key.size(), key.data())) return Verdict::unsupported;
  Bytes plain(ct.size() + 1, 0xEE);
  const bool opened = gcm_open(schedule, iv.size(), iv.data(), aad.size(), data_or_empty(aad), ct.size(),
                               data_or_empty(ct), tag.size(), tag.data(), plain.size(), plain.data());
  if (!opened) {
    for (uint8_t b : plain) EXPECT_EQ(b, 0xEE) << "tcId " << c.id << ": a refused open wrote plaintext";
    return Verdict::refused;
  }
  Bytes sealed(msg.size() + 1), sealed_tag(16);
  gcm_seal(schedule, iv.size(), iv.data(), aad.size(), data_or_empty(aad), msg.size(), data_or_empty(msg),
           sealed.size(), sealed.data(), sealed_tag.size(), sealed_tag.data());
  sealed.resize(msg.size());
  plain.resize(ct.size());
  return verdict(plain == msg && sealed == ct && sealed_tag == tag);
}

TEST(Wycheproof, AesGcmOnEveryPath) {
  testing::for_each_simd_level([] { testing::run_vector_file("aes_gcm_test.json", {}, aes_gcm_case); });
}

HashKind hash_named(const std::string& name) {
  if (name == "SHA-384") return HashKind::sha384;
  if (name == "SHA-512") return HashKind::sha512;
  EXPECT_EQ(name, "SHA-256");
  return HashKind::sha256;
}

Verdict rsa_pkcs1_case(const VectorCase& c) {
  const auto key = member(c.group, "publicKey");
  const Bytes n = hex_of(key, "modulus"), e = hex_of(key, "publicExponent");
  const Bytes msg = hex_of(c.test, "msg"), sig = hex_of(c.test, "sig");
  const HashKind kind = hash_named(text_of(c.group, "sha"));
  uint8_t digest[64];
  hash_by_kind(kind, msg.size(), data_or_empty(msg), sizeof digest, digest);
  return verdict(rsa_pkcs1_verify(n.size(), n.data(), e.size(), e.data(), sig.size(), data_or_empty(sig), kind,
                                  hash_digest_length(kind), digest));
}

// A DigestInfo without its NULL parameters is refused: only the one DER
// encoding of RFC 8017 is compared.
const std::map<std::string, Verdict> kRsaAcceptable = {{"MissingNull", Verdict::refused}};

TEST(Wycheproof, RsaPkcs1Signatures) {
  for (const char* file : {"rsa_signature_2048_sha256_test.json", "rsa_signature_3072_sha256_test.json",
                           "rsa_signature_4096_sha256_test.json"}) {
    SCOPED_TRACE(file);
    testing::run_vector_file(file, kRsaAcceptable, rsa_pkcs1_case);
  }
}

// A signature that is the right value with zero bytes in front is another
// encoding of the same signature; only the modulus's length is taken.
TEST(Wycheproof, RsaSignatureWithLeadingZerosIsRefused) {
  bool seen = false;
  testing::run_vector_file("rsa_signature_2048_sha256_test.json", kRsaAcceptable, [&](const VectorCase& c) {
    const Verdict v = rsa_pkcs1_case(c);
    if (c.result != "valid" || seen) return v;
    seen = true;
    const auto key = member(c.group, "publicKey");
    const Bytes n = hex_of(key, "modulus"), e = hex_of(key, "publicExponent"), msg = hex_of(c.test, "msg");
    uint8_t digest[32];
    sha256(msg.size(), data_or_empty(msg), sizeof digest, digest);
    for (size_t zeros : {1, 2, 16}) {
      Bytes longer(zeros, 0);
      const Bytes sig = hex_of(c.test, "sig");
      longer.insert(longer.end(), sig.begin(), sig.end());
      EXPECT_FALSE(rsa_pkcs1_verify(n.size(), n.data(), e.size(), e.data(), longer.size(), longer.data(),
                                    HashKind::sha256, 32, digest))
          << zeros << " leading zero bytes";
    }
    return v;
  });
  EXPECT_TRUE(seen);
}

Verdict x25519_case(const VectorCase& c) {
  const Bytes pub = hex_of(c.test, "public"), priv = hex_of(c.test, "private"), shared = hex_of(c.test, "shared");
  if (pub.size() != 32 || priv.size() != 32) return Verdict::refused;
  uint8_t out[32];
  if (!x25519(sizeof out, out, priv.size(), priv.data(), pub.size(), pub.data())) return Verdict::refused;
  return verdict(shared.size() == 32 && std::memcmp(out, shared.data(), 32) == 0);
}

// A public value of small order gives the all-zero secret, which x25519
// refuses (a TLS 1.3 peer must not get away with it); every other
// "acceptable" public value (on the twist, not canonical) is used as RFC
// 7748 says, masking the top bit and reducing.
const std::map<std::string, Verdict> kX25519Acceptable = {
    {"ZeroSharedSecret", Verdict::refused},    {"SmallPublicKey", Verdict::refused},
    {"LowOrderPublic", Verdict::refused},      {"Twist", Verdict::accepted},
    {"NonCanonicalPublic", Verdict::accepted},
};

TEST(Wycheproof, X25519) { testing::run_vector_file("x25519_test.json", kX25519Acceptable, x25519_case); }

// The scalar as 32 big-endian bytes; a longer one with leading zeros is cut.
bool p256_scalar_bytes(Bytes priv, uint8_t out[32]) {
  while (priv.size() > 32 && priv.front() == 0) priv.erase(priv.begin());
  if (priv.size() > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - priv.size(), priv.data(), priv.size());
  return true;
}

Verdict p256_ecdh_case(const VectorCase& c) {
  const Bytes pub = hex_of(c.test, "public"), shared = hex_of(c.test, "shared");
  uint8_t scalar[32], out[32];
  if (!p256_scalar_bytes(hex_of(c.test, "private"), scalar)) return Verdict::refused;
  if (!p256_ecdh(scalar, pub.size(), data_or_empty(pub), out)) return Verdict::refused;
  return verdict(shared.size() == 32 && std::memcmp(out, shared.data(), 32) == 0);
}

// Only uncompressed points are taken: TLS 1.3 key shares are uncompressed.
const std::map<std::string, Verdict> kEcdhAcceptable = {{"CompressedPoint", Verdict::refused},
                                                        {"CompressedPublic", Verdict::refused}};

TEST(Wycheproof, EcdhP256) {
  testing::run_vector_file("ecdh_secp256r1_ecpoint_test.json", kEcdhAcceptable, p256_ecdh_case);
}

Verdict ecdsa_case(const VectorCase& c) {
  const auto key = member(c.group, "publicKey");
  const Bytes q = hex_of(key, "uncompressed");
  if (q.size() != 65 || q[0] != 0x04) return Verdict::unsupported;
  const Bytes msg = hex_of(c.test, "msg"), sig = hex_of(c.test, "sig");
  uint8_t digest[32];
  sha256(msg.size(), data_or_empty(msg), sizeof digest, digest);
  uint64_t r_length, s_length;
  const uint8_t *r, *s;
  if (!der_parse_ecdsa_signature(sig.size(), data_or_empty(sig), &r_length, &r, &s_length, &s)) {
    return Verdict::refused;
  }
  return verdict(ecdsa_verify(0, 32, q.data() + 1, 32, q.data() + 33, r_length, r, s_length, s, 32, digest));
}

// BER instead of DER is refused: a signature has one encoding.
const std::map<std::string, Verdict> kEcdsaAcceptable = {{"BerEncodedSignature", Verdict::refused},
                                                         {"MissingZero", Verdict::refused}};

TEST(Wycheproof, EcdsaP256Sha256) {
  testing::run_vector_file("ecdsa_secp256r1_sha256_test.json", kEcdsaAcceptable, ecdsa_case);
}

Verdict hmac_case(const VectorCase& c) {
  const Bytes key = hex_of(c.test, "key"), msg = hex_of(c.test, "msg"), tag = hex_of(c.test, "tag");
  const int64_t tag_bits = int_of(c.group, "tagSize");
  if (tag_bits <= 0 || tag_bits % 8 != 0 || tag_bits > 256) return Verdict::unsupported;
  uint8_t mac[32];
  hmac_sha256(key.size(), data_or_empty(key), msg.size(), data_or_empty(msg), sizeof mac, mac);
  const size_t n = static_cast<size_t>(tag_bits / 8);
  return verdict(tag.size() == n && constant_time_equal(n, mac, tag.data()));
}

TEST(Wycheproof, HmacSha256) { testing::run_vector_file("hmac_sha256_test.json", {}, hmac_case); }

// Extract is HMAC(salt, IKM) (an empty salt is the same key as 32 zero
// bytes); Expand is ours.
Verdict hkdf_case(const VectorCase& c) {
  const Bytes ikm = hex_of(c.test, "ikm"), salt = hex_of(c.test, "salt"), info = hex_of(c.test, "info");
  const Bytes okm = hex_of(c.test, "okm");
  const int64_t size = int_of(c.test, "size");
  // Longer outputs than 255 blocks are refused by hkdf_expand's contract.
  if (size < 0 || size > 255 * 32) return Verdict::refused;
  uint8_t prk[32];
  hmac_sha256(salt.size(), data_or_empty(salt), ikm.size(), data_or_empty(ikm), sizeof prk, prk);
  Bytes out(static_cast<size_t>(size) + 1);
  hkdf_expand(sizeof prk, prk, info.size(), data_or_empty(info), static_cast<size_t>(size), out.data());
  out.resize(static_cast<size_t>(size));
  return verdict(out == okm);
}

TEST(Wycheproof, HkdfSha256) { testing::run_vector_file("hkdf_sha256_test.json", {}, hkdf_case); }

}  // namespace
}  // namespace zeq
