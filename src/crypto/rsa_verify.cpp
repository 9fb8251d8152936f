/*
 * Recovers the padded message of an RSA signature by modular exponentiation and compares it with
 * the padding that the digest calls for, and settles whether a certificate's signature matches its
 * issuer's key. Both RSA verifiers go through the same bounds checks and exponentiation, get back
 * the bit count of the modulus and lay out the padded message from it. The certificate check
 * hashes the signed bytes first, then hands that digest to one of the RSA verifiers or to ECDSA.
 * Bad input yields false or a result code, while a caller's broken precondition stops the process.
 */
#include "crypto/rsa_verify.h"

#include <cstring>

#include "core/invariant.h"
#include "crypto/bigint.h"
#include "crypto/der.h"
#include "crypto/ecdsa.h"

namespace zeq {
namespace {

// The file and line reported are those of this helper, so the text has to tell one check from
// another.
void require(bool condition, const char* text) {
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

// The DigestInfo prefixes of RFC 8017 9.2 note 1 (NULL parameters), by HashKind.
constexpr uint8_t kDigestInfo[3][19] = {
    {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
    {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
    {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
};

// Ample for the largest accepted modulus: 4352 bits make 544 bytes.
constexpr uint64_t kMaxEncodedMessage = 1024;
constexpr uint64_t kMaxMgf1Seed = 512;
constexpr uint64_t kMaxPssHashAndSalt = 128;

uint64_t hash_length_of(HashKind kind) {
  require(static_cast<uint8_t>(kind) <= 2, "rsa: unknown hash kind");
  return hash_digest_length(kind);
}

// Bits of the modulus from its first non-zero byte; 0 for an all-zero one.
uint64_t modulus_bits(uint64_t length, const uint8_t* modulus) {
  uint64_t i = 0;
  while (i < length && modulus[i] == 0) ++i;
  // This also keeps a zero byte away from __builtin_clz, whose result is undefined for 0.
  if (i == length) return 0;
  // The count is over 32 bits, so a top byte of 0x80 gives 32 - 24 = 8. For 257 bytes with one
  // leading zero the sum is 8 * (257 - 1 - 1) + 8 = 2048.
  return 8 * (length - i - 1) + (32 - __builtin_clz(modulus[i]));
}

// m = s^e mod n after the checks both paddings share; false when the key
// is out of bounds, the signature's length is not the modulus's or s is not
// below n.
bool rsa_public_operation(uint64_t modulus_length, const uint8_t* modulus, uint64_t exponent_length,
                          const uint8_t* exponent, uint64_t signature_length, const uint8_t* signature, uint64_t* bits,
                          BigInt& m) {
  *bits = modulus_bits(modulus_length, modulus);
  if (*bits == 0 || *bits > kRsaMaxModulusBits) return false;
  // A signature is exactly as long as the modulus: leading zero bytes
  // beyond that would make one signature many.
  if (signature_length != (*bits + 7) / 8) return false;
  BigInt n, e, s;
  bigint_from_bytes(n, modulus_length, modulus);
  // An exponent at least as large as the modulus is no RSA key, and would
  // let a certificate name an exponentiation of any length.
  if (!bigint_from_bytes(e, exponent_length, exponent) || bigint_compare(e, n) >= 0) return false;
  // s and s + n would yield the same m, so values from n upward are refused.
  if (!bigint_from_bytes(s, signature_length, signature) || bigint_compare(s, n) >= 0) return false;
  bigint_modexp(s, exponent_length, exponent, n, m);
  return true;
}

// out must hold the whole digest, since the capacity passed on is the digest's own length; the
// callers here give 64 bytes, enough for SHA-512.
void hash_into(HashKind kind, uint64_t length, const uint8_t* bytes, uint8_t* out) {
  hash_by_kind(kind, length, bytes, hash_digest_length(kind), out);
}

}  // namespace

void mgf1(HashKind kind, uint64_t seed_length, const uint8_t* seed, uint64_t mask_length, uint8_t* mask) {
  const uint64_t h = hash_length_of(kind);
  require(seed_length <= kMaxMgf1Seed, "mgf1: seed too long");
  uint8_t input[kMaxMgf1Seed + 4];
  if (seed_length > 0) std::memcpy(input, seed, seed_length);
  uint8_t digest[64];
  // Each pass hashes the seed followed by a big-endian counter, and the last digest is cut to what
  // is left. A 223-byte mask from SHA-256 takes seven passes, six of 32 bytes and one of 31.
  for (uint32_t counter = 0; mask_length > 0; ++counter) {
    input[seed_length] = static_cast<uint8_t>(counter >> 24);
    input[seed_length + 1] = static_cast<uint8_t>(counter >> 16);
    input[seed_length + 2] = static_cast<uint8_t>(counter >> 8);
    input[seed_length + 3] = static_cast<uint8_t>(counter);
    hash_into(kind, seed_length + 4, input, digest);
    const uint64_t take = mask_length < h ? mask_length : h;
    std::memcpy(mask, digest, take);
    mask += take;
    mask_length -= take;
  }
}

bool rsa_pkcs1_verify(uint64_t modulus_length, const uint8_t* modulus, uint64_t exponent_length,
                      const uint8_t* exponent, uint64_t signature_length, const uint8_t* signature, HashKind kind,
                      uint64_t digest_length, const uint8_t* digest) {
  const uint64_t h = hash_length_of(kind);
  require(digest_length >= h, "rsa_pkcs1_verify: digest shorter than its hash");
  uint64_t bits = 0;
  BigInt m;
  if (!rsa_public_operation(modulus_length, modulus, exponent_length, exponent, signature_length, signature, &bits,
                            m)) {
    return false;
  }
  const uint64_t k = (bits + 7) / 8;
  // Two leading bytes, at least eight of 0xFF, the separator, 19 of prefix and the digest add up
  // to h + 30. The test also keeps the subtraction below from wrapping.
  if (k < h + 30) return false;
  uint8_t em[kMaxEncodedMessage];
  if (!bigint_to_bytes(m, k, em)) return false;
  if (em[0] != 0x00 || em[1] != 0x01) return false;
  // The position comes from the lengths, not from a search for the zero byte, so the digest has to
  // end at the last byte. With 2048 bits and SHA-256, k is 256 and the separator 204: 0xFF fills
  // 2..203, the prefix 205..223 and the digest 224..255.
  const uint64_t separator = k - h - 20;
  for (uint64_t i = 2; i < separator; ++i) {
    if (em[i] != 0xFF) return false;
  }
  return em[separator] == 0x00 && std::memcmp(em + separator + 1, kDigestInfo[static_cast<uint8_t>(kind)], 19) == 0 &&
         std::memcmp(em + separator + 20, digest, h) == 0;
}

bool rsa_pss_verify(uint64_t modulus_length, const uint8_t* modulus, uint64_t exponent_length, const uint8_t* exponent,
                    uint64_t signature_length, const uint8_t* signature, HashKind kind, uint64_t hash_length,
                    const uint8_t* hash, uint64_t salt_length) {
  const uint64_t h = hash_length_of(kind);
  require(hash_length >= h, "rsa_pss_verify: message hash shorter than its hash");
  require(salt_length <= kMaxPssHashAndSalt - h, "rsa_pss_verify: salt too long");
  uint64_t bits = 0;
  BigInt m;
  if (!rsa_public_operation(modulus_length, modulus, exponent_length, exponent, signature_length, signature, &bits,
                            m)) {
    return false;
  }
  // bits is at least 1 here, a zero modulus having been refused. The encoded message is one bit
  // shorter than the modulus, so for 2049 bits it takes 256 bytes where the signature takes 257.
  const uint64_t em_bits = bits - 1;
  const uint64_t em_length = (em_bits + 7) / 8;
  // The second test keeps db_length and one_at below from wrapping.
  if (em_length > kMaxEncodedMessage || em_length < h + salt_length + 2) return false;
  uint8_t em[kMaxEncodedMessage];
  if (!bigint_to_bytes(m, em_length, em)) return false;
  if (em[em_length - 1] != 0xBC) return false;
  const uint64_t db_length = em_length - h - 1;
  const uint8_t* stored_hash = em + db_length;
  // For 2048 bits em_bits is 2047 and em_length 256, so one bit is spare and top_mask is 0x80.
  const unsigned zero_bits = static_cast<unsigned>(8 * em_length - em_bits);
  const uint8_t top_mask = static_cast<uint8_t>(0xFF << (8 - zero_bits));
  if (zero_bits != 0 && (em[0] & top_mask) != 0) return false;
  uint8_t db[kMaxEncodedMessage];
  mgf1(kind, h, stored_hash, db_length, db);
  for (uint64_t i = 0; i < db_length; ++i) db[i] ^= em[i];
  // The mask was generated in whole bytes, so the XOR can set the spare top bits; they are cleared
  // before the zero check.
  if (zero_bits != 0) db[0] &= static_cast<uint8_t>(~top_mask);
  // With a 223-byte db and a 32-byte salt this is 190: zeros in 0..189, 0x01 at 190 and the salt
  // in 191..222.
  const uint64_t one_at = db_length - salt_length - 1;
  for (uint64_t i = 0; i < one_at; ++i) {
    if (db[i] != 0) return false;
  }
  if (db[one_at] != 0x01) return false;
  // The hash to match covers eight zero bytes, the message hash and the recovered salt, in that
  // order.
  uint8_t prime[8 + kMaxPssHashAndSalt] = {};
  std::memcpy(prime + 8, hash, h);
  if (salt_length > 0) std::memcpy(prime + 8 + h, db + db_length - salt_length, salt_length);
  uint8_t expect[64];
  hash_into(kind, 8 + h + salt_length, prime, expect);
  return std::memcmp(expect, stored_hash, h) == 0;
}

int cert_verify_signature(const X509Certificate& cert, const X509Certificate& issuer) {
  HashKind kind;
  switch (cert.signature_algorithm) {
    case SigAlg::rsa_sha256:
    case SigAlg::rsa_pss:
    case SigAlg::ecdsa_sha256: kind = HashKind::sha256; break;
    case SigAlg::rsa_sha384:
    case SigAlg::ecdsa_sha384: kind = HashKind::sha384; break;
    case SigAlg::rsa_sha512:
    case SigAlg::ecdsa_sha512: kind = HashKind::sha512; break;
    default: return kCertSignatureUnsupported;
  }
  uint8_t digest[64];
  hash_into(kind, cert.tbs_length, cert.tbs, digest);
  const uint64_t h = hash_digest_length(kind);
  const bool is_rsa = cert.signature_algorithm == SigAlg::rsa_sha256 ||
                      cert.signature_algorithm == SigAlg::rsa_sha384 ||
                      cert.signature_algorithm == SigAlg::rsa_sha512 || cert.signature_algorithm == SigAlg::rsa_pss;
  if (is_rsa) {
    if (issuer.key_type != kKeyTypeRsa) return kCertSignatureInvalid;
    // The verifiers would refuse such a key with a plain false, so it is caught here to be
    // reported as unsupported and not as invalid.
    if (modulus_bits(issuer.rsa_modulus_length, issuer.rsa_modulus) > kRsaMaxModulusBits) {
      return kCertSignatureUnsupported;
    }
    const bool valid = cert.signature_algorithm == SigAlg::rsa_pss
                           ? rsa_pss_verify(issuer.rsa_modulus_length, issuer.rsa_modulus, issuer.rsa_exponent_length,
                                            issuer.rsa_exponent, cert.signature_length, cert.signature, kind, h, digest,
                                            32)
                           : rsa_pkcs1_verify(issuer.rsa_modulus_length, issuer.rsa_modulus, issuer.rsa_exponent_length,
                                              issuer.rsa_exponent, cert.signature_length, cert.signature, kind, h,
                                              digest);
    return valid ? kCertSignatureValid : kCertSignatureInvalid;
  }
  if (issuer.key_type != kKeyTypeEc || issuer.ec_point_length == 0) return kCertSignatureInvalid;
  uint64_t l;
  int flag;
  // The curve comes from the issuer's key and the hash from the certificate's algorithm, so the
  // two lengths l and h can differ.
  if (issuer.ec_curve == kEcCurveP256) {
    l = 32;
    flag = 0;
  } else if (issuer.ec_curve == kEcCurveP384) {
    l = 48;
    flag = 1;
  } else {
    return kCertSignatureUnsupported;
  }
  // The point is 0x04 followed by two coordinates of l bytes: 65 bytes for P-256, 97 for P-384.
  // The length is tested before the first byte is read.
  if (issuer.ec_point_length != 2 * l + 1 || issuer.ec_point[0] != 0x04) return kCertSignatureUnsupported;
  uint64_t r_length, s_length;
  const uint8_t *r, *s;
  if (!der_parse_ecdsa_signature(cert.signature_length, cert.signature, &r_length, &r, &s_length, &s)) {
    return kCertSignatureInvalid;
  }
  const bool valid = ecdsa_verify(flag, l, issuer.ec_point + 1, l, issuer.ec_point + 1 + l, r_length, r, s_length, s, h,
                                  digest);
  return valid ? kCertSignatureValid : kCertSignatureInvalid;
}

}  // namespace zeq
