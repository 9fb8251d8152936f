/*
 * Checks the parts of the TLS 1.3 client handshake without a network: the key schedule against
 * published values, the exact bytes of the ClientHello, the parsing of ServerHello and the first
 * steps of tls_handshake. Small builders assemble ServerHello messages from the inside out, key
 * share into extension into body, so that a case can spoil one field and leave the rest valid.
 * Tests that run tls_handshake talk to a MemoryPeer, whose queued records the client reads. They
 * start the transcript hash themselves before the call, as the handshake builds on it.
 */
#include "net/tls_handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/test_bytes.h"
#include "net/tls_memory_peer.h"

namespace zeq {
namespace {

using testing::from_hex;
using testing::MemoryPeer;
using testing::to_hex;
using Bytes = std::vector<uint8_t>;

// The simple 1-RTT handshake of RFC 8448: its X25519 shared secret and
// transcript hashes in, its secrets and keys out.
TEST(TlsHandshake, KeyScheduleMatchesTheRfc8448Trace) {
  // The peer is only there because a connection needs one; the key schedule itself sends and
  // receives nothing.
  MemoryPeer peer;
  auto conn = testing::memory_connection(peer);
  const Bytes shared = from_hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  const Bytes hello_hash = from_hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  tls_handshake_secrets(*conn, shared.data(), hello_hash.data());
  EXPECT_EQ(to_hex(conn->handshake_secret, 32), "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
  EXPECT_EQ(to_hex(conn->client_handshake_secret, 32),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(to_hex(conn->server_handshake_secret, 32),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  EXPECT_EQ(to_hex(conn->server_handshake_keys.iv, 12), "5d313eb2671276ee13000b30");
  // New keys have to start at record number 0, because TLS 1.3 forms each record's nonce from the
  // IV and this number, and the server counts from 0 as well.
  EXPECT_EQ(conn->server_handshake_keys.sequence, 0u);

  // The record key shows through its first round key, which is the key itself.
  EXPECT_EQ(to_hex(conn->server_handshake_keys.aes.round_keys, 16), "3fce516009c21727d0f2e4e86ee403bc");

  // The master secret does not depend on the transcript; the application
  // secrets are compared with OpenSSL's key log in the loopback tests.
  const uint8_t any_hash[32] = {};
  // Takes no shared secret of its own: it continues from the handshake secret stored in the
  // connection, so it has to follow tls_handshake_secrets.
  tls_application_secrets(*conn, any_hash);
  EXPECT_EQ(to_hex(conn->master_secret, 32), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");
}

TEST(TlsHandshake, KeyScheduleHelpers) {
  uint8_t early[32];
  const uint8_t zeros[32] = {};
  // The first step of the schedule when no pre-shared key is used. The salt has length 0, so its
  // pointer may be null.
  hkdf_extract(0, nullptr, 32, zeros, early);
  EXPECT_EQ(to_hex(early, 32), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  uint8_t derived[32];
  // Derives over the hash of an empty transcript. In TLS 1.3 the result is the salt for the next
  // extraction, the one that mixes in the shared secret.
  tls_derive_secret_empty(early, "derived", derived);
  EXPECT_EQ(to_hex(derived, 32), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

// Walks the ClientHello's extensions: type -> data.
std::vector<std::pair<int, Bytes>> extensions_of(const Bytes& hello) {
  std::vector<std::pair<int, Bytes>> out;
  // Header, version, random, session id with its length byte, suite list and compression list come
  // to 77 bytes, so the two-byte extensions length sits at offset 77.
  size_t at = 4 + 2 + 32 + 1 + 32 + 2 + 2 + 1 + 1;
  const size_t end = at + 2 + (hello[at] << 8 | hello[at + 1]);
  at += 2;
  while (at + 4 <= end) {
    const int type = hello[at] << 8 | hello[at + 1];
    const size_t length = hello[at + 2] << 8 | hello[at + 3];
    out.emplace_back(type, Bytes(hello.begin() + at + 4, hello.begin() + at + 4 + length));
    at += 4 + length;
  }
  // The walk must land exactly on the end, and the declared end must be the end of the message;
  // stray bytes in either place fail here.
  EXPECT_EQ(at, end);
  EXPECT_EQ(end, hello.size());
  return out;
}

TEST(TlsHandshake, ClientHelloLayout) {
  // The server name extension is for DNS names, so IPv4 and IPv6 literals and an empty host leave
  // it out. "1.2.3.4.x" starts like an address but is a name and must be sent.
  struct Case {
    std::string name;
    bool with_name;
  } cases[] = {{"db.example1", true}, {"localhost", true}, {"10.0.0.7", false}, {"::1", false},
               {"", false},           {"fe80::1", false},  {"1.2.3.4.x", true}};
  for (const Case& c : cases) {
    MemoryPeer peer;
    auto conn = testing::memory_connection(peer);
    // Two different fill bytes, so that swapped key shares would show in the comparison below.
    std::memset(conn->x25519_public, 0xab, 32);
    std::memset(conn->p256_public, 0xcd, 65);
    Bytes buffer(65536);
    size_t length = 0;
    ASSERT_TRUE(tls_build_client_hello(*conn, c.name.size(), reinterpret_cast<const uint8_t*>(c.name.data()),
                                       buffer.size(), buffer.data(), length));
    buffer.resize(length);
    // The terms are the handshake header, the fixed fields with the extensions length, and then
    // the extensions, with the last one written as 4 plus 107. They add up to 227. A name adds 9
    // bytes of framing and its own length, so "localhost" gives 245.
    const size_t base = 4 + 75 + 7 + 10 + 20 + 4 + 107;
    EXPECT_EQ(length, base + (c.with_name ? 9 + c.name.size() : 0)) << c.name;
    EXPECT_EQ(buffer[0], 1);
    // The 24-bit length does not count the 4-byte header that holds it.
    EXPECT_EQ(size_t(buffer[1] << 16 | buffer[2] << 8 | buffer[3]), length - 4);
    // Offset 38 follows 4 bytes of header, 2 of version and 32 of random. The session id is sent
    // in full because the server has to echo it.
    EXPECT_EQ(buffer[38], 32);
    EXPECT_EQ(Bytes(buffer.begin() + 39, buffer.begin() + 71), Bytes(conn->session_id, conn->session_id + 32));
    // One suite, 0x1301, in a 2-byte list, then one compression method, null.
    EXPECT_EQ(to_hex(buffer.data() + 71, 6), "000213010100");
    const auto ext = extensions_of(buffer);
    ASSERT_EQ(ext.size(), c.with_name ? 5u : 4u);
    EXPECT_EQ(ext[0].first, 0x2b);
    EXPECT_EQ(to_hex(ext[0].second), "020304");
    EXPECT_EQ(to_hex(ext[1].second), "0004001d0017");
    // A list of 14 bytes, seven schemes. It includes 0x0401 and 0x0601, the PKCS#1 ones, which TLS
    // 1.3 allows in certificates but not in CertificateVerify.
    EXPECT_EQ(to_hex(ext[2].second),
              "000e04030804040108050806050306"
              "01");
    EXPECT_EQ(ext[3].first, 0x33);
    // The list length 0x69 is 105: 4 + 32 for the X25519 share and 4 + 65 for the P-256 one. The
    // replace call swaps out all 64 filler characters, leaving just the key's hex.
    EXPECT_EQ(to_hex(ext[3].second), "0069001d0020" +
                                         std::string(64, 'a').replace(0, 64, to_hex(conn->x25519_public, 32)) +
                                         "00170041" + to_hex(conn->p256_public, 65));
    if (c.with_name) {
      EXPECT_EQ(ext[4].first, 0);
      // The list length covers the name type, the two-byte name length and the name. For
      // "localhost" the data starts 00 0c 00 00 09. The high bytes are written as 0, which holds
      // for the short names used here.
      Bytes expected = {0, static_cast<uint8_t>(c.name.size() + 3), 0, 0, static_cast<uint8_t>(c.name.size())};
      expected.insert(expected.end(), c.name.begin(), c.name.end());
      EXPECT_EQ(ext[4].second, expected);
    }
  }
}

TEST(TlsHandshake, ClientHelloTooLargeForItsBuffer) {
  MemoryPeer peer;
  auto conn = testing::memory_connection(peer);
  // The fixed part is 227 bytes and fits in 400, but with this name the message would need 536.
  const std::string name(300, 'a');
  Bytes buffer(400);
  size_t length = 0;
  EXPECT_FALSE(tls_build_client_hello(*conn, name.size(), reinterpret_cast<const uint8_t*>(name.data()), buffer.size(),
                                      buffer.data(), length));
  EXPECT_STREQ(conn->error, "tls: ClientHello buffer overflow");
}

// The random value that TLS 1.3 reserves to mark a ServerHello as a HelloRetryRequest.
Bytes hrr_random() { return from_hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c"); }

// A ServerHello body: version, random, session id, suite, compression,
// extensions.
Bytes server_hello(const Bytes& random, const Bytes& session, int suite, const Bytes& extensions) {
  Bytes b = {3, 3};
  b.insert(b.end(), random.begin(), random.end());
  b.push_back(static_cast<uint8_t>(session.size()));
  b.insert(b.end(), session.begin(), session.end());
  b.push_back(static_cast<uint8_t>(suite >> 8));
  b.push_back(static_cast<uint8_t>(suite));
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  b.push_back(static_cast<uint8_t>(extensions.size()));
  b.insert(b.end(), extensions.begin(), extensions.end());
  return b;
}

Bytes extension(int type, const Bytes& data) {
  Bytes b(4 + data.size());
  b[0] = static_cast<uint8_t>(type >> 8);
  b[1] = static_cast<uint8_t>(type);
  b[2] = static_cast<uint8_t>(data.size() >> 8);
  b[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), b.begin() + 4);
  return b;
}

Bytes key_share(int group, size_t length) {
  // The key is filled with 0x42, which the accepted cases look for in the parsed share. It need
  // not be a valid point, because parsing does not compute with it.
  Bytes b(4 + length, 0x42);
  b[0] = static_cast<uint8_t>(group >> 8);
  b[1] = static_cast<uint8_t>(group);
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  return b;
}

// The left operand is taken by value, so the append changes a copy and the shared pieces of the
// table stay intact.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TlsHandshake, ServerHelloChecks) {
  const Bytes session(32, 0x5a);
  const Bytes random(32, 0x11);
  // In a ServerHello this extension is the bare two-byte version, without the list length that the
  // ClientHello has.
  const Bytes version = extension(0x2b, {3, 4});
  const Bytes x_share = extension(0x33, key_share(0x1d, 32));
  const Bytes p_share = extension(0x33, key_share(0x17, 65));
  // Accepted rows come first. In refused rows group is 0 and is not compared. The length cases sit
  // just past the limits: 34 bytes end right before the session id length, and a 3-byte key share
  // cannot hold its own 4-byte header.
  struct Case {
    const char* what;
    Bytes body;
    const char* error;  // null: accepted
    int group;
  } cases[] = {
      {"x25519", server_hello(random, session, 0x1301, version + x_share), nullptr, 0x1d},
      {"secp256r1, extensions in either order", server_hello(random, session, 0x1301, p_share + version), nullptr,
       0x17},
      {"unknown extension skipped", server_hello(random, session, 0x1301, extension(0x99, {1, 2}) + version + x_share),
       nullptr, 0x1d},
      {"short", Bytes(34, 0), "tls: short ServerHello", 0},
      {"retry request", server_hello(hrr_random(), session, 0x1301, version + x_share),
       "tls: server sent HelloRetryRequest (unsupported group?) - not handled", 0},
      {"session id runs past", Bytes{3, 3} + random + Bytes{32} + Bytes(10, 0), "tls: malformed ServerHello", 0},
      {"session id not echoed", server_hello(random, Bytes(32, 0x5b), 0x1301, version + x_share),
       "tls: ServerHello did not echo the legacy session id", 0},
      {"empty session id", server_hello(random, {}, 0x1301, version + x_share),
       "tls: ServerHello did not echo the legacy session id", 0},
      {"suite 0x1302", server_hello(random, session, 0x1302, version + x_share),
       "tls: server chose an unsupported cipher suite", 0},
      {"extensions overflow", server_hello(random, session, 0x1301, version + x_share) + Bytes{},
       "tls: ServerHello extensions overflow", 0},
      {"no extensions", server_hello(random, session, 0x1301, {}),
       "tls: ServerHello without supported_versions (not TLS 1.3)", 0},
      {"extension overflow", server_hello(random, session, 0x1301, Bytes{0, 0x2b, 0, 9, 3, 4}),
       "tls: ServerHello extension overflow", 0},
      {"TLS 1.2", server_hello(random, session, 0x1301, extension(0x2b, {3, 3}) + x_share),
       "tls: server did not select TLS 1.3", 0},
      {"short key share", server_hello(random, session, 0x1301, version + extension(0x33, {0, 0x1d, 0})),
       "tls: short key_share", 0},
      {"P-384 share", server_hello(random, session, 0x1301, version + extension(0x33, key_share(0x18, 97))),
       "tls: server key_share is not x25519/32 or secp256r1/65", 0},
      {"x25519 of 31 bytes", server_hello(random, session, 0x1301, version + extension(0x33, key_share(0x1d, 31))),
       "tls: server key_share is not x25519/32 or secp256r1/65", 0},
      {"no supported_versions", server_hello(random, session, 0x1301, x_share),
       "tls: ServerHello without supported_versions (not TLS 1.3)", 0},
      {"no key share", server_hello(random, session, 0x1301, version), "tls: ServerHello without a key_share", 0},
  };
  // The overflow case claims more extension bytes than it carries.
  Bytes& overflow = cases[9].body;
  // The version extension is 6 bytes and the share 40, so the body claims 46 and now carries 43.
  // The index is the row's position in the table; a row added above it must move the index too.
  overflow.resize(overflow.size() - 3);
  for (const Case& c : cases) {
    MemoryPeer peer;
    auto conn = testing::memory_connection(peer);
    // The parser compares the echoed id with the one stored in the connection, so it has to match
    // what the valid bodies carry.
    std::memcpy(conn->session_id, session.data(), 32);
    TlsServerShare share{};
    const Status s = tls_parse_server_hello(*conn, c.body.size(), c.body.data(), share);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.what << ": " << conn->error;
      EXPECT_EQ(share.group, c.group) << c.what;
      EXPECT_EQ(share.key[0], 0x42);
    } else {
      EXPECT_EQ(s.code, ErrorCode::tls_error) << c.what;
      EXPECT_STREQ(conn->error, c.error) << c.what;
    }
  }
}

// A peer that answers the ClientHello with a ServerHello carrying the given
// key share, echoing the session id.
void answer_hello(MemoryPeer& peer, int group, const Bytes& key) {
  // The callback runs later, inside tls_handshake, when answer_hello has already returned, so it
  // holds copies of the group and key.
  peer.on_send = [group, key](MemoryPeer& p, const Bytes& sent) {
    if (sent.size() < 40 || sent[0] != 1) return;
    // The bytes start at the handshake type, not at a record header, which puts the session id at
    // 4 + 2 + 32 + 1 = 39.
    const Bytes session(sent.begin() + 39, sent.begin() + 71);
    Bytes share = {static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group), 0, static_cast<uint8_t>(key.size())};
    share.insert(share.end(), key.begin(), key.end());
    const Bytes body = server_hello(Bytes(32, 1), session, 0x1301, extension(0x2b, {3, 4}) + extension(0x33, share));
    // Message type 2 with a 24-bit length. For a 32-byte key the body is 118 bytes, 72 of fixed
    // fields and 46 of extensions.
    Bytes message = {2, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    p.queue(testing::record(22, message));
  };
}

TEST(TlsHandshake, KeySharesThatGiveNoSecretAreRefused) {
  // Marked as an uncompressed point and of the right length, so it passes the parser and is
  // refused only when the curve arithmetic looks at it.
  Bytes off_curve(65, 1);
  off_curve[0] = 4;
  struct Case {
    int group;
    Bytes key;
    const char* error;
  } cases[] = {{0x1d, Bytes(32, 0), "tls: x25519 failed"},
               {0x1d, from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
                "tls: x25519 failed"},
               {0x17, off_curve, "tls: secp256r1 failed"}};
  for (const Case& c : cases) {
    MemoryPeer peer;
    auto conn = testing::memory_connection(peer);
    // The handshake adds its messages to this hash and expects it to be started already.
    sha256_init(conn->transcript);
    answer_hello(peer, c.group, c.key);
    EXPECT_FALSE(tls_handshake(*conn));
    EXPECT_STREQ(conn->error, c.error);
    // The handshake stops before it switches to protected records.
    EXPECT_EQ(conn->protected_records, 0);
    // The private shares are wiped once the exchange is over, failed or not.
    EXPECT_EQ(Bytes(conn->x25519_private, conn->x25519_private + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(conn->p256_private, conn->p256_private + 32), Bytes(32, 0));
  }
}

TEST(TlsHandshake, TheFirstServerMessageMustBeAServerHello) {
  MemoryPeer peer;
  auto conn = testing::memory_connection(peer);
  sha256_init(conn->transcript);
  // An EncryptedExtensions message, type 8, with an empty list. It is well formed and merely out
  // of place, so the refusal has to come from its type.
  peer.queue(testing::record(22, {8, 0, 0, 2, 0, 0}));
  EXPECT_FALSE(tls_handshake(*conn));
  EXPECT_STREQ(conn->error, "tls: expected ServerHello");
}

}  // namespace
}  // namespace zeq
