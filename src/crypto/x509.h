// A view of one DER-encoded X.509 certificate (RFC 5280) for signature and
// chain checks: the signed bytes, issuer and subject as raw DER, validity as
// comparable numbers, the public key (RSA, or EC on P-256 and P-384), the
// signature algorithm and value, the subjectAltName DNS names, and the
// extensions a chain verifier must honour (basicConstraints with its path
// length, keyUsage, extKeyUsage).
//
// It reads, it does not validate: names are not decoded, an unknown key or
// signature algorithm is not refused here (its signature check is). It does
// refuse what a verifier could not honour safely: a critical extension it
// does not know, a kept extension given twice, and an extensions list or
// TBSCertificate it cannot walk to the end, since an unseen critical
// extension could hide behind the damage.
//
// The record copies nothing: its pointers point into the caller's bytes,
// which must outlive it. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "crypto/der.h"

namespace zeq {

// The outer signatureAlgorithm.
enum class SigAlg : uint8_t {
  unsupported = 0,
  rsa_sha256 = 1,
  rsa_sha384 = 2,
  rsa_sha512 = 3,
  rsa_pss = 4,  // its parameters are not read
  ecdsa_sha256 = 5,
  ecdsa_sha384 = 6,
  ecdsa_sha512 = 7,
};

inline constexpr uint8_t kKeyTypeNone = 0;
inline constexpr uint8_t kKeyTypeRsa = 1;
inline constexpr uint8_t kKeyTypeEc = 2;
inline constexpr uint8_t kEcCurveUnknown = 0;
inline constexpr uint8_t kEcCurveP256 = 1;
inline constexpr uint8_t kEcCurveP384 = 2;

// keyUsage bits, numbered as RFC 5280 numbers them.
inline constexpr uint16_t kKeyUsageDigitalSignature = 1 << 0;
inline constexpr uint16_t kKeyUsageNonRepudiation = 1 << 1;
inline constexpr uint16_t kKeyUsageKeyEncipherment = 1 << 2;
inline constexpr uint16_t kKeyUsageDataEncipherment = 1 << 3;
inline constexpr uint16_t kKeyUsageKeyAgreement = 1 << 4;
inline constexpr uint16_t kKeyUsageKeyCertSign = 1 << 5;
inline constexpr uint16_t kKeyUsageCrlSign = 1 << 6;
inline constexpr uint16_t kKeyUsageEncipherOnly = 1 << 7;
inline constexpr uint16_t kKeyUsageDecipherOnly = 1 << 8;

// extKeyUsage purposes; kExtKeyUsageOther marks any purpose not listed.
inline constexpr uint8_t kExtKeyUsageServerAuth = 1 << 0;
inline constexpr uint8_t kExtKeyUsageClientAuth = 1 << 1;
inline constexpr uint8_t kExtKeyUsageCodeSigning = 1 << 2;
inline constexpr uint8_t kExtKeyUsageEmailProtection = 1 << 3;
inline constexpr uint8_t kExtKeyUsageTimeStamping = 1 << 4;
inline constexpr uint8_t kExtKeyUsageOcspSigning = 1 << 5;
inline constexpr uint8_t kExtKeyUsageAny = 1 << 6;
inline constexpr uint8_t kExtKeyUsageOther = 1 << 7;

inline constexpr int kX509MaxDnsNames = 24;

struct X509Slice {
  uint64_t length;
  const uint8_t* bytes;
};

struct X509Certificate {
  uint64_t tbs_length;  // the whole TBSCertificate element: the signed bytes
  const uint8_t* tbs;
  uint64_t issuer_length;  // whole Name elements, header included
  const uint8_t* issuer;
  uint64_t subject_length;
  const uint8_t* subject;
  int64_t not_before;  // YYYYMMDDhhmmss in UTC; 0 when unreadable
  int64_t not_after;
  uint8_t key_type;             // kKeyType*
  uint64_t rsa_modulus_length;  // INTEGER contents as encoded
  const uint8_t* rsa_modulus;
  uint64_t rsa_exponent_length;
  const uint8_t* rsa_exponent;
  uint8_t ec_curve;          // kEcCurve*
  uint64_t ec_point_length;  // 04 X Y; empty for a compressed point
  const uint8_t* ec_point;
  SigAlg signature_algorithm;
  uint64_t signature_length;  // after the unused-bits octet
  const uint8_t* signature;
  X509Slice dns_names[kX509MaxDnsNames];  // in certificate order; later ones dropped
  int32_t dns_name_count;
  uint8_t is_ca;
  uint8_t has_basic_constraints;
  int32_t path_len_constraint;  // -1 when absent
  uint8_t has_key_usage;        // a malformed keyUsage reads as one that allows nothing
  uint16_t key_usage;           // kKeyUsage* bits
  uint8_t has_ext_key_usage;    // likewise for extKeyUsage
  uint8_t ext_key_usage;        // kExtKeyUsage* bits
};

// Parses one certificate; bytes after its outer element are ignored. False
// for every refusal, with no more said.
bool x509_parse(uint64_t length, const uint8_t* der, X509Certificate* cert);

// The SigAlg code of an AlgorithmIdentifier's OID element.
SigAlg x509_signature_algorithm(const DerElement& oid);

// A UTCTime or GeneralizedTime as YYYYMMDDhhmmss; 0 when unreadable. UTCTime
// years below 50 are 20YY. Anything after the seconds is ignored.
int64_t x509_time(const DerElement& time);

// The extension readers that x509_parse runs over the Extensions SEQUENCE's
// content and over one extension's OCTET STRING content. False refuses the
// certificate.
bool x509_walk_extensions(const DerElement& extensions, X509Certificate* cert);
void x509_read_subject_alt_names(const DerElement& value, X509Certificate* cert);
void x509_read_basic_constraints(const DerElement& value, X509Certificate* cert);
void x509_read_key_usage(const DerElement& value, X509Certificate* cert);
void x509_read_ext_key_usage(const DerElement& value, X509Certificate* cert);

}  // namespace zeq
