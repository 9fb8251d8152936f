// SCRAM-SHA-256: the proof and signature against RFC 7677's example, the
// server-first parser's limits, and whole exchanges with a scripted server
// that checks the proof with Python's hashlib.
#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.h"
#include "loader/postgres/pg_scram.h"
#include "postgres/pg_test_support.h"

namespace zeq {
namespace {

using testing::Connected;
using testing::FakePgServer;

// Both constructor arguments are evaluated before the string is built, so out is filled by then
// and the encoder's return value gives the text's length. A 32-byte proof or signature takes 44
// characters (eleven groups of four), within the 64.
std::string b64(const uint8_t* bytes, size_t n) {
  char out[64];
  return std::string(out, base64_encode(n, bytes, sizeof out, out));
}

TEST(Scram, ProofAndSignatureMatchTheRfcExample) {
  // RFC 7677 section 3: user "user", password "pencil".
  const std::string auth_message =
      "n=user,r=rOprNGfwEbeRWgbNEkqO,"
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,"
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  // The message above joins client-first without its header, server-first and client-final without
  // its proof, with commas. Its middle part is the same text that is parsed here, so a change to
  // the nonce, salt or count must be made in both places or the proof no longer matches.
  ScramServerFirst first;
  ASSERT_TRUE(
      scram_parse_server_first("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
                               &first));
  EXPECT_EQ(first.iterations, 4096);
  EXPECT_EQ(std::string(first.nonce, first.nonce_length), "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
  uint8_t proof[32], signature[32];
  scram_compute_proof("pencil", first.salt, first.salt_length, first.iterations, auth_message, proof, signature);
  EXPECT_EQ(b64(proof, 32), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(b64(signature, 32), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

TEST(Scram, ServerFirstParser) {
  struct Case {
    const char* message;
    bool accepted;
  };
  // QUJD is Base64 for the three bytes ABC. The refused rows vary the first one: the count's range
  // of 1 to 16000000, its digits, the salt's Base64, a missing or empty field, a stray comma.
  const Case cases[] = {
      {"r=abc,s=QUJD,i=4096", true},
      {"i=4096,r=abc,s=QUJD", true},   // any order
      {"r=abc,s=QUJD,i=4096,", true},  // a trailing comma
      {"r=abc,s=QUJD,i=4096,x=whatever", true},
      {"r=abc,s=QUJD,i=1", true},
      {"r=abc,s=QUJD,i=16000000", true},
      {"r=abc,s=QUJD,i=16000001", false},
      {"r=abc,s=QUJD,i=0", false},
      {"r=abc,s=QUJD,i=0000004096", false},  // ten digits
      {"r=abc,s=QUJD,i=40a6", false},
      {"r=abc,s=QUJD,i=", false},
      {"r=abc,s=QUJ,i=4096", false},  // not Base64
      {"r=abc,s=,i=4096", false},
      {"r=,s=QUJD,i=4096", false},
      {"s=QUJD,i=4096", false},
      {"r=abc,i=4096", false},
      {"r=abc,s=QUJD", false},
      {"r=abc,,s=QUJD,i=4096", false},
      {"r=abc,sQUJD,i=4096", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ScramServerFirst first;
    EXPECT_EQ(scram_parse_server_first(c.message, &first), c.accepted) << c.message;
  }
  // A salt of 129 decoded bytes is more than the client keeps.
  std::string long_salt(172, 'A');
  ScramServerFirst first;
  EXPECT_FALSE(scram_parse_server_first("r=abc,s=" + long_salt + ",i=1", &first));
  // Four Base64 characters carry three bytes: 168 give 42 groups, 126 bytes, which fit, and 172
  // give 43 groups, 129 bytes, which do not. They are the closest unpadded lengths on either side
  // of the limit.
  EXPECT_TRUE(scram_parse_server_first("r=abc,s=" + std::string(168, 'A') + std::string(",i=1"), &first));
  EXPECT_EQ(first.salt_length, 126u);
}

struct Exchange {
  Status status;
  std::string message;
  std::string server_line;
};

// Runs one login against a new fake server. The message is copied out because the connection is a
// local that ends with this function. EXPECT is used rather than ASSERT, since ASSERT can only
// return from a void function.
Exchange run_exchange(const char* user, const char* password, bool rfc_nonce) {
  Exchange out;
  FakePgServer server;
  EXPECT_TRUE(server.start());
  PgConnection c;
  // The RFC's client nonce in place of the random one.
  if (rfc_nonce) c.stand_ins.scram_nonce = "rOprNGfwEbeRWgbNEkqO";
  out.status = pg_startup(c, "127.0.0.1", server.port(), "db", user, password, 1, 20000, nullptr, 0);
  out.message = c.message;
  pg_terminate(c);
  // The server reports a connection once it has ended, so the terminate above has to come first;
  // read earlier, next_line would wait up to its ten seconds and return an empty string.
  out.server_line = server.next_line();
  return out;
}

TEST(Scram, ExchangeWithTheRfcNonceAuthenticates) {
  const Exchange e = run_exchange("scram", "pencil", true);
  EXPECT_TRUE(e.status.ok()) << e.message;
  // SASLInitialResponse, SASLResponse, then Terminate.
  EXPECT_EQ(e.server_line, "client sent: ppX");
}

TEST(Scram, ExchangeWithARandomNonceAuthenticates) {
  // scram_nonce968 logs in here while scram_nonce969 is refused as oversized in RefusedExchanges;
  // the pair marks the two sides of the nonce limit.
  for (const char* user : {"scram", "scram_order", "scram_samenonce", "scram_nonce968"}) {
    const Exchange e = run_exchange(user, "pencil", false);
    EXPECT_TRUE(e.status.ok()) << user << ": " << e.message;
  }
}

TEST(Scram, RefusedExchanges) {
  struct Case {
    const char* user;
    const char* password;
    ErrorCode code;
    const char* message;
  };
  // Apart from the first row the password stays the same, so the outcome follows the user name.
  // Messages that break the format or a size limit give source_malformed; a refused login, a wrong
  // signature or a foreign nonce gives invalid_value.
  const Case cases[] = {
      {"scram", "not pencil", ErrorCode::invalid_value,
       "pg authentication failed: password authentication failed for user \"scram\" (SQLSTATE 28P01)"},
      {"scram_error", "pencil", ErrorCode::invalid_value,
       "pg authentication failed: password authentication failed for user \"scram_error\" (SQLSTATE 28P01)"},
      {"scram_badsig", "pencil", ErrorCode::invalid_value,
       "pg scram: server signature mismatch (not the real server?)"},
      {"scram_short", "pencil", ErrorCode::invalid_value, "pg scram: server signature mismatch (not the real server?)"},
      {"scram_final_e", "pencil", ErrorCode::source_malformed, "pg scram: malformed server-final message"},
      {"scram_badnonce", "pencil", ErrorCode::invalid_value, "pg scram: server nonce does not extend the client nonce"},
      {"scram_nonce969", "pencil", ErrorCode::source_malformed, "pg scram: oversized server nonce"},
      {"scram_iter0", "pencil", ErrorCode::source_malformed, "pg scram: malformed server-first message"},
      {"scram_iterbig", "pencil", ErrorCode::source_malformed, "pg scram: malformed server-first message"},
      {"scram_iter10", "pencil", ErrorCode::source_malformed, "pg scram: malformed server-first message"},
      {"scram_badsalt", "pencil", ErrorCode::source_malformed, "pg scram: malformed server-first message"},
      {"scram_oversize", "pencil", ErrorCode::source_malformed, "pg scram: oversized server-first message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const Exchange e = run_exchange(c.user, c.password, false);
    EXPECT_EQ(e.status.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace zeq
