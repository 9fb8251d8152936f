/*
 * Gives the Postgres tests their peers and a uniform way to connect to them. The cluster's state
 * file is read once into a shared map, on which readiness, port and names depend. The fake server
 * is a forked child whose standard output comes back through a pipe: its first line is the port,
 * and later ones are fetched by next_line. Certificates are made and removed by shell commands.
 * Connect results land in a Connected, which disconnects when it goes.
 */
#include "postgres/pg_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace zeq::testing {

const std::string& PgCluster::operator[](const std::string& key) const {
  static const std::string empty;
  auto it = values.find(key);
  return it == values.end() ? empty : it->second;
}

uint16_t PgCluster::port() const { return static_cast<uint16_t>(std::atoi((*this)["PG_PORT"].c_str())); }

const PgCluster& pg_cluster() {
  static const PgCluster cluster = [] {
    PgCluster c;
    std::ifstream in(ZEQ_PG_CLUSTER_STATE);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) c.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // An unreadable state file leaves the map empty, so PG_ABSENT reads as "" rather than "0" and
    // the cluster counts as not ready.
    c.ready = c["PG_ABSENT"] == "0" && c.port() != 0;
    return c;
  }();
  return cluster;
}

bool pg_required() {
#if ZEQ_ORACLES_REQUIRED
  return true;
#else
  return false;
#endif
}

std::string shell_output(const std::string& command, int* status) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  const int r = pclose(pipe);
  if (status != nullptr) *status = r;
  return out;
}

FakePgServer::~FakePgServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool FakePgServer::start(const std::string& extra_args) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // exec makes Python take over the shell's process, so pid_ is the server itself and the
  // destructor's SIGKILL reaches it.
  const std::string command = std::string("exec ") + ZEQ_PYTHON + " " + ZEQ_PG_TEST_DIR + "/fake_pg_server.py " +
                              extra_args;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // If the parent kept this write end open, a dead child would never show as end of file and
  // next_line would sit out its timeout.
  close(fds[1]);
  out_fd_ = fds[0];
  if (pid_ < 0) return false;
  const std::string first = next_line(15000);
  port_ = static_cast<uint16_t>(std::atoi(first.c_str()));
  return port_ != 0;
}

// Bytes past the newline stay in pending_ for the next call. wait_ms bounds each poll, not the
// whole call. Timeout, error and end of file all return an empty string, which start turns into
// port 0 and failure.
std::string FakePgServer::next_line(int wait_ms) {
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return {};
    char chunk[4096];
    const ssize_t got = read(out_fd_, chunk, sizeof chunk);
    if (got <= 0) return {};
    pending_.append(chunk, static_cast<size_t>(got));
  }
}

TestCertificates::TestCertificates() {
  char pattern[] = "/tmp/zeq_pg_certs.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  // Set before the script runs, so the destructor removes the folder even if the script fails.
  dir_ = pattern;
  int status = -1;
  shell_output(std::string("sh ") + ZEQ_PG_TEST_DIR + "/make_certs.sh " + dir_ + " 2>&1", &status);
  ok_ = status == 0;
}

TestCertificates::~TestCertificates() {
  if (!dir_.empty()) shell_output("rm -rf '" + dir_ + "'");
}

ZeqPgConnectParams pg_params(const char* host, uint16_t port, const char* database, const char* user,
                             const char* password, int32_t sslmode, const char* root_cert) {
  ZeqPgConnectParams p{};
  p.version = 1;
  p.host = host;
  p.port = port;
  p.database = database;
  p.user = user;
  p.password = password;
  p.sslmode = sslmode;
  p.connect_timeout_ms = 20000;
  p.root_cert = root_cert;
  return p;
}

void pg_connect_into(Connected& out, const ZeqPgConnectParams& params) {
  char error[600];
  out.result = pg_connect(&params, &out.connection, error, sizeof error);
  out.error = error;
}

}  // namespace zeq::testing
