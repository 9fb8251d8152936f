// What the _history log costs a write: a one-row insert committed alone,
// plain, logged (its "ok" entry in the same commit), logged into a full log
// of console runs' entries (its entry takes the place of the oldest one)
// and into a half-full one, into a full log of a database of over 300
// pages against a plain insert there, and a program of 1,000 inserts in one
// transaction, plain, followed by its entry committed on its own (what the
// console's exec does) and with its entry in its batch. SQLite (WAL,
// synchronous=FULL) runs the same two writes in the same process for scale.
// At the end it prints the CPU time of each logged form as a multiple of the
// plain one measured in the same run (1.05 is 5 % over), and the real time
// of the plain forms against SQLite's; each from the least of five
// repetitions, run in turn with the others'.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "ratio_reporter.h"
#include "zeq.h"

namespace zeq_bench {
namespace {

ZeqDb* fresh_db(const char* name) {
  const std::string path = scratch_path(name);
  remove_all(path);
  ZeqDb* db = zeq_create(path.c_str());
  if (db == nullptr) return nullptr;
  if (zeq_dsl_exec(db, "table/create t [n: number s: text]", -1) < 0 || zeq_commit(db) < 0) {
    zeq_close(db);
    return nullptr;
  }
  return db;
}

ZeqHistoryEntry entry_of(const char* summary, const char* statement) {
  ZeqHistoryEntry e{};
  e.actor = "bench";
  e.kind = "change";
  e.summary = summary;
  e.statement = statement;
  return e;
}

// A log of `entries` entries such as the console's exec leaves (a summary
// line, the program's text), added in one batch: 10,000 fill it at the
// default capacity.
bool fill_log(ZeqDb* db, int entries) {
  std::string program;
  for (int i = 0; program.size() < 300; ++i) program += "insert t [n: " + std::to_string(i) + " s: \"row\"]\n";
  ZeqHistoryEntry e = entry_of("zeq exec: 12 statement(s), 1 transaction(s)", program.c_str());
  e.actor = "zeq";
  if (zeq_batch_begin(db) < 0) return false;
  for (int i = 0; i < entries; ++i) {
    if (zeq_history_add(db, &e, "ok") < 1) return false;
  }
  return zeq_commit(db) >= 0;
}

// 150 more tables of one row each: the catalog then names over 300 pages,
// as in a database in use, and the log's pages take numbers past 255.
bool add_tables(ZeqDb* db) {
  for (int i = 0; i < 150; ++i) {
    std::string create = "table/create x";
    create.append(std::to_string(i)).append(" [n: number]");
    std::string insert = "insert x";
    insert.append(std::to_string(i)).append(" [n: 1]");
    if (zeq_dsl_exec(db, create.c_str(), -1) < 0 || zeq_dsl_exec(db, insert.c_str(), -1) != 1) return false;
  }
  return zeq_commit(db) >= 0;
}

// Arg 0: plain; 1: logged; 2: logged into a full log; 3: logged into a log
// of 5,000 entries with room (its row map and last page as a log in use
// has them, which a log that starts empty reaches only late in the run);
// 4: logged into a full log of a database of over 300 pages; 5: plain in
// that database.
void InsertCommittedAlone(benchmark::State& state) {
  const int64_t mode = state.range(0);
  const bool logged = mode != 0 && mode != 5;
  const std::string name = "alone_" + std::to_string(mode) + ".zeq";
  ZeqDb* db = fresh_db(name.c_str());
  if (db == nullptr) return state.SkipWithError("the database could not be made");
  const ZeqHistoryEntry e = entry_of("one row", nullptr);
  if ((mode == 4 || mode == 5) && !add_tables(db)) {
    state.SkipWithError(zeq_last_error_message(db));
    zeq_close(db);
    return;
  }
  if ((mode >= 2 && mode <= 4) && !fill_log(db, mode == 3 ? 5000 : 10000)) {
    state.SkipWithError(zeq_last_error_message(db));
    zeq_close(db);
    return;
  }
  for (auto _ : state) {
    const int64_t r = logged ? zeq_dsl_exec_logged(db, "insert t [n: 1 s: \"row\"]", -1, &e)
                             : zeq_dsl_exec(db, "insert t [n: 1 s: \"row\"]", -1);
    if (r != 1) {
      state.SkipWithError(zeq_last_error_message(db));
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  zeq_close(db);
}
BENCHMARK(InsertCommittedAlone)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

std::string program_text() {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "insert t [n: " + std::to_string(i) + " s: \"row\"]\n";
  return text;
}

// Arg 0: plain; 1: followed by its entry committed on its own; 2: the
// program and its entry in one batch, one commit.
void Program1000(benchmark::State& state) {
  const int64_t mode = state.range(0);
  const std::string name = "program_" + std::to_string(mode) + ".zeq";
  ZeqDb* db = fresh_db(name.c_str());
  if (db == nullptr) return state.SkipWithError("the database could not be made");
  const std::string text = program_text();
  const ZeqHistoryEntry e = entry_of("zeq exec: 1000 statement(s), 1 transaction(s)", "program");
  for (auto _ : state) {
    const bool ok = (mode != 2 || zeq_batch_begin(db) == 0) &&
                    zeq_dsl_exec_all(db, text.c_str(), static_cast<int32_t>(text.size())) == 1000 &&
                    (mode != 2 || zeq_history_add(db, &e, "ok") >= 1) && zeq_commit(db) >= 0 &&
                    (mode != 1 || zeq_history_add(db, &e, "ok") >= 1);
    if (!ok) {
      state.SkipWithError(zeq_last_error_message(db));
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  zeq_close(db);
}
BENCHMARK(Program1000)->Arg(0)->Arg(1)->Arg(2)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

#if ZEQ_HAVE_SQLITE3
sqlite3* fresh_sqlite(const char* name) {
  const std::string path = scratch_path(name);
  remove_all(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return nullptr;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(n REAL, s TEXT)", nullptr, nullptr, nullptr);
  return db;
}

void SqliteInsertCommittedAlone(benchmark::State& state) {
  sqlite3* db = fresh_sqlite("alone.sqlite");
  if (db == nullptr) return state.SkipWithError("sqlite3_open failed");
  for (auto _ : state) {
    if (sqlite3_exec(db, "INSERT INTO t VALUES (1, 'row')", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("INSERT failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  sqlite3_close(db);
}
BENCHMARK(SqliteInsertCommittedAlone)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

void SqliteProgram1000(benchmark::State& state) {
  sqlite3* db = fresh_sqlite("program.sqlite");
  if (db == nullptr) return state.SkipWithError("sqlite3_open failed");
  std::string text = "BEGIN;\n";
  for (int i = 0; i < 1000; ++i) text += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row');\n";
  text += "COMMIT;\n";
  for (auto _ : state) {
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  sqlite3_close(db);
}
BENCHMARK(SqliteProgram1000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace zeq_bench

int main(int argc, char** argv) {
  zeq_bench::TimesReporter reporter;
  if (!zeq_bench::run_interleaved(argc, argv, reporter)) return 1;
  const auto& cpu = reporter.cpu_times();
  const auto& real = reporter.times();
  using zeq_bench::print_ratio;
  using zeq_bench::time_of;
  std::printf("\nCPU per statement with history, as a multiple of the same without it:\n");
  print_ratio("insert committed alone, logged / plain", time_of(cpu, "InsertCommittedAlone/1"),
              time_of(cpu, "InsertCommittedAlone/0"));
  print_ratio("insert committed alone, full log / plain", time_of(cpu, "InsertCommittedAlone/2"),
              time_of(cpu, "InsertCommittedAlone/0"));
  print_ratio("insert committed alone, 5,000 entries / plain", time_of(cpu, "InsertCommittedAlone/3"),
              time_of(cpu, "InsertCommittedAlone/0"));
  print_ratio("full log in a database of 300 pages / plain", time_of(cpu, "InsertCommittedAlone/4"),
              time_of(cpu, "InsertCommittedAlone/5"));
  print_ratio("1,000 inserts, entry committed after / plain", time_of(cpu, "Program1000/1"),
              time_of(cpu, "Program1000/0"));
  print_ratio("1,000 inserts, entry in their batch / plain", time_of(cpu, "Program1000/2"),
              time_of(cpu, "Program1000/0"));
  std::printf("\nreal time as a multiple of SQLite's:\n");
  print_ratio("insert committed alone, plain", time_of(real, "InsertCommittedAlone/0"),
              time_of(real, "SqliteInsertCommittedAlone"));
  print_ratio("insert committed alone, logged", time_of(real, "InsertCommittedAlone/1"),
              time_of(real, "SqliteInsertCommittedAlone"));
  print_ratio("1,000 inserts, plain", time_of(real, "Program1000/0"), time_of(real, "SqliteProgram1000"));
  benchmark::Shutdown();
  return 0;
}
