#include "crypto/x509.h"

#include <cstring>

namespace zeq {
namespace {

constexpr uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidSecp384r1[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
// 1.2.840.113549.1.1.x and 1.2.840.10045.4.3.x, the last octet left out.
constexpr uint8_t kOidPkcs1Arc[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
constexpr uint8_t kOidEcdsaArc[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03};
// id-kp, 1.3.6.1.5.5.7.3.x, and anyExtendedKeyUsage 2.5.29.37.0.
constexpr uint8_t kOidKeyPurposeArc[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
constexpr uint8_t kOidAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};

// The last octets of the extensions kept, under id-ce 2.5.29 (55 1D).
constexpr uint8_t kExtKeyUsage = 0x0F;
constexpr uint8_t kExtSubjectAltName = 0x11;
constexpr uint8_t kExtBasicConstraints = 0x13;
constexpr uint8_t kExtExtKeyUsage = 0x25;

template <size_t N>
bool oid_is(const DerElement& e, const uint8_t (&oid)[N]) {
  return e.tag == kDerOid && e.length == N && std::memcmp(e.content, oid, N) == 0;
}

// An OID of the arc plus one final octet; answers that octet or -1.
template <size_t N>
int oid_under(const DerElement& e, const uint8_t (&arc)[N]) {
  if (e.tag != kDerOid || e.length != N + 1 || std::memcmp(e.content, arc, N) != 0) return -1;
  return e.content[N];
}

int64_t digits(const uint8_t* text, int count) {
  int64_t value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (static_cast<int64_t>(text[i]) - '0');
  return value;
}

bool read_public_key(const DerElement& spki, X509Certificate* cert) {
  DerReader reader = der_open(spki);
  DerElement algorithm, oid, key;
  if (!der_next(reader, algorithm) || algorithm.tag != kDerSequence) return false;
  DerReader algorithm_reader = der_open(algorithm);
  if (!der_next(algorithm_reader, oid) || oid.tag != kDerOid) return false;
  if (oid_is(oid, kOidEcPublicKey)) {
    cert->key_type = kKeyTypeEc;
    DerElement curve;
    if (der_next(algorithm_reader, curve)) {
      if (oid_is(curve, kOidPrime256v1)) cert->ec_curve = kEcCurveP256;
      if (oid_is(curve, kOidSecp384r1)) cert->ec_curve = kEcCurveP384;
    }
  } else if (oid_is(oid, kOidRsaEncryption)) {
    cert->key_type = kKeyTypeRsa;
  }
  if (!der_next(reader, key) || key.tag != kDerBitString) return false;
  if (cert->key_type == kKeyTypeEc) {
    if (key.length > 1 && key.content[1] == 0x04) {
      cert->ec_point_length = key.length - 1;
      cert->ec_point = key.content + 1;
    }
  } else if (cert->key_type == kKeyTypeRsa) {
    if (key.length == 0) return false;
    DerReader bits = der_reader(key.length - 1, key.content + 1);
    DerElement sequence, modulus, exponent;
    if (!der_next(bits, sequence) || sequence.tag != kDerSequence) return false;
    DerReader numbers = der_open(sequence);
    if (!der_next(numbers, modulus) || modulus.tag != kDerInteger) return false;
    if (!der_next(numbers, exponent) || exponent.tag != kDerInteger) return false;
    cert->rsa_modulus_length = modulus.length;
    cert->rsa_modulus = modulus.content;
    cert->rsa_exponent_length = exponent.length;
    cert->rsa_exponent = exponent.content;
  }
  return true;
}

}  // namespace

SigAlg x509_signature_algorithm(const DerElement& oid) {
  switch (oid_under(oid, kOidPkcs1Arc)) {
    case 0x0B: return SigAlg::rsa_sha256;
    case 0x0C: return SigAlg::rsa_sha384;
    case 0x0D: return SigAlg::rsa_sha512;
    case 0x0A: return SigAlg::rsa_pss;
    default: break;
  }
  switch (oid_under(oid, kOidEcdsaArc)) {
    case 0x02: return SigAlg::ecdsa_sha256;
    case 0x03: return SigAlg::ecdsa_sha384;
    case 0x04: return SigAlg::ecdsa_sha512;
    default: break;
  }
  return SigAlg::unsupported;
}

int64_t x509_time(const DerElement& time) {
  int64_t year;
  const uint8_t* rest;
  if (time.tag == kDerUtcTime && time.length >= 13) {
    year = digits(time.content, 2);
    year += year < 50 ? 2000 : 1900;
    rest = time.content + 2;
  } else if (time.tag == kDerGeneralizedTime && time.length >= 15) {
    year = digits(time.content, 4);
    rest = time.content + 4;
  } else {
    return 0;
  }
  return year * 10000000000 + digits(rest, 10);
}

void x509_read_subject_alt_names(const DerElement& value, X509Certificate* cert) {
  DerReader outer = der_open(value);
  DerElement names;
  if (!der_next(outer, names) || names.tag != kDerSequence || names.length < 2) return;
  DerReader reader = der_open(names);
  DerElement name;
  while (reader.size - reader.pos >= 2 && der_next(reader, name)) {
    if (name.tag != kDerContext2Primitive || cert->dns_name_count >= kX509MaxDnsNames) continue;
    cert->dns_names[cert->dns_name_count++] = {name.length, name.content};
  }
}

void x509_read_basic_constraints(const DerElement& value, X509Certificate* cert) {
  cert->has_basic_constraints = 1;
  DerReader outer = der_open(value);
  DerElement sequence;
  if (!der_next(outer, sequence) || sequence.tag != kDerSequence) return;
  DerReader reader = der_open(sequence);
  DerElement e;
  if (!der_next(reader, e)) return;
  if (e.tag == kDerBoolean) {
    if (sequence.length >= 2 && e.length == 1 && e.content[0] != 0) cert->is_ca = 1;
    if (!der_next(reader, e)) return;
  }
  if (e.tag != kDerInteger) return;
  // A negative or empty limit cannot be honoured as written: take the
  // strictest. One beyond 32 bits is as good as none.
  if (e.length == 0 || (e.content[0] & 0x80) != 0) {
    cert->path_len_constraint = 0;
    return;
  }
  uint64_t limit = 0;
  for (uint64_t i = 0; i < e.length; ++i) {
    limit = limit << 8 | e.content[i];
    if (limit > INT32_MAX) {
      limit = INT32_MAX;
      break;
    }
  }
  cert->path_len_constraint = static_cast<int32_t>(limit);
}

void x509_read_key_usage(const DerElement& value, X509Certificate* cert) {
  cert->has_key_usage = 1;
  DerReader outer = der_open(value);
  DerElement bits;
  if (!der_next(outer, bits) || bits.tag != kDerBitString || bits.length < 1 || bits.content[0] > 7) return;
  uint16_t usage = 0;
  for (int bit = 0; bit < 9 && static_cast<uint64_t>(1 + bit / 8) < bits.length; ++bit) {
    if ((bits.content[1 + bit / 8] >> (7 - bit % 8)) & 1) usage |= static_cast<uint16_t>(1 << bit);
  }
  cert->key_usage = usage;
}

void x509_read_ext_key_usage(const DerElement& value, X509Certificate* cert) {
  cert->has_ext_key_usage = 1;
  DerReader outer = der_open(value);
  DerElement sequence;
  if (!der_next(outer, sequence) || sequence.tag != kDerSequence) return;
  DerReader reader = der_open(sequence);
  DerElement oid;
  uint8_t purposes = 0;
  while (der_next(reader, oid)) {
    if (oid.tag != kDerOid) return;
    const int purpose = oid_under(oid, kOidKeyPurposeArc);
    if (purpose >= 1 && purpose <= 4) {
      purposes |= static_cast<uint8_t>(1 << (purpose - 1));  // server, client, code, email
    } else if (purpose == 8) {
      purposes |= kExtKeyUsageTimeStamping;
    } else if (purpose == 9) {
      purposes |= kExtKeyUsageOcspSigning;
    } else if (oid_is(oid, kOidAnyExtendedKeyUsage)) {
      purposes |= kExtKeyUsageAny;
    } else {
      purposes |= kExtKeyUsageOther;
    }
  }
  if (reader.failed == 0) cert->ext_key_usage = purposes;
}

bool x509_walk_extensions(const DerElement& extensions, X509Certificate* cert) {
  DerReader reader = der_open(extensions);
  DerElement extension;
  bool seen[4] = {false, false, false, false};
  while (der_next(reader, extension)) {
    if (extension.tag != kDerSequence) return false;
    DerReader fields = der_open(extension);
    DerElement oid, next;
    if (!der_next(fields, oid) || oid.tag != kDerOid || !der_next(fields, next)) return false;
    bool critical = false;
    if (next.tag == kDerBoolean) {
      if (next.length != 1) return false;
      critical = next.content[0] != 0;
      if (!der_next(fields, next)) return false;
    }
    if (next.tag != kDerOctetString) return false;
    int kept = -1;
    if (oid.length == 3 && oid.content[0] == 0x55 && oid.content[1] == 0x1D) {
      switch (oid.content[2]) {
        case kExtSubjectAltName: kept = 0; break;
        case kExtBasicConstraints: kept = 1; break;
        case kExtKeyUsage: kept = 2; break;
        case kExtExtKeyUsage: kept = 3; break;
        default: break;
      }
    }
    if (kept < 0) {
      if (critical) return false;
      continue;
    }
    if (seen[kept]) return false;
    seen[kept] = true;
    switch (kept) {
      case 0: x509_read_subject_alt_names(next, cert); break;
      case 1: x509_read_basic_constraints(next, cert); break;
      case 2: x509_read_key_usage(next, cert); break;
      default: x509_read_ext_key_usage(next, cert); break;
    }
  }
  return reader.failed == 0;
}

bool x509_parse(uint64_t length, const uint8_t* der, X509Certificate* cert) {
  std::memset(cert, 0, sizeof *cert);
  cert->path_len_constraint = -1;
  if (length < 2 || der == nullptr) return false;
  DerReader input = der_reader(length, der);
  DerElement outer;
  if (!der_next(input, outer) || outer.tag != kDerSequence || outer.length < 2) return false;
  DerReader reader = der_open(outer);
  DerElement tbs;
  if (!der_next(reader, tbs) || tbs.tag != kDerSequence || tbs.length < 2) return false;
  cert->tbs_length = tbs.whole_length;
  cert->tbs = tbs.whole;

  DerReader fields = der_open(tbs);
  DerElement e;
  if (!der_next(fields, e)) return false;
  if (e.tag == kDerContext0 && !der_next(fields, e)) return false;  // e is now the serial number
  if (!der_next(fields, e) || e.tag != kDerSequence) return false;  // the inner AlgorithmIdentifier
  if (!der_next(fields, e) || e.tag != kDerSequence) return false;
  cert->issuer_length = e.whole_length;
  cert->issuer = e.whole;
  if (!der_next(fields, e) || e.tag != kDerSequence) return false;
  DerReader validity = der_open(e);
  DerElement time;
  if (!der_next(validity, time)) return false;
  cert->not_before = x509_time(time);
  if (!der_next(validity, time)) return false;
  cert->not_after = x509_time(time);
  if (!der_next(fields, e) || e.tag != kDerSequence) return false;
  cert->subject_length = e.whole_length;
  cert->subject = e.whole;
  if (!der_next(fields, e) || e.tag != kDerSequence || !read_public_key(e, cert)) return false;
  bool have_extensions = false;
  while (der_next(fields, e)) {
    if (e.tag != kDerContext3) continue;
    if (have_extensions) return false;  // a second list could repeat what the first said
    have_extensions = true;
    DerReader wrapper = der_open(e);
    DerElement extensions;
    if (!der_next(wrapper, extensions) || extensions.tag != kDerSequence) return false;
    if (!x509_walk_extensions(extensions, cert)) return false;
  }
  if (fields.failed != 0) return false;

  DerElement algorithm, oid, signature;
  if (!der_next(reader, algorithm) || algorithm.tag != kDerSequence) return false;
  DerReader algorithm_reader = der_open(algorithm);
  if (!der_next(algorithm_reader, oid) || oid.tag != kDerOid) return false;
  cert->signature_algorithm = x509_signature_algorithm(oid);
  if (!der_next(reader, signature) || signature.tag != kDerBitString || signature.length < 1) return false;
  cert->signature_length = signature.length - 1;
  cert->signature = signature.content + 1;
  return reader.failed == 0;
}

}  // namespace zeq
