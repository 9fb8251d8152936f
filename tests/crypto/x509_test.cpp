/*
 * Tests the X.509 parser, its time reader and certificate signature checking. The first half
 * assembles DER from small helpers (tlv, cat, seq) into a Shape, which build turns into a
 * certificate; a test alters one part of the default and looks at what the parser records or
 * refuses. The second half runs Python scripts that print certificates as hex, and compares the
 * parsed records with Python's own reading or with fixed expectations. A parsed record points into
 * the DER bytes it came from, so those bytes have to outlive it throughout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>

#include "crypto/bigint.h"
#include "crypto/rsa_verify.h"
#include "crypto/x509.h"
#include "support/python.h"
#include "verify_support.h"

namespace zeq {
namespace {

using testing::Bytes;
using testing::hex;

// --- DER built by hand, for the shapes no tool will make. ---

Bytes tlv(uint8_t tag, const Bytes& content) {
  // Writes the shortest DER length form that fits. Content of 5 bytes gets 05, 200 bytes gets 81
  // C8, and 300 bytes gets 82 01 2C. The longest form here carries three length bytes, so content
  // must stay below 2^24 bytes.
  Bytes out = {tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// An empty part adds nothing, which is how callers leave out optional elements such as the version
// or the critical flag.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
Bytes text(uint8_t tag, const char* s) { return tlv(tag, Bytes(s, s + std::strlen(s))); }
Bytes name(const char* cn) { return seq({tlv(0x31, seq({tlv(0x06, hex("550403")), text(0x0C, cn)}))}); }

Bytes extension(const char* oid_hex, bool critical, const Bytes& value) {
  // A false critical flag is left out, not written as 00, since DER omits default values.
  return seq({tlv(0x06, hex(oid_hex)), critical ? tlv(0x01, {0xFF}) : Bytes{}, tlv(0x04, value)});
}

// sha256WithRSAEncryption with its NULL parameter. build puts it both inside the signed part and
// next to the signature, where a certificate repeats it.
const Bytes kSha256WithRsa = seq({tlv(0x06, hex("2a864886f70d01010b")), tlv(0x05, {})});

// The defaults describe a version-3 RSA certificate that parses, so a test that changes one field
// knows what caused a different result.
struct Shape {
  bool version = true;
  // Uses one UTCTime (tag 17) and one GeneralizedTime (tag 18), so the default covers both forms.
  Bytes validity = seq({text(0x17, "250101000000Z"), text(0x18, "20500101000000Z")});
  // The leading 00 in the BIT STRING counts unused bits. The modulus C1 23 carries its own 00
  // because its top bit is set and the INTEGER would otherwise be negative. The exponent 01 00 01
  // is 65537.
  Bytes spki = seq({seq({tlv(0x06, hex("2a864886f70d010101")), tlv(0x05, {})}),
                    tlv(0x03, cat({{0x00}, seq({tlv(0x02, {0x00, 0xC1, 0x23}), tlv(0x02, {0x01, 0x00, 0x01})})}))});
  Bytes extensions;  // the content of the Extensions SEQUENCE; none when empty
  Bytes after_tbs;   // replaces the TBSCertificate's tail after the key
  bool raw_tail = false;
};

Bytes build(const Shape& s) {
  // Extensions sit in a SEQUENCE inside the context tag [3]. With no extensions the whole element
  // is left out, not written empty.
  Bytes tbs_tail = s.raw_tail ? s.after_tbs : (s.extensions.empty() ? Bytes{} : tlv(0xA3, tlv(0x30, s.extensions)));
  // The version is [0] holding INTEGER 2, which means version 3; the serial number after it is 01
  // 02.
  const Bytes tbs = seq({s.version ? tlv(0xA0, tlv(0x02, {0x02})) : Bytes{}, tlv(0x02, {0x01, 0x02}), kSha256WithRsa,
                         name("issuer"), s.validity, name("subject"), s.spki, tbs_tail});
  // The signature is two filler bytes, so these certificates suit parsing tests and not signature
  // checks.
  return seq({tbs, kSha256WithRsa, tlv(0x03, {0x00, 0xAB, 0xCD})});
}

// The record keeps pointers into der, so the caller has to hold der for as long as it reads cert.
// Use parse_kept for temporaries.
bool parse(const Bytes& der, X509Certificate* cert) { return x509_parse(der.size(), der.data(), cert); }

// Parses bytes that stay alive for the rest of the run, as the record's
// pointers need.
bool parse_kept(Bytes der, X509Certificate* cert) {
  // Growing a deque at its end does not move the elements already in it, so records parsed earlier
  // keep valid pointers. Nothing is removed from it.
  static std::deque<Bytes> kept;
  kept.push_back(std::move(der));
  return parse(kept.back(), cert);
}

TEST(X509, HandBuiltCertificateFields) {
  const Bytes der = build(Shape{});
  X509Certificate c;
  ASSERT_TRUE(parse(der, &c));
  // The low seven bits of the second byte count the length bytes that follow. This certificate has
  // a 152-byte body, so it starts 30 81 98 and the signed part begins at offset 3. The sum holds
  // for the long length form only.
  EXPECT_EQ(c.tbs, der.data() + 2 + (der[1] & 0x7F));  // after the outer header 30 8n ...
  EXPECT_EQ(c.not_before, 20250101000000);
  EXPECT_EQ(c.not_after, 20500101000000);
  EXPECT_EQ(c.key_type, kKeyTypeRsa);
  ASSERT_EQ(c.rsa_modulus_length, 3u);
  // The sign byte stays in the modulus and counts towards its length, so code that needs the
  // number must allow for a leading zero.
  EXPECT_EQ(c.rsa_modulus[0], 0x00);  // as encoded
  EXPECT_EQ(c.rsa_exponent_length, 3u);
  EXPECT_EQ(c.signature_algorithm, SigAlg::rsa_sha256);
  // Three content bytes went in; the unused-bits byte is not part of the recorded signature.
  ASSERT_EQ(c.signature_length, 2u);
  EXPECT_EQ(c.signature[0], 0xAB);
  EXPECT_EQ(Bytes(c.subject, c.subject + c.subject_length), name("subject"));
  EXPECT_EQ(Bytes(c.issuer, c.issuer + c.issuer_length), name("issuer"));
  // -1 means that no path length limit was given, as distinct from a limit of 0.
  EXPECT_EQ(c.path_len_constraint, -1);
  EXPECT_EQ(c.has_basic_constraints | c.has_key_usage | c.has_ext_key_usage, 0);
  // Trailing bytes after the certificate are ignored; a version-1
  // certificate takes its first element as the serial number.
  Bytes trailing = der;
  trailing.insert(trailing.end(), {0xDE, 0xAD});
  EXPECT_TRUE(parse(trailing, &c));
  Shape v1;
  // Without the [0] element the serial number comes first; a parser that skipped one element
  // regardless would misread every field after it.
  v1.version = false;
  ASSERT_TRUE(parse_kept(build(v1), &c));
  EXPECT_EQ(c.key_type, kKeyTypeRsa);
}

TEST(X509, Times) {
  // Times become decimal numbers of the form YYYYMMDDhhmmss, so comparing two of them as integers
  // compares the dates. Two-digit years from 50 up belong to the 1900s and those below to the
  // 2000s, and 0 stands for an unreadable time. The last row shows that a fraction and zone offset
  // after the seconds are disregarded.
  struct Case {
    uint8_t tag;
    const char* value;
    int64_t expect;
  } cases[] = {
      {0x17, "491231235959Z", 20491231235959},
      {0x17, "500101000000Z", 19500101000000},
      {0x18, "20500101000000Z", 20500101000000},
      {0x17, "4912312359Z", 0},  // no seconds
      {0x18, "205001010000Z", 0},
      {0x04, "491231235959Z", 0},
      {0x18, "20500101000000.5+0100", 20500101000000},
  };
  for (const Case& k : cases) {
    const Bytes e = text(k.tag, k.value);
    // Reads the element through the DER reader, so x509_time gets the tag as well as the content;
    // the row with tag 04 depends on that.
    DerReader r = der_reader(e.size(), e.data());
    DerElement el;
    ASSERT_TRUE(der_next(r, el));
    EXPECT_EQ(x509_time(el), k.expect) << k.value;
  }
}

TEST(X509, KeyShapes) {
  X509Certificate c;
  const Bytes ec_alg = seq({tlv(0x06, hex("2a8648ce3d0201")), tlv(0x06, hex("2a8648ce3d030107"))});
  Shape compressed;
  // After the unused-bits byte, 02 marks a compressed point: one 32-byte coordinate instead of
  // two.
  compressed.spki = seq({ec_alg, tlv(0x03, cat({{0x00, 0x02}, Bytes(32, 0x11)}))});
  ASSERT_TRUE(parse_kept(build(compressed), &c));
  EXPECT_EQ(c.key_type, kKeyTypeEc);
  EXPECT_EQ(c.ec_curve, kEcCurveP256);
  // The certificate is accepted and its curve is known, but no point is recorded. Callers must
  // look at the length before using ec_point.
  EXPECT_EQ(c.ec_point_length, 0u);
  Shape p384;
  p384.spki = seq({seq({tlv(0x06, hex("2a8648ce3d0201")), tlv(0x06, hex("2b81040022"))}),
                   tlv(0x03, cat({{0x00, 0x04}, Bytes(96, 0x22)}))});
  ASSERT_TRUE(parse_kept(build(p384), &c));
  EXPECT_EQ(c.ec_curve, kEcCurveP384);
  // An uncompressed point is 04 and two coordinates: 1 + 2 * 48 = 97.
  EXPECT_EQ(c.ec_point_length, 97u);
  EXPECT_EQ(c.ec_point[0], 0x04);
  Shape rsa_not_sequence;
  // Both INTEGERs are present but lack the SEQUENCE that should enclose them. A broken RSA key
  // refuses the whole certificate, unlike an unknown algorithm below.
  rsa_not_sequence.spki = seq({seq({tlv(0x06, hex("2a864886f70d010101")), tlv(0x05, {})}),
                               tlv(0x03, cat({{0x00}, tlv(0x02, {0x05}), tlv(0x02, {0x03})}))});
  EXPECT_FALSE(parse_kept(build(rsa_not_sequence), &c));
  Shape rsa_one_integer;
  rsa_one_integer.spki = seq(
      {seq({tlv(0x06, hex("2a864886f70d010101")), tlv(0x05, {})}), tlv(0x03, cat({{0x00}, seq({tlv(0x02, {0x05})})}))});
  EXPECT_FALSE(parse_kept(build(rsa_one_integer), &c));
  Shape rsa_empty_bits;
  // The BIT STRING is empty and lacks even its unused-bits byte, so a parser that stepped over
  // that byte unchecked would run past the content.
  rsa_empty_bits.spki = seq({seq({tlv(0x06, hex("2a864886f70d010101")), tlv(0x05, {})}), tlv(0x03, {})});
  EXPECT_FALSE(parse_kept(build(rsa_empty_bits), &c));
  Shape ed25519;  // an unknown key algorithm still parses
  ed25519.spki = seq({seq({tlv(0x06, hex("2b6570"))}), tlv(0x03, cat({{0x00}, Bytes(32, 0x33)}))});
  ASSERT_TRUE(parse_kept(build(ed25519), &c));
  // The key type is how a caller learns that the key cannot be used; a true result from the parser
  // does not say so.
  EXPECT_EQ(c.key_type, kKeyTypeNone);
}

// Extension cases: what they set, and which certificates they refuse.
TEST(X509, Extensions) {
  const char* kSan = "551d11";
  const char* kBc = "551d13";
  const char* kKu = "551d0f";
  const char* kEku = "551d25";
  Bytes thirty_names;
  for (int i = 0; i < 30; ++i) thirty_names = cat({thirty_names, text(0x82, ("h" + std::to_string(i)).c_str())});
  // An IP address (tag 87) comes first and must not take up a DNS slot, which is why the first
  // recorded name is h0.
  const Bytes san30 = extension(kSan, false, seq({tlv(0x87, {127, 0, 0, 1}), thirty_names}));

  X509Certificate c;
  Shape s;
  s.extensions = san30;
  ASSERT_TRUE(parse_kept(build(s), &c));
  // The record has room for 24 names. h24 to h29 are dropped and the certificate still parses, so
  // a count of 24 can mean that more names were present.
  ASSERT_EQ(c.dns_name_count, 24);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.dns_names[0].bytes), c.dns_names[0].length), "h0");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.dns_names[23].bytes), c.dns_names[23].length), "h23");

  s.extensions = cat({extension(kBc, true, seq({tlv(0x01, {0xFF}), tlv(0x02, {0x03})})),
                      extension(kKu, true, tlv(0x03, {0x01, 0x06})),  // keyCertSign, cRLSign
                      extension(kEku, false,
                                seq({tlv(0x06, hex("2b06010505070301")), tlv(0x06, hex("2b06010505070302")),
                                     tlv(0x06, hex("2a0304"))}))});
  ASSERT_TRUE(parse_kept(build(s), &c));
  EXPECT_EQ(c.has_basic_constraints, 1);
  EXPECT_EQ(c.is_ca, 1);
  EXPECT_EQ(c.path_len_constraint, 3);
  EXPECT_EQ(c.has_key_usage, 1);
  // Key usage bits are numbered from the top of the byte: 06 is 0000 0110, which sets bits 5 and
  // 6. The 01 before it says the lowest bit is unused.
  EXPECT_EQ(c.key_usage, kKeyUsageKeyCertSign | kKeyUsageCrlSign);
  EXPECT_EQ(c.has_ext_key_usage, 1);
  // The third purpose is an unknown identifier. It sets the Other flag, so it stays visible and
  // does not refuse the certificate.
  EXPECT_EQ(c.ext_key_usage, kExtKeyUsageServerAuth | kExtKeyUsageClientAuth | kExtKeyUsageOther);

  s.extensions = extension(kBc, false, seq({}));  // an empty SEQUENCE: present, not a CA
  ASSERT_TRUE(parse_kept(build(s), &c));
  EXPECT_EQ(c.has_basic_constraints, 1);
  EXPECT_EQ(c.is_ca, 0);
  EXPECT_EQ(c.path_len_constraint, -1);

  // FF is -1 as an INTEGER, the very value the record uses for no limit. Storing it unchanged
  // would lift the restriction, so it becomes 0, the strictest one.
  s.extensions = extension(kBc, false, seq({tlv(0x01, {0xFF}), tlv(0x02, {0xFF})}));  // negative limit
  ASSERT_TRUE(parse_kept(build(s), &c));
  EXPECT_EQ(c.path_len_constraint, 0);

  s.extensions = extension(kKu, true, tlv(0x04, {0x01}));  // unreadable keyUsage allows nothing
  ASSERT_TRUE(parse_kept(build(s), &c));
  // Marking it present with no bits set keeps a damaged keyUsage apart from a missing one, which
  // would impose no restriction.
  EXPECT_EQ(c.has_key_usage, 1);
  EXPECT_EQ(c.key_usage, 0);

  s.extensions = cat({extension("2a0304", false, {0x05, 0x00}), extension("551d0e", false, {0x04, 0x00})});
  EXPECT_TRUE(parse_kept(build(s), &c)) << "unknown extensions that are not critical are passed over";

  // Each entry is the full content of the Extensions SEQUENCE, and one bad element must refuse the
  // certificate even where a good one comes before or after it.
  const Bytes refused[] = {
      extension("2a0304", true, {0x05, 0x00}),                              // critical, unknown
      extension("551d1e", true, seq({tlv(0xA0, seq({text(0x82, "a")}))})),  // critical nameConstraints
      cat({extension(kBc, false, seq({})), extension(kBc, false, seq({tlv(0x01, {0xFF})}))}),  // twice
      cat({tlv(0x04, {0x00}), san30}),                                                         // not a SEQUENCE
      seq({tlv(0x06, hex("551d11")), tlv(0x01, {0xFF, 0xFF}), tlv(0x04, {})}),                 // two-byte BOOLEAN
      seq({tlv(0x06, hex("551d11")), tlv(0x02, {0x01})}),                                      // no OCTET STRING
      cat({san30, {0x30, 0x05, 0x06}}),  // damaged after a good one
  };
  for (const Bytes& extensions : refused) {
    s.extensions = extensions;
    EXPECT_FALSE(parse_kept(build(s), &c)) << testing::to_hex(extensions);
  }
}

// Every prefix of a certificate is refused, and so is every header byte
// changed to claim more content than there is; neither reads outside.
TEST(X509, TruncatedAndForgedDerRefused) {
  Shape s;
  // One critical basicConstraints adds nested headers inside the extension, giving the loops below
  // more lengths to cut and forge.
  s.extensions = extension("551d13", true, seq({tlv(0x01, {0xFF})}));
  const Bytes der = build(s);
  X509Certificate c;
  ASSERT_TRUE(parse(der, &c));
  for (size_t n = 0; n < der.size(); ++n) {
    const Bytes cut(der.begin(), der.begin() + n);
    // An empty prefix is passed as a null pointer with length 0, which must also be refused.
    EXPECT_FALSE(x509_parse(cut.size(), cut.empty() ? nullptr : cut.data(), &c)) << n;
  }
  for (size_t i = 0; i < der.size(); ++i) {
    // As length bytes these mean no content, the longest short form, the indefinite form that DER
    // forbids, four length bytes to follow, and the reserved value FF.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0x84}, uint8_t{0xFF}}) {
      // A new copy for each value, so exactly one position is changed at a time.
      Bytes forged = der;
      forged[i] = value;
      parse(forged, &c);  // any answer; the sanitizer watches the reads
      // Looks at the pointer and not at the parser's answer, so a refused parse that still set it
      // is checked too.
      if (c.tbs != nullptr) {
        ASSERT_GE(c.tbs, forged.data());
        ASSERT_LE(c.tbs + c.tbs_length, forged.data() + forged.size());
      }
    }
  }
}

// A certificate a thousand times the usual size: 100,000 names read in one
// pass, the first 24 kept; and a tail of 100,000 unknown extensions.
TEST(X509, HugeCertificatesParseInOnePass) {
  Bytes names;
  const Bytes name_element = text(0x82, "n.example");
  // Appends in place; building this with cat would copy the growing buffer on every round and take
  // quadratic time.
  for (int i = 0; i < 100000; ++i) names.insert(names.end(), name_element.begin(), name_element.end());
  Shape s;
  s.extensions = extension("551d11", false, tlv(0x30, names));
  X509Certificate c;
  Bytes der = build(s);
  // Each name takes 2 + 9 = 11 bytes, so the names alone are 1,100,000 bytes. That needs the
  // three-byte length form, 83 10 C8 E0.
  ASSERT_GT(der.size(), 1000000u);
  ASSERT_TRUE(parse(der, &c));
  EXPECT_EQ(c.dns_name_count, 24);
  Bytes many;
  const Bytes one = extension("2a0304", false, {0x05, 0x00});
  for (int i = 0; i < 100000; ++i) many.insert(many.end(), one.begin(), one.end());
  s.extensions = many;
  der = build(s);
  EXPECT_TRUE(parse(der, &c));
  // The same with one critical unknown extension at the very end.
  many = cat({many, extension("2a0304", true, {0x05, 0x00})});
  s.extensions = many;
  der = build(s);
  // The bad extension comes after 100,000 harmless ones, so a parser that stopped looking after
  // some number of them would wrongly accept this certificate.
  EXPECT_FALSE(parse(der, &c));
}

// --- Certificates made by real tools. ---

// Every certificate of the system bundle parses and reads as Python reads
// it; the self-signed ones verify against themselves.
TEST(X509, SystemBundleParsesAsPythonReadsIt) {
  // Prints seven fields per certificate, separated by spaces: the DER in hex, the key, the CA flag
  // with path length, the two dates, the signature algorithm, and whether issuer and subject are
  // equal. A missing path length is printed as -1 to match the record.
  const char* script = R"(
import re, sys
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives.serialization import Encoding
data = open('/etc/ssl/certs/ca-certificates.crt', 'rb').read()
for pem in re.findall(rb'-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----', data, re.S):
    c = x509.load_pem_x509_certificate(pem)
    k = c.public_key()
    if isinstance(k, rsa.RSAPublicKey):
        key = 'rsa:%x:%x' % (k.public_numbers().n, k.public_numbers().e)
    elif isinstance(k, ec.EllipticCurvePublicKey):
        key = 'ec:' + k.curve.name
    else:
        key = 'other'
    try:
        bc = c.extensions.get_extension_for_class(x509.BasicConstraints).value
        ca = '%d:%d' % (bc.ca, -1 if bc.path_length is None else bc.path_length)
    except x509.ExtensionNotFound:
        ca = 'none'
    self_signed = c.issuer == c.subject
    print(c.public_bytes(Encoding.DER).hex(), key, ca, c.not_valid_before.strftime('%Y%m%d%H%M%S'),
          c.not_valid_after.strftime('%Y%m%d%H%M%S'), c.signature_algorithm_oid.dotted_string, int(self_signed))
)";
  // Opened just to learn whether it exists, so a machine without the bundle skips the test before
  // Python is started.
  std::FILE* bundle = std::fopen("/etc/ssl/certs/ca-certificates.crt", "rb");
  if (bundle == nullptr)
    GTEST_SKIP() << "no system bundle at /etc/ssl/certs/ca-certificates.crt (Debian package ca-certificates)";
  std::fclose(bundle);
  const std::vector<std::string> lines = zeq::testing::run_python("x509_bundle", script, {});
  // Guards against a script that printed little or nothing, which would let the loop below pass
  // without testing much.
  ASSERT_GT(lines.size(), 10u);
  // An algorithm missing from this table is expected to be recorded as unsupported, and its
  // signature check to say the same.
  const std::map<std::string, SigAlg> algorithms = {{"1.2.840.113549.1.1.11", SigAlg::rsa_sha256},
                                                    {"1.2.840.113549.1.1.12", SigAlg::rsa_sha384},
                                                    {"1.2.840.113549.1.1.13", SigAlg::rsa_sha512},
                                                    {"1.2.840.10045.4.3.2", SigAlg::ecdsa_sha256},
                                                    {"1.2.840.10045.4.3.3", SigAlg::ecdsa_sha384},
                                                    {"1.2.840.10045.4.3.4", SigAlg::ecdsa_sha512}};
  int verified = 0;
  for (const std::string& line : lines) {
    std::vector<std::string> f;
    // Splits at spaces. When none is left, sp becomes the line's size, which yields the last field
    // and moves at past the end. For "a b" the fields end at 1 and 3, and at = 4 stops the loop.
    for (size_t at = 0, sp; at <= line.size(); at = sp + 1) {
      sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      f.push_back(line.substr(at, sp - at));
    }
    ASSERT_EQ(f.size(), 7u) << line;
    const Bytes der = hex(f[0]);
    X509Certificate c;
    ASSERT_TRUE(parse(der, &c)) << f[0];
    EXPECT_EQ(c.tbs[0], 0x30);
    if (f[1].rfind("rsa:", 0) == 0) {
      ASSERT_EQ(c.key_type, kKeyTypeRsa);
      // Compared as numbers because the record may hold a leading zero byte that Python's hex does
      // not show.
      BigInt n, e, want_n, want_e;
      ASSERT_TRUE(bigint_from_bytes(n, c.rsa_modulus_length, c.rsa_modulus));
      ASSERT_TRUE(bigint_from_bytes(e, c.rsa_exponent_length, c.rsa_exponent));
      // The search starts after "rsa:". In "rsa:c5:10001" it finds the colon at 6, giving modulus
      // "c5" and exponent "10001".
      const size_t colon = f[1].find(':', 4);
      std::string nh = f[1].substr(4, colon - 4), eh = f[1].substr(colon + 1);
      // %x drops leading zeros and can leave half a byte: 65537 prints as "10001" and has to
      // become "010001" before it is turned into bytes.
      if (nh.size() % 2) nh = "0" + nh;
      if (eh.size() % 2) eh = "0" + eh;
      const Bytes nb = hex(nh), eb = hex(eh);
      bigint_from_bytes(want_n, nb.size(), nb.data());
      bigint_from_bytes(want_e, eb.size(), eb.data());
      EXPECT_EQ(bigint_compare(n, want_n), 0);
      EXPECT_EQ(bigint_compare(e, want_e), 0);
    } else if (f[1] == "ec:secp256r1" || f[1] == "ec:secp384r1") {
      ASSERT_EQ(c.key_type, kKeyTypeEc);
      EXPECT_EQ(c.ec_curve, f[1] == "ec:secp256r1" ? kEcCurveP256 : kEcCurveP384);
      // 65 is 1 + 2 * 32 and 97 is 1 + 2 * 48, so points in a system bundle are expected
      // uncompressed.
      EXPECT_EQ(c.ec_point_length, f[1] == "ec:secp256r1" ? 65u : 97u);
    }
    if (f[2] == "none") {
      EXPECT_EQ(c.has_basic_constraints, 0);
    } else {
      EXPECT_EQ(c.has_basic_constraints, 1);
      EXPECT_EQ(c.is_ca, f[2][0] == '1' ? 1 : 0);
      // The text "1:-1" means a CA with no limit: the first character is the flag and the number
      // starts at index 2.
      EXPECT_EQ(c.path_len_constraint, std::stoi(f[2].substr(2)));
    }
    // Python's date format gives the same 14 digits as the record's number, too large for a 32-bit
    // int.
    EXPECT_EQ(c.not_before, std::stoll(f[3]));
    EXPECT_EQ(c.not_after, std::stoll(f[4]));
    const auto alg = algorithms.find(f[5]);
    EXPECT_EQ(c.signature_algorithm, alg == algorithms.end() ? SigAlg::unsupported : alg->second) << f[5];
    // Equal names only suggest a self-signed certificate; checking it against its own key is what
    // settles it.
    if (f[6] == "1") {
      const int result = cert_verify_signature(c, c);
      EXPECT_EQ(result, alg == algorithms.end() ? kCertSignatureUnsupported : kCertSignatureValid) << f[0];
      if (result == kCertSignatureValid) {
        ++verified;
        Bytes forged = der;  // one bit of the signed bytes
        // c.tbs points into der while forged is a separate copy, so the pointer is first turned
        // into an offset. The bit flipped lies in the middle of the signed part.
        forged[(c.tbs - der.data()) + c.tbs_length / 2] ^= 0x04;
        X509Certificate f2;
        // The flipped bit may damage the DER itself, and then there is no record to check.
        if (parse(forged, &f2)) {
          // The issuer is the untouched c, so the check fails because the signed bytes changed,
          // even if the bit landed in the forged copy's key.
          EXPECT_EQ(cert_verify_signature(f2, c), kCertSignatureInvalid);
        }
      }
    }
  }
  // Without this the test could pass with every signature reported as unsupported.
  EXPECT_GT(verified, 0);
}

// Certificates made by python3-cryptography and the openssl command: odd
// validity forms, many names, critical unknown extensions, keys and
// signatures of the algorithms that are and are not verified here.
TEST(X509, ToolMadeCertificates) {
  // Each line printed is a label, a space and the DER in hex. Keys are generated anew on each run,
  // so the checks below rest on the labels and on fields the script fixes, not on exact bytes.
  const char* script = R"(
import datetime, os, subprocess, sys, tempfile
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, ed25519
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def make(label, subject, key, issuer, issuer_key, algo, before, after, exts=()):
    b = x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer)).public_key(key.public_key())
    b = b.serial_number(7).not_valid_before(before).not_valid_after(after)
    for e, critical in exts:
        b = b.add_extension(e, critical)
    print(label, b.sign(issuer_key, algo).public_bytes(serialization.Encoding.DER).hex())
d = datetime.datetime
now, later = d(2025, 1, 1), d(2030, 1, 1)
p256, p384, p521 = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP384R1()), ec.generate_private_key(ec.SECP521R1())
rk, ed = rsa.generate_private_key(65537, 2048), ed25519.Ed25519PrivateKey.generate()
ca = [(x509.BasicConstraints(True, 2), True)]
make('p256_ca', 'p256', p256, 'p256', p256, hashes.SHA256(), now, later, ca)
make('p384_ca', 'p384', p384, 'p384', p384, hashes.SHA384(), now, later, ca)
make('rsa_ca', 'rsa', rk, 'rsa', rk, hashes.SHA256(), now, later, ca)
make('p521_ca', 'p521', p521, 'p521', p521, hashes.SHA512(), now, later, ca)
make('ed_ca', 'ed', ed, 'ed', ed, None, now, later, ca)
make('leaf_p256_sha384', 'leaf', p384, 'p256', p256, hashes.SHA384(), now, later)
make('leaf_p384_sha512', 'leaf', p256, 'p384', p384, hashes.SHA512(), now, later)
make('leaf_rsa_sha512', 'leaf', p256, 'rsa', rk, hashes.SHA512(), now, later)
make('leaf_p521', 'leaf', p256, 'p521', p521, hashes.SHA256(), now, later)
make('times_utc', 'leaf', p256, 'p256', p256, hashes.SHA256(), d(1950, 1, 1), d(2049, 12, 31, 23, 59, 59))
make('times_generalized', 'leaf', p256, 'p256', p256, hashes.SHA256(), d(2049, 12, 31, 23, 59, 59), d(2050, 1, 1))
names = [x509.DNSName('host%d.example' % i) for i in range(30)]
make('names30', 'leaf', p256, 'p256', p256, hashes.SHA256(), now, later, [(x509.SubjectAlternativeName(names), False)])
unknown = x509.UnrecognizedExtension(x509.ObjectIdentifier('1.3.6.1.4.1.55555.1'), b'\x05\x00')
make('unknown_critical', 'leaf', p256, 'p256', p256, hashes.SHA256(), now, later, [(unknown, True)])
make('unknown_plain', 'leaf', p256, 'p256', p256, hashes.SHA256(), now, later, [(unknown, False)])
nc = x509.NameConstraints([x509.DNSName('example.com')], None)
make('name_constrained', 'sub', p256, 'p256', p256, hashes.SHA256(), now, later, ca + [(nc, True)])
usage = x509.KeyUsage(True, False, True, False, False, False, False, False, False)
eku = x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH])
make('usages', 'leaf', p256, 'p256', p256, hashes.SHA256(), now, later, [(usage, True), (eku, False)])
with tempfile.TemporaryDirectory() as tmp:
    for label, md, salt in (('pss_sha256', 'sha256', 32), ('pss_sha384', 'sha384', 48)):
        out = os.path.join(tmp, label + '.der')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout',
                        os.path.join(tmp, 'k.pem'), '-subj', '/CN=pss', '-sigopt', 'rsa_padding_mode:pss',
                        '-sigopt', 'rsa_pss_saltlen:%d' % salt, '-' + md, '-outform', 'DER', '-out', out],
                       check=True, capture_output=True)
        print(label, open(out, 'rb').read().hex())
)";
  const std::vector<std::string> lines = zeq::testing::run_python("x509_made", script, {});
  // The records stored in c below point into these byte vectors, so this map must stay unchanged
  // while c is in use.
  std::map<std::string, Bytes> der;
  for (const std::string& line : lines) {
    const size_t sp = line.find(' ');
    der[line.substr(0, sp)] = hex(line.substr(sp + 1));
  }
  // Counts distinct labels, so a line that went missing or a label used twice shows up here.
  ASSERT_EQ(der.size(), 18u);
  std::map<std::string, X509Certificate> c;
  for (const auto& [label, bytes] : der) {
    X509Certificate cert;
    const bool ok = parse(bytes, &cert);
    // These two carry a critical extension the parser does not handle; the same unknown extension
    // without the flag, unknown_plain, must be accepted.
    EXPECT_EQ(ok, label != "unknown_critical" && label != "name_constrained") << label;
    c[label] = cert;
  }
  EXPECT_EQ(c["p521_ca"].key_type, kKeyTypeEc);
  // The key is recognised as EC though its curve is not, and the signature algorithm is recorded
  // all the same. The refusal is left to the signature check.
  EXPECT_EQ(c["p521_ca"].ec_curve, kEcCurveUnknown);
  EXPECT_EQ(c["p521_ca"].signature_algorithm, SigAlg::ecdsa_sha512);
  EXPECT_EQ(c["ed_ca"].key_type, kKeyTypeNone);
  EXPECT_EQ(c["ed_ca"].signature_algorithm, SigAlg::unsupported);
  EXPECT_EQ(c["pss_sha256"].signature_algorithm, SigAlg::rsa_pss);
  // 1950 and 2049 are the first and last years a UTCTime can express. The next second, the start
  // of 2050, needs a GeneralizedTime, which the other certificate has as its end date.
  EXPECT_EQ(c["times_utc"].not_before, 19500101000000);
  EXPECT_EQ(c["times_utc"].not_after, 20491231235959);
  EXPECT_EQ(c["times_generalized"].not_before, 20491231235959);
  EXPECT_EQ(c["times_generalized"].not_after, 20500101000000);
  EXPECT_EQ(c["times_generalized"].tbs[0], 0x30);
  ASSERT_EQ(c["names30"].dns_name_count, 24);
  for (int i = 0; i < 24; ++i) {
    const X509Slice& n = c["names30"].dns_names[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.bytes), n.length), "host" + std::to_string(i) + ".example");
  }
  EXPECT_EQ(c["p256_ca"].is_ca, 1);
  EXPECT_EQ(c["p256_ca"].path_len_constraint, 2);
  EXPECT_EQ(c["usages"].key_usage, kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
  EXPECT_EQ(c["usages"].ext_key_usage, kExtKeyUsageServerAuth);

  // Unsupported is expected where the algorithm or the issuer's curve cannot be checked here.
  // Invalid is expected where the algorithm is known but the key is of another type, is the wrong
  // key, or comes with parameters that are not accepted. Callers who treat the two differently
  // rely on this split.
  struct Check {
    const char* cert;
    const char* issuer;
    int result;
  } checks[] = {
      {"p256_ca", "p256_ca", kCertSignatureValid},
      {"p384_ca", "p384_ca", kCertSignatureValid},
      {"rsa_ca", "rsa_ca", kCertSignatureValid},
      {"leaf_p256_sha384", "p256_ca", kCertSignatureValid},  // digest cut to 32 bytes
      {"leaf_p384_sha512", "p384_ca", kCertSignatureValid},
      {"leaf_rsa_sha512", "rsa_ca", kCertSignatureValid},
      {"leaf_p256_sha384", "p384_ca", kCertSignatureInvalid},
      {"leaf_rsa_sha512", "p256_ca", kCertSignatureInvalid},  // RSA algorithm, EC issuer
      {"p256_ca", "rsa_ca", kCertSignatureInvalid},           // ECDSA algorithm, RSA issuer
      {"leaf_p521", "p521_ca", kCertSignatureUnsupported},    // a curve not verified here
      {"p521_ca", "p521_ca", kCertSignatureUnsupported},
      {"ed_ca", "ed_ca", kCertSignatureUnsupported},
      {"leaf_p256_sha384", "ed_ca", kCertSignatureInvalid},
      {"pss_sha256", "pss_sha256", kCertSignatureValid},
      {"pss_sha384", "pss_sha384", kCertSignatureInvalid},  // only SHA-256 PSS parameters verify
  };
  for (const Check& k : checks) {
    // For the two leaves whose digest is longer than the curve's order, ECDSA uses the leftmost
    // bytes: 32 of 48 for P-256 and 48 of 64 for P-384.
    EXPECT_EQ(cert_verify_signature(c[k.cert], c[k.issuer]), k.result) << k.cert << " by " << k.issuer;
  }
  // A signature algorithm outside the table.
  X509Certificate odd = c["p256_ca"];
  // The other fields still describe a valid certificate and issuer, so the algorithm number alone
  // decides the answer.
  odd.signature_algorithm = static_cast<SigAlg>(9);
  EXPECT_EQ(cert_verify_signature(odd, c["p256_ca"]), kCertSignatureUnsupported);
  // An EC issuer whose point is not 2L + 1 bytes.
  X509Certificate short_point = c["p256_ca"];
  // P-256 has L = 32, so a full point takes 65 bytes and 64 is one short.
  short_point.ec_point_length = 64;
  EXPECT_EQ(cert_verify_signature(c["p256_ca"], short_point), kCertSignatureUnsupported);
  X509Certificate no_point = c["p256_ca"];
  // Length 0 is what the parser records for a compressed point, and such an issuer gives Invalid,
  // unlike the wrong length above.
  no_point.ec_point_length = 0;
  EXPECT_EQ(cert_verify_signature(c["p256_ca"], no_point), kCertSignatureInvalid);
}

}  // namespace
}  // namespace zeq
