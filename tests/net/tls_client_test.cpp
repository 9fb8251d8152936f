/*
 * Runs the TLS client end to end against two kinds of peer: OpenSSL's s_server, which shows
 * agreement with another implementation, and a scripted fake server, which can send handshakes
 * that a proper server would not. A typical test starts a server, connects a loopback socket,
 * opens the connection over send and receive callbacks, then echoes a payload or compares an error
 * text. The socket is the callbacks' user pointer and has to outlive the connection, so Opened
 * holds both. A failed open leaves its text in the caller's buffer; later failures leave theirs in
 * the connection.
 */
#include "net/tls_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "crypto/test_bytes.h"
#include "net/net_alloc.h"
#include "net/openssl_server.h"
#include "net/tcp_connect.h"

namespace zeq {
namespace {

using testing::FakeServer;
using testing::LoopbackSocket;
using testing::OpensslServer;
using testing::TestCertificate;
using Bytes = std::vector<uint8_t>;

// Owns one client connection and its transport. The destructor body runs before the members are
// destroyed, so the connection is released while its socket still exists. After a refused
// handshake conn is null and is passed to the release call as such.
struct Opened {
  LoopbackSocket socket;
  TlsConnection* conn = nullptr;
  char error[256] = {};
  ~Opened() { tls_connection_release(conn); }
};

// Connects to the port and runs the handshake; verify-full when a root is given.
void open_tls(Opened& o, int port, const std::string& host, const Bytes* root) {
  // A fatal assertion only returns from this helper, not from the test that called it. conn then
  // stays null, which is why callers check it themselves.
  ASSERT_TRUE(o.socket.connect_to(port, 10000)) << "no listener on port " << port;
  o.conn = tls_client_open(testing::loopback_send, testing::loopback_receive, &o.socket, host.size(),
                           reinterpret_cast<const uint8_t*>(host.data()), root != nullptr ? 1 : 0,
                           root != nullptr ? root->size() : 0, root != nullptr ? root->data() : nullptr, sizeof o.error,
                           o.error);
}

// Reads until `count` bytes arrived or the stream ended or failed.
Bytes read_bytes(TlsConnection& conn, size_t count) {
  // Whole chunks are appended, so the result can be longer than count if the peer sends too much,
  // and shorter if the stream stops early. Either way the caller's comparison with the payload
  // fails.
  Bytes out;
  uint8_t buffer[4096];
  while (out.size() < count) {
    const int64_t n = tls_read(conn, sizeof buffer, buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// Bytes s_server echoes faithfully: digits and line breaks, none of which it
// takes as a console command.
Bytes echo_payload(size_t count) {
  // The seed is fixed, so each call with the same count gives the same bytes. Every 61st byte is a
  // line break, giving lines of 60 digits. The arithmetic wraps at 32 bits by design: the first x
  // is 3554416254, its upper half is 54236, and so the first byte is '6'. The upper half is used
  // because the low bits of such a generator repeat quickly.
  Bytes out(count);
  uint32_t x = 12345;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245 + 12345;
    out[i] = (i % 61 == 60) ? '\n' : static_cast<uint8_t>('0' + (x >> 16) % 10);
  }
  return out;
}

// NAME -> secret hex from an NSS key log.
std::map<std::string, std::string> key_log(const std::string& path) {
  // Each line holds a label, the client random and the secret. The random is read only to step
  // over it, and a label that occurs twice keeps its last secret, so the log should cover a single
  // connection. Lines with fewer than three fields are dropped.
  std::map<std::string, std::string> out;
  std::istringstream in(testing::read_text_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, random, secret;
    if (fields >> name >> random >> secret) out[name] = secret;
  }
  return out;
}

// A missing peer program skips its tests on a developer machine and fails them
// in CI, where every oracle is required.
bool peer_missing(const char* probe, const char* package) {
  if (testing::run_command(probe)) return false;
#if ZEQ_ORACLES_REQUIRED
  // The failure is recorded but does not return, so the caller still skips the test body; the test
  // counts as failed all the same.
  ADD_FAILURE() << "required in CI: Debian package " << package;
#else
  (void)package;
#endif
  return true;
}

// Shares one set of self-signed leaf certificates, keyed by "rsa", "p256" and "p384", among its
// tests, so keys are generated once per suite. Each test starts its own server with one of them.
class TlsOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peer_missing("openssl version >/dev/null 2>&1", "openssl"))
      GTEST_SKIP() << "openssl is not installed (Debian package openssl)";
  }
  static void SetUpTestSuite() {
    // Suite setup runs before any SetUp. Without openssl it leaves the map empty, and SetUp then
    // skips each test before its body can look up a leaf.
    if (!testing::run_command("openssl version >/dev/null 2>&1")) return;
    folder_ = new testing::TempFolder();
    for (const char* kind : {"rsa", "p256", "p384"}) {
      TestCertificate c;
      ASSERT_TRUE(testing::make_self_signed(folder_->path(), kind, c)) << kind;
      (*leaves_)[kind] = c;
    }
  }
  // folder_ is still null when openssl was absent, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static testing::TempFolder* folder_;
  static std::map<std::string, TestCertificate>* leaves_;
};
testing::TempFolder* TlsOpenssl::folder_ = nullptr;
std::map<std::string, TestCertificate>* TlsOpenssl::leaves_ = new std::map<std::string, TestCertificate>();

// 40,000 bytes out and back through s_server for each leaf key and
// CertificateVerify scheme, with verify-full against the leaf as the root;
// the secrets agree with the server's key log.
TEST_F(TlsOpenssl, EchoForEveryLeafAndScheme) {
  struct Case {
    const char* leaf;
    const char* sigalg;
    uint16_t scheme;
  } cases[] = {{"rsa", "rsa_pss_rsae_sha256", 0x0804},
               {"rsa", "rsa_pss_rsae_sha384", 0x0805},
               {"rsa", "rsa_pss_rsae_sha512", 0x0806},
               {"p256", "ecdsa_secp256r1_sha256", 0x0403},
               {"p384", "ecdsa_secp384r1_sha384", 0x0503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " " + c.sigalg);
    const TestCertificate& leaf = leaves_->at(c.leaf);
    OpensslServer server;
    // Limiting the server to one signature scheme ties the verify_scheme check below to this case;
    // otherwise the server could pick another scheme that fits the same key.
    ASSERT_TRUE(server.start(leaf, {"-sigalgs", c.sigalg}, folder_->path()));
    Opened o;
    open_tls(o, server.port(), "localhost", &leaf.cert_der);
    ASSERT_NE(o.conn, nullptr) << o.error << "\n" << testing::read_text_file(server.log_path());
    EXPECT_EQ(o.conn->verify_scheme, c.scheme);
    const Bytes payload = echo_payload(40000);
    // Forgets the sends made during the handshake, so that the list below holds application
    // records only.
    o.socket.sends.clear();
    ASSERT_TRUE(tls_write(*o.conn, payload.size(), payload.data())) << o.conn->error;
    // Three records of 16,384, 16,384 and 7,232 bytes, one send each.
    EXPECT_EQ(o.socket.sends, (std::vector<size_t>{16384 + 22, 16384 + 22, 7232 + 22}));
    EXPECT_EQ(read_bytes(*o.conn, payload.size()), payload) << o.conn->error;

    // Read after the echo, when the server has used its application keys and so has derived all
    // four secrets. A label missing from the log makes at() throw, which fails the test.
    const auto log = key_log(server.keylog_path());
    EXPECT_EQ(log.at("CLIENT_HANDSHAKE_TRAFFIC_SECRET"), testing::to_hex(o.conn->client_handshake_secret, 32));
    EXPECT_EQ(log.at("SERVER_HANDSHAKE_TRAFFIC_SECRET"), testing::to_hex(o.conn->server_handshake_secret, 32));
    EXPECT_EQ(log.at("CLIENT_TRAFFIC_SECRET_0"), testing::to_hex(o.conn->client_application_secret, 32));
    EXPECT_EQ(log.at("SERVER_TRAFFIC_SECRET_0"), testing::to_hex(o.conn->server_application_secret, 32));
  }
}

// No root is given, so these cases are about negotiation and record handling, not trust. The
// client sends shares for both groups at once, so a server limited to P-256 can answer without
// asking for a retry. With 512-byte fragments the 20,000 bytes come back in at least 40 records,
// and session tickets arrive after the handshake, where reads have to step over them.
TEST_F(TlsOpenssl, GroupsAndServerOptions) {
  struct Case {
    std::vector<std::string> options;
    uint16_t group;
  } cases[] = {{{"-groups", "P-256"}, kTlsGroupSecp256r1},
               {{"-groups", "X25519"}, kTlsGroupX25519},
               {{"-max_send_frag", "512"}, kTlsGroupX25519},
               {{"-no_middlebox"}, kTlsGroupX25519},
               {{"-num_tickets", "2"}, kTlsGroupX25519}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    OpensslServer server;
    ASSERT_TRUE(server.start(leaves_->at("p256"), c.options, folder_->path()));
    Opened o;
    open_tls(o, server.port(), "localhost", nullptr);
    ASSERT_NE(o.conn, nullptr) << o.error << "\n" << testing::read_text_file(server.log_path());
    EXPECT_EQ(o.conn->group, c.group);
    const Bytes payload = echo_payload(20000);
    ASSERT_TRUE(tls_write(*o.conn, payload.size(), payload.data()));
    EXPECT_EQ(read_bytes(*o.conn, payload.size()), payload) << o.conn->error;
  }
}

TEST_F(TlsOpenssl, ClientCertificateRequestIsRefused) {
  OpensslServer server;
  // With this option s_server asks for a client certificate, which adds a CertificateRequest to
  // its flight.
  ASSERT_TRUE(server.start(leaves_->at("rsa"), {"-verify", "1"}, folder_->path()));
  Opened o;
  open_tls(o, server.port(), "localhost", nullptr);
  EXPECT_EQ(o.conn, nullptr);
  EXPECT_STREQ(o.error, "tls: unexpected handshake message in server flight");
}

TEST_F(TlsOpenssl, VerifyFullRefusesAWrongHostOrRoot) {
  const TestCertificate& leaf = leaves_->at("p256");
  // Each refused case changes one thing from the accepted first case: either the host or the root.
  // The last one trusts the RSA leaf while the server presents the P-256 one. A null error means
  // that the handshake must succeed.
  struct Case {
    std::string host;
    const Bytes* root;
    const char* error;
  } cases[] = {{"localhost", &leaf.cert_der, nullptr},
               {"wrong.example", &leaf.cert_der, "tls verify-full: certificate does not match the host name"},
               {"127.0.0.1", &leaf.cert_der, "tls verify-full: certificate does not match the host name"},
               {"localhost", &leaves_->at("rsa").cert_der,
                "tls verify-full: certificate chain does not lead to the trusted root CA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    OpensslServer server;
    ASSERT_TRUE(server.start(leaf, {}, folder_->path()));
    Opened o;
    open_tls(o, server.port(), c.host, c.root);
    if (c.error == nullptr) {
      EXPECT_NE(o.conn, nullptr) << o.error;
    } else {
      EXPECT_EQ(o.conn, nullptr);
      EXPECT_STREQ(o.error, c.error);
    }
  }
}

// These two adapters cast the user pointer back to TcpSocket, so tls_client_open must be given a
// TcpSocket along with them.
bool tcp_callback_send(void* user, size_t count, const uint8_t* bytes) {
  return tcp_send(*static_cast<TcpSocket*>(user), count, bytes);
}
int64_t tcp_callback_receive(void* user, size_t capacity, uint8_t* buffer) {
  return tcp_receive(*static_cast<TcpSocket*>(user), capacity, buffer);
}

// As the Postgres client will use it: tcp_connect by name, then verify-full
// over callbacks on that socket.
TEST_F(TlsOpenssl, VerifyFullOverTcpConnect) {
  const TestCertificate& leaf = leaves_->at("rsa");
  OpensslServer server;
  ASSERT_TRUE(server.start(leaf, {}, folder_->path()));
  TcpSocket socket;
  // The server may not be listening yet, so refused connects are retried. The pauses add up to at
  // most 500 times 20 ms, or 10 seconds, on top of the time spent in the connects.
  for (int attempt = 0; attempt < 500 && !socket.connected; ++attempt) {
    if (!tcp_connect("localhost", static_cast<uint16_t>(server.port()), 5000, &socket))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(socket.connected);
  char error[256] = {};
  // The 9 is the length of "localhost" without its NUL, as the host is passed by length. The 1
  // turns verify-full on.
  TlsConnection* conn = tls_client_open(tcp_callback_send, tcp_callback_receive, &socket, 9,
                                        reinterpret_cast<const uint8_t*>("localhost"), 1, leaf.cert_der.size(),
                                        leaf.cert_der.data(), sizeof error, error);
  ASSERT_NE(conn, nullptr) << error;
  const Bytes payload = echo_payload(40000);
  EXPECT_TRUE(tls_write(*conn, payload.size(), payload.data()));
  EXPECT_EQ(read_bytes(*conn, payload.size()), payload) << conn->error;
  // The connection reaches the socket through its callbacks, so it is released before the socket
  // is closed.
  tls_connection_release(conn);
  tcp_close(&socket);
}

// The caller's error buffer gets at most capacity - 1 characters and a NUL.
TEST_F(TlsOpenssl, ErrorTextIsCutToTheBuffer) {
  // Capacity 1 leaves room for the NUL alone, giving an empty string. Capacity 10 keeps nine
  // characters, "tls: unex".
  for (size_t capacity : {size_t{1}, size_t{10}}) {
    OpensslServer server;
    ASSERT_TRUE(server.start(leaves_->at("rsa"), {"-verify", "1"}, folder_->path()));
    LoopbackSocket socket;
    ASSERT_TRUE(socket.connect_to(server.port(), 10000));
    char error[16];
    // The array is longer than either capacity and filled with 'x', so the byte just past the
    // stated capacity shows whether anything was written there.
    std::memset(error, 'x', sizeof error);
    EXPECT_EQ(tls_client_open(testing::loopback_send, testing::loopback_receive, &socket, 9,
                              reinterpret_cast<const uint8_t*>("localhost"), 0, 0, nullptr, capacity, error),
              nullptr);
    EXPECT_EQ(std::string(error),
              std::string("tls: unexpected handshake message in server flight").substr(0, capacity - 1));
    EXPECT_EQ(error[capacity], 'x');
  }
}

// Transport stubs that report failure at once, for a call that is expected to give up without a
// peer.
bool never_send(void*, size_t, const uint8_t*) { return false; }
int64_t never_receive(void*, size_t, uint8_t*) { return -1; }

TEST(TlsClient, NoMemoryForTheConnectionGivesAnEmptyText) {
  net_refuse_allocations(true);
  char error[8];
  std::memset(error, 'x', sizeof error);
  TlsConnection* conn = tls_client_open(never_send, never_receive, nullptr, 0, nullptr, 0, 0, nullptr, sizeof error,
                                        error);
  // The switch stays on until it is turned off, so this comes before the checks and right after
  // the one call that is meant to run out of memory.
  net_refuse_allocations(false);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(error[0], 0);
  // The second byte is untouched: only a terminating NUL was written, not a message.
  EXPECT_EQ(error[1], 'x');
}

// The connection is built directly and has not been through a handshake. A read reports the
// failure as a negative count, a write as a status code, and both leave the same text.
TEST(TlsClient, DataCallsNeedAnEstablishedConnection) {
  auto conn = std::make_unique<TlsConnection>();
  uint8_t buffer[8];
  EXPECT_EQ(tls_read(*conn, sizeof buffer, buffer), -50005);
  EXPECT_STREQ(conn->error, "tls: not established");
  // Clears the text left by the read, so that the next comparison can only pass if the write sets
  // its own.
  std::memset(conn->error, 0, sizeof conn->error);
  EXPECT_EQ(tls_write(*conn, 1, buffer).code, ErrorCode::tls_error);
  EXPECT_STREQ(conn->error, "tls: not established");
}

// Imports the package with the interpreter that ZEQ_PYTHON names, since having it in some other
// Python would not help.
class TlsFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peer_missing(ZEQ_PYTHON " -c 'import cryptography' 2>/dev/null", "python3-cryptography"))
      GTEST_SKIP() << "python3-cryptography is not installed (Debian package python3-cryptography)";
  }
};

// Handshakes that the scripted server bends: each must fail with its text.
TEST_F(TlsFakeServer, RefusedHandshakes) {
  struct Case {
    const char* scenario;
    const char* error;
  } cases[] = {
      {"hrr", "tls: server sent HelloRetryRequest (unsupported group?) - not handled"},
      {"wrong_suite", "tls: server chose an unsupported cipher suite"},
      {"session_id", "tls: ServerHello did not echo the legacy session id"},
      {"bad_finished", "tls: server Finished verification failed"},
      {"oversize", "tls: oversized record"},
      {"cleartext_after_keys", "tls: unexpected encrypted record type"},
      {"ee_twice", "tls: unexpected handshake message in server flight"},
      {"cert_before_ee", "tls: unexpected handshake message in server flight"},
      {"cv_without_cert", "tls: unexpected handshake message in server flight"},
      {"cert_twice", "tls: unexpected handshake message in server flight"},
      {"cv_twice", "tls: unexpected handshake message in server flight"},
      {"cert_without_cv", "tls: unexpected handshake message in server flight"},
      {"finished_first", "tls: unexpected handshake message in server flight"},
      {"certificate_request", "tls: unexpected handshake message in server flight"},
  };
  for (const Case& c : cases) {
    // Many scenarios end in the same text, so the scenario name in the trace is what tells one
    // failure from another.
    SCOPED_TRACE(c.scenario);
    FakeServer server;
    ASSERT_TRUE(server.start(c.scenario));
    Opened o;
    open_tls(o, server.port(), "localhost", nullptr);
    EXPECT_EQ(o.conn, nullptr);
    EXPECT_STREQ(o.error, c.error);
  }
}

TEST_F(TlsFakeServer, VerifyFullNeedsASignature) {
  FakeServer server;
  ASSERT_TRUE(server.start("with_certificate"));
  Opened o;
  // Ten bytes that are no certificate. The expected error is about the signature, so that check
  // has to come before the root is judged. The same scenario is accepted without a root in
  // HandshakesThatSucceed.
  const Bytes root(10, 1);
  open_tls(o, server.port(), "localhost", &root);
  EXPECT_EQ(o.conn, nullptr);
  EXPECT_STREQ(o.error, "tls: bad CertificateVerify signature length");
}

// Handshakes that succeed, then what the server sends after them.
TEST_F(TlsFakeServer, AfterTheHandshake) {
  struct Case {
    const char* scenario;
    std::string expect;  // the text read before the result
    int64_t result;      // of the read after it: 0 end of stream, -50005 failure
    const char* error;
  } cases[] = {
      // A transport closed without close_notify is not a clean end.
      {"ticket", "after ticket", -50005, "tls: server closed the connection"},
      {"empty_data", "after empty", -50005, "tls: server closed the connection"},
      {"close_notify", "bye", 0, nullptr},
      {"alert", "", -50005, "tls: server alert"},
      {"odd_type", "", -50005, "tls: unexpected record type"},
      {"key_update", "", -50005, "tls: record authentication failed (bad key/tag)"},
      {"bad_tag", "", -50005, "tls: record authentication failed (bad key/tag)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeServer server;
    ASSERT_TRUE(server.start(c.scenario));
    Opened o;
    open_tls(o, server.port(), "localhost", nullptr);
    ASSERT_NE(o.conn, nullptr) << o.error;
    // The server's own word that the client's Finished was good. With that settled, an error below
    // comes from what was sent after the handshake.
    EXPECT_EQ(server.verdict(10000), "client finished ok");
    uint8_t buffer[256];
    std::string text;
    // Collects text until a read gives 0 or a negative result, then checks that last result too,
    // so data sent ahead of a failure must still be delivered.
    int64_t n = 0;
    while ((n = tls_read(*o.conn, sizeof buffer, buffer)) > 0) text.append(buffer, buffer + n);
    EXPECT_EQ(text, c.expect);
    EXPECT_EQ(n, c.result);
    if (c.error != nullptr) {
      EXPECT_STREQ(o.conn->error, c.error);
    }
  }
}

// Records split, padded and interleaved with change_cipher_spec; a P-256
// server; an empty CertificateVerify outside verify-full. All echo.
TEST_F(TlsFakeServer, HandshakesThatSucceed) {
  // No root is passed, which is what lets the empty CertificateVerify through. Only the "p256"
  // scenario selects secp256r1.
  for (const char* scenario : {"split", "p256", "with_certificate", "echo"}) {
    SCOPED_TRACE(scenario);
    FakeServer server;
    ASSERT_TRUE(server.start(scenario));
    Opened o;
    open_tls(o, server.port(), "localhost", nullptr);
    ASSERT_NE(o.conn, nullptr) << o.error;
    EXPECT_EQ(server.verdict(10000), "client finished ok");
    EXPECT_EQ(o.conn->group, std::string(scenario) == "p256" ? kTlsGroupSecp256r1 : kTlsGroupX25519);
    const Bytes payload = echo_payload(1000);
    ASSERT_TRUE(tls_write(*o.conn, payload.size(), payload.data()));
    EXPECT_EQ(read_bytes(*o.conn, payload.size()), payload) << o.conn->error;
  }
}

// A 1,000-byte record read 100 bytes at a time: ten reads, one record.
TEST_F(TlsFakeServer, ReadsDeliverOneRecordInPieces) {
  FakeServer server;
  ASSERT_TRUE(server.start("thousand"));
  Opened o;
  open_tls(o, server.port(), "localhost", nullptr);
  ASSERT_NE(o.conn, nullptr) << o.error;
  uint8_t buffer[100];
  Bytes got;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(tls_read(*o.conn, sizeof buffer, buffer), 100) << i;
    got.insert(got.end(), buffer, buffer + 100);
    // app_length is the size of the record being handed out and not of what is left, so it stays
    // at 1,000 through all ten reads.
    EXPECT_EQ(o.conn->app_length, 1000u) << "a read past the first piece read another record";
  }
  // The pattern repeats every 250 bytes, so byte 249 is 249 and byte 250 is 0 again. Pieces are
  // 100 bytes, so one that was repeated or skipped would not line up with it.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 250);
}

}  // namespace
}  // namespace zeq
