/*
 * Checks tls_verify_server, the verify-full step that follows a TLS 1.3 handshake, without running
 * a handshake. A Python script makes certificates and signatures once per process, and helpers
 * write them into a TlsConnection as the handshake would have left it. A Server value describes a
 * case that passes, and a test changes what it wants to see refused, then compares the exact error
 * text, empty meaning accepted. Further tests cover host name matching, the clock, a chain made by
 * the openssl command, and the process-wide roots, which need a forked child because they are
 * loaded once per process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/test_bytes.h"
#include "crypto/x509.h"
#include "net/tls_connection.h"
#include "net/tls_verify.h"
#include "net/trusted_roots.h"
#include "support/python.h"

namespace zeq {
namespace {

using testing::Bytes;
using testing::from_hex;

// Certificates, keys and CertificateVerify signatures made by
// python3-cryptography. Every leaf names localhost and *.wild.test unless its
// label says otherwise; signatures are over the transcript hash 00 01 .. 1F.
const char kMakeScript[] = R"(
import datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, padding
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
keys = {'root': ec.generate_private_key(ec.SECP256R1()), 'other_root': ec.generate_private_key(ec.SECP256R1()),
        'inter': rsa.generate_private_key(65537, 2048), 'inter0': ec.generate_private_key(ec.SECP384R1()),
        'inter_sub': ec.generate_private_key(ec.SECP256R1()), 'p521': ec.generate_private_key(ec.SECP521R1()),
        'rsa': rsa.generate_private_key(65537, 2048), 'p256': ec.generate_private_key(ec.SECP256R1()),
        'p384': ec.generate_private_key(ec.SECP384R1()), 'p521_leaf': ec.generate_private_key(ec.SECP521R1()),
        'loop_a': ec.generate_private_key(ec.SECP256R1()), 'loop_b': ec.generate_private_key(ec.SECP256R1())}
hash_of = {'root': hashes.SHA256(), 'other_root': hashes.SHA256(), 'inter': hashes.SHA256(),
           'inter0': hashes.SHA384(), 'inter_sub': hashes.SHA256(), 'p521': hashes.SHA512(),
           'loop_a': hashes.SHA256(), 'loop_b': hashes.SHA256()}
def ca(path=None):
    return [(x509.BasicConstraints(True, path), True),
            (x509.KeyUsage(False, False, False, False, False, True, True, False, False), True)]
def san(*dns, ips=()):
    import ipaddress
    names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    return [(x509.SubjectAlternativeName(names), False)]
LEAF = san('localhost', '*.wild.test')
def make(label, subject, key, issuer, signer, exts, before=now - day, after=now + 365 * day):
    b = x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
    b = b.public_key(keys[key].public_key()).serial_number(x509.random_serial_number())
    b = b.not_valid_before(before).not_valid_after(after)
    for e, critical in exts:
        b = b.add_extension(e, critical)
    print(label, b.sign(keys[signer], hash_of[signer]).public_bytes(serialization.Encoding.DER).hex())
make('root', 'Test Root', 'root', 'Test Root', 'root', ca())
make('root_expired', 'Test Root', 'root', 'Test Root', 'root', ca(), now - 30 * day, now - 2 * day)
make('other_root', 'Other Root', 'other_root', 'Other Root', 'other_root', ca())
make('root_p521', 'P521 Root', 'p521', 'P521 Root', 'p521', ca())
make('inter', 'Test Inter', 'inter', 'Test Root', 'root', ca())
make('inter_expired', 'Test Inter', 'inter', 'Test Root', 'root', ca(), now - 30 * day, now - 2 * day)
make('inter_not_ca', 'Test Inter', 'inter', 'Test Root', 'root', [(x509.BasicConstraints(False, None), True)])
make('inter_no_bc', 'Test Inter', 'inter', 'Test Root', 'root', [])
make('inter_no_certsign', 'Test Inter', 'inter', 'Test Root', 'root',
     [(x509.BasicConstraints(True, None), True),
      (x509.KeyUsage(True, False, False, False, False, False, False, False, False), True)])
make('inter_p521', 'P521 Inter', 'p521', 'Test Root', 'root', ca())
make('inter0', 'Zero Inter', 'inter0', 'Test Root', 'root', ca(0))
make('inter0_unlimited', 'Zero Inter', 'inter0', 'Test Root', 'root', ca())
make('inter_sub', 'Sub Inter', 'inter_sub', 'Zero Inter', 'inter0', ca())
for key in ('rsa', 'p256', 'p384'):
    make('leaf_' + key, 'localhost', key, 'Test Inter', 'inter', LEAF)
make('leaf_expired', 'localhost', 'p256', 'Test Inter', 'inter', LEAF, now - 30 * day, now - day)
make('leaf_future', 'localhost', 'p256', 'Test Inter', 'inter', LEAF, now + day, now + 30 * day)
make('leaf_direct', 'localhost', 'p256', 'Test Root', 'root', LEAF)
make('leaf_other', 'localhost', 'p256', 'Other Root', 'other_root', LEAF)
make('leaf_by_p521_root', 'localhost', 'p256', 'P521 Root', 'p521', LEAF)
make('leaf_under_p521', 'localhost', 'p256', 'P521 Inter', 'p521', LEAF)
make('leaf_deep', 'localhost', 'p256', 'Sub Inter', 'inter_sub', LEAF)
make('leaf_cn_only', 'localhost', 'p256', 'Test Inter', 'inter', [])
make('leaf_ip', 'localhost', 'p256', 'Test Inter', 'inter', san('127.0.0.1', '::1', ips=('127.0.0.1', '::1')))
make('loop_a', 'Loop A', 'loop_a', 'Loop B', 'loop_b', ca())
make('loop_b', 'Loop B', 'loop_b', 'Loop A', 'loop_a', ca())
make('leaf_in_loop', 'localhost', 'p256', 'Loop A', 'loop_a', LEAF)
make('leaf_p521', 'localhost', 'p521_leaf', 'Test Inter', 'inter', LEAF)
unknown = x509.UnrecognizedExtension(x509.ObjectIdentifier('1.3.6.1.4.1.55555.7'), b'\x05\x00')
make('leaf_critical', 'localhost', 'p256', 'Test Inter', 'inter', LEAF + [(unknown, True)])
make('inter_critical', 'Test Inter', 'inter', 'Test Root', 'root', ca() + [(unknown, True)])
content = b' ' * 64 + b'TLS 1.3, server CertificateVerify' + b'\x00' + bytes(range(32))
hashes_by = {'sha256': hashes.SHA256(), 'sha384': hashes.SHA384(), 'sha512': hashes.SHA512()}
for h, algo in hashes_by.items():
    pss = padding.PSS(padding.MGF1(algo), algo.digest_size)
    print('cv_rsa_pss_' + h, keys['rsa'].sign(content, pss, algo).hex())
    print('cv_rsa_pkcs1_' + h, keys['rsa'].sign(content, padding.PKCS1v15(), algo).hex())
    for key in ('p256', 'p384', 'p521_leaf'):
        print('cv_%s_%s' % (key, h), keys[key].sign(content, ec.ECDSA(algo)).hex())
)";

// The keys are generated afresh on each run of the script, so certificates and signatures fit
// together only when they come from the same run. The static map keeps one run for the whole
// process. Several labels share a name and key on purpose: root_expired is root with other dates,
// and inter_not_ca is inter without the CA flag, so a test can swap one for the other and change
// nothing else.
const std::map<std::string, Bytes>& made() {
  static const std::map<std::string, Bytes> items = [] {
    std::map<std::string, Bytes> out;
    for (const std::string& line : testing::run_python("tls_verify_made", kMakeScript, {})) {
      // A line is a label, one space and the bytes in hex.
      const size_t sp = line.find(' ');
      out[line.substr(0, sp)] = from_hex(line.substr(sp + 1));
    }
    return out;
  }();
  return items;
}

// An unknown label fails the test but still returns an empty value, so the caller can go on. The
// references stay valid for the life of the process, since both the map and the empty value are
// static.
const Bytes& item(const std::string& label) {
  const auto& all = made();
  auto it = all.find(label);
  EXPECT_NE(it, all.end()) << label;
  static const Bytes none;
  return it == all.end() ? none : it->second;
}

// Appends n as three bytes, high byte first, the width TLS uses for certificate lengths: 700
// becomes 00 02 BC.
void put24(Bytes& out, size_t n) {
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

// A Certificate message body: empty request context, then each certificate
// with an empty extensions block.
Bytes certificate_message(const std::vector<Bytes>& certs) {
  Bytes list;
  for (const Bytes& c : certs) {
    put24(list, c.size());
    list.insert(list.end(), c.begin(), c.end());
    list.insert(list.end(), {0, 0});
  }
  // The layout the tests below patch by offset: byte 0 is the context length, bytes 1 to 3 the
  // list length, bytes 4 to 6 the first entry's length, and the first certificate starts at byte
  // 7.
  Bytes out;
  out.reserve(4 + list.size());
  out.push_back(0);
  put24(out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The defaults make a case that passes: a P-256 leaf under an RSA intermediate, signed with
// ecdsa_secp256r1_sha256 (0x0403). A test overrides the fields it is about.
struct Server {
  std::vector<std::string> chain = {"leaf_p256", "inter"};
  uint16_t scheme = 0x0403;
  std::string signature = "cv_p256_sha256";
  std::string host = "localhost";
  std::string root = "root";  // empty: the process-wide roots
  // Bytes 0 to 31, the same transcript hash the script signed. Changing a bit here is how a test
  // makes a good signature wrong.
  Bytes transcript = [] {
    Bytes t(32);
    for (int i = 0; i < 32; ++i) t[i] = static_cast<uint8_t>(i);
    return t;
  }();
};

// Keeps the root and host bytes beside the connection that points at them. A short string stores
// its characters inside the object itself, so moving a Connection could leave server_name
// dangling; it is therefore built on the heap and handed around by pointer.
struct Connection {
  std::unique_ptr<TlsConnection> c = std::make_unique<TlsConnection>();
  Bytes root;
  std::string host;
};

// The length is checked first because the message goes into a fixed array inside the connection.
// An empty message skips the copy, as an empty vector's data may be null, but is still marked as
// received so that the check itself has to refuse it.
void keep_certificate(TlsConnection& c, const Bytes& message) {
  ASSERT_LE(message.size(), sizeof c.certificate_message);
  if (!message.empty()) std::memcpy(c.certificate_message, message.data(), message.size());
  c.certificate_message_length = message.size();
  c.have_certificate = 1;
}

// Stores what the CertificateVerify message would have left behind. The transcript has to hold at
// least 32 bytes, since exactly 32 are copied.
void keep_signature(TlsConnection& c, uint16_t scheme, const Bytes& signature, const Bytes& transcript) {
  c.verify_scheme = scheme;
  std::memcpy(c.verify_signature, signature.data(), signature.size());
  c.verify_signature_length = signature.size();
  std::memcpy(c.verify_transcript, transcript.data(), 32);
  c.have_certificate_verify = 1;
}

// A connection as the handshake leaves it for the check.
std::unique_ptr<Connection> connection(const Server& s, const Bytes* message = nullptr) {
  auto k = std::make_unique<Connection>();
  std::memset(k->c.get(), 0, sizeof(TlsConnection));
  TlsConnection& c = *k->c;
  c.verify_full = 1;
  std::vector<Bytes> certs;
  for (const std::string& label : s.chain) certs.push_back(item(label));
  // A message given by the caller replaces the one built from the chain labels; the framing and
  // damage tests use this to send bytes no label describes.
  keep_certificate(c, message ? *message : certificate_message(certs));
  keep_signature(c, s.scheme, item(s.signature), s.transcript);
  // The host is copied first and the pointer then taken from the copy, so the Server value may go
  // away while the connection is still in use.
  k->host = s.host;
  c.server_name = reinterpret_cast<const uint8_t*>(k->host.data());
  c.server_name_length = k->host.size();
  // With no root named, ca stays null and ca_length 0, which makes the check turn to the
  // process-wide roots.
  if (!s.root.empty()) {
    k->root = item(s.root);
    c.ca = k->root.data();
    c.ca_length = k->root.size();
  }
  return k;
}

// The connection's error after the check: "" when it passed.
std::string verify(const Server& s, const Bytes* message = nullptr) {
  // The connection must outlive the check, because the error text is read out of it and copied
  // into the returned string.
  auto k = connection(s, message);
  const Status st = tls_verify_server(*k->c);
  if (st.ok()) return "";
  EXPECT_EQ(st.code, ErrorCode::tls_error);
  return k->c->error;
}

// The tests compare whole messages, so these must match the checker's wording to the letter. A
// separate text for each fault shows which check refused, not just that one did.
const std::string kHost = "tls verify-full: certificate does not match the host name";
const std::string kNoPath = "tls verify-full: certificate chain does not lead to the trusted root CA";
const std::string kValidity = "tls verify-full: a certificate in the chain is expired or not yet valid";
const std::string kBadChainSignature = "tls verify-full: a certificate signature in the chain is invalid";
const std::string kUnsupported = "tls verify-full: the chain uses an unsupported signature algorithm (ECDSA?)";
const std::string kMismatch = "tls verify-full: CertificateVerify signature is invalid (server key mismatch)";
const std::string kCannotParse = "tls verify-full: cannot parse a server certificate";
const std::string kNotEc = "tls verify-full: CertificateVerify is ECDSA but the leaf key is not EC";
const std::string kWrongCurve = "tls verify-full: unsupported EC curve in the leaf certificate";

// Every accepted scheme with a signature of the right kind passes, and the
// same signature over another transcript does not.
TEST(TlsVerify, EverySchemeVerifiesTheServersSignature) {
  // The leaf's key kind and curve have to fit the scheme: 0x0804 to 0x0806 are RSA-PSS with
  // SHA-256, SHA-384 and SHA-512, 0x0403 is P-256 with SHA-256 and 0x0503 is P-384 with SHA-384.
  struct Case {
    uint16_t scheme;
    const char* leaf;
    const char* signature;
  } cases[] = {
      {0x0804, "leaf_rsa", "cv_rsa_pss_sha256"}, {0x0805, "leaf_rsa", "cv_rsa_pss_sha384"},
      {0x0806, "leaf_rsa", "cv_rsa_pss_sha512"}, {0x0403, "leaf_p256", "cv_p256_sha256"},
      {0x0503, "leaf_p384", "cv_p384_sha384"},
  };
  for (const Case& k : cases) {
    Server s;
    s.chain = {k.leaf, "inter"};
    s.scheme = k.scheme;
    s.signature = k.signature;
    EXPECT_EQ(verify(s), "") << k.signature;
    // The signature covers the transcript hash, so one flipped bit has to turn the same signature
    // into a mismatch. The Server is built anew in each round, so the flip does not carry over.
    s.transcript[31] ^= 1;
    EXPECT_EQ(verify(s), kMismatch) << k.signature;
  }
}

// Signatures that do not fit their scheme or their leaf.
TEST(TlsVerify, SignaturesThatDoNotFitTheSchemeOrTheLeaf) {
  struct Case {
    uint16_t scheme;
    const char* leaf;
    const char* signature;
    std::string error;
  } cases[] = {
      // The hash is right but the curve is not the one the scheme names.
      {0x0403, "leaf_p384", "cv_p384_sha256", kWrongCurve},
      {0x0503, "leaf_p256", "cv_p256_sha384", kWrongCurve},
      {0x0403, "leaf_p521", "cv_p521_leaf_sha256", kWrongCurve},
      // A PSS signature made with another hash than the scheme's.
      {0x0804, "leaf_rsa", "cv_rsa_pss_sha384", kMismatch},
      {0x0806, "leaf_rsa", "cv_rsa_pss_sha256", kMismatch},
      // PKCS #1 v1.5 is not a CertificateVerify padding of TLS 1.3.
      {0x0804, "leaf_rsa", "cv_rsa_pkcs1_sha256", kMismatch},
      {0x0401, "leaf_rsa", "cv_rsa_pkcs1_sha256", "tls verify-full: unsupported CertificateVerify scheme"},
      {0x0601, "leaf_rsa", "cv_rsa_pkcs1_sha512", "tls verify-full: unsupported CertificateVerify scheme"},
      {0x0807, "leaf_rsa", "cv_rsa_pss_sha256", "tls verify-full: unsupported CertificateVerify scheme"},
      // The other key's kind.
      {0x0403, "leaf_rsa", "cv_p256_sha256", kNotEc},
      {0x0804, "leaf_p256", "cv_rsa_pss_sha256",
       "tls verify-full: CertificateVerify is RSA but the leaf key is not RSA"},
      // ECDSA over the right curve by another key, and bytes that are no signature.
      {0x0403, "leaf_p256", "cv_p384_sha256", kMismatch},
      {0x0403, "leaf_p256", "cv_rsa_pss_sha256", "tls verify-full: malformed ECDSA CertificateVerify signature"},
  };
  for (const Case& k : cases) {
    Server s;
    s.chain = {k.leaf, "inter"};
    s.scheme = k.scheme;
    s.signature = k.signature;
    // The scheme is printed in decimal on failure: 0x0804 shows as 2052.
    EXPECT_EQ(verify(s), k.error) << k.scheme << " " << k.leaf << " " << k.signature;
  }
}

// A leaf key that is not a well-formed point of its curve.
TEST(TlsVerify, MalformedLeafPointIsRefused) {
  Server s;
  auto k = connection(s);
  // Find the leaf's point in the kept message and move it off the curve.
  X509Certificate leaf;
  TlsConnection& c = *k->c;
  // Skips 7 bytes: 1 for the empty context, 3 for the list length and 3 for the entry length. The
  // length passed runs to the end of the message, so the parser has to stop at the end of the
  // first certificate by itself.
  ASSERT_TRUE(x509_parse(c.certificate_message_length - 7, c.certificate_message + 7, &leaf));
  // An uncompressed P-256 point is a 0x04 byte and two 32-byte coordinates, 65 bytes in all.
  ASSERT_EQ(leaf.ec_point_length, 65u);
  // The parsed certificate points into the message instead of holding a copy, so the difference of
  // the two pointers is the point's offset there.
  const size_t at = static_cast<size_t>(leaf.ec_point - c.certificate_message);
  // Byte 64 is the last byte of Y. With X unchanged, the altered Y no longer satisfies the curve
  // equation.
  c.certificate_message[at + 64] ^= 1;
  // The change also breaks the intermediate's signature over the leaf, but the leaf's key is used
  // for CertificateVerify before the path is walked, so the point is what gets reported.
  EXPECT_FALSE(tls_verify_server(c).ok());
  EXPECT_STREQ(c.error, "tls verify-full: malformed EC public key");
  // Puts Y back, so that the next refusal comes from the point's first byte alone.
  c.certificate_message[at + 64] ^= 1;
  c.certificate_message[at] = 0x05;  // not an uncompressed point: the leaf has no usable EC key
  EXPECT_FALSE(tls_verify_server(c).ok());
  EXPECT_STREQ(c.error, "tls verify-full: CertificateVerify is ECDSA but the leaf key is not EC");
}

// The chain's faults, each giving its own message.
TEST(TlsVerify, ChainsAndTheirFaults) {
  // The first certificate is the leaf and the others are candidates for its issuers. The leaves
  // here use the p256 key, so the default CertificateVerify signature fits them, and apart from
  // the row that puts inter first, the errors come from the certificates themselves. An
  // unsupported signature by an intermediate has its own message, while one by the root counts as
  // no path. In the leaf_deep rows inter0 allows no CA below it, yet inter_sub is one;
  // inter0_unlimited has the same name and key without that limit.
  struct Case {
    std::vector<std::string> chain;
    std::string root;
    std::string error;
  } cases[] = {
      {{"leaf_p256", "inter"}, "root", ""},
      {{"leaf_p256", "inter", "root"}, "root", ""},  // the root sent along too
      {{"leaf_direct"}, "root", ""},                 // no intermediate needed
      {{"inter", "leaf_p256"}, "root", kNotEc},      // the first one is the leaf
      {{"leaf_p256", "inter"}, "other_root", kNoPath},
      {{"leaf_other"}, "root", kNoPath},
      {{"leaf_other", "other_root"}, "root", kNoPath},
      {{"leaf_p256"}, "root", kNoPath},  // the intermediate left out
      {{"leaf_expired", "inter"}, "root", kValidity},
      {{"leaf_future", "inter"}, "root", kValidity},
      {{"leaf_p256", "inter_expired"}, "root", kValidity},
      {{"leaf_p256", "inter_not_ca"}, "root", kNoPath},
      {{"leaf_p256", "inter_no_bc"}, "root", kNoPath},
      {{"leaf_p256", "inter_no_certsign"}, "root", kNoPath},
      {{"leaf_p256", "inter_not_ca", "inter"}, "root", ""},  // the first issuer that is a CA
      {{"leaf_direct"}, "root_expired", kValidity},
      {{"leaf_under_p521", "inter_p521"}, "root", kUnsupported},
      {{"leaf_by_p521_root"}, "root_p521", kNoPath},
      {{"leaf_deep", "inter_sub", "inter0"}, "root", kNoPath},  // path length 0 with one below
      {{"leaf_deep", "inter_sub", "inter0_unlimited"}, "root", ""},
      {{"leaf_critical", "inter"}, "root", kCannotParse},
      {{"leaf_p256", "inter_critical"}, "root", kCannotParse},
      {{"leaf_cn_only", "inter"}, "root", kHost},
      // Two CAs that issued each other: the walk gives up instead of circling.
      {{"leaf_in_loop", "loop_a", "loop_b"}, "root", kNoPath},
  };
  for (const Case& k : cases) {
    Server s;
    s.chain = k.chain;
    s.root = k.root;
    // The rows have no names, so the chain's labels are joined to identify a failing one.
    std::string label;
    for (const std::string& c : k.chain) label += c + " ";
    EXPECT_EQ(verify(s), k.error) << label << "under " << k.root;
  }
}

// A chain certificate whose signature was damaged.
TEST(TlsVerify, DamagedSignatureOnThePath) {
  Bytes leaf = item("leaf_p256");
  leaf.back() ^= 0x40;  // the last byte of the intermediate's RSA signature
  // In DER the signature comes last in a certificate, so changing the last byte leaves the signed
  // part and the structure whole. The certificate still parses and the signature check is what
  // fails.
  Bytes message = certificate_message({leaf, item("inter")});
  Server s;
  EXPECT_EQ(verify(s, &message), kBadChainSignature);
  Bytes inter = item("inter");
  inter.back() ^= 0x01;  // the root's ECDSA signature over the intermediate
  message = certificate_message({item("leaf_p256"), inter});
  // The same kind of damage gives two results. An intermediate that matches by name but whose
  // signature fails is reported as a bad signature, while a root that fails to confirm the last
  // certificate is treated as not being its issuer.
  EXPECT_EQ(verify(s, &message), kNoPath) << "a root that does not vouch leaves no path";
}

// The P-256 leaf names localhost and *.wild.test. Case is ignored, the star stands for exactly one
// label, and a trailing dot is not dropped. leaf_ip carries both addresses as DNS names and as IP
// entries, and neither kind lets an address through.
TEST(TlsVerify, HostNames) {
  struct Case {
    const char* host;
    const char* leaf;
    bool passes;
  } cases[] = {
      {"localhost", "leaf_p256", true},
      {"LocalHost", "leaf_p256", true},
      {"localhost.", "leaf_p256", false},
      {"localhos", "leaf_p256", false},
      {"example.com", "leaf_p256", false},
      {"api.wild.test", "leaf_p256", true},
      {"API.WILD.TEST", "leaf_p256", true},
      {"wild.test", "leaf_p256", false},
      {"a.b.wild.test", "leaf_p256", false},
      {"", "leaf_p256", false},
      // Address literals never verify, even against a dNSName spelling them.
      {"127.0.0.1", "leaf_ip", false},
      {"::1", "leaf_ip", false},
  };
  for (const Case& k : cases) {
    Server s;
    s.chain = {k.leaf, "inter"};
    s.host = k.host;
    // A refusal has to be the host error itself; a chain that failed for another reason would not
    // satisfy these rows.
    EXPECT_EQ(verify(s), k.passes ? "" : kHost) << k.host;
  }
}

// A star counts as a wildcard when it is the whole first label and a dot follows. It then covers
// one label that is not empty: *.a.b takes api.a.b but neither .a.b nor x.y.a.b. Elsewhere it is
// an ordinary character, so a*.b matches just itself. The bytes C9 and E9 differ by 0x20, as an
// upper and lower case letter do, but lie outside ASCII and so stay different.
TEST(TlsVerify, HostNameMatching) {
  struct Case {
    const char* name;
    const char* host;
    bool matches;
  } cases[] = {
      {"*.a.b", "api.a.b", true},
      {"*.a.b", "a.b", false},
      {"*.a.b", "x.y.a.b", false},
      {"*.a.b", "API.A.B", true},
      {"*.a.b", ".a.b", false},
      {"*.a.b", "api.a.bc", false},
      {"*.", "foo.", true},
      {"*.", "foo", false},
      {"*.", "a.b.", false},
      {"a*.b", "a*.b", true},
      {"a*.b", "ax.b", false},
      {"*", "x", false},
      {"", "", true},
      {"", "x", false},
      {"Example.COM", "example.com", true},
      {"exam\xc9le", "exam\xe9le", false},  // only ASCII letters fold
  };
  for (const Case& k : cases) {
    const auto* name = reinterpret_cast<const uint8_t*>(k.name);
    const auto* host = reinterpret_cast<const uint8_t*>(k.host);
    EXPECT_EQ(host_name_matches(std::strlen(k.name), name, std::strlen(k.host), host), k.matches)
        << k.name << " " << k.host;
  }
  // Digits and dots are enough to count as an address, even with fewer than four parts, as 1.2.3
  // shows.
  for (const char* literal : {"10.0.0.7", "::1", "fe80::1%eth0", "1.2.3"}) {
    EXPECT_TRUE(host_is_ip_literal(std::strlen(literal), reinterpret_cast<const uint8_t*>(literal))) << literal;
  }
  // One letter in the last part makes 1.2.3.x a name, and the empty string is a name as well.
  for (const char* name : {"localhost", "1.2.3.x", "", "a1.example"}) {
    EXPECT_FALSE(host_is_ip_literal(std::strlen(name), reinterpret_cast<const uint8_t*>(name))) << name;
  }
}

// The Certificate message's framing, refused in its own words before any
// signature is looked at.
TEST(TlsVerify, CertificateMessageFraming) {
  const Bytes leaf = item("leaf_p256"), inter = item("inter");
  Bytes ok = certificate_message({leaf, inter});
  Bytes no_trailing_extensions(ok.begin(), ok.end() - 2);  // the list ends right after the last certificate
  // The list length has to shrink with the bytes removed: the message lost 2, and 4 come before
  // the list, so the new length is the old size less 6. The top byte can be 0 because the list is
  // shorter than 65536 bytes.
  no_trailing_extensions[1] = 0;
  no_trailing_extensions[2] = static_cast<uint8_t>((ok.size() - 6) >> 8);
  no_trailing_extensions[3] = static_cast<uint8_t>(ok.size() - 6);
  // Four bytes, a length of 3 and the context, take the place of the single zero length byte; the
  // rest of the message follows unchanged.
  Bytes with_context = {3, 'a', 'b', 'c'};
  with_context.insert(with_context.end(), ok.begin() + 1, ok.end());
  Bytes overflow = ok;
  // The list now claims one byte more than the message holds.
  overflow[3] += 1;
  Bytes runs_past = certificate_message({leaf});
  // After the entry's length field come the leaf and 2 bytes of extensions, so a length of
  // leaf.size() + 3 ends one byte past the message. The entry is dropped, which leaves the chain
  // empty.
  const size_t past = leaf.size() + 3;  // beyond the entry's extensions too
  runs_past[4] = static_cast<uint8_t>(past >> 16);
  runs_past[5] = static_cast<uint8_t>(past >> 8);
  runs_past[6] = static_cast<uint8_t>(past);
  // A well-formed outer sequence with no certificate in it. The good leaf behind it does not help,
  // because one unparsable entry refuses the message.
  Bytes garbage = certificate_message({Bytes{0x30, 0x03, 1, 2, 3}, leaf});
  // Twelve entries: the last two cannot be parsed and are never looked at.
  std::vector<Bytes> twelve = {leaf, inter};
  for (int i = 0; i < 8; ++i) twelve.push_back(inter);
  twelve.push_back(Bytes{0x30, 0x00});
  twelve.push_back(Bytes{0xFF});
  Bytes eleventh_parsed = certificate_message(twelve);
  std::vector<Bytes> tenth_bad = twelve;
  // Index 9 is the tenth entry, the last one that is still parsed. Together with the previous
  // message this pins the limit at ten from both sides.
  tenth_bad[9] = Bytes{0xFF};
  Bytes tenth_parsed = certificate_message(tenth_bad);

  // The row that is shorter than its context has 8 bytes: a context of 5 ends after byte 6, and 2
  // bytes are too few for the 3-byte list length. An empty error means the message is accepted
  // with the default signature, host and root.
  struct Case {
    const char* label;
    Bytes message;
    std::string error;
  } cases[] = {
      {"whole", ok, ""},
      {"no trailing extensions", no_trailing_extensions, ""},
      {"request context", with_context, ""},
      {"empty", {}, "tls verify-full: empty Certificate message"},
      {"shorter than its context", {5, 0, 0, 0, 0, 0, 0, 0}, "tls verify-full: malformed Certificate"},
      {"list overflow", overflow, "tls verify-full: Certificate list overflow"},
      {"empty list", {0, 0, 0, 0}, "tls verify-full: no certificates in the chain"},
      {"entry runs past", runs_past, "tls verify-full: no certificates in the chain"},
      {"unparsable", garbage, kCannotParse},
      {"twelve entries", eleventh_parsed, ""},
      {"tenth unparsable", tenth_parsed, kCannotParse},
  };
  for (const Case& k : cases) {
    Server s;
    EXPECT_EQ(verify(s, &k.message), k.error) << k.label;
  }
}

TEST(TlsVerify, BothMessagesAreNeeded) {
  // Clears one flag at a time and leaves the stored bytes in place, so the flags decide the result
  // and not the contents.
  for (int drop = 0; drop < 2; ++drop) {
    auto k = connection(Server{});
    (drop == 0 ? k->c->have_certificate : k->c->have_certificate_verify) = 0;
    EXPECT_FALSE(tls_verify_server(*k->c).ok());
    EXPECT_STREQ(k->c->error, "tls verify-full: server sent no certificate / CertificateVerify");
  }
}

// Checks that meet several faults report the earliest in the order of the
// checks: framing, parse, signature, roots, host, validity, path.
TEST(TlsVerify, TheFirstFaultIsReported) {
  // Faults are added from the latest check towards the earliest. The expired leaf is hidden by the
  // wrong host, the wrong host by the changed transcript, and that by a certificate that does not
  // parse. The host and transcript faults are still there in the last step.
  Server s;
  s.chain = {"leaf_expired", "inter"};
  s.host = "example.com";
  EXPECT_EQ(verify(s), kHost);
  s.transcript[0] ^= 1;
  EXPECT_EQ(verify(s), kMismatch);
  s.chain = {"leaf_p256", "inter_critical"};
  EXPECT_EQ(verify(s), kCannotParse);
}

// The path goes into a shell command as it stands, so it must hold no spaces or shell characters.
// The file names made from mkdtemp below meet that.
Bytes read_bytes(const std::string& path) {
  std::string text;
  testing::command_output("cat " + path, &text);
  return Bytes(text.begin(), text.end());
}

// A chain made by the openssl command (RSA root, P-384 intermediate, RSA
// leaf) with a PSS CertificateVerify signed by it: verify-full agrees with
// `openssl verify` on the right root and on a stranger.
TEST(TlsVerify, OpensslMadeChainAgreesWithOpensslVerify) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a string literal.
  char dir_template[] = "/tmp/zeq-verify-ossl-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  testing::write_file(dir + "/int.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  testing::write_file(dir + "/leaf.ext", "subjectAltName=DNS:localhost,DNS:*.example.test\n");
  // What a TLS 1.3 server signs: 64 spaces, the 33-character context string, a zero byte and the
  // 32-byte transcript hash, 130 bytes together. It is built here by hand so that openssl can sign
  // it without any of the client's code.
  Bytes content(64, 0x20);
  const std::string context = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  Bytes transcript(32);
  for (int i = 0; i < 32; ++i) transcript[i] = static_cast<uint8_t>(0xA0 + i);
  content.insert(content.end(), transcript.begin(), transcript.end());
  testing::write_file(dir + "/content", std::string(content.begin(), content.end()));
  // The commands are joined with &&, so the first failure ends the script. The stranger root has
  // the same subject name as the real one but its own key. The salt length of 32 is the SHA-256
  // digest size, as scheme 0x0804 requires. The last two commands are openssl's own verdicts, the
  // second one negated because that check has to fail.
  const std::string script =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=OpenSSL Root' "
      "-days 30 -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -subj '/CN=OpenSSL Root' "
      "-days 30 -out other.pem"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout int.key "
      "-subj '/CN=OpenSSL Inter' -out int.csr"
      " && openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
      "-sha256 -extfile int.ext -out int.pem"
      " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -subj '/CN=localhost' -out leaf.csr"
      " && openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -days 30 "
      "-sha384 -extfile leaf.ext -out leaf.pem"
      " && for c in ca other int leaf; do openssl x509 -in $c.pem -outform DER -out $c.der; done"
      " && openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
      "-sign leaf.key -out sig content"
      " && openssl verify -CAfile ca.pem -untrusted int.pem leaf.pem"
      " && ! openssl verify -CAfile other.pem -untrusted int.pem leaf.pem";
  std::string log;
  // Exit status 0 covers openssl's verdicts too, so past this point its answers are known and ours
  // are compared with them.
  ASSERT_EQ(testing::command_output("(" + script + ") 2>&1", &log), 0) << log;

  // Everything is read into memory here, since the directory is removed before the checks run.
  const Bytes root = read_bytes(dir + "/ca.der"), other = read_bytes(dir + "/other.der");
  const Bytes message = certificate_message({read_bytes(dir + "/leaf.der"), read_bytes(dir + "/int.der")});
  const Bytes signature = read_bytes(dir + "/sig");
  std::string ignored;
  testing::command_output("rm -rf " + dir, &ignored);
  struct Case {
    const Bytes* root;
    const char* host;
    std::string error;
  } cases[] = {
      {&root, "localhost", ""},
      {&root, "www.example.test", ""},
      {&root, "example.test", kHost},
      {&other, "localhost", kNoPath},  // the same name, another key
  };
  for (const Case& k : cases) {
    // Filled in by hand because connection() looks certificates up by label, and these come from
    // files.
    auto c = std::make_unique<TlsConnection>();
    std::memset(c.get(), 0, sizeof(TlsConnection));
    keep_certificate(*c, message);
    keep_signature(*c, 0x0804, signature, transcript);
    c->server_name = reinterpret_cast<const uint8_t*>(k.host);
    c->server_name_length = std::strlen(k.host);
    c->ca = k.root->data();
    c->ca_length = k.root->size();
    const Status st = tls_verify_server(*c);
    EXPECT_EQ(st.ok() ? std::string() : std::string(c->error), k.error) << k.host;
  }
}

// Packs a UTC time into one number, YYYYMMDDhhmmss, so that later times are larger numbers. A t of
// 0 gives 19700101000000. tm_year counts from 1900 and tm_mon from 0, hence the additions, and
// fourteen digits need 64 bits.
int64_t digits_of(time_t t) {
  tm utc{};
  gmtime_r(&t, &utc);
  return (utc.tm_year + 1900) * 10000000000LL + (utc.tm_mon + 1) * 100000000LL + utc.tm_mday * 1000000LL +
         utc.tm_hour * 10000 + utc.tm_min * 100 + utc.tm_sec;
}

TEST(TlsVerify, ClockReadsAsDigitsOfTheUtcTime) {
  // The clock is read between two readings of time(), so the test holds even when a second ticks
  // over in the middle.
  const time_t before = time(nullptr);
  const int64_t now = tls_clock_now();
  const time_t after = time(nullptr);
  EXPECT_GE(now, digits_of(before));
  EXPECT_LE(now, digits_of(after));
}

// With no root of its own the check uses the process-wide set, loaded from
// ZEQ_CA_BUNDLE; its failure is the connection's error. In a child process
// each, since the set is loaded once per process. With `mend` given, the
// child checks against the caller's own root, then writes `mend` over the
// bundle and asks for the set: it loads only if it was not loaded before.
std::string in_child_with_bundle(const std::string& bundle_content, const std::string& mend = "") {
  // Returns what verify() gave in the child, empty when the check passed. With mend, a bar and
  // then "loaded" or the loading error are appended.
  char dir_template[] = "/tmp/zeq-verify-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string bundle = dir + "/bundle.pem";
  testing::write_file(bundle, bundle_content);
  // The child inherits the filled map, so it does not run the script again and works with the same
  // keys as the bundle the parent wrote.
  made();  // made before the fork
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Set before the first check in the child, because the set is read once and a later change
    // would have no effect.
    setenv("ZEQ_CA_BUNDLE", bundle.c_str(), 1);
    Server s;
    // Clearing the root sends the check to the process-wide set. With mend given, the default root
    // stays and the set should not be touched.
    if (mend.empty()) s.root.clear();
    std::string answer = verify(s);
    if (!mend.empty()) {
      testing::write_file(bundle, mend);
      const X509Slice* roots = nullptr;
      int32_t count = 0;
      char error[200];
      answer += trusted_roots_get(&roots, &count, sizeof error, error) ? "|loaded" : std::string("|") + error;
    }
    (void)!write(fds[1], answer.data(), answer.size());
    // Leaves without running exit handlers or flushing buffers copied from the parent, which would
    // otherwise repeat the parent's output.
    _exit(0);
  }
  // The parent has to close its own write end, or the read loop below would never see the end of
  // the pipe. Reading to the end comes before waitpid, so a child with a long answer cannot block
  // on a full pipe.
  close(fds[1]);
  std::string answer;
  char chunk[512];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An empty answer means the check passed, so a child that crashed before writing would look like
  // a success without this test of its exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string ignored;
  // The directory goes after the child has ended, because the child reads the bundle and may
  // rewrite it.
  testing::command_output("rm -rf " + dir, &ignored);
  return answer;
}

// Encodes DER as a PEM certificate block. Three bytes become four characters of 6 bits each: 30 82
// 01 gives MIIB. Missing bytes at the end count as zero bits and show as equals signs, so a lone
// FF gives /w==.
std::string pem_of(const Bytes& der) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = uint32_t{der[i]} << 16;
    if (i + 1 < der.size()) v |= uint32_t{der[i + 1]} << 8;
    if (i + 2 < der.size()) v |= der[i + 2];
    b64 += digits[(v >> 18) & 63];
    b64 += digits[(v >> 12) & 63];
    b64 += i + 1 < der.size() ? digits[(v >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? digits[v & 63] : '=';
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Breaks the text into lines of 64 characters, the usual PEM width; the last line may be
  // shorter.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

TEST(TlsVerify, ProcessWideRootsServeWhenNoRootIsGiven) {
  // The needed root comes second, so the loader has to take in more than the first certificate of
  // the bundle.
  EXPECT_EQ(in_child_with_bundle(pem_of(item("other_root")) + pem_of(item("root"))), "");
  EXPECT_EQ(in_child_with_bundle(pem_of(item("other_root"))), kNoPath);
  const std::string garbage = in_child_with_bundle("garbage");
  // The directory name is random, so the message is checked in two parts: what it starts with and
  // what follows the directory.
  EXPECT_EQ(garbage.rfind("ZEQ_CA_BUNDLE=/tmp/zeq-verify-", 0), 0u) << garbage;
  EXPECT_NE(garbage.find("/bundle.pem holds no certificate"), std::string::npos) << garbage;
}

TEST(TlsVerify, OwnRootLeavesTheProcessWideSetUnloaded) {
  // The answer starts with the empty result of a check that passed under its own root. Had that
  // check loaded the set, the garbage bundle would have been read then, and the mended one could
  // no longer be loaded.
  EXPECT_EQ(in_child_with_bundle("garbage", pem_of(item("root"))), "|loaded");
}

}  // namespace
}  // namespace zeq
