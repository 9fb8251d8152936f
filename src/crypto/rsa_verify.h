// RSA signature verification in both paddings of PKCS #1 (RFC 8017):
// RSASSA-PKCS1-v1_5 and RSASSA-PSS with MGF1, over SHA-256, SHA-384 or
// SHA-512; and the check that one certificate was signed by the key of
// another, by RSA or ECDSA as its signature algorithm says.
//
// Only public keys: no signing, no private-key operation, nothing secret, so
// nothing runs in constant time. A key is the big-endian modulus and public
// exponent as a certificate encodes them (a leading zero allowed).
//
// Limits: moduli of more than 4352 bits, or an exponent not below the
// modulus, are refused (the signature does not verify) before any
// exponentiation, so that no key from outside can exceed the capacity of the
// big integers or make an exponentiation run long. A signature whose length in
// bytes is not the modulus's (counted from its first non-zero byte) does not
// verify, leading zeros or not. A HashKind outside 0..2, a
// digest shorter than its hash, a PSS salt that with the hash exceeds 128
// bytes and an MGF1 seed over 512 bytes are the caller's faults and stop the
// process; the callers pass constants.
//
// Everything lives on the stack; any thread.
#pragma once

#include <cstdint>

#include "crypto/sha2.h"
#include "crypto/x509.h"

namespace zeq {

inline constexpr int kRsaMaxModulusBits = 4352;

// cert_verify_signature results.
inline constexpr int kCertSignatureValid = 0;
inline constexpr int kCertSignatureInvalid = 4;
inline constexpr int kCertSignatureUnsupported = 5;

// True when the signature is a valid RSASSA-PKCS1-v1_5 signature of the
// digest (its first hash-length bytes), DigestInfo with NULL parameters.
bool rsa_pkcs1_verify(uint64_t modulus_length, const uint8_t* modulus, uint64_t exponent_length,
                      const uint8_t* exponent, uint64_t signature_length, const uint8_t* signature, HashKind kind,
                      uint64_t digest_length, const uint8_t* digest);

// True when the signature is a valid RSASSA-PSS signature of the message
// hash, MGF1 over the same hash and the given salt length.
bool rsa_pss_verify(uint64_t modulus_length, const uint8_t* modulus, uint64_t exponent_length, const uint8_t* exponent,
                    uint64_t signature_length, const uint8_t* signature, HashKind kind, uint64_t hash_length,
                    const uint8_t* hash, uint64_t salt_length);

// MGF1 (RFC 8017 B.2.1): fills `mask_length` bytes.
void mgf1(HashKind kind, uint64_t seed_length, const uint8_t* seed, uint64_t mask_length, uint8_t* mask);

// Whether `cert` was signed by the key of `issuer`: kCertSignatureValid,
// kCertSignatureInvalid, or kCertSignatureUnsupported for an algorithm, curve
// or key encoding this system does not verify (RSA-PSS only with SHA-256,
// MGF1-SHA-256 and a 32-byte salt; RSA moduli of up to 4352 bits).
int cert_verify_signature(const X509Certificate& cert, const X509Certificate& issuer);

}  // namespace zeq
