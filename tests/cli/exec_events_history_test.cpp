// What of exec stands without the statement road: the watch-event
// printer fed records directly, the _history kind of a program, and the
// _history entry written through a handle and read back after a reopen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "cli/exec_command.h"
#include "database/history_log.h"
#include "database/system_tables.h"
#include "handle/handle_open.h"
#include "table/row_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

// The console calls the exported functions: the public name of the handle.
ZeqDb* as_db(DatabaseHandle* h) { return reinterpret_cast<ZeqDb*>(h); }

// Builds one record of the fixed size kWatchEventBytes. The zero fill ends each name with NULs and
// leaves unused bytes defined, so a name must be shorter than its field to stay terminated. The
// row id and the kind are copied in the machine's own byte order.
std::vector<uint8_t> event(const char* watch, const char* table, uint64_t row, uint32_t kind) {
  std::vector<uint8_t> e(kWatchEventBytes, 0);
  std::memcpy(e.data(), watch, std::strlen(watch));
  std::memcpy(e.data() + kWatchEventTableOffset, table, std::strlen(table));
  std::memcpy(e.data() + kWatchEventRowOffset, &row, sizeof row);
  std::memcpy(e.data() + kWatchEventKindOffset, &kind, sizeof kind);
  return e;
}

// Lays the records end to end, as the printer expects them, and returns what it prints. The
// printer writes to a FILE, so a temporary one stands in for standard output.
std::string printed(const std::vector<std::vector<uint8_t>>& events) {
  std::vector<uint8_t> all;
  for (const auto& e : events) all.insert(all.end(), e.begin(), e.end());
  std::FILE* out = std::tmpfile();
  print_watch_event_records(out, all.data(), events.size());
  // After the printing the position equals the number of bytes written, which sizes the string.
  // The rewind below is needed both to read from the start and to switch the stream from writing
  // to reading.
  std::string text(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
  std::fclose(out);
  return text;
}

TEST(WatchEventPrinter, EveryKindHasItsWord) {
  // Kinds 1 to 5 each have a word; 0 and 7, on either side of the known range, print a question
  // mark instead of failing. The id 18446744073709551615 is the largest 64-bit value and would
  // show as -1 if it were printed as signed.
  EXPECT_EQ(printed({event("big", "orders", 7, 1), event("big", "orders", 8, 2), event("w", "t", 9, 3),
                     event("w", "t", 10, 4), event("w", "t", 18446744073709551615ull, 5), event("w", "t", 1, 0),
                     event("w", "t", 1, 7)}),
            "watch big: inserted id 7\n"
            "watch big: entered id 8\n"
            "watch w: changed id 9\n"
            "watch w: left id 10\n"
            "watch w: deleted id 18446744073709551615\n"
            "watch w: ? id 1\n"
            "watch w: ? id 1\n");
}

TEST(WatchEventPrinter, AllNamesTheTableToReRead) {
  // Kind 6 speaks of the whole table: the line names orders, which the other kinds leave out, and
  // does not print the row id 0.
  EXPECT_EQ(printed({event("busy", "orders", 0, 6)}), "watch busy: all - more rows than its limit; re-read orders\n");
}

TEST(WatchEventPrinter, NamesThatFillTheirFieldStayInside) {
  // Starts from empty names, then fills both fields to their last byte, so neither has a
  // terminator. The expected text has exactly as many letters as the watch field has bytes; a
  // printer that looked for a NUL would run on into the table name.
  std::vector<uint8_t> e = event("", "", 3, 1);
  std::memset(e.data(), 'w', kWatchEventTableOffset);  // no NUL in the watch field
  std::memset(e.data() + kWatchEventTableOffset, 't', kWatchEventRowOffset - kWatchEventTableOffset);
  EXPECT_EQ(printed({e}), "watch " + std::string(kWatchEventTableOffset, 'w') + ": inserted id 3\n");
}

TEST(ProgramHistoryKind, SchemaWinsOverIndexWhichWinsOverChange) {
  struct Case {
    const char* program;
    const char* kind;
  };
  // The rank decides, not the position: in the fourth program an insert comes first and an index
  // last, yet the watch between them makes it schema. Blanks and tabs before a statement are
  // skipped. The word must match in case, so Table/create counts as a change, and so does a query
  // that merely has table/ inside a quoted string.
  const Case cases[] = {
      {"", "change"},
      {"insert t (a) [1]\n", "change"},
      {"index/create t a\ninsert t (a) [1]\n", "index"},
      {"insert t (a) [1]\n\t  watch/create w from t\nindex/create t a\n", "schema"},
      {"  table/create t (a int)", "schema"},
      {"Table/create t (a int)\n", "change"},
      {"from t where [s = \"table/\"]\n", "change"},
  };
  for (const Case& c : cases) EXPECT_STREQ(program_history_kind(c.program), c.kind) << c.program;
}

// Reads _history through the storage functions instead of a query, so these tests do not depend on
// the query language. It borrows the handle, which must stay open while row is in use.
struct HistoryReader {
  explicit HistoryReader(DatabaseHandle* h) : h_(h) {}
  // The texts of row r of _history by column name.
  std::vector<std::string> row(uint64_t r) {
    Database& db = h_->database;
    const TableRecord* t = schema_table_by_name(db.schema, "_history");
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return {};
    Outcome<TableRowMap*> map = database_rowmap(db, t->id);
    EXPECT_TRUE(map.status.ok());
    std::vector<uint8_t> buffer(kPageBytes);
    // read_row fills the page buffer, and the page head below is parsed from that same buffer, so
    // this call has to come first.
    RowView view = read_row(db.file, db.catalog, db.schema, *map.value, t->id, r, buffer.data());
    EXPECT_TRUE(view.status.ok());
    if (!view.status.ok()) return {};
    DataPageHead head;
    read_data_page_head(buffer, &head);
    std::vector<std::string> cells;
    for (uint16_t c = 0; c < t->column_count; ++c) {
      CellView cell = read_row_cell(view.row_length, view.row, *t, &head.levels, c, &head.blob_bits);
      if (!cell.status.ok() || cell.data == nullptr || static_cast<int>(cell.state) != 0 ||
          !is_text_code(t->columns[c].type)) {
        cells.emplace_back(cell.data == nullptr || static_cast<int>(cell.state) != 0 ? "<none>" : "<value>");
        continue;
      }
      // A text cell starts with its length in two little-endian bytes: "ok" is stored as 02 00 6F
      // 6B, so n is 2 and the characters begin at offset 2.
      const uint16_t n = load_u16_le(cell.length, cell.data, 0);
      cells.emplace_back(reinterpret_cast<const char*>(cell.data) + 2, n);
    }
    return cells;
  }
  DatabaseHandle* h_;
};

// Columns: seq, started_at, finished_at, task, actor, kind, target, summary,
// reason, statement, status.
TEST(HistoryEntry, WrittenCommittedAndReadBackAfterAReopen) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("h.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_TRUE(handle_valid(h));
  std::string program(1023, 'x');
  program += "\xC3\xA9 and more";  // byte 1024 is inside the two-byte character
  EXPECT_TRUE(append_history_entry(as_db(h), "change", nullptr, "zeq exec: 2 statement(s), 1 transaction(s)",
                                   program.c_str(), "ok", ""));
  EXPECT_TRUE(append_history_entry(as_db(h), "error", nullptr,
                                   "zeq exec failed (unsupported); 0 transaction(s) committed before it", "from t",
                                   "error", "what went wrong"));
  close_impl(h);

  // Opened again only after the writer's handle is closed, so the rows read here come from the
  // file and not from the writer's memory.
  h = open_readonly_impl(path.c_str());
  ASSERT_TRUE(handle_valid(h));
  HistoryReader reader(h);
  std::vector<std::string> first = reader.row(0);
  ASSERT_EQ(first.size(), 11u);
  EXPECT_EQ(first[3], "<none>");
  EXPECT_EQ(first[4], "zeq");
  EXPECT_EQ(first[5], "change");
  EXPECT_EQ(first[6], "<none>");
  EXPECT_EQ(first[7], "zeq exec: 2 statement(s), 1 transaction(s)");
  EXPECT_EQ(first[8], "<none>");
  // Keeping 1024 bytes would leave half of the two-byte character, so the stored statement stops
  // before it, at 1023, and what followed is gone.
  EXPECT_EQ(first[9], std::string(1023, 'x'));
  EXPECT_EQ(first[10], "ok");
  std::vector<std::string> second = reader.row(1);
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(second[5], "error");
  // The last argument of the call ends up in the reason column, which comes before statement and
  // status.
  EXPECT_EQ(second[8], "what went wrong");
  EXPECT_EQ(second[9], "from t");
  EXPECT_EQ(second[10], "error");
  close_impl(h);
}

TEST(HistoryEntry, AReadOnlyHandleIsRefusedAndReported) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("h.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_TRUE(handle_valid(h));
  // The file has to exist before it can be opened read-only, so it is created and closed first.
  close_impl(h);
  h = open_readonly_impl(path.c_str());
  ASSERT_TRUE(handle_valid(h));
  EXPECT_FALSE(append_history_entry(as_db(h), "change", nullptr, "s", nullptr, "ok", nullptr));
  // The function itself returns only true or false; the cause is left on the handle.
  EXPECT_EQ(h->last_error, static_cast<int32_t>(ErrorCode::read_only));
  close_impl(h);
}

TEST(HistoryEntry, TheRulesOfTheLogHold) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("h.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_TRUE(handle_valid(h));
  EXPECT_FALSE(append_history_entry(as_db(h), "nonsense", nullptr, "s", nullptr, "ok", nullptr));
  EXPECT_EQ(h->last_error, static_cast<int32_t>(ErrorCode::invalid_argument));
  // A status of "running" is turned down although the kind is valid, so each of the two words is
  // checked in its own right.
  EXPECT_FALSE(append_history_entry(as_db(h), "change", nullptr, "s", nullptr, "running", nullptr));
  // A refusal must not leave a write transaction open on the handle, or the append that follows
  // would start inside it.
  EXPECT_EQ(h->write.txn.open, 0);
  // The refused entries left nothing behind: the next one is the first row.
  EXPECT_TRUE(append_history_entry(as_db(h), "change", nullptr, "s", nullptr, "ok", nullptr));
  close_impl(h);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Runs of zeq exec, with the _history entry of each read back afterwards.
struct ExecRun {
  // Declared before db, which is built from it. Each ExecRun has its own folder and database, so
  // the first run's entry is row 0.
  filetest::ScratchDir dir;
  std::string db = dir.file("e.zeq");
  ExecRun() { EXPECT_EQ(testing::run_zeq({"create", db}).exit_code, 0); }
  // The program goes through a file, as in normal use; the same file is overwritten on every call.
  testing::ConsoleRun exec(const std::string& program) {
    const std::string path = dir.file("p.zeq");
    testing::write_file(path, program);
    return testing::run_zeq({"exec", db, "--file", path});
  }
  // Call it after exec has returned, when the child has ended. The cells are copied into strings,
  // so they stay valid after the handle is closed.
  std::vector<std::string> history(uint64_t row) {
    DatabaseHandle* h = open_readonly_impl(db.c_str());
    EXPECT_TRUE(handle_valid(h));
    std::vector<std::string> cells = HistoryReader(h).row(row);
    close_impl(h);
    return cells;
  }
};

TEST(ExecCommand, TwoTransactionsCommittedAndLogged) {
  ExecRun run;
  // The line holding ;; ends one transaction and begins the next, so two statements make two
  // transactions. The indent before the second table/create is harmless.
  const std::string program = "table/create t [a: number]\n\n;;\n\n  table/create u [b: text]\n";
  const testing::ConsoleRun r = run.exec(program);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "OK: 2 statement(s) executed, 2 transaction(s) committed\n");
  EXPECT_EQ(r.err, "");
  const testing::ConsoleRun schema = testing::run_zeq({"schema", run.db});
  EXPECT_EQ(schema.out,
            "t                                 table     1 columns\n"
            "u                                 table     1 columns\n");
  // One entry covers the whole program: row 0 already reports both transactions.
  const std::vector<std::string> entry = run.history(0);
  ASSERT_EQ(entry.size(), 11u);
  EXPECT_EQ(entry[4], "zeq");
  EXPECT_EQ(entry[5], "schema");
  EXPECT_EQ(entry[7], "zeq exec: 2 statement(s), 2 transaction(s)");
  // Well below the length at which a statement is cut, the program is stored exactly, with its
  // blank lines and final newline.
  EXPECT_EQ(entry[9], program);
  EXPECT_EQ(entry[10], "ok");
}

TEST(ExecCommand, AProgramOfNoStatementsSucceedsAndIsLogged) {
  // An empty file, a UTF-8 byte order mark alone and nothing but blank lines all count as zero
  // statements. A new ExecRun for each keeps its entry at row 0.
  for (const std::string& program : {std::string(), std::string("\xEF\xBB\xBF"), std::string("\n  \n\n")}) {
    ExecRun run;
    const testing::ConsoleRun r = run.exec(program);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "OK: 0 statement(s) executed, 0 transaction(s) committed\n");
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> entry = run.history(0);
    ASSERT_EQ(entry.size(), 11u);
    // With no statement to rank, the kind falls back to change.
    EXPECT_EQ(entry[5], "change");
    EXPECT_EQ(entry[7], "zeq exec: 0 statement(s), 0 transaction(s)");
    EXPECT_EQ(entry[8], "<none>");
    EXPECT_EQ(entry[10], "ok");
  }
}

TEST(ExecCommand, AFailureKeepsWhatCommittedBeforeIt) {
  ExecRun run;
  // The second transaction creates t again and fails, while the first has already been committed
  // and must stay.
  const testing::ConsoleRun r = run.exec("table/create t [a: number]\n\n;;\n\ntable/create t [a: number]\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zeq: exec failed (", 0), 0u) << r.err;
  // The phrase would be untrue here, so the message has to leave it out; the schema check below
  // shows the table that was kept.
  EXPECT_EQ(r.err.find("nothing was committed"), std::string::npos) << r.err;
  EXPECT_EQ(testing::run_zeq({"schema", run.db}).out, "t                                 table     1 columns\n");
  const std::vector<std::string> entry = run.history(0);
  ASSERT_EQ(entry.size(), 11u);
  EXPECT_EQ(entry[5], "error");
  EXPECT_NE(entry[7].find("; 1 transaction(s) committed before it"), std::string::npos) << entry[7];
  EXPECT_NE(entry[8], "<none>");
  EXPECT_EQ(entry[10], "error");
}

TEST(ExecCommand, AFailureInTheOnlyTransactionCommitsNothing) {
  ExecRun run;
  // Without a ;; line all three statements share one transaction, so the unknown table in the last
  // one also undoes the two tables created before it.
  const testing::ConsoleRun r = run.exec("table/create t [a: number]\ntable/create u [b: text]\nfrom nosuch\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("zeq: exec failed (table_not_found), nothing was committed: ", 0), 0u) << r.err;
  EXPECT_EQ(testing::run_zeq({"schema", run.db}).err, "zeq: (no tables)\n");
  // The entry about the failure is there although the program's own changes were rolled back, so
  // it cannot be part of that transaction.
  const std::vector<std::string> entry = run.history(0);
  ASSERT_EQ(entry.size(), 11u);
  EXPECT_EQ(entry[5], "error");
  EXPECT_EQ(entry[7], "zeq exec failed (table_not_found); 0 transaction(s) committed before it");
}

}  // namespace
}  // namespace zeq
