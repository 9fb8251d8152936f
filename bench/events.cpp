// The events table, zeq beside the SQLite library, as a host sees both: the
// rows of events_data.h loaded through the row builder and insert exports
// (and into SQLite with id as INTEGER PRIMARY KEY) in this run, then each
// query timed through the query calls (zeq_dsl_open, zeq_result_next and
// the getters, every cell of every row fetched), through the built `zeq
// query` (spawned, csv output read back), through prepared SQLite
// statements and through the sqlite3 console (/usr/bin/sqlite3 -csv, the
// peer of `zeq query`, when installed). Every answer is compared with SQLite's before its time counts;
// a case reports the median of 5 warm runs. A case whose operators this
// build lacks (80001) prints "not available".
//
// Usage: bench_events [--rows N] [--inserts N] [--zeq PATH] [--memory-limit MIB] [--open-only |
// --lookups-only | --inserts-only] [--keep DIR] (default 1,000,000 rows,
// 1,000 inserts and build/release/zeq beside the bench folder; a missing tool
// skips its form; --open-only, given last, stops after the open case,
// --lookups-only skips the queries and stops after the point lookups,
// --inserts-only times only the durable inserts; --keep DIR with --open-only
// copies both files there, for a profiler; --memory-limit sets the engine's
// limit here and in the spawned consoles). Run it at 1M and at 4M rows, with
// and without --memory-limit 256: each query's accounted peak at 4M stays
// within 2x of four times its peak at 1M. The open case runs in
// fresh processes: the open (read-write and read-only), the first read of
// the table and the peak RSS after each, beside SQLite's read-only open. Each query case ends with its memory: the
// engine's accounted peak over its start for the calls, and the peak RSS of
// one more (untimed) run of each console.
//
// Not a Google Benchmark program: each answer is checked and the two
// engines' times are set side by side, which the framework's loop does not do.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

extern char** environ;

#if ZEQ_HAVE_SQLITE3

namespace {

using zeq_bench::Event;
using zeq_bench::event_of;

constexpr int kRuns = 5;
// A fresh process's open takes a fraction of a millisecond, where the load of
// other processes moves single runs by tens of percent: more runs, one median.
constexpr int kOpenRuns = 21;
constexpr uint32_t kLookups = 10000;
uint32_t inserts = 1000;
// A run of inserts that passes this stops, its time scaled to the full count.
constexpr double kInsertRunCapMs = 30000;
constexpr int32_t kUnavailable = 80001;

struct Cell {
  bool none = false;
  bool number = false;
  double value = 0;
  double slack = 0;  // half a unit of the last digit the console printed
  std::string text;
};
using Row = std::vector<Cell>;
using Answer = std::vector<Row>;

// A query's outcome: 0 and the rows, or the engine's code. keep names the
// columns a row keeps once every cell was fetched (empty: all): at millions
// of rows the answers, not the engines, would otherwise fill the memory.
struct Outcome {
  int32_t code = 0;
  std::string message;
  Answer rows;
  std::vector<size_t> keep;
};

void add_row(Outcome* out, Row&& row) {
  if (out->keep.empty()) {
    out->rows.push_back(std::move(row));
    return;
  }
  Row kept;
  kept.reserve(out->keep.size());
  for (size_t c : out->keep) kept.push_back(std::move(row[c]));
  out->rows.push_back(std::move(kept));
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string datetime_text(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buffer;
}

// SQLite's text of the datetime, as the zeq getters give it back.
std::string zeq_ts_text(const Event& e) {
  const zeq::CivilDate d = zeq::civil_date_of_day(e.day);
  return datetime_text(d.year, d.month, d.day, static_cast<int32_t>(e.second / 3600),
                       static_cast<int32_t>(e.second / 60 % 60), static_cast<int32_t>(e.second % 60));
}

// ---- zeq through the query calls -------------------------------------------

// kinds: one letter per result column, n number, t text, d datetime.
bool zeq_fetch(ZeqDb* db, const std::string& text, const char* kinds, Outcome* out) {
  ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
  if (r == nullptr) {
    out->code = std::abs(zeq_last_error(db));
    out->message = zeq_last_error_message(db);
    return false;
  }
  const int32_t columns = static_cast<int32_t>(std::strlen(kinds));
  if (zeq_result_column_count(r) != columns) {
    out->code = -1;
    out->message = "column count " + std::to_string(zeq_result_column_count(r));
    zeq_result_close(r);
    return false;
  }
  int32_t step = 0;
  char buffer[256];
  while ((step = zeq_result_next(r)) == 1) {
    Row row(static_cast<size_t>(columns));
    for (int32_t c = 0; c < columns; ++c) {
      Cell& cell = row[static_cast<size_t>(c)];
      int32_t state = 0;
      int32_t rc = 0;
      if (kinds[c] == 'n') {
        cell.number = true;
        rc = zeq_result_get_number(r, c, &cell.value, &state);
      } else if (kinds[c] == 't') {
        rc = zeq_result_get_text(r, c, buffer, sizeof buffer, &state);
        if (rc >= 0 && state == 0) cell.text.assign(buffer, static_cast<size_t>(rc));
      } else {
        int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ns = 0;
        rc = zeq_result_get_datetime(r, c, &y, &mo, &d, &h, &mi, &s, &ns, &state);
        if (rc == 0 && state == 0) cell.text = datetime_text(y, mo, d, h, mi, s);
      }
      if (rc < 0) {
        out->code = std::abs(rc);
        out->message = "getter of column " + std::to_string(c);
        zeq_result_close(r);
        return false;
      }
      cell.none = state != 0;
    }
    add_row(out, std::move(row));
  }
  if (step < 0) {
    out->code = std::abs(step);
    out->message = zeq_last_error_message(db);
  }
  zeq_result_close(r);
  return step == 0;
}

// ---- SQLite --------------------------------------------------------------

void sqlite_rows(sqlite3_stmt* stmt, const char* kinds, Outcome* out) {
  const int columns = static_cast<int>(std::strlen(kinds));
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      Cell& cell = row[static_cast<size_t>(c)];
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        cell.none = true;
      } else if (kinds[c] == 'n') {
        cell.number = true;
        cell.value = sqlite3_column_double(stmt, c);
      } else {
        cell.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    add_row(out, std::move(row));
  }
  sqlite3_reset(stmt);
}

bool sqlite_fetch(sqlite3* db, const char* sql, const char* kinds, Outcome* out) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    out->code = -1;
    out->message = sqlite3_errmsg(db);
    return false;
  }
  sqlite_rows(stmt, kinds, out);
  sqlite3_finalize(stmt);
  return true;
}

// ---- the spawned console tool --------------------------------------------

bool spawn_capture(const std::vector<std::string>& args, std::string* output, int* exit_code) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return false;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output->append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

// The peak RSS of one more run of the command, untimed, through
// /usr/bin/time: a child spawned from this process starts its count at this
// process's own peak, so only a grandchild's figure is its own. 0 when
// /usr/bin/time is missing or the run fails.
uint64_t spawned_peak_rss_kib(const std::vector<std::string>& command) {
  if (access("/usr/bin/time", X_OK) != 0) return 0;
  const std::string report = zeq_bench::scratch_path("events.rss");
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), command.begin(), command.end());
  std::string output;
  int exit_code = 0;
  if (!spawn_capture(timed, &output, &exit_code) || exit_code != 0) return 0;
  FILE* f = std::fopen(report.c_str(), "r");
  if (f == nullptr) return 0;
  unsigned long long kib = 0;
  if (std::fscanf(f, "%llu", &kib) != 1) kib = 0;
  std::fclose(f);
  std::remove(report.c_str());
  return kib;
}

// RFC 4180 records, each handed to take as it ends (false stops); the header
// record is dropped. Records are not gathered: a console's answer of millions
// of rows is read in the space of one.
bool parse_csv(const std::string& text, const std::function<bool(std::vector<std::string>&)>& take) {
  std::vector<std::string> record;
  bool header = true;
  const auto end_record = [&]() {
    const bool first = header;
    header = false;
    return first || take(record);
  };
  std::string field;
  bool quoted = false;
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        field += ch;
      }
      continue;
    }
    if (ch == '"') {
      quoted = true;
      any = true;
    } else if (ch == ',') {
      record.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        record.push_back(std::move(field));
        if (!end_record()) return false;
      }
      record.clear();
      field.clear();
      any = false;
    } else {
      field += ch;
      any = true;
    }
  }
  if (any || !field.empty()) {
    record.push_back(std::move(field));
    if (!end_record()) return false;
  }
  return true;
}

bool csv_answer(std::string& output, const char* kinds, Outcome* out);

// One spawned command's csv output (a head line, then the rows) as the answer.
bool spawned_csv(const std::vector<std::string>& command, const char* kinds, Outcome* out) {
  std::string output;
  int exit_code = 0;
  if (!spawn_capture(command, &output, &exit_code)) {
    out->code = -1;
    out->message = "spawn failed";
    return false;
  }
  if (exit_code != 0) {
    out->code = output.find("80001") != std::string::npos ? kUnavailable : -1;
    out->message = "exit " + std::to_string(exit_code);
    return false;
  }
  return csv_answer(output, kinds, out);
}

std::vector<std::string> cli_command(const std::string& tool, const std::string& path, const std::string& text) {
  return {tool, "query", path, text, "--format", "csv"};
}

bool cli_fetch(const std::string& tool, const std::string& path, const std::string& text, const char* kinds,
               Outcome* out) {
  return spawned_csv(cli_command(tool, path, text), kinds, out);
}

// The sqlite3 console on the same file, the peer of `zeq query`.
std::vector<std::string> sqlite_cli_command(const std::string& tool, const std::string& path, const std::string& sql) {
  return {tool, "-csv", "-header", path, sql};
}

bool sqlite_cli_fetch(const std::string& tool, const std::string& path, const std::string& sql, const char* kinds,
                      Outcome* out) {
  return spawned_csv(sqlite_cli_command(tool, path, sql), kinds, out);
}

bool csv_answer(std::string& output, const char* kinds, Outcome* out) {
  const size_t columns = std::strlen(kinds);
  return parse_csv(output, [&](std::vector<std::string>& record) {
    if (record.size() != columns) {
      out->code = -1;
      out->message = "a csv record of " + std::to_string(record.size()) + " fields";
      return false;
    }
    Row row(columns);
    for (size_t c = 0; c < columns; ++c) {
      Cell& cell = row[c];
      std::string& f = record[c];
      if (f.empty()) {
        cell.none = true;
      } else if (kinds[c] == 'n') {
        cell.number = true;
        cell.value = std::strtod(f.c_str(), nullptr);
        const size_t point = f.find('.');
        if (point != std::string::npos) cell.slack = 0.5 * std::pow(10.0, -static_cast<double>(f.size() - point - 1));
      } else if (kinds[c] == 'd') {
        std::replace(f.begin(), f.end(), 'T', ' ');
        cell.text = f.substr(0, 19);
      } else {
        cell.text = std::move(f);
      }
    }
    add_row(out, std::move(row));
    return true;
  });
}

// ---- comparing answers ----------------------------------------------------

bool cell_equal(const Cell& a, const Cell& b) {
  if (a.none || b.none) return a.none == b.none;
  if (a.number != b.number) return false;
  if (!a.number) return a.text == b.text;
  return std::fabs(a.value - b.value) <=
         std::max(a.slack, b.slack) + 1e-9 * std::max({1.0, std::fabs(a.value), std::fabs(b.value)});
}

bool cell_less(const Cell& a, const Cell& b) { return a.number ? a.value < b.value : a.text < b.text; }

// Every cell of both answers decides equality (the rows hold only the
// compared columns); unordered answers are put in order of their first
// column, which is unique in them, through an index, never a copy.
std::string difference(const Answer& a, const Answer& b, bool ordered) {
  if (a.size() != b.size()) return std::to_string(a.size()) + " rows against " + std::to_string(b.size());
  std::vector<uint32_t> order_a;
  std::vector<uint32_t> order_b;
  if (!ordered) {
    const auto in_order = [](const Answer& answer, std::vector<uint32_t>* order) {
      order->resize(answer.size());
      for (size_t r = 0; r < answer.size(); ++r) (*order)[r] = static_cast<uint32_t>(r);
      std::sort(order->begin(), order->end(),
                [&](uint32_t x, uint32_t y) { return cell_less(answer[x][0], answer[y][0]); });
    };
    in_order(a, &order_a);
    in_order(b, &order_b);
  }
  for (size_t r = 0; r < a.size(); ++r) {
    const Row& row_a = a[ordered ? r : order_a[r]];
    const Row& row_b = b[ordered ? r : order_b[r]];
    if (row_a.size() != row_b.size()) return "row " + std::to_string(r) + ": column counts differ";
    for (size_t c = 0; c < row_a.size(); ++c) {
      if (!cell_equal(row_a[c], row_b[c])) {
        const Cell& x = row_a[c];
        const Cell& y = row_b[c];
        return "row " + std::to_string(r) + " column " + std::to_string(c) + ": " +
               (x.number ? std::to_string(x.value) : x.text) + " against " +
               (y.number ? std::to_string(y.value) : y.text);
      }
    }
  }
  return "";
}

// ---- timing ---------------------------------------------------------------

// A form's figure: the median time, or why there is none.
struct Figure {
  bool timed = false;
  double ms = 0;
  std::string note;
  uint64_t peak_rss_kib = 0;  // a spawned console's, or the engine's accounted peak over its start
};

// One warm-up run, then kRuns timed runs; each run's answer is compared
// with the reference and a wrong one withholds the figure. A warm-up slower
// than slow_ms is the figure itself, marked "1 run", to keep the whole run
// within a sitting on a loaded machine.
Figure measure(const std::function<bool(Outcome*)>& run, const Answer* reference, bool ordered,
               const std::vector<size_t>& compare, double slow_ms = 120000) {
  Figure figure;
  std::vector<double> times;
  for (int i = 0; i <= kRuns; ++i) {
    Outcome out;
    out.keep = compare;
    const double start = now_ms();
    const bool ok = run(&out);
    const double took = now_ms() - start;
    if (!ok) {
      figure.note = out.code == kUnavailable ? "not available"
                                             : "failed (" + std::to_string(out.code) + ") " + out.message;
      return figure;
    }
    if (reference != nullptr) {
      const std::string diff = difference(out.rows, *reference, ordered);
      if (!diff.empty()) {
        figure.note = "wrong answer: " + diff;
        return figure;
      }
    }
    if (i > 0) times.push_back(took);
    if (i == 0 && took > slow_ms) {
      figure.timed = true;
      figure.ms = took;
      figure.note = "1 run";
      return figure;
    }
  }
  std::sort(times.begin(), times.end());
  figure.timed = true;
  figure.ms = times[times.size() / 2];
  return figure;
}

std::string shown(const Figure& f) {
  if (!f.timed) return f.note;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f ms", f.ms);
  return f.note.empty() ? std::string(buffer) : std::string(buffer) + " (" + f.note + ")";
}

std::string ratio(const Figure& a, const Figure& b) {
  if (!a.timed || !b.timed || b.ms <= 0) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2fx", a.ms / b.ms);
  return buffer;
}

struct Line {
  std::string name;
  Figure zeq_calls;
  Figure zeq_cli;
  Figure sqlite;
  Figure sqlite_mmap;
  Figure sqlite_cli;
};

// ---- loading ----------------------------------------------------------------

const char kCreate[] =
    "table/create events [id: number ts: datetime user_id: number kind: text amount: number [decimals: 2] "
    "note: text]";

bool zeq_put(ZeqDb* db, const Event& e) {
  const std::string kind = zeq_bench::kind_text(e.kind);
  const std::string note = zeq_bench::note_text(e.note);
  return zeq_row_create(db, "events") == 0 && zeq_set_id(db, 0, e.id) == 0 &&
         zeq_set_date_time(db, 1, e.day, e.second / 3600, e.second / 60 % 60, e.second % 60) == 0 &&
         zeq_set_number(db, 2, static_cast<double>(e.user)) == 0 && zeq_set_text(db, 3, kind.c_str()) == 0 &&
         zeq_set_number_bid(db, 4, zeq_decimal_from_parts(0, e.cents, -2)) == 0 &&
         zeq_set_text(db, 5, note.c_str()) == 0 && zeq_insert_row(db) >= 0;
}

// Batches of 100,000 rows.
bool zeq_load(ZeqDb* db, uint64_t rows) {
  if (zeq_set_timezone_offset(db, 0) != 0) return false;
  if (zeq_dsl_exec(db, kCreate, -1) < 0) return false;
  for (uint64_t i = 0; i < rows; ++i) {
    if (i % 100000 == 0 && zeq_batch_begin(db) != 0) return false;
    if (!zeq_put(db, event_of(i))) return false;
    if ((i + 1) % 100000 == 0 || i + 1 == rows) {
      if (zeq_commit(db) != 0) return false;
    }
  }
  return true;
}

void sqlite_bind(sqlite3_stmt* insert, const Event& e) {
  const std::string ts = zeq_ts_text(e);
  sqlite3_bind_int64(insert, 1, static_cast<int64_t>(e.id));
  sqlite3_bind_text(insert, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 3, static_cast<int64_t>(e.user));
  sqlite3_bind_text(insert, 4, zeq_bench::kind_text(e.kind).c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(insert, 5, static_cast<double>(e.cents) / 100.0);
  sqlite3_bind_text(insert, 6, zeq_bench::note_text(e.note).c_str(), -1, SQLITE_TRANSIENT);
}

bool sqlite_load(sqlite3* s, uint64_t rows) {
  if (sqlite3_exec(s,
                   "CREATE TABLE events(id INTEGER PRIMARY KEY, ts TEXT, user_id INTEGER, kind TEXT, amount REAL, "
                   "note TEXT)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(s, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr);
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  bool ok = true;
  for (uint64_t i = 0; i < rows && ok; ++i) {
    sqlite_bind(insert, event_of(i));
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  return sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

uint64_t file_bytes(const std::string& path) {
  uint64_t total = 0;
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    struct stat st {};
    if (stat((path + side).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// ---- the cases --------------------------------------------------------------

struct QueryCase {
  const char* name;
  const char* zeq;
  const char* sql;
  const char* kinds;
  bool ordered;
  std::vector<size_t> compare;  // ties of the sort key may come in any order
};

const QueryCase kQueries[] = {
    {"filter (2 predicates)",
     "from events where [amount > 900 and kind = \"kind_42\"] show [id user_id amount]",
     "SELECT id, user_id, amount FROM events WHERE amount > 900 AND kind = 'kind_42'",
     "nnn",
     false,
     {}},
    {"group-by 100 groups",
     "from events group [kind] reduce [n: count() s: sum(amount) a: avg(amount) m: max(amount)]",
     "SELECT kind, count(*), sum(amount), avg(amount), max(amount) FROM events GROUP BY kind",
     "tnnnn",
     false,
     {}},
    {"group-by 100,000 groups",
     "from events group [user_id] reduce [n: count() s: sum(amount) a: avg(amount) m: max(amount)]",
     "SELECT user_id, count(*), sum(amount), avg(amount), max(amount) FROM events GROUP BY user_id",
     "nnnnn",
     false,
     {}},
    {"top-10 by amount",
     "from events sort [amount desc] take 10",
     "SELECT id, ts, user_id, kind, amount, note FROM events ORDER BY amount DESC LIMIT 10",
     "ndntnt",
     true,
     {4}},
    {"full sort by ts",
     "from events sort [ts asc]",
     "SELECT id, ts, user_id, kind, amount, note FROM events ORDER BY ts",
     "ndntnt",
     true,
     {1}},
    {"first event of each user",
     "from events sort [ts asc id asc] where [not is-duplicate([user_id])] show [id user_id ts]",
     "SELECT id, user_id, ts FROM (SELECT id, user_id, ts, row_number() OVER (PARTITION BY user_id ORDER BY ts, id) "
     "AS n FROM events) WHERE n = 1 ORDER BY ts, id",
     "nnd",
     true,
     {}},
};

std::vector<uint64_t> scrambled_ids(uint64_t rows) {
  std::vector<uint64_t> ids(kLookups);
  std::mt19937_64 random(7);
  for (uint64_t& id : ids) id = 1 + random() % rows;
  return ids;
}

Figure sqlite_lookups(sqlite3* db, const std::vector<uint64_t>& ids, const Answer& reference) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, amount FROM events WHERE id = ?1", -1, &stmt, nullptr);
  Figure f = measure(
      [&](Outcome* out) {
        for (uint64_t id : ids) {
          sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(id));
          sqlite_rows(stmt, "nn", out);
        }
        return true;
      },
      &reference, true, {});
  sqlite3_finalize(stmt);
  return f;
}

// Bytes this process has handed to write calls so far (/proc/self/io wchar;
// 0 where it cannot be read).
uint64_t bytes_written() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "wchar: %llu", &value) == 1) break;
  }
  std::fclose(f);
  return value;
}

// `inserts` single-row transactions per run, each durable when it returns.
// *done: the fewest inserts a run made before the cap stopped it.
Figure zeq_inserts(ZeqDb* db, uint64_t* next, uint32_t* done, double* scale) {
  return measure(
      [&](Outcome* out) {
        const double start = now_ms();
        for (uint32_t i = 0; i < inserts; ++i) {
          if (now_ms() - start > kInsertRunCapMs) {
            *done = std::min(*done, i);
            *scale = std::max(*scale, static_cast<double>(inserts) / i);
            break;
          }
          Event e = event_of(*next - 1);
          e.id = (*next)++;
          if (zeq_batch_begin(db) != 0 || !zeq_put(db, e) || zeq_commit(db) != 0) {
            out->code = std::abs(zeq_last_error(db));
            out->message = zeq_last_error_message(db);
            return false;
          }
        }
        return true;
      },
      nullptr, true, {});
}

Figure sqlite_inserts(sqlite3* db, uint64_t* next) {
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr);
  Figure f = measure(
      [&](Outcome* out) {
        for (uint32_t i = 0; i < inserts; ++i) {
          Event e = event_of(*next - 1);
          e.id = (*next)++;
          sqlite_bind(insert, e);
          const int rc = sqlite3_step(insert);
          sqlite3_reset(insert);
          if (rc != SQLITE_DONE) {
            out->code = rc;
            out->message = sqlite3_errmsg(db);
            return false;
          }
        }
        return true;
      },
      nullptr, true, {});
  sqlite3_finalize(insert);
  return f;
}

// ---- open and first use, in a fresh process ---------------------------------

// The process's peak resident set so far, in KiB (VmHWM).
uint64_t peak_rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// The child's side: opens the file, reads one row of the table, and prints
// the open's and the first read's times and the peak RSS after each.
int open_child(const char* kind, const char* path) {
  const uint64_t before = peak_rss_kib();
  const double start = now_ms();
  double opened = 0;
  uint64_t rss_open = 0;
  bool ok = false;
  if (std::strcmp(kind, "zeq") == 0 || std::strcmp(kind, "zeq-ro") == 0) {
    // sqlite3 opens read-only here: "zeq-ro" is the like-for-like open.
    ZeqDb* db = kind[3] == '\0' ? zeq_open(path) : zeq_open_readonly(path);
    opened = now_ms();
    rss_open = peak_rss_kib();
    Outcome out;
    ok = db != nullptr && zeq_fetch(db, "from events where [id = 1] show [id amount]", "nn", &out) &&
         out.rows.size() == 1;
    zeq_close(db);
  } else {
    sqlite3* db = nullptr;
    ok = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    opened = now_ms();
    rss_open = peak_rss_kib();
    Outcome out;
    ok = ok && sqlite_fetch(db, "SELECT id, amount FROM events WHERE id = 1", "nn", &out) && out.rows.size() == 1;
    sqlite3_close(db);
  }
  const double used = now_ms();
  std::printf("%d %.3f %.3f %llu %llu\n", ok ? 1 : 0, opened - start, used - opened,
              static_cast<unsigned long long>(rss_open - before),
              static_cast<unsigned long long>(peak_rss_kib() - before));
  return ok ? 0 : 1;
}

struct OpenFigures {
  bool ok = false;
  double open_ms = 0;
  double first_ms = 0;
  double rss_open_mib = 0;
  double rss_first_mib = 0;
};

// The samples of one engine's child runs.
struct OpenSamples {
  std::vector<double> open_ms;
  std::vector<double> first_ms;
  std::vector<double> rss_open;
  std::vector<double> rss_first;

  OpenFigures medians() {
    return OpenFigures{true, zeq_bench::median_of(open_ms), zeq_bench::median_of(first_ms),
                       zeq_bench::median_of(rss_open), zeq_bench::median_of(rss_first)};
  }
};

// One child run added to the samples; false when it failed.
bool run_open_child(const std::string& self, const char* kind, const std::string& path, OpenSamples& samples) {
  const std::string command = "'" + self + "' --open-child " + kind + " '" + path + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return false;
  int ok = 0;
  double o = 0;
  double f = 0;
  unsigned long long ro = 0;
  unsigned long long rf = 0;
  const int got = std::fscanf(child, "%d %lf %lf %llu %llu", &ok, &o, &f, &ro, &rf);
  pclose(child);
  if (got != 5 || ok != 1) return false;
  samples.open_ms.push_back(o);
  samples.first_ms.push_back(f);
  samples.rss_open.push_back(static_cast<double>(ro) / 1024);
  samples.rss_first.push_back(static_cast<double>(rf) / 1024);
  return true;
}

// Medians of kOpenRuns child runs of each engine, taken in turns so that a
// change in the machine's load weighs on both alike (the files are in the
// page cache after the first).
void open_in_children(const std::string& self, const std::string& zeq_path, const std::string& sqlite_path,
                      OpenFigures* zeq, OpenFigures* zeq_read_only, OpenFigures* sqlite) {
  OpenSamples z;
  OpenSamples r;
  OpenSamples q;
  bool z_ok = true;
  bool r_ok = true;
  bool q_ok = true;
  for (int run = 0; run < kOpenRuns && (z_ok || r_ok || q_ok); ++run) {
    z_ok = z_ok && run_open_child(self, "zeq", zeq_path, z);
    r_ok = r_ok && run_open_child(self, "zeq-ro", zeq_path, r);
    q_ok = q_ok && run_open_child(self, "sqlite", sqlite_path, q);
  }
  *zeq = z_ok ? z.medians() : OpenFigures{};
  *zeq_read_only = r_ok ? r.medians() : OpenFigures{};
  *sqlite = q_ok ? q.medians() : OpenFigures{};
}

void print_head() {
  std::printf("\n%-34s %-16s %-16s %-16s %-16s %-16s %-10s %-10s %-12s %-12s %-12s\n", "case", "zeq calls", "zeq query",
              "sqlite3", "sqlite3 mmap", "sqlite3 CLI", "calls/sql", "query/CLI", "calls +mem", "query RSS", "CLI RSS");
}

std::string shown_kib(uint64_t kib, const char* sign) {
  if (kib == 0) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%.1f MiB", sign, static_cast<double>(kib) / 1024);
  return buffer;
}

// Printed as each case ends, so that a long run shows its progress. The
// memory columns: the engine's accounted peak of the calls over what it held
// before them (the shared page cache among it), and each console's peak RSS.
void print_line(const Line& l) {
  std::printf("%-34s %-16s %-16s %-16s %-16s %-16s %-10s %-10s %-12s %-12s %-12s\n", l.name.c_str(),
              shown(l.zeq_calls).c_str(), shown(l.zeq_cli).c_str(), shown(l.sqlite).c_str(),
              shown(l.sqlite_mmap).c_str(), shown(l.sqlite_cli).c_str(), ratio(l.zeq_calls, l.sqlite).c_str(),
              ratio(l.zeq_cli, l.sqlite_cli).c_str(), shown_kib(l.zeq_calls.peak_rss_kib, "+").c_str(),
              shown_kib(l.zeq_cli.peak_rss_kib, "").c_str(), shown_kib(l.sqlite_cli.peak_rss_kib, "").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--open-child") == 0) return open_child(argv[2], argv[3]);
  uint64_t rows = 1000000;
  std::string tool = zeq_bench::console_tool(argv[0]);
  std::string keep_dir;           // with --open-only: where both files are kept for a profiler
  uint64_t memory_limit_mib = 0;  // 0: the engine's default limit
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--zeq") == 0) tool = argv[i + 1];
    if (std::strcmp(argv[i], "--keep") == 0) keep_dir = argv[i + 1];
    if (std::strcmp(argv[i], "--memory-limit") == 0) memory_limit_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--inserts") == 0) {
      inserts = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  const bool open_only = std::strcmp(argv[argc - 1], "--open-only") == 0;
  const bool lookups_only = std::strcmp(argv[argc - 1], "--lookups-only") == 0;
  const bool inserts_only = std::strcmp(argv[argc - 1], "--inserts-only") == 0;
  if (rows == 0) rows = 1;
  if (memory_limit_mib != 0) {
    // The spawned consoles inherit the same limit through the environment.
    const uint64_t bytes = memory_limit_mib << 20;
    zeq_set_memory_limit(bytes);
    setenv("ZEQ_MEMORY_LIMIT", std::to_string(bytes).c_str(), 1);
  }
  const bool have_tool = access(tool.c_str(), X_OK) == 0;
  const std::string sqlite_tool = access("/usr/bin/sqlite3", X_OK) == 0 ? "/usr/bin/sqlite3" : "";
  std::printf("events: %llu rows; zeq query: %s; memory limit: %s\n", static_cast<unsigned long long>(rows),
              have_tool ? tool.c_str() : "not found, skipped",
              memory_limit_mib != 0 ? (std::to_string(memory_limit_mib) + " MiB").c_str() : "the default");

  const std::string zeq_path = zeq_bench::scratch_path("events.zeq");
  const std::string sqlite_path = zeq_bench::scratch_path("events.sqlite");
  zeq_bench::remove_all(zeq_path);
  zeq_bench::remove_all(sqlite_path);
  ZeqDb* db = zeq_create(zeq_path.c_str());
  double start = now_ms();
  if (db == nullptr || !zeq_load(db, rows)) {
    std::printf("zeq load failed: %s\n", db != nullptr ? zeq_last_error_message(db) : zeq_last_open_error_message());
    return 1;
  }
  std::printf("zeq load (row builder, batches of 100,000): %.0f ms\n", now_ms() - start);
  sqlite3* s = zeq_bench::open_bulk_sqlite("events.sqlite");
  start = now_ms();
  if (s == nullptr || !sqlite_load(s, rows)) {
    std::printf("sqlite3 load failed\n");
    return 1;
  }
  std::printf("sqlite3 load (one transaction): %.0f ms\n", now_ms() - start);
  const uint64_t zeq_file = file_bytes(zeq_path);
  const uint64_t sqlite_file = file_bytes(sqlite_path);

  if (!inserts_only) {
    // A fresh process each time: the open's cost and memory, then the first
    // read of the table (which loads what the open left for first use).
    std::error_code ignored;
    const std::string self = std::filesystem::canonical(argv[0], ignored).string();
    OpenFigures z;
    OpenFigures r;
    OpenFigures q;
    open_in_children(self, zeq_path, sqlite_path, &z, &r, &q);
    if (!z.ok || !r.ok || !q.ok) {
      std::printf("open + first use: the child run failed (zeq %d, zeq read-only %d, sqlite3 %d)\n", z.ok ? 1 : 0,
                  r.ok ? 1 : 0, q.ok ? 1 : 0);
    } else {
      std::printf("\nopen + first use (fresh process, median of %d; sqlite3 opens read-only)\n", kOpenRuns);
      const auto line = [](const char* who, const OpenFigures& f) {
        std::printf(
            "  %-8s open %8.2f ms  first read %8.2f ms  total %8.2f ms  peak RSS +%.1f MiB after open, "
            "+%.1f MiB after first read\n",
            who, f.open_ms, f.first_ms, f.open_ms + f.first_ms, f.rss_open_mib, f.rss_first_mib);
      };
      line("zeq", z);
      line("zeq-ro", r);
      line("sqlite3", q);
      std::printf("  open zeq/sqlite3 %.1fx, open + first read %.1fx; read-only %.1fx, %.1fx\n", z.open_ms / q.open_ms,
                  (z.open_ms + z.first_ms) / (q.open_ms + q.first_ms), r.open_ms / q.open_ms,
                  (r.open_ms + r.first_ms) / (q.open_ms + q.first_ms));
    }
    std::fflush(stdout);
  }
  if (open_only) {
    zeq_close(db);
    sqlite3_close(s);
    if (!keep_dir.empty()) {
      std::error_code ignored;
      std::filesystem::copy_file(zeq_path, keep_dir + "/events.zeq", ignored);
      std::filesystem::copy_file(sqlite_path, keep_dir + "/events.sqlite", ignored);
    }
    zeq_bench::remove_all(zeq_path);
    zeq_bench::remove_all(sqlite_path);
    return 0;
  }

  print_head();
  for (const QueryCase& q : kQueries) {
    if (lookups_only || inserts_only) break;
    Line line;
    line.name = q.name;
    Outcome reference;
    reference.keep = q.compare;
    if (!sqlite_fetch(s, q.sql, q.kinds, &reference)) {
      std::printf("%s: sqlite3 failed: %s\n", q.name, reference.message.c_str());
      return 1;
    }
    line.sqlite = measure([&](Outcome* out) { return sqlite_fetch(s, q.sql, q.kinds, out); }, &reference.rows,
                          q.ordered, q.compare);
    ZeqMemoryInfo before{};
    zeq_memory_peak_reset();
    zeq_memory_info(&before);
    line.zeq_calls = measure([&](Outcome* out) { return zeq_fetch(db, q.zeq, q.kinds, out); }, &reference.rows,
                             q.ordered, q.compare);
    ZeqMemoryInfo after{};
    zeq_memory_info(&after);
    line.zeq_calls.peak_rss_kib = (std::max(after.peak, before.in_use) - before.in_use) / 1024;
    if (have_tool) {
      line.zeq_cli = measure([&](Outcome* out) { return cli_fetch(tool, zeq_path, q.zeq, q.kinds, out); },
                             &reference.rows, q.ordered, q.compare);
      if (line.zeq_cli.timed) line.zeq_cli.peak_rss_kib = spawned_peak_rss_kib(cli_command(tool, zeq_path, q.zeq));
    } else {
      line.zeq_cli.note = "skipped";
    }
    if (!sqlite_tool.empty()) {
      line.sqlite_cli =
          measure([&](Outcome* out) { return sqlite_cli_fetch(sqlite_tool, sqlite_path, q.sql, q.kinds, out); },
                  &reference.rows, q.ordered, q.compare);
      if (line.sqlite_cli.timed) {
        line.sqlite_cli.peak_rss_kib = spawned_peak_rss_kib(sqlite_cli_command(sqlite_tool, sqlite_path, q.sql));
      }
    } else {
      line.sqlite_cli.note = "skipped";
    }
    line.sqlite_mmap.note = "-";
    print_line(line);
  }

  if (!inserts_only) {
    Line line;
    line.name = "point lookups by id (10,000)";
    const std::vector<uint64_t> ids = scrambled_ids(rows);
    Outcome reference;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(s, "SELECT id, amount FROM events WHERE id = ?1", -1, &stmt, nullptr);
    for (uint64_t id : ids) {
      sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(id));
      sqlite_rows(stmt, "nn", &reference);
    }
    sqlite3_finalize(stmt);
    line.sqlite = sqlite_lookups(s, ids, reference.rows);
    line.zeq_calls = measure(
        [&](Outcome* out) {
          for (uint64_t id : ids) {
            const std::string text = "from events where [id = " + std::to_string(id) + "] show [id amount]";
            if (!zeq_fetch(db, text, "nn", out)) return false;
          }
          return true;
        },
        &reference.rows, true, {});
    line.zeq_cli.note = "-";
    line.sqlite_cli.note = "-";
    sqlite3_exec(s, "PRAGMA mmap_size=2147483648", nullptr, nullptr, nullptr);
    line.sqlite_mmap = sqlite_lookups(s, ids, reference.rows);
    sqlite3_exec(s, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
    print_line(line);

    // The statements of the lookups opened and closed without a step: their
    // parse, resolution and plan alone.
    Line plan;
    plan.name = "  of which parse + plan (10,000)";
    plan.sqlite = line.sqlite;
    plan.sqlite_mmap = line.sqlite_mmap;
    plan.zeq_calls = measure(
        [&](Outcome* out) {
          for (uint64_t id : ids) {
            const std::string text = "from events where [id = " + std::to_string(id) + "] show [id amount]";
            ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
            if (r == nullptr) {
              out->code = std::abs(zeq_last_error(db));
              out->message = zeq_last_error_message(db);
              return false;
            }
            zeq_result_close(r);
          }
          return true;
        },
        nullptr, true, {});
    plan.zeq_cli.note = "-";
    plan.sqlite_cli.note = "-";
    print_line(plan);

    // The same lookups through the row calls: the row by id made current,
    // its two cells read by the getters.
    Line calls;
    calls.name = "point lookups by id, row calls (10,000)";
    calls.sqlite = line.sqlite;
    calls.sqlite_mmap = line.sqlite_mmap;
    calls.zeq_calls = measure(
        [&](Outcome* out) {
          for (uint64_t id : ids) {
            const int32_t read = zeq_read_row_by_id(db, "events", id);
            if (read != 0) {
              out->code = std::abs(read);
              out->message = zeq_last_error_message(db);
              return false;
            }
            Row row(2);
            for (int32_t c = 0; c < 2; ++c) {
              int32_t state = 0;
              row[static_cast<size_t>(c)].number = true;
              if (zeq_get_number(db, c == 0 ? 0 : 4, &row[static_cast<size_t>(c)].value, &state) != 0) return false;
            }
            out->rows.push_back(std::move(row));
          }
          return true;
        },
        &reference.rows, true, {});
    calls.zeq_cli.note = "-";
    calls.sqlite_cli.note = "-";
    print_line(calls);
  }
  if (lookups_only) {
    zeq_close(db);
    sqlite3_close(s);
    zeq_bench::remove_all(zeq_path);
    zeq_bench::remove_all(sqlite_path);
    return 0;
  }

  {
    Line line;
    line.name = std::to_string(inserts) + " durable single-row inserts";
    uint64_t zeq_next = rows + 1;
    uint64_t sqlite_next = rows + 1;
    uint32_t done = inserts;
    double scale = 1;
    const uint64_t zeq_before = bytes_written();
    line.zeq_calls = zeq_inserts(db, &zeq_next, &done, &scale);
    const uint64_t zeq_bytes = bytes_written() - zeq_before;
    if (line.zeq_calls.timed && done < inserts) {
      // Scaled by the slowest run's ratio, an upper estimate of the median.
      line.zeq_calls.ms *= scale;
      line.zeq_calls.note = "scaled from " + std::to_string(done) + "+ in 30 s";
    }
    const uint64_t sqlite_before = bytes_written();
    line.sqlite = sqlite_inserts(s, &sqlite_next);
    const uint64_t sqlite_bytes = bytes_written() - sqlite_before;
    std::printf("bytes written per durable insert: zeq %.0f, sqlite3 %.0f\n",
                static_cast<double>(zeq_bytes) / static_cast<double>(std::max<uint64_t>(1, zeq_next - rows - 1)),
                static_cast<double>(sqlite_bytes) / static_cast<double>(std::max<uint64_t>(1, sqlite_next - rows - 1)));
    // The rows written, checked alike in both.
    const std::string zeq_text = "from events where [id > " + std::to_string(rows) + "] show [id amount]";
    const std::string sql = "SELECT id, amount FROM events WHERE id > " + std::to_string(rows);
    Outcome a;
    Outcome b;
    if (line.zeq_calls.timed && line.sqlite.timed) {
      if (!zeq_fetch(db, zeq_text, "nn", &a) || !sqlite_fetch(s, sql.c_str(), "nn", &b)) {
        line.zeq_calls = Figure{false, 0, "rows not read back: " + a.message};
      } else {
        const std::string diff = difference(a.rows, b.rows, false);
        if (!diff.empty()) line.zeq_calls = Figure{false, 0, "wrong rows: " + diff};
      }
    }
    line.zeq_cli.note = "-";
    line.sqlite_cli.note = "-";
    line.sqlite_mmap.note = "-";
    print_line(line);
  }

  std::printf("\nfile bytes per row: zeq %.2f (%llu bytes), sqlite3 %.2f (%llu bytes)\n",
              static_cast<double>(zeq_file) / static_cast<double>(rows), static_cast<unsigned long long>(zeq_file),
              static_cast<double>(sqlite_file) / static_cast<double>(rows),
              static_cast<unsigned long long>(sqlite_file));
  zeq_close(db);
  sqlite3_close(s);
  zeq_bench::remove_all(zeq_path);
  zeq_bench::remove_all(sqlite_path);
  return 0;
}

#else

int main() {
  std::printf("bench_events needs the sqlite3 library\n");
  return 0;
}

#endif
