// The client against a real PostgreSQL 15 (the cluster fixture): the three
// TLS modes, each authentication method the server may ask for, the
// server's own error texts, simple queries, and hostile parameter values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "loader/postgres/pg_messages.h"
#include "postgres/pg_test_support.h"

namespace zeq {
namespace {

using testing::Connected;
using testing::pg_cluster;
using testing::pg_connect_into;
using testing::pg_params;

// Values for the sslmode parameter. Mode 0 has no name here, but ScramInEveryTlsMode also tries it
// and expects an encrypted session.
constexpr int32_t kDisable = 1, kRequire = 2, kVerifyFull = 3;

// The skip sits in SetUp, so a missing cluster skips each test body before it connects. get
// returns a reference into static data (an empty string for an unknown key), which keeps the
// c_str() pointers handed on by params valid during a test.
class PgServer : public ::testing::Test {
 protected:
  void SetUp() override { ZEQ_NEED_PG_CLUSTER(); }
  const std::string& get(const char* key) { return pg_cluster()[key]; }
  // The keys name entries of the cluster's state, not the values themselves. A null password_key
  // passes a null password, whereas an unknown key would pass an empty one.
  ZeqPgConnectParams params(const char* host, const char* user_key, const char* password_key, int32_t mode,
                            const char* root = nullptr) {
    return pg_params(host, pg_cluster().port(), get("PG_DATABASE").c_str(), get(user_key).c_str(),
                     password_key == nullptr ? nullptr : get(password_key).c_str(), mode, root);
  }
};

TEST_F(PgServer, ScramInEveryTlsMode) {
  const std::string ca = get("PG_CA");
  for (int32_t mode : {kDisable, kRequire, kVerifyFull, 0}) {
    SCOPED_TRACE(mode);
    Connected r;
    pg_connect_into(r, params("localhost", "PG_SCRAM_USER", "PG_SCRAM_PASSWORD", mode, ca.c_str()));
    ASSERT_EQ(r.result, 0) << r.error;
    // rfind with position 0 can match only at the start, so this tests for the prefix "15."; error
    // prefixes are checked the same way further down.
    EXPECT_EQ(std::string(r.connection->server_version).rfind("15.", 0), 0u) << r.connection->server_version;
    EXPECT_EQ(r.connection->tls != nullptr, mode != kDisable);
    // The server says whether the session is encrypted.
    std::string ssl;
    auto first = [](void* user, const PgRowDescription&, const PgDataRow& row, int32_t) -> int32_t {
      *static_cast<std::string*>(user) = std::string(reinterpret_cast<const char*>(row.values[0]), row.lengths[0]);
      return 0;
    };
    // pg_backend_pid() limits the view to this session, so one row comes back. The cast to text
    // gives "true" or "false"; an uncast boolean would arrive as "t" or "f" and the comparison
    // below would fail.
    ASSERT_TRUE(
        pg_simple_query(*r.connection, "select ssl::text from pg_stat_ssl where pid = pg_backend_pid()", first, &ssl)
            .ok())
        << r.connection->message;
    EXPECT_EQ(ssl, mode == kDisable ? "false" : "true");
  }
}

TEST_F(PgServer, VerifyFullAgainstTheTrustedRoots) {
  // No root of the caller's: the trusted roots, which ZEQ_CA_BUNDLE names.
  setenv("ZEQ_CA_BUNDLE", get("PG_CA").c_str(), 1);
  Connected r;
  pg_connect_into(r, params("localhost", "PG_SCRAM_USER", "PG_SCRAM_PASSWORD", kVerifyFull));
  EXPECT_EQ(r.result, 0) << r.error;
}

TEST_F(PgServer, VerifyFullRefusesAnotherServer) {
  const std::string other = get("PG_OTHER_CA");
  const std::string ca = get("PG_CA");
  struct Case {
    const char* host;
    const char* root;
  };
  // One thing is wrong in each case: the first has the right host name with another root, the
  // second the right root with an address instead of the name. localhost with that same root
  // connects in ScramInEveryTlsMode, so the host alone makes the second fail.
  for (const Case& c : {Case{"localhost", other.c_str()}, Case{"127.0.0.1", ca.c_str()}}) {
    SCOPED_TRACE(c.host);
    Connected r;
    pg_connect_into(r, params(c.host, "PG_PASSWORD_USER", "PG_PASSWORD_PASSWORD", kVerifyFull, c.root));
    EXPECT_EQ(r.result, -50002);
    EXPECT_EQ(r.error.rfind("pg tls: handshake failed (", 0), 0u) << r.error;
  }
}

TEST_F(PgServer, AuthenticationMethods) {
  const std::string ca = get("PG_CA");
  struct Case {
    const char* user;
    const char* password;
    int32_t mode;
    int32_t result;
    const char* error;  // a prefix
  };
  // The same cleartext user is refused with kDisable and kRequire and let in with kVerifyFull: the
  // password goes out in clear only where the server's identity was checked. md5 is refused even
  // there. The last row offers the scram user another user's password to get the server's own
  // refusal.
  const Case cases[] = {
      {"PG_MD5_USER", "PG_MD5_PASSWORD", kDisable, -80001,
       "pg: md5 authentication is not supported (no-legacy); switch the server to scram-sha-256"},
      {"PG_MD5_USER", "PG_MD5_PASSWORD", kVerifyFull, -80001,
       "pg: md5 authentication is not supported (no-legacy); switch the server to scram-sha-256"},
      {"PG_PASSWORD_USER", "PG_PASSWORD_PASSWORD", kDisable, -80001, "pg: the server asks for the password in clear"},
      {"PG_PASSWORD_USER", "PG_PASSWORD_PASSWORD", kRequire, -80001, "pg: the server asks for the password in clear"},
      {"PG_PASSWORD_USER", "PG_PASSWORD_PASSWORD", kVerifyFull, 0, ""},
      {"PG_PASSWORD_USER", nullptr, kVerifyFull, -10004,
       "pg: server requires a password (cleartext) and none was given"},
      {"PG_TIMEOUT_USER", "PG_TIMEOUT_PASSWORD", kRequire, 0, ""},
      {"PG_SCRAM_USER", "PG_MD5_PASSWORD", kDisable, -10004,
       "pg authentication failed: password authentication failed for user \"zeq_scram\" (SQLSTATE 28P01)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " mode " + std::to_string(c.mode));
    Connected r;
    pg_connect_into(r, params("localhost", c.user, c.password, c.mode, ca.c_str()));
    EXPECT_EQ(r.result, c.result) << r.error;
    // Success rows carry an empty prefix, which matches whatever text there is, so for them only
    // the code and the connection count.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(r.connection != nullptr, c.result == 0);
  }
}

struct Table {
  std::vector<std::vector<std::string>> rows;
};

// Row callback for pg_simple_query; user must point to a Table. A null pointer marks SQL null and
// becomes "<null>", so that it differs from an empty text. Other values are taken by pointer and
// length.
int32_t collect(void* user, const PgRowDescription&, const PgDataRow& row, int32_t count) {
  std::vector<std::string> values;
  for (int32_t i = 0; i < count; ++i)
    values.push_back(row.values[i] == nullptr ? "<null>"
                                              : std::string(reinterpret_cast<const char*>(row.values[i]),
                                                            static_cast<size_t>(row.lengths[i])));
  static_cast<Table*>(user)->rows.push_back(values);
  return 0;
}

TEST_F(PgServer, SimpleQueries) {
  Connected r;
  pg_connect_into(r, params("localhost", "PG_TIMEOUT_USER", "PG_TIMEOUT_PASSWORD", kRequire));
  ASSERT_EQ(r.result, 0) << r.error;
  // All the cases share this one connection, so each query also shows that the one before it,
  // failed or not, left the session usable.
  PgConnection& c = *r.connection;
  struct Case {
    const char* query;
    ErrorCode code;
    const char* message;
    std::vector<std::vector<std::string>> rows;
  };
  // pg_sleep(5) can end in this error only if the role signed in above has a statement timeout
  // below five seconds. length('é') is 1 although the letter takes two bytes in UTF-8, as the
  // server counts characters.
  const Case cases[] = {
      {"select 1, null::text, 'it''s'", ErrorCode::none, "", {{"1", "<null>", "it's"}}},
      {"select g, case when g % 2 = 0 then null else g::text end from generate_series(1, 3) g",
       ErrorCode::none,
       "",
       {{"1", "1"}, {"2", "<null>"}, {"3", "3"}}},
      {"select 1 where false", ErrorCode::none, "", {}},
      {"", ErrorCode::none, "", {}},
      {"select * from no_such_table",
       ErrorCode::table_not_found,
       "pg table not found: relation \"no_such_table\" does not exist (SQLSTATE 42P01)",
       {}},
      {"select 1/0", ErrorCode::invalid_value, "pg server error: division by zero (SQLSTATE 22012)", {}},
      {"select pg_sleep(5)",
       ErrorCode::cancelled,
       "pg query cancelled: canceling statement due to statement timeout (SQLSTATE 57014)",
       {}},
      {"select 'é', length('é')", ErrorCode::none, "", {{"é", "1"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    Table t;
    const Status s = pg_simple_query(c, k.query, collect, &t);
    EXPECT_EQ(s.code, k.code);
    if (!s.ok()) {
      EXPECT_STREQ(c.message, k.message);
    }
    EXPECT_EQ(t.rows, k.rows);
    // 'I' means idle: outside a transaction block, the server is back to it after an error too.
    EXPECT_EQ(c.transaction_status, 'I');
  }
}

TEST_F(PgServer, HostileParameterValues) {
  const std::string long_name(20000, 'u');
  struct Case {
    const char* host;
    const char* user;
    const char* database;
    int32_t result;
    const char* error;  // a prefix
  };
  // These strings are named locals because the table keeps only their c_str() pointers;
  // temporaries would be gone before the loop reads them.
  const std::string database = get("PG_DATABASE");
  const std::string quoted = "zeq_scram' or '1'='1";
  const std::string doubled = "zeqdb\"; drop table x; --";
  const Case cases[] = {
      {"localhost", quoted.c_str(), database.c_str(), -10004, "pg authentication failed: "},
      {"localhost", "zeq_scram", doubled.c_str(), -10004, "pg authentication failed: "},
      // The server drops a start-up packet over its limit without a word:
      // closed (30006) or reset (30001), as its unread bytes decide.
      {"localhost", long_name.c_str(), database.c_str(), -30006, "pg: "},
      {"localhost", "zeq_scram", long_name.c_str(), -30006, "pg: "},
      {"", "zeq_scram", database.c_str(), -10001, "pg: host is empty"},
      {"localhost", "", database.c_str(), -10001, "pg: user is empty"},
      {"localhost", "zeq_scram", "", -10001, "pg: database is empty"},
      {"no-such-host.invalid", "zeq_scram", database.c_str(), -50002,
       "pg: cannot resolve host \"no-such-host.invalid\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user).substr(0, 40) + " / " + std::string(c.database).substr(0, 40));
    Connected r;
    pg_connect_into(r, pg_params(c.host, pg_cluster().port(), c.database, c.user, "x", kDisable));
    // Only rows that expect -30006 may end with -30001 instead; their prefix "pg: " fits both
    // texts. Each refusal must also leave the connection null.
    if (c.result == -30006 && r.result == -30001) {
      EXPECT_EQ(r.error, "pg: network receive failed (timeout or connection lost)");
    } else {
      EXPECT_EQ(r.result, c.result) << r.error;
    }
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(r.connection, nullptr);
  }
  // A port nobody listens on.
  Connected r;
  pg_connect_into(r, pg_params("127.0.0.1", 1, "d", "u", nullptr, kDisable));
  EXPECT_EQ(r.result, -50002);
  EXPECT_EQ(r.error, "pg: cannot connect to 127.0.0.1:1");
}

}  // namespace
}  // namespace zeq
