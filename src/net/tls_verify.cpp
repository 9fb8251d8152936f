/*
 * Decides whether the server is the host the caller asked for, from the Certificate and
 * CertificateVerify data that the handshake left in the connection. tls_verify_server parses the
 * certificate list, checks the handshake signature with the leaf's key, picks the roots and hands
 * over to verify_chain. That function matches the host name against the leaf and then walks from
 * issuer to issuer until a root has signed. The signature check ties the live connection to the
 * leaf, and the walk ties the leaf to a root; neither is enough alone. Failures end as tls_error
 * with a text in the connection.
 */
#include "net/tls_verify.h"

#include <cstdio>
#include <cstring>

#include "core/civil_time.h"
#include "core/text_fold.h"
#include "crypto/der.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa_verify.h"
#include "crypto/sha2.h"
#include "net/trusted_roots.h"
#include "platform/clock.h"

namespace zeq {

namespace {

constexpr char kPrefix[] = "tls verify-full: ";
constexpr size_t kRootsErrorLength = 200;

// The CertificateVerify content before its transcript hash: 64 spaces, the
// server's context string and a zero byte.
constexpr char kServerContext[] = "TLS 1.3, server CertificateVerify";
constexpr size_t kContextLength = sizeof(kServerContext) - 1;
// 64 + 33 + 1 = 98 bytes, so the signed content with its 32-byte hash is 130 bytes long.
constexpr size_t kSignedPrefix = 64 + kContextLength + 1;

struct Scheme {
  uint16_t code;
  bool ecdsa;
  HashKind hash;
  uint8_t curve;  // the curve an ECDSA scheme names
};

// The codes are TLS SignatureScheme values. The RSA rows are all PSS, and their curve is not
// looked at.
constexpr Scheme kSchemes[] = {
    {0x0403, true, HashKind::sha256, kEcCurveP256},     {0x0503, true, HashKind::sha384, kEcCurveP384},
    {0x0804, false, HashKind::sha256, kEcCurveUnknown}, {0x0805, false, HashKind::sha384, kEcCurveUnknown},
    {0x0806, false, HashKind::sha512, kEcCurveUnknown},
};

Status fail(TlsConnection& c, const char* text) {
  std::snprintf(c.error, sizeof c.error, "%s%s", kPrefix, text);
  return status_of(ErrorCode::tls_error);
}

// Widened to 64 bits so that adding offsets to the result cannot overflow. Bytes 00 01 02 give
// 258.
uint64_t be24(const uint8_t* p) { return (uint64_t{p[0]} << 16) | (uint64_t{p[1]} << 8) | p[2]; }

// Names must agree byte for byte, without case folding. The length test keeps memcmp away from
// empty names, whose pointers may be null.
bool same_name(const uint8_t* a, uint64_t a_length, const uint8_t* b, uint64_t b_length) {
  return a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length) == 0);
}

const char* chars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

// The Certificate message's entries, parsed into `chain`; null on success,
// else the failure text.
const char* parse_certificate_list(const TlsConnection& c, X509Certificate* chain, int32_t* count) {
  const uint8_t* m = c.certificate_message;
  const uint64_t length = c.certificate_message_length;
  *count = 0;
  if (length == 0) return "empty Certificate message";
  // The message opens with a one-byte context length k, k context bytes and a 3-byte list length,
  // hence the minimum of k + 4. With k = 0 the first entry starts at offset 4.
  const uint64_t k = m[0];
  if (length < k + 4) return "malformed Certificate";
  const uint64_t end = k + 4 + be24(m + k + 1);
  if (end > length) return "Certificate list overflow";
  uint64_t at = k + 4;
  if (at + 3 > end) return "no certificates in the chain";
  while (*count < kTlsMaxChain && at + 3 <= end) {
    const uint64_t cert_length = be24(m + at);
    const uint64_t cert_at = at + 3;
    // The loop condition keeps cert_at within end, so the subtraction cannot wrap. A cut-off entry
    // ends the list and leaves the certificates parsed so far.
    if (cert_length > end - cert_at) break;
    if (!x509_parse(cert_length, m + cert_at, &chain[*count])) return "cannot parse a server certificate";
    ++*count;
    const uint64_t ext_at = cert_at + cert_length;
    if (end - ext_at < 2) break;
    // Steps over the entry's extensions unread. If their length runs past end, the loop condition
    // stops the walk before another read.
    at = ext_at + 2 + ((uint64_t{m[ext_at]} << 8) | m[ext_at + 1]);
  }
  return *count == 0 ? "no certificates in the chain" : nullptr;
}

// The CertificateVerify signature against the leaf's key; null when it holds.
const char* check_certificate_verify(const TlsConnection& c, const Scheme& scheme, const X509Certificate& leaf) {
  uint8_t content[kSignedPrefix + 32];
  std::memset(content, 0x20, 64);
  std::memcpy(content + 64, kServerContext, kContextLength);
  content[64 + kContextLength] = 0;
  // The transcript hash is 32 bytes whatever the scheme's hash is, because it follows the cipher
  // suite's SHA-256; scheme.hash applies only to the whole content.
  std::memcpy(content + kSignedPrefix, c.verify_transcript, 32);
  uint8_t digest[kSha512DigestLength];
  const size_t digest_length = hash_digest_length(scheme.hash);
  hash_by_kind(scheme.hash, sizeof content, content, sizeof digest, digest);

  if (scheme.ecdsa) {
    if (leaf.key_type != kKeyTypeEc || leaf.ec_point_length == 0) {
      return "CertificateVerify is ECDSA but the leaf key is not EC";
    }
    // A TLS 1.3 ECDSA scheme names its curve as well as its hash.
    if (leaf.ec_curve != scheme.curve) return "unsupported EC curve in the leaf certificate";
    // The curve equals the scheme's by now, so it is P-256 or P-384. An uncompressed point is 0x04
    // and two coordinates: 65 bytes for P-256, 97 for P-384.
    const uint64_t coordinate = leaf.ec_curve == kEcCurveP256 ? 32 : 48;
    const int curve_flag = leaf.ec_curve == kEcCurveP256 ? 0 : 1;
    const uint8_t* point = leaf.ec_point;
    if (leaf.ec_point_length != 1 + 2 * coordinate || point[0] != 0x04 ||
        !ec_point_on_curve(curve_flag, coordinate, point + 1, coordinate, point + 1 + coordinate)) {
      return "malformed EC public key";
    }
    uint64_t r_length = 0, s_length = 0;
    const uint8_t *r = nullptr, *s = nullptr;
    if (!der_parse_ecdsa_signature(c.verify_signature_length, c.verify_signature, &r_length, &r, &s_length, &s)) {
      return "malformed ECDSA CertificateVerify signature";
    }
    if (!ecdsa_verify(curve_flag, coordinate, point + 1, coordinate, point + 1 + coordinate, r_length, r, s_length, s,
                      digest_length, digest)) {
      return "CertificateVerify signature is invalid (server key mismatch)";
    }
    return nullptr;
  }
  if (leaf.key_type != kKeyTypeRsa) return "CertificateVerify is RSA but the leaf key is not RSA";
  // TLS 1.3 fixes the PSS salt at the digest's length, which is why digest_length is passed twice.
  if (!rsa_pss_verify(leaf.rsa_modulus_length, leaf.rsa_modulus, leaf.rsa_exponent_length, leaf.rsa_exponent,
                      c.verify_signature_length, c.verify_signature, scheme.hash, digest_length, digest,
                      digest_length)) {
    return "CertificateVerify signature is invalid (server key mismatch)";
  }
  return nullptr;
}

// Whether a received certificate may have issued one `below` intermediates
// above the leaf: a CA whose key usage, when given, allows signing
// certificates and whose path length, when given, admits them.
bool can_issue(const X509Certificate& issuer, int32_t below) {
  if (issuer.is_ca != 1) return false;
  if (issuer.has_key_usage && (issuer.key_usage & kKeyUsageKeyCertSign) == 0) return false;
  // A negative constraint means none was given. A constraint of 0 admits an issuer directly above
  // the leaf (below = 0) and refuses one with an intermediate beneath it (below = 1).
  return issuer.path_len_constraint < 0 || below <= issuer.path_len_constraint;
}

}  // namespace

bool host_is_ip_literal(uint64_t host_length, const uint8_t* host) {
  bool digits_and_dots = host_length > 0;
  for (uint64_t i = 0; i < host_length; ++i) {
    if (host[i] == ':') return true;
    if (host[i] != '.' && (host[i] < '0' || host[i] > '9')) digits_and_dots = false;
  }
  return digits_and_dots;
}

// A leading "*." stands for exactly one label; a star elsewhere is compared as an ordinary
// character. For "*.example.com" (13 bytes) and "db.example.com", dot = 2 and rest = 12 = 13 - 1,
// so the tails are compared and match. "a.b.example.com" has rest = 14 and fails.
bool host_name_matches(uint64_t name_length, const uint8_t* name, uint64_t host_length, const uint8_t* host) {
  if (name_length >= 2 && name[0] == '*' && name[1] == '.') {
    uint64_t dot = 0;
    while (dot < host_length && host[dot] != '.') ++dot;
    if (dot == 0 || dot == host_length) return false;
    const uint64_t rest = host_length - dot;  // from the dot on
    return rest == name_length - 1 && ascii_fold_equal(chars(host + dot + 1), rest - 1, chars(name + 2), rest - 1);
  }
  return name_length == host_length && ascii_fold_equal(chars(name), host_length, chars(host), host_length);
}

// Follows issuer names upward from chain[0], trying the roots before the received certificates at
// each step. The received ones may come in any order after the leaf.
int verify_chain(int32_t count, const X509Certificate* chain, const X509Slice* roots, int32_t root_count,
                 uint64_t host_length, const uint8_t* host, int64_t now) {
  if (count <= 0) return kChainNoCertificate;
  const X509Certificate& leaf = chain[0];
  bool named = false;
  // An address is never matched: no IP-address subjectAltName is read, and a
  // dNSName spelling an address must not stand in for one.
  if (!host_is_ip_literal(host_length, host)) {
    for (int32_t i = 0; i < leaf.dns_name_count && !named; ++i) {
      named = host_name_matches(leaf.dns_names[i].length, leaf.dns_names[i].bytes, host_length, host);
    }
  }
  if (!named) return kChainHostMismatch;

  bool root_out_of_date = false;
  int32_t n = 0;
  for (int32_t steps = 0;; ++steps) {
    const X509Certificate& cert = chain[n];
    // Both ends of the validity period are included. The comparison works because now and the
    // certificate dates are decimal numbers with the year in the leading digits.
    if (now < cert.not_before || now > cert.not_after) return kChainOutOfValidity;
    for (int32_t r = 0; r < root_count; ++r) {
      X509Certificate root;
      if (!x509_parse(roots[r].length, roots[r].bytes, &root)) continue;
      if (!same_name(root.subject, root.subject_length, cert.issuer, cert.issuer_length)) continue;
      if (now < root.not_before || now > root.not_after) {
        // Remembered so that a walk that finds no path reports the expired root as its cause.
        // Another root with the same name may still succeed.
        root_out_of_date = true;
        continue;
      }
      if (cert_verify_signature(cert, root) == kCertSignatureValid) return kChainValid;
    }
    int32_t j = -1;
    for (int32_t i = 0; i < count && j < 0; ++i) {
      // steps equals the number of intermediates already passed between the leaf and this
      // candidate, as can_issue expects. The first candidate that fits is taken, and a bad
      // signature from it ends the walk.
      if (i != n && same_name(chain[i].subject, chain[i].subject_length, cert.issuer, cert.issuer_length) &&
          can_issue(chain[i], steps)) {
        j = i;
      }
    }
    if (j < 0) return root_out_of_date ? kChainOutOfValidity : kChainNoPath;
    const int signature = cert_verify_signature(cert, chain[j]);
    if (signature == kCertSignatureUnsupported) return kChainUnsupported;
    if (signature != kCertSignatureValid) return kChainBadSignature;
    // Bounds the walk, since i != n excludes only a certificate naming itself: two that name each
    // other as issuer would otherwise alternate forever.
    if (steps + 1 >= kTlsMaxChain) return kChainNoPath;
    n = j;
  }
}

int64_t tls_clock_now() {
  const int64_t seconds = platform::wall_seconds();
  // Rounding down keeps second_of_day within 0 to 86399 even before the epoch: -1 second gives day
  // -1 and second 86399.
  const int64_t days = floor_div(seconds, 86400);
  const int64_t second_of_day = seconds - days * 86400;
  const CivilDate date = civil_date_of_day(static_cast<int32_t>(kUnixEpochDay + days));
  // Packs the time as year, month, day, hour, minute and second, two digits each after the year.
  // Second 3661 of a day adds 10101, for 01:01:01.
  return int64_t{date.year} * 10000000000 + int64_t{date.month} * 100000000 + int64_t{date.day} * 1000000 +
         second_of_day / 3600 * 10000 + second_of_day % 3600 / 60 * 100 + second_of_day % 60;
}

Status tls_verify_server(TlsConnection& c) {
  if (c.have_certificate == 0 || c.have_certificate_verify == 0) {
    return fail(c, "server sent no certificate / CertificateVerify");
  }
  X509Certificate chain[kTlsMaxChain];
  int32_t count = 0;
  if (const char* why = parse_certificate_list(c, chain, &count)) return fail(c, why);

  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (s.code == c.verify_scheme) scheme = &s;
  }
  if (scheme == nullptr) return fail(c, "unsupported CertificateVerify scheme");
  // chain[0] exists here, because parse_certificate_list reports an empty list as a failure.
  if (const char* why = check_certificate_verify(c, *scheme, chain[0])) return fail(c, why);

  // A CA given by the caller is the sole root; the shared trusted roots are consulted only when
  // there is none.
  X509Slice own_root{c.ca_length, c.ca};
  const X509Slice* roots = &own_root;
  int32_t root_count = 1;
  if (c.ca_length == 0) {
    char why[kRootsErrorLength];
    if (!trusted_roots_get(&roots, &root_count, sizeof why, why)) {
      // This text is copied as it comes, without kPrefix.
      std::snprintf(c.error, sizeof c.error, "%s", why);
      return status_of(ErrorCode::tls_error);
    }
  }
  // The clock is read once, so the whole chain is judged at the same moment.
  switch (verify_chain(count, chain, roots, root_count, c.server_name_length, c.server_name, tls_clock_now())) {
    case kChainValid: return status_ok();
    case kChainHostMismatch: return fail(c, "certificate does not match the host name");
    case kChainNoPath: return fail(c, "certificate chain does not lead to the trusted root CA");
    case kChainOutOfValidity: return fail(c, "a certificate in the chain is expired or not yet valid");
    case kChainBadSignature: return fail(c, "a certificate signature in the chain is invalid");
    case kChainUnsupported: return fail(c, "the chain uses an unsupported signature algorithm (ECDSA?)");
    default: return fail(c, "malformed certificate in the chain");
  }
}

}  // namespace zeq
