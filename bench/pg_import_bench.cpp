// Import of a million-row table from a local PostgreSQL 15 through binary
// COPY (plain and over TLS), beside psql writing the same table to a CSV
// file with \copy in the same run. The bench starts its own throw-away
// cluster with the tests' script and stops it at the end. Printed, never
// asserted: the import's goal is at least the speed of psql's \copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "bench_support.h"
#include "loader/loader_calls.h"
#include "loader/postgres/pg_startup.h"
#include "ratio_reporter.h"
#include "zeq.h"

namespace {

constexpr uint64_t kRows = 1000000;

struct Cluster {
  bool ready = false;
  std::string state_file;
  std::map<std::string, std::string> values;
  std::string psql() const {
    return "psql -X -q -v ON_ERROR_STOP=1 -h '" + values.at("PG_SOCKET_DIR") + "' -p " + values.at("PG_PORT") +
           " -U postgres -d " + values.at("PG_DATABASE");
  }
  ~Cluster() {
    if (!state_file.empty()) {
      const std::string stop = std::string("sh ") + ZEQ_PG_CLUSTER_SCRIPT + " cleanup " + state_file;
      if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "cluster cleanup failed\n");
    }
  }
};

Cluster& cluster() {
  static Cluster c = [] {
    Cluster made;
    made.state_file = zeq_bench::scratch_path("pg_bench.state");
    const std::string setup = std::string("sh ") + ZEQ_PG_CLUSTER_SCRIPT + " setup " + made.state_file;
    if (std::system(setup.c_str()) != 0) return made;
    std::ifstream in(made.state_file);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) made.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (made.values["PG_ABSENT"] != "0") return made;
    const std::string fill =
        made.psql() +
        " -c \"CREATE TABLE bench (id int8 PRIMARY KEY, name text, amount numeric(12,2), flag bool, day date, at "
        "timestamp, score float8); INSERT INTO bench SELECT g, 'name ' || g, g * 0.01, g % 3 = 0, '2000-01-01'::date "
        "+ g % 9000, '2020-01-01'::timestamp + g * interval '1 second', g / 7.0 FROM generate_series(1, " +
        std::to_string(kRows) + ") g; ANALYZE bench; GRANT SELECT ON bench TO zeq_scram;\"";
    made.ready = std::system(fill.c_str()) == 0;
    return made;
  }();
  return c;
}

void BM_PsqlCopyToCsv(benchmark::State& state) {
  Cluster& c = cluster();
  if (!c.ready) {
    state.SkipWithError("PostgreSQL 15 is not installed (Debian package postgresql-15)");
    return;
  }
  const std::string file = zeq_bench::scratch_path("pg_bench.csv");
  const std::string command = c.psql() + " -c \"\\copy (select * from bench) to '" + file + "' csv\"";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
  }
  std::remove(file.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_PsqlCopyToCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

void import_once(benchmark::State& state, int32_t sslmode) {
  Cluster& c = cluster();
  if (!c.ready) {
    state.SkipWithError("PostgreSQL 15 is not installed (Debian package postgresql-15)");
    return;
  }
  ZeqPgConnectParams params{};
  params.version = 1;
  params.host = "localhost";
  params.port = static_cast<uint16_t>(std::atoi(c.values["PG_PORT"].c_str()));
  params.database = c.values["PG_DATABASE"].c_str();
  params.user = c.values["PG_SCRAM_USER"].c_str();
  params.password = c.values["PG_SCRAM_PASSWORD"].c_str();
  params.sslmode = sslmode;
  char error[256];
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = zeq_bench::scratch_path("pg_bench.zeq");
    std::remove(path.c_str());
    ZeqDb* db = zeq_create(path.c_str());
    state.ResumeTiming();
    zeq::PgConnection* connection = nullptr;
    if (zeq::pg_connect_impl(&params, &connection, error, sizeof error) != 0) {
      state.SkipWithError(error);
      zeq_close(db);
      break;
    }
    ZeqPgImportOptions options{};
    options.create_if_missing = 1;
    ZeqImportReport report;
    if (zeq::pg_import_impl(*reinterpret_cast<zeq::DatabaseHandle*>(db), connection, "public", "bench", "bench",
                            nullptr, 0, &options, &report) != 0 ||
        report.rows_written != kRows) {
      state.SkipWithError(report.message);
    }
    zeq::pg_disconnect_impl(connection);
    state.PauseTiming();
    zeq_close(db);
    std::remove(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

void BM_PgImport(benchmark::State& state) { import_once(state, 1); }
BENCHMARK(BM_PgImport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PgImportTls(benchmark::State& state) { import_once(state, 2); }
BENCHMARK(BM_PgImportTls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zeq_bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto psql = t.find("BM_PsqlCopyToCsv/iterations:3");
  for (const char* name : {"BM_PgImport/iterations:3", "BM_PgImportTls/iterations:3"}) {
    const auto ours = t.find(name);
    if (psql != t.end() && ours != t.end() && ours->second > 0) {
      std::printf("%s: %.2fx the speed of psql \\copy to CSV (goal 1.0x)\n", name, psql->second / ours->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
