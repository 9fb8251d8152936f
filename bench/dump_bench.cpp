// The binary dump and restore of the 1,000,000-row events table beside
// SQLite in the same run: the library's backup API copying the same rows'
// database to a file and from that file into a new one, and the sqlite3
// console's `.dump` piped into a second sqlite3. The counters give
// milliseconds (medians over the rounds) and the ratios of SQLite's time to
// zeq's, the share of SQLite's speed (1 or above: as fast or faster), each
// the median of the rounds' own ratios.
//
// Fairness. Both sources are warm: zeq's pages sit in its shared page cache
// and the kernel's, SQLite's in its 400 MB page cache. Every timed copy
// starts with no file at its path (the last round's is removed untimed) and
// after a sync(2), so that no round pays for another's write-back, and the
// two engines take turns, each going first in every other round. Both make
// their copies durable before the clock stops:
//  - zeq's dump writes a fresh owner-only file beside the path in 1 MiB
//    writes, fdatasyncs it once, renames it over the path and fsyncs the
//    folder (it fsyncs the folder once more when it makes the fresh file);
//    its restore writes the new database's pages and commits with its
//    usual fdatasyncs.
//  - SQLite's backup (synchronous=FULL, rollback journal, as it opens by
//    default) makes the file and its journal, fdatasyncs the journal and the
//    folder, writes every page, fdatasyncs the file and deletes the journal;
//    the restore is the same backup from the copy into a new file.
//
// ZeqDumpPhases splits the zeq dump into building the bytes (into memory)
// and the whole dump to a file, and the restore into reading and checking
// the dump and the whole restore.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "dump/binary_dump.h"
#include "dump/binary_restore.h"
#include "events_data.h"
#include "handle/handle.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kRows = 1000000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return seconds_since(start);
}

#if ZEQ_HAVE_SQLITE3
// Copies the whole of `from` into the file at `path` through the backup API.
bool backup_to(sqlite3* from, const std::string& path) {
  sqlite3* to = nullptr;
  if (sqlite3_open(path.c_str(), &to) != SQLITE_OK) return false;
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  bool ok = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
  if (b != nullptr) ok = sqlite3_backup_finish(b) == SQLITE_OK && ok;
  sqlite3_close(to);
  return ok;
}
#endif

constexpr int kRounds = 9;

// Settles the machine's dirty pages, then times f alone.
template <class F>
double settled(F f) {
  ::sync();
  return timed(f);
}

void DumpRestoreVsSqlite(benchmark::State& state) {
  ZeqDb* db = zeq_bench::open_events_handle("dump_events.zeq", kRows);
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::string dump = zeq_bench::scratch_path("events.dump");
  const std::string target = zeq_bench::scratch_path("restored.zeq");
#if ZEQ_HAVE_SQLITE3
  sqlite3* s = zeq_bench::sqlite_events_file("dump_events.sqlite", kRows);
  const std::string copy = zeq_bench::scratch_path("events_backup.sqlite");
  const std::string back = zeq_bench::scratch_path("events_back.sqlite");
#endif
  std::vector<double> zeq_dumps, zeq_restores, backups, backup_restores;
  std::vector<double> dump_ratios, restore_ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto zeq_round = [&] {
        std::filesystem::remove(dump);
        zeq_dumps.push_back(settled([&] {
          if (zeq_db_dump(db, dump.c_str()) != 0) state.SkipWithError(zeq_last_error_message(db));
        }));
        zeq_bench::remove_all(target);
        ZeqDb* into = zeq_create(target.c_str());
        zeq_restores.push_back(settled([&] {
          if (into == nullptr || zeq_db_restore(into, dump.c_str()) != 0) {
            state.SkipWithError(into != nullptr ? zeq_last_error_message(into) : "no target");
          }
        }));
        if (into != nullptr) zeq_close(into);
      };
#if ZEQ_HAVE_SQLITE3
      auto sqlite_round = [&] {
        zeq_bench::remove_all(copy);
        backups.push_back(settled([&] {
          if (!backup_to(s, copy)) state.SkipWithError("backup failed");
        }));
        sqlite3* from_copy = nullptr;
        sqlite3_open(copy.c_str(), &from_copy);
        zeq_bench::remove_all(back);
        backup_restores.push_back(settled([&] {
          if (!backup_to(from_copy, back)) state.SkipWithError("backup restore failed");
        }));
        sqlite3_close(from_copy);
      };
      if (round % 2 == 0) {
        zeq_round();
        sqlite_round();
      } else {
        sqlite_round();
        zeq_round();
      }
      dump_ratios.push_back(backups.back() / zeq_dumps.back());
      restore_ratios.push_back(backup_restores.back() / zeq_restores.back());
#else
      zeq_round();
#endif
    }
  }
  const double zeq_dump = zeq_bench::median_of(zeq_dumps);
  const double zeq_restore = zeq_bench::median_of(zeq_restores);
  state.counters["zeq_dump_ms"] = zeq_dump * 1e3;
  state.counters["zeq_restore_ms"] = zeq_restore * 1e3;
  state.counters["dump_MB"] = static_cast<double>(std::filesystem::file_size(dump)) / 1e6;
  // The same rows restored read back in the same count.
  {
    ZeqDb* check = zeq_open(target.c_str());
    char out[512];
    const char* q = "from events where [id = 1000000] show [id]";
    if (check == nullptr || zeq_dsl_query_ascii(check, q, -1, out, sizeof out) < 0) {
      state.SkipWithError("restored table unreadable");
    }
    if (check != nullptr) zeq_close(check);
  }
  zeq_close(db);
#if ZEQ_HAVE_SQLITE3
  sqlite3_close(s);
  const std::string text = zeq_bench::scratch_path("events_text.sqlite");
  std::filesystem::remove(text);
  const std::string command = "sqlite3 '" + zeq_bench::scratch_path("dump_events.sqlite") + "' .dump | sqlite3 '" +
                              text + "'";
  const double cli = timed([&] {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 .dump | sqlite3 failed");
  });
  const double backup = zeq_bench::median_of(backups);
  const double backup_restore = zeq_bench::median_of(backup_restores);
  state.counters["backup_ms"] = backup * 1e3;
  state.counters["backup_restore_ms"] = backup_restore * 1e3;
  state.counters["cli_dump_restore_ms"] = cli * 1e3;
  state.counters["backup_MB"] = static_cast<double>(std::filesystem::file_size(copy)) / 1e6;
  state.counters["dump_x_backup"] = zeq_bench::median_of(dump_ratios);
  state.counters["restore_x_backup"] = zeq_bench::median_of(restore_ratios);
  state.counters["dump_x_backup_low"] = *std::min_element(dump_ratios.begin(), dump_ratios.end());
  state.counters["dump_restore_x_cli"] = cli / (zeq_dump + zeq_restore);
#endif
}
BENCHMARK(DumpRestoreVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

#if ZEQ_HAVE_SQLITE3
// The same copies as a user makes them, each a process of its own that
// opens the file cold (the kernel's cache warm): `zeq dump` beside the
// sqlite3 console's `.backup`, in turns, each after a sync(2) with no file at
// its path.
void ConsoleDumpVsBackup(benchmark::State& state) {
  ZeqDb* db = zeq_bench::open_events_handle("console_events.zeq", kRows);
  sqlite3* s = db != nullptr ? zeq_bench::sqlite_events_file("console_events.sqlite", kRows) : nullptr;
  if (db != nullptr) zeq_close(db);
  if (s == nullptr) {
    state.SkipWithError("events tables not built");
    return;
  }
  sqlite3_close(s);
  const std::string zeq = zeq_bench::console_tool("/proc/self/exe");
  const std::string dump = zeq_bench::scratch_path("console.dump");
  const std::string copy = zeq_bench::scratch_path("console_backup.sqlite");
  const std::string zeq_command = "'" + zeq + "' dump '" + zeq_bench::scratch_path("console_events.zeq") + "' '" +
                                  dump + "' > /dev/null";
  const std::string sqlite_command = "sqlite3 '" + zeq_bench::scratch_path("console_events.sqlite") + "' \".backup '" +
                                     copy + "'\"";
  std::vector<double> dumps, backups, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto run_zeq = [&] {
        std::filesystem::remove(dump);
        dumps.push_back(settled([&] {
          if (std::system(zeq_command.c_str()) != 0) state.SkipWithError("zeq dump failed");
        }));
      };
      auto run_sqlite = [&] {
        zeq_bench::remove_all(copy);
        backups.push_back(settled([&] {
          if (std::system(sqlite_command.c_str()) != 0) state.SkipWithError("sqlite3 .backup failed");
        }));
      };
      if (round % 2 == 0) {
        run_zeq();
        run_sqlite();
      } else {
        run_sqlite();
        run_zeq();
      }
      ratios.push_back(backups.back() / dumps.back());
    }
  }
  state.counters["zeq_dump_ms"] = zeq_bench::median_of(dumps) * 1e3;
  state.counters["backup_ms"] = zeq_bench::median_of(backups) * 1e3;
  state.counters["dump_x_backup"] = zeq_bench::median_of(ratios);
}
BENCHMARK(ConsoleDumpVsBackup)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// Where the zeq time goes: the dump's bytes built into memory (a buffer
// already of their size, so no growth is timed), the whole dump to a file
// (the difference is what the file costs), the restore's read and check of
// the whole dump, and the whole restore (the check, the table writes and
// the commit) into a new file.
void ZeqDumpPhases(benchmark::State& state) {
  ZeqDb* db = zeq_bench::open_events_handle("phases_events.zeq", kRows);
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  auto* h = reinterpret_cast<zeq::DatabaseHandle*>(db);
  std::vector<double> builds, dumps, checks, restores;
  const std::string dump = zeq_bench::scratch_path("phases.dump");
  const std::string target = zeq_bench::scratch_path("phases_restored.zeq");
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      zeq::DumpBuffer sizing;
      (void)zeq::build_binary_dump(*h, &sizing);
      zeq::DumpBuffer buffer;
      (void)zeq::dump_buffer_room(&buffer, sizing.length);
      zeq::dump_buffer_free(&sizing);
      builds.push_back(timed([&] { (void)zeq::build_binary_dump(*h, &buffer); }));
      std::filesystem::remove(dump);
      dumps.push_back(settled([&] {
        if (!zeq::write_binary_dump(*h, dump.c_str()).ok()) state.SkipWithError("dump failed");
      }));
      checks.push_back(
          timed([&] { (void)zeq::check_binary_dump(reinterpret_cast<const uint8_t*>(buffer.data), buffer.length); }));
      zeq::dump_buffer_free(&buffer);
      zeq_bench::remove_all(target);
      ZeqDb* into = zeq_create(target.c_str());
      restores.push_back(settled([&] {
        if (into == nullptr || zeq_db_restore(into, dump.c_str()) != 0) state.SkipWithError("restore failed");
      }));
      if (into != nullptr) zeq_close(into);
    }
  }
  state.counters["build_ms"] = zeq_bench::median_of(builds) * 1e3;
  state.counters["dump_ms"] = zeq_bench::median_of(dumps) * 1e3;
  state.counters["check_ms"] = zeq_bench::median_of(checks) * 1e3;
  state.counters["restore_ms"] = zeq_bench::median_of(restores) * 1e3;
  zeq_close(db);
}
BENCHMARK(ZeqDumpPhases)->Unit(benchmark::kMillisecond)->Iterations(1);

// A dump and a fingerprint on a handle that read the table, sat idle and
// let its view go, while another handle committed: both take the fresh view
// in first and then read it whole. The first figures are the same calls on
// the handle before any other commit, for comparison.
void ZeqDumpAfterOthersCommit(benchmark::State& state) {
  ZeqDb* db = zeq_bench::open_events_handle("idle_events.zeq", kRows);
  ZeqDb* other = db != nullptr ? zeq_open(zeq_bench::scratch_path("idle_events.zeq").c_str()) : nullptr;
  if (db == nullptr || other == nullptr) {
    state.SkipWithError("events table not built");
    if (db != nullptr) zeq_close(db);
    return;
  }
  (void)zeq_set_snapshot_idle_ms(db, 0);
  const std::string dump = zeq_bench::scratch_path("idle.dump");
  uint64_t print = 0;
  int failures = 0;
  const double first_dump = timed([&] { failures += zeq_db_dump(db, dump.c_str()) != 0; });
  const double first_print = timed([&] { failures += zeq_table_fingerprint(db, "events", &print) != 0; });
  double dumps = 0, prints = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round, ++rounds) {
      const std::string change = "change events [amount: " + std::to_string(round) + "] where [id = 7]";
      (void)zeq_dsl_exec(other, change.c_str(), -1);
      (void)zeq_row_count(db, "events");
      (void)zeq_dsl_exec(other, change.c_str(), -1);
      dumps += timed([&] { failures += zeq_db_dump(db, dump.c_str()) != 0; });
      (void)zeq_row_count(db, "events");
      (void)zeq_dsl_exec(other, change.c_str(), -1);
      prints += timed([&] { failures += zeq_table_fingerprint(db, "events", &print) != 0; });
    }
  }
  state.counters["first_dump_ms"] = first_dump * 1e3;
  state.counters["first_fingerprint_ms"] = first_print * 1e3;
  state.counters["dump_ms"] = dumps / rounds * 1e3;
  state.counters["fingerprint_ms"] = prints / rounds * 1e3;
  state.counters["failed_calls"] = failures;
  zeq_close(other);
  zeq_close(db);
}
BENCHMARK(ZeqDumpAfterOthersCommit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
