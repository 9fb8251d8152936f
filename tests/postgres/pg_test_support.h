// Peers of the Postgres client tests: the throw-away cluster that
// pg_cluster.sh starts as a ctest fixture (its state file read as KEY=VALUE
// lines), the scripted fake_pg_server.py run as a child process, and
// throw-away certificates from make_certs.sh. Every child is killed and
// reaped when its object goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "loader/postgres/pg_startup.h"

namespace zeq::testing {

// The cluster's state; `ready` false when PostgreSQL is absent.
struct PgCluster {
  bool ready = false;
  std::map<std::string, std::string> values;
  const std::string& operator[](const std::string& key) const;
  uint16_t port() const;
};
const PgCluster& pg_cluster();

// Skips the test when the cluster is absent (fails first when CI requires it).
#define ZEQ_NEED_PG_CLUSTER()                                                                             \
  do {                                                                                                    \
    if (!::zeq::testing::pg_cluster().ready) {                                                            \
      if (::zeq::testing::pg_required()) ADD_FAILURE() << "required in CI: Debian package postgresql-15"; \
      GTEST_SKIP() << "PostgreSQL 15 is not installed (Debian package postgresql-15)";                    \
    }                                                                                                     \
  } while (0)
bool pg_required();

// Runs a shell command; its standard output, and the exit status in *status.
std::string shell_output(const std::string& command, int* status = nullptr);

// fake_pg_server.py with its arguments; port() once it listens.
class FakePgServer {
 public:
  FakePgServer() = default;
  ~FakePgServer();
  FakePgServer(const FakePgServer&) = delete;
  FakePgServer& operator=(const FakePgServer&) = delete;
  bool start(const std::string& extra_args = "");
  uint16_t port() const { return port_; }
  // The server's line about the connection that ended last ("client sent: ...").
  std::string next_line(int wait_ms = 10000);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
};

// A folder of certificates from make_certs.sh, removed afterwards.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  bool ok() const { return ok_; }
  std::string path(const char* file) const { return dir_ + "/" + file; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Parameters for a connect: version 1, the given host, port, names and mode.
ZeqPgConnectParams pg_params(const char* host, uint16_t port, const char* database, const char* user,
                             const char* password, int32_t sslmode, const char* root_cert = nullptr);

// pg_connect's result with the error text it wrote.
struct Connected {
  int32_t result = 0;
  PgConnection* connection = nullptr;
  std::string error;
  ~Connected() { pg_disconnect(connection); }
};
void pg_connect_into(Connected& out, const ZeqPgConnectParams& params);

}  // namespace zeq::testing
