// zeq query over a sort whose rows need more than one run's memory by
// default (80,000 rows, each with a key text of some 900 bytes and, past
// the page cache, its row copy), so that its runs go to the scratch file and
// are merged back: the printed order must be SQLite's for the same rows
// (none last, texts folded, ties by n).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "support/sqlite.h"
#include "zeq.h"

namespace zeq {
namespace {

constexpr int kRows = 80000;

struct Row {
  int n = 0;
  int k = 0;         // 0 none
  std::string note;  // empty: none
};

Row row_of(int i) {
  static const char* const kCased[] = {"Alpha", "alpha", "BETA", "beta", "Gamma", "delta"};
  Row r;
  r.n = i;
  r.k = i % 17 == 0 ? 0 : 1 + (i * 31) % 401;
  if (i % 23 != 0)
    r.note = std::string(kCased[i % 6]) + std::to_string((static_cast<int64_t>(i) * 7919) % 1009) +
             std::string(900, 'x');
  return r;
}

#if ZEQ_HAVE_SQLITE3
TEST(SortSpillConsoleTest, SortPastOneRunPrintsSqlitesOrder) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("big.zeq");
  testing::SqliteDb oracle;
  oracle.exec("CREATE TABLE s(n INTEGER, k INTEGER, note TEXT COLLATE NOCASE)");
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(row_of(i));
  oracle.insert_all("INSERT INTO s VALUES(?,?,?)", rows, [](sqlite3_stmt* st, const Row& r) {
    sqlite3_bind_int(st, 1, r.n);
    if (r.k == 0) sqlite3_bind_null(st, 2);
    else sqlite3_bind_int(st, 2, r.k);
    if (r.note.empty()) sqlite3_bind_null(st, 3);
    else sqlite3_bind_text(st, 3, r.note.c_str(), -1, SQLITE_TRANSIENT);
  });

  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create s [n: number k: number note: text]", -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (const Row& r : rows) {
    ASSERT_EQ(zeq_row_create(db, "s"), 0) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_set_number(db, 0, r.n), 0);
    ASSERT_EQ(r.k == 0 ? zeq_set_none(db, 1) : zeq_set_number(db, 1, r.k), 0);
    ASSERT_EQ(r.note.empty() ? zeq_set_none(db, 2) : zeq_set_text(db, 2, r.note.c_str()), 0);
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);

  struct Case {
    const char* zeq;
    const char* sql;
  };
  const Case cases[] = {
      {"from s sort [note asc n asc] show [n]", "SELECT n FROM s ORDER BY note IS NULL, note, n"},
      {"from s sort [k desc note desc n asc] show [n]",
       "SELECT n FROM s ORDER BY k IS NULL, k DESC, note IS NULL, note DESC, n"},
  };
  for (const Case& c : cases) {
    // The same engine in this process: the sort does go through the scratch file.
    platform::file_fault_install(platform::FileFaultPlan{});
    ZeqResult* r = zeq_dsl_open(db, c.zeq, -1);
    ASSERT_NE(r, nullptr) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_result_next(r), 1);
    zeq_result_close(r);
    const uint32_t writes = platform::file_fault_counters().writes;
    platform::file_fault_clear();
    EXPECT_GT(writes, 1u) << c.zeq << " stayed in memory";

    std::string expected = "n\n";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(oracle.db, c.sql, -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) expected += std::to_string(sqlite3_column_int(st, 0)) + "\n";
    sqlite3_finalize(st);

    testing::ConsoleRun run = testing::run_zeq({"query", path, c.zeq, "--format", "csv"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::erase(run.out, '\r');  // CSV lines end in CRLF
    EXPECT_EQ(run.out.size(), expected.size()) << c.zeq;
    size_t at = 0;
    while (at < run.out.size() && at < expected.size() && run.out[at] == expected[at]) ++at;
    EXPECT_TRUE(run.out == expected) << c.zeq << " differs at byte " << at << ": "
                                     << run.out.substr(at > 40 ? at - 40 : 0, 80) << " against "
                                     << expected.substr(at > 40 ? at - 40 : 0, 80);
  }
  zeq_close(db);
}
#endif

}  // namespace
}  // namespace zeq
