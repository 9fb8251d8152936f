// The client against fake_pg_server.py: start-up answers a real server will
// not give, authentication requests that must be refused, query responses
// with faults in them, and TLS upgrades where no password may leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/postgres/pg_messages.h"
#include "postgres/pg_test_support.h"

namespace zeq {
namespace {

using testing::Connected;
using testing::FakePgServer;
using testing::pg_connect_into;
using testing::pg_params;
using testing::TestCertificates;

// The numbers pg_params takes as the TLS mode. TlsRequestAnswers also passes 0 and 7 and expects
// the same refusal as for require, so of the values tried here 1 alone gives a plaintext
// connection.
constexpr int32_t kDisable = 1, kRequire = 2, kVerifyFull = 3;

// One server answers the whole table, one connection per row. The connections differ only in user
// and password, and the user name picks the scripted answer.
TEST(PgFakeServer, StartupRefusals) {
  struct Case {
    const char* user;
    const char* password;
    int32_t result;
    const char* error;
    const char* sent;  // what the server saw after the start-up packet
  };
  // Every row leaves `sent` empty: after a refusal the client sends neither a password nor the
  // Terminate message X that a good session ends with.
  const Case cases[] = {
      {"md5", "secret", -80001,
       "pg: md5 authentication is not supported (no-legacy); switch the server to scram-sha-256", ""},
      {"plus_only", "secret", -80001,
       "pg: server offers no supported SASL mechanism (need SCRAM-SHA-256; channel-binding-only is not supported)", ""},
      {"sasl_unended", "secret", -13201, "pg: malformed SASL mechanism list (protocol error)", ""},
      {"sasl_runaway", "secret", -13201, "pg: malformed SASL mechanism list (protocol error)", ""},
      {"scram", nullptr, -10004, "pg: server requires a password (SCRAM) and none was given", ""},
      {"unknown_auth", "secret", -80001, "pg: unsupported authentication request 7", ""},
      {"auth_short", "secret", -13201, "pg: malformed Authentication message (protocol error)", ""},
      {"idt_off", nullptr, -80002,
       "pg: server reports integer_datetimes=off (pre-8.4 float timestamps) - not supported", ""},
      {"idt_capital", nullptr, -80002,
       "pg: server reports integer_datetimes=off (pre-8.4 float timestamps) - not supported", ""},
      {"bad_password", "secret", -10004,
       "pg authentication failed: password authentication failed for user \"bad_password\" (SQLSTATE 28P01)", ""},
      {"no_database", "secret", -10002, "pg database not found: database \"nope\" does not exist (SQLSTATE 3D000)", ""},
      {"unexpected", nullptr, -13201, "pg: unexpected message 'D' during startup (protocol error)", ""},
      {"cut", nullptr, -30006, "pg: server closed the connection unexpectedly", ""},
  };
  FakePgServer server;
  ASSERT_TRUE(server.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Connected r;
    pg_connect_into(r, pg_params("127.0.0.1", server.port(), "db", c.user, c.password, kDisable));
    EXPECT_EQ(r.result, c.result);
    // The full text is compared, so rewording a client message means changing its row here too.
    EXPECT_EQ(r.error, c.error);
    // A failed start-up must leave no connection object behind.
    EXPECT_EQ(r.connection, nullptr);
    // Read once per turn, which keeps the server's reports in step with the cases; a line left
    // unread would be taken for the next row's.
    EXPECT_EQ(server.next_line(), std::string("client sent: ") + c.sent);
  }
}

TEST(PgFakeServer, CleartextPasswordNeverGoesWithoutVerifyFull) {
  FakePgServer server;
  ASSERT_TRUE(server.start());
  Connected r;
  pg_connect_into(r, pg_params("127.0.0.1", server.port(), "db", "cleartext", "secret", kDisable));
  EXPECT_EQ(r.result, -80001);
  // The refusal has to name both the setting concerned and the mode that would allow it. These two
  // words are checked and the rest of the wording is free.
  EXPECT_NE(r.error.find("`password`"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("verify-full"), std::string::npos) << r.error;
  EXPECT_EQ(server.next_line(), "client sent: ");
}

TEST(PgFakeServer, BackendKeyDataAndParameters) {
  FakePgServer server;
  ASSERT_TRUE(server.start());
  {
    // The inner block ends this connection before the server's report is read; closing it sends
    // Terminate, which is the X expected below.
    Connected r;
    pg_connect_into(r, pg_params("127.0.0.1", server.port(), "db", "key6", nullptr, kDisable));
    ASSERT_EQ(r.result, 0) << r.error;
    EXPECT_EQ(r.connection->backend_pid, 99);
    EXPECT_EQ(r.connection->backend_key, 0);
  }
  EXPECT_EQ(server.next_line(), "client sent: X");
  Connected r;
  pg_connect_into(r, pg_params("127.0.0.1", server.port(), "db", "plain", nullptr, kDisable));
  ASSERT_EQ(r.result, 0) << r.error;
  EXPECT_STREQ(r.connection->server_version, "15.99 (fake)");
  EXPECT_EQ(r.connection->backend_pid, 4242);
  EXPECT_EQ(r.connection->backend_key, 77);
  EXPECT_EQ(r.connection->transaction_status, 'I');
  EXPECT_EQ(r.connection->last_error, 0);
}

// The sink that collect fills. The test owns it and its address travels through the callback's
// user pointer.
struct Rows {
  std::vector<std::vector<std::string>> rows;  // "<null>" for a null
  // Rewritten from the description that comes with each row, so it stays empty when no row
  // arrives.
  std::vector<std::string> names;
  // 0 never asks to stop; n asks once n rows are held.
  int32_t stop_after = 0;
};

// The row callback for pg_simple_query: a return of 1 asks for no more rows, 0 asks to go on.
int32_t collect(void* user, const PgRowDescription& d, const PgDataRow& row, int32_t count) {
  auto& out = *static_cast<Rows*>(user);
  out.names.clear();
  for (int32_t i = 0; i < d.field_count; ++i) out.names.push_back(d.fields[i].name);
  // A null is told by its pointer and not by its length, so a value of length 0 becomes an empty
  // text. The length also bounds the copy, with no need for a terminator.
  std::vector<std::string> values;
  for (int32_t i = 0; i < count; ++i)
    values.push_back(row.values[i] == nullptr ? "<null>"
                                              : std::string(reinterpret_cast<const char*>(row.values[i]),
                                                            static_cast<size_t>(row.lengths[i])));
  out.rows.push_back(values);
  // The row is stored before this test, so stop_after = 1 keeps one row and then returns 1.
  return out.stop_after != 0 && static_cast<int32_t>(out.rows.size()) >= out.stop_after ? 1 : 0;
}

class PgFakeQueries : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which is why c() can dereference the
  // connection unchecked.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    pg_connect_into(connected_, pg_params("127.0.0.1", server_.port(), "db", "plain", nullptr, kDisable));
    ASSERT_EQ(connected_.result, 0) << connected_.error;
  }
  PgConnection& c() { return *connected_.connection; }
  // Without a Rows there is no callback either, and the query must still succeed.
  Status query(const char* text, Rows* rows) { return pg_simple_query(c(), text, rows ? collect : nullptr, rows); }

  FakePgServer server_;
  // Declared after the server so that it is destroyed first and closes while the server object
  // still exists.
  Connected connected_;
};

// The query text picks the scripted response. All cases share one connection, so a client that
// left part of a faulty response unread would give the next query the wrong answer.
TEST_F(PgFakeQueries, ResponsesThatStayInStep) {
  struct Case {
    const char* query;
    ErrorCode code;
    const char* message;  // the connection's text after a failure
    std::vector<std::vector<std::string>> rows;
  };
  const Case cases[] = {
      {"rows", ErrorCode::none, "", {{"1", "x"}, {"2", "<null>"}}},
      {"none", ErrorCode::none, "", {}},
      {"early", ErrorCode::none, "", {{"kept"}}},
      {"empty_query", ErrorCode::none, "", {}},
      {"len4", ErrorCode::none, "", {}},
      {"err", ErrorCode::table_not_found, "pg table not found: relation \"t\" does not exist (SQLSTATE 42P01)", {}},
      {"errs", ErrorCode::invalid_value, "pg server error: invalid input syntax (SQLSTATE 22P02)", {}},
      {"wide81", ErrorCode::source_malformed, "pg: malformed DataRow (protocol error)", {}},
      {"desc81", ErrorCode::source_malformed, "pg: malformed RowDescription (protocol error)", {}},
      {"badrow", ErrorCode::source_malformed, "pg: malformed DataRow (protocol error)", {}},
      {"weird", ErrorCode::source_malformed, "pg: unexpected message 'x' in query response (protocol error)", {}},
      {"badE", ErrorCode::source_malformed, "pg: malformed ErrorResponse (protocol error)", {}},
      {"unended_field", ErrorCode::source_malformed, "pg: malformed ErrorResponse (protocol error)", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    Rows rows;
    const Status s = query(k.query, &rows);
    EXPECT_EQ(s.code, k.code);
    // The empty message of the good cases is never compared, because text from an earlier failure
    // may still be there.
    if (!s.ok()) {
      EXPECT_EQ(c().message, std::string(k.message));
      EXPECT_EQ(c().last_error, static_cast<int32_t>(k.code));
    }
    // Checked after failures as well: those cases expect no rows, so a malformed DataRow must not
    // reach the callback in part.
    EXPECT_EQ(rows.rows, k.rows);
    // The next query still gets its own answer.
    Rows after;
    EXPECT_TRUE(query("rows", &after).ok()) << c().message;
    EXPECT_EQ(after.rows.size(), 2u);
  }
  // A successful query does not clear an earlier failure.
  EXPECT_EQ(c().last_error, static_cast<int32_t>(ErrorCode::source_malformed));
}

// Fields count from 0, so index 79 is the last of the eighty. A response of this width is
// accepted, where wide81 above ends as malformed.
TEST_F(PgFakeQueries, EightyFieldsAndTheStopAnswer) {
  Rows rows;
  ASSERT_TRUE(query("wide80", &rows).ok()) << c().message;
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].size(), 80u);
  EXPECT_EQ(rows.rows[0][79], "79");
  EXPECT_EQ(rows.names[79], "c79");
  Rows first_only;
  first_only.stop_after = 1;
  // Asking to stop is not a failure. The same query then succeeds again on this connection, so the
  // rows nobody wanted did not stay behind in the stream.
  EXPECT_TRUE(query("stop", &first_only).ok());
  EXPECT_EQ(first_only.rows, (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_TRUE(query("stop", nullptr).ok());
}

TEST_F(PgFakeQueries, AValueLargerThanTheReceiveBuffer) {
  Rows rows;
  ASSERT_TRUE(query("big", &rows).ok()) << c().message;
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], std::string(200000, 'v'));
}

TEST_F(PgFakeQueries, BackslashNamesRefusedOnceTheServerEscapes) {
  char buffer[64];
  // Quoting writes at this offset and moves it on, so it goes back to 0 before the next use. A
  // refusal must leave it alone, which the check for 0 further down shows.
  size_t at = 0;
  EXPECT_EQ(pg_quote_literal(c(), buffer, sizeof buffer, &at, "a\\b"), PgQuote::ok);
  EXPECT_STREQ(buffer, "'a\\b'");
  // The setting changes in the middle of the session, so quoting must follow the connection's
  // present state and not what start-up reported.
  ASSERT_TRUE(query("scs_off_now", nullptr).ok());
  at = 0;
  EXPECT_EQ(pg_quote_literal(c(), buffer, sizeof buffer, &at, "a\\b"), PgQuote::backslash);
  EXPECT_EQ(pg_quote_ident(c(), buffer, sizeof buffer, &at, "a\\b"), PgQuote::backslash);
  EXPECT_EQ(at, 0u);
  // Names without a backslash still work under the changed setting: the inner quote is doubled,
  // and O'Brien becomes 'O''Brien'.
  EXPECT_EQ(pg_quote_literal(c(), buffer, sizeof buffer, &at, "O'Brien"), PgQuote::ok);
  EXPECT_STREQ(buffer, "'O''Brien'");
  // Turns the refusal into a Status and leaves a message on the connection that names the server
  // setting to blame.
  const Status s = pg_refuse_backslash(c(), "a\\b");
  EXPECT_EQ(s.code, ErrorCode::invalid_argument);
  EXPECT_NE(std::string(c().message).find("standard_conforming_strings=off"), std::string::npos);
}

// Each case connects anew. Once a length is wrong or the stream is cut, the start of the next
// message cannot be found, so no later query is tried as it was for the faults above.
TEST(PgFakeServer, TransportFaultsEndTheQuery) {
  FakePgServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* query;
    ErrorCode code;
    const char* message;
  };
  // The codes separate two kinds of fault: a length that cannot be right is malformed input, while
  // a server that goes away in mid-message leaves a stale handle.
  const Case cases[] = {
      {"len3", ErrorCode::source_malformed, "pg: malformed message length (protocol error)"},
      {"oversize", ErrorCode::source_malformed, "pg: malformed message length (protocol error)"},
      {"big_claim", ErrorCode::stale_handle, "pg: server closed the connection unexpectedly"},
      {"trunc", ErrorCode::stale_handle, "pg: server closed the connection unexpectedly"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    Connected r;
    pg_connect_into(r, pg_params("127.0.0.1", server.port(), "db", "plain", nullptr, kDisable));
    ASSERT_EQ(r.result, 0) << r.error;
    const Status s = pg_simple_query(*r.connection, k.query, nullptr, nullptr);
    EXPECT_EQ(s.code, k.code);
    EXPECT_STREQ(r.connection->message, k.message);
  }
}

TEST(PgFakeServer, QueryWithoutAConnection) {
  // Never connected, so the query has to be refused from the object's own state, with the text
  // left in its message.
  PgConnection c;
  const Status s = pg_simple_query(c, "select 1", nullptr, nullptr);
  EXPECT_EQ(s.code, ErrorCode::wrong_state);
  EXPECT_STREQ(c.message, "pg: not connected");
}

TEST(PgFakeServer, TlsRequestAnswers) {
  FakePgServer plain;
  ASSERT_TRUE(plain.start());
  // 0 and 7 are none of the three named modes, and they must not fall back to plaintext.
  for (int32_t mode : {0, kRequire, kVerifyFull, 7}) {
    SCOPED_TRACE(mode);
    Connected r;
    pg_connect_into(r, pg_params("localhost", plain.port(), "db", "plain", "secret", mode));
    EXPECT_EQ(r.result, -10004);
    EXPECT_EQ(r.error, "pg tls: server does not support TLS; use sslmode=disable for a plaintext connection");
    EXPECT_EQ(plain.next_line(), "client sent: ");
  }
}

class PgFakeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(server_.start("--tls " + certs_.path("leaf.pem") + " " + certs_.path("leaf.key")));
  }
  // Declared before the server, so the certificate paths exist when SetUp builds the command line
  // and outlive the server at the end.
  TestCertificates certs_;
  FakePgServer server_;
};

TEST_F(PgFakeTls, PasswordGoesOnlyToAVerifiedServer) {
  const std::string ca = certs_.path("ca.pem");
  const std::string other = certs_.path("other_ca.pem");
  {
    Connected r;  // encrypted, but nobody checked who answers
    pg_connect_into(r, pg_params("localhost", server_.port(), "db", "cleartext", "secret", kRequire));
    // The same refusal as over plaintext: encryption alone does not release the password.
    EXPECT_EQ(r.result, -80001) << r.error;
    EXPECT_EQ(server_.next_line(), "client sent: ");
  }
  {
    Connected r;  // the wrong root: the handshake fails before the start-up packet
    pg_connect_into(r, pg_params("localhost", server_.port(), "db", "cleartext", "secret", kVerifyFull, other.c_str()));
    EXPECT_EQ(r.result, -50002);
    // rfind with position 0 tests for a prefix. The reason in the brackets is left open.
    EXPECT_EQ(r.error.rfind("pg tls: handshake failed (", 0), 0u) << r.error;
    EXPECT_EQ(server_.next_line(), "client sent: ");
  }
  {
    Connected r;  // an address literal never matches the certificate's name
    pg_connect_into(r, pg_params("127.0.0.1", server_.port(), "db", "cleartext", "secret", kVerifyFull, ca.c_str()));
    EXPECT_EQ(r.result, -50002);
    EXPECT_EQ(r.error.rfind("pg tls: handshake failed (", 0), 0u) << r.error;
    EXPECT_EQ(server_.next_line(), "client sent: ");
  }
  {
    Connected r;
    pg_connect_into(r, pg_params("localhost", server_.port(), "db", "cleartext", "secret", kVerifyFull, ca.c_str()));
    EXPECT_EQ(r.result, 0) << r.error;
    ASSERT_NE(r.connection, nullptr);
    EXPECT_TRUE(pg_simple_query(*r.connection, "rows", nullptr, nullptr).ok());
  }
  // Read after the block has closed the connection. The letters are message types in order: p
  // carries the password, Q is the query and X is Terminate.
  EXPECT_EQ(server_.next_line(), "client sent: pQX password=secret");
}

TEST_F(PgFakeTls, ScramOverTlsWithoutVerification) {
  Connected r;
  // SCRAM sends a proof and not the password itself, so require is enough here where cleartext
  // needs verify-full.
  pg_connect_into(r, pg_params("localhost", server_.port(), "db", "scram", "pencil", kRequire));
  EXPECT_EQ(r.result, 0) << r.error;
}

}  // namespace
}  // namespace zeq
