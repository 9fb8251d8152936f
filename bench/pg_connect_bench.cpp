// Connections per second to a local PostgreSQL 15 (a throw-away cluster that
// tests/postgres/pg_cluster.sh starts for the run and stops afterwards):
// this client's connect, `select 1` and disconnect with SCRAM-SHA-256, over
// plain TCP and over TLS (sslmode require), beside libpq doing the same in
// this process (when its headers were found at build time) and a loop of
// `psql -c 'select 1'` processes. Each iteration is one whole connection.
// The ratios at the end are this client's speed as a share of each peer's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "loader/postgres/pg_messages.h"
#include "loader/postgres/pg_startup.h"
#include "ratio_reporter.h"

#if ZEQ_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

std::map<std::string, std::string> cluster;
std::string state_path;

bool start_cluster() {
  char pattern[] = "/tmp/zeq_pg_bench_state.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return false;
  close(fd);
  state_path = pattern;
  const std::string command = std::string("sh ") + ZEQ_PG_CLUSTER_SCRIPT + " setup " + state_path;
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream in(state_path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) cluster[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return cluster["PG_ABSENT"] == "0";
}

void stop_cluster() {
  if (state_path.empty()) return;
  const std::string command = std::string("sh ") + ZEQ_PG_CLUSTER_SCRIPT + " cleanup " + state_path;
  (void)std::system(command.c_str());
}

int32_t ignore_row(void*, const zeq::PgRowDescription&, const zeq::PgDataRow&, int32_t) { return 0; }

void zeq_connect(benchmark::State& state, int32_t sslmode) {
  ZeqPgConnectParams p{};
  p.version = 1;
  p.host = "localhost";
  p.port = static_cast<uint16_t>(std::atoi(cluster["PG_PORT"].c_str()));
  p.database = cluster["PG_DATABASE"].c_str();
  p.user = cluster["PG_SCRAM_USER"].c_str();
  p.password = cluster["PG_SCRAM_PASSWORD"].c_str();
  p.sslmode = sslmode;
  for (auto _ : state) {
    zeq::PgConnection* c = nullptr;
    char error[256];
    if (zeq::pg_connect(&p, &c, error, sizeof error) != 0) {
      state.SkipWithError(error);
      break;
    }
    if (!zeq::pg_simple_query(*c, "select 1", ignore_row, nullptr).ok()) state.SkipWithError(c->message);
    zeq::pg_disconnect(c);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_ZeqPlain(benchmark::State& state) { zeq_connect(state, 1); }
void BM_ZeqTls(benchmark::State& state) { zeq_connect(state, 2); }

std::string conninfo(const char* sslmode) {
  return "host=localhost port=" + cluster["PG_PORT"] + " dbname=" + cluster["PG_DATABASE"] +
         " user=" + cluster["PG_SCRAM_USER"] + " password='" + cluster["PG_SCRAM_PASSWORD"] + "' sslmode=" + sslmode;
}

void psql_connect(benchmark::State& state, const char* sslmode) {
  const std::string command = "psql -X -q -At \"" + conninfo(sslmode) + "\" -c 'select 1' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_PsqlPlain(benchmark::State& state) { psql_connect(state, "disable"); }
void BM_PsqlTls(benchmark::State& state) { psql_connect(state, "require"); }

#if ZEQ_HAVE_LIBPQ
void libpq_connect(benchmark::State& state, const char* sslmode) {
  const std::string info = conninfo(sslmode);
  for (auto _ : state) {
    PGconn* c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      state.SkipWithError(PQerrorMessage(c));
      PQfinish(c);
      break;
    }
    PQclear(PQexec(c, "select 1"));
    PQfinish(c);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_LibpqPlain(benchmark::State& state) { libpq_connect(state, "disable"); }
void BM_LibpqTls(benchmark::State& state) { libpq_connect(state, "require"); }
#endif

class RatioReporter : public zeq_bench::TimesReporter {
 public:
  void print_ratios() const {
    const char* pairs[][2] = {{"BM_ZeqPlain", "BM_LibpqPlain"},
                              {"BM_ZeqTls", "BM_LibpqTls"},
                              {"BM_ZeqPlain", "BM_PsqlPlain"},
                              {"BM_ZeqTls", "BM_PsqlTls"}};
    for (const auto& pair : pairs) {
      auto ours = times().find(std::string(pair[0]) + "/real_time");
      auto theirs = times().find(std::string(pair[1]) + "/real_time");
      if (ours == times().end() || theirs == times().end() || ours->second <= 0) continue;
      std::printf("%s / %s: %.2fx the connections per second\n", pair[0], pair[1], theirs->second / ours->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!start_cluster()) {
    std::fprintf(stderr, "pg_connect_bench: PostgreSQL 15 could not be started (Debian package postgresql-15)\n");
    stop_cluster();
    return 1;
  }
  benchmark::RegisterBenchmark("BM_ZeqPlain", BM_ZeqPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ZeqTls", BM_ZeqTls)->Unit(benchmark::kMillisecond)->UseRealTime();
#if ZEQ_HAVE_LIBPQ
  benchmark::RegisterBenchmark("BM_LibpqPlain", BM_LibpqPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_LibpqTls", BM_LibpqTls)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
  benchmark::RegisterBenchmark("BM_PsqlPlain", BM_PsqlPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_PsqlTls", BM_PsqlTls)->Unit(benchmark::kMillisecond)->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  stop_cluster();
  return 0;
}
