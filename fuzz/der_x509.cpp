// Arbitrary bytes as DER and as a certificate. Every element the reader
// yields, at any depth, and every slice of a parsed certificate must lie
// inside the exact-size input (the sanitizer sees any read past it); a
// parsed certificate's signature is also checked against its own key, which
// runs the big integers over keys of the input's choosing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/der.h"
#include "crypto/rsa_verify.h"
#include "crypto/x509.h"

namespace {

const uint8_t* g_begin;
const uint8_t* g_end;

void inside(const uint8_t* p, uint64_t length) {
  if (length == 0) return;
  if (p < g_begin || p > g_end || length > static_cast<uint64_t>(g_end - p)) abort();
}

void walk(zeq::DerReader reader, int depth) {
  zeq::DerElement e;
  while (zeq::der_next(reader, e)) {
    inside(e.whole, e.whole_length);
    inside(e.content, e.length);
    if (e.content + e.length != e.whole + e.whole_length) abort();
    if ((e.tag & 0x20) != 0 && depth < 32) walk(zeq::der_open(e), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);  // exact size: reads past it are caught
  const uint8_t* bytes = input.empty() ? nullptr : input.data();
  g_begin = bytes;
  g_end = bytes + size;
  walk(zeq::der_reader(size, bytes), 0);

  uint64_t r_length = 0, s_length = 0;
  const uint8_t* r = nullptr;
  const uint8_t* s = nullptr;
  if (zeq::der_parse_ecdsa_signature(size, bytes, &r_length, &r, &s_length, &s)) {
    inside(r, r_length);
    inside(s, s_length);
  }

  zeq::X509Certificate cert;
  if (!zeq::x509_parse(size, bytes, &cert)) return 0;
  inside(cert.tbs, cert.tbs_length);
  inside(cert.issuer, cert.issuer_length);
  inside(cert.subject, cert.subject_length);
  inside(cert.rsa_modulus, cert.rsa_modulus_length);
  inside(cert.rsa_exponent, cert.rsa_exponent_length);
  inside(cert.ec_point, cert.ec_point_length);
  inside(cert.signature, cert.signature_length);
  if (cert.dns_name_count < 0 || cert.dns_name_count > zeq::kX509MaxDnsNames) abort();
  for (int i = 0; i < cert.dns_name_count; ++i) inside(cert.dns_names[i].bytes, cert.dns_names[i].length);
  if (size % 4 != 0) return 0;  // a quarter of the inputs: verification is slow
  const int result = zeq::cert_verify_signature(cert, cert);
  if (result != zeq::kCertSignatureValid && result != zeq::kCertSignatureInvalid &&
      result != zeq::kCertSignatureUnsupported) {
    abort();
  }
  return 0;
}
